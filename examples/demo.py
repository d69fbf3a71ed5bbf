"""The main road of the toolkit, step by step, on a real robot (the UR5 of example-robot-data)."""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the project root, for tools/
from tools.robots import UR5  # noqa: E402  (locates the robot descriptions installed by the set-up)

import talmuir  # noqa: E402
from demo_collision import collision_step  # noqa: E402
from demo_epson import run_epson_demo  # noqa: E402
from demo_ik import ik_demo_step  # noqa: E402
from demo_trajectory import trajectory_step, urdf_velocity_limits  # noqa: E402

np.set_printoptions(precision=4, suppress=True)


def kinematic_model_step():
    print("== Kinematic model (talmuir)")
    model = talmuir.KinematicModel()
    model.build_from_urdf(UR5.urdf, UR5.package_dir, UR5.srdf)
    print(model)
    print("joints:", ", ".join(model.joint_names()))
    configurations = {
        "home": model.neutral_configuration(),
        "folded": np.array([0.0, -2.5, 2.9, 2.5, 0.0, 0.0]),
    }
    for name, q in configurations.items():
        print(f"\n{name}: q = {q}")
        print(f"{UR5.tool_frame} pose:\n{model.forward_kinematics(q, UR5.tool_frame)}")
        print("self-collision:", model.has_self_collision(q))
    return model, configurations


def main():
    model, configurations = kinematic_model_step()
    collision_step(model, UR5.tool_frame)
    print("\n== Inverse kinematics (ombrel)")
    ik_demo_step(UR5)
    trajectory_step(configurations["home"], configurations["folded"],
                    urdf_velocity_limits(UR5.urdf, model.joint_names()))
    print("\n== Epson controller session (_corvend, against the controller simulator)")
    run_epson_demo()


if __name__ == "__main__":
    main()
