"""Per-call cost of KinematicModel queries next to the same work through Pinocchio's Python
bindings, in the same run. Ratios below 1 mean talmuir is faster.

Targets: forward_kinematics(q, frame) faster than framesForwardKinematics plus reading the frame;
has_self_collision(q) within 1.1x of computeCollisions over the same pairs. Each figure is the
median over rounds of the mean time per call."""

import pathlib
import sys

import numpy as np
import pinocchio as pin

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the project root, for tools/
import talmuir  # noqa: E402
from timing import parse_arguments, per_call_seconds, ratio_legend  # noqa: E402
from tools.pinocchio_reference import collision_reference  # noqa: E402
from tools.robots import PANDA, UR5  # noqa: E402


def bench(robot, count=2000):
    model = talmuir.KinematicModel()
    model.build_from_urdf(robot.urdf, robot.package_dir, robot.srdf)

    ref, data, geometry, geometry_data = collision_reference(robot.urdf, robot.package_dir,
                                                             robot.srdf, margin=0.005)
    frame_id = ref.getFrameId(robot.tool_frame)

    np.random.seed(0)
    configurations = [pin.randomConfiguration(ref) for _ in range(count)]

    def pinocchio_fk(q):
        pin.framesForwardKinematics(ref, data, q)
        return data.oMf[frame_id].homogeneous

    rows = [
        ("forward_kinematics", lambda q: model.forward_kinematics(q, robot.tool_frame),
         pinocchio_fk),
        ("has_self_collision", model.has_self_collision,
         lambda q: pin.computeCollisions(ref, data, geometry, geometry_data, q, True)),
    ]
    for name, ours, theirs in rows:
        ours_s = per_call_seconds(ours, configurations)
        theirs_s = per_call_seconds(theirs, configurations)
        print(f"{robot.name:6} {name:19} talmuir {ours_s * 1e6:8.2f} us   "
              f"pinocchio-python {theirs_s * 1e6:8.2f} us   ratio {ours_s / theirs_s:5.2f}")


if __name__ == "__main__":
    arguments = parse_arguments(__doc__.splitlines()[0])
    print(ratio_legend("talmuir", "pinocchio-python"))
    for robot in (UR5, PANDA):
        bench(robot, count=20 if arguments.quick else 2000)
