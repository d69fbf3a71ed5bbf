"""Where the robots live: real descriptions from the example-robot-data wheel and the small
URDFs of tests/data."""

import pathlib
import site
import sysconfig
from dataclasses import dataclass

DATA_DIR = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data"


def _cmeel_share() -> pathlib.Path:
    roots = [sysconfig.get_paths()["purelib"], *site.getsitepackages()]
    for root in roots:
        share = pathlib.Path(root) / "cmeel.prefix" / "share"
        if (share / "example-robot-data").is_dir():
            return share
    raise RuntimeError("example-robot-data is not installed; run scripts/setup.sh")


# Mesh references in example-robot-data read package://example-robot-data/..., so the package
# directory is the folder that holds example-robot-data.
PACKAGE_DIR = _cmeel_share()
_ROBOTS = PACKAGE_DIR / "example-robot-data" / "robots"


@dataclass(frozen=True)
class Robot:
    name: str
    urdf: str
    srdf: str
    tool_frame: str
    package_dir: str = str(PACKAGE_DIR)


UR5 = Robot(
    "ur5",
    str(_ROBOTS / "ur_description" / "urdf" / "ur5_robot.urdf"),
    str(_ROBOTS / "ur_description" / "srdf" / "ur5.srdf"),
    "tool0",
)
PANDA = Robot(
    "panda",
    str(_ROBOTS / "panda_description" / "urdf" / "panda.urdf"),
    str(_ROBOTS / "panda_description" / "srdf" / "panda.srdf"),
    "panda_hand",
)
XARM7 = Robot(
    "xarm7",
    str(_ROBOTS / "xarm_description" / "urdf" / "xarm7.urdf"),
    str(_ROBOTS / "xarm_description" / "srdf" / "xarm7.srdf"),
    "link_eef",
)
REAL_ROBOTS = (UR5, PANDA)

TWO_LINK_ARM = str(DATA_DIR / "two_link_arm.urdf")
CONTINUOUS_JOINT_ROBOT = str(DATA_DIR / "continuous_joint.urdf")
