"""Demo step: a synchronised joint trajectory between two configurations of the demo robot."""

import pathlib
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np

import mirrowen


def urdf_velocity_limits(urdf_path, joint_names=None):
    """Velocity limits (rad/s or m/s) of the URDF's movable joints, in the order of
    `joint_names` (a model's joint order) or else in the file's order."""
    limits = {
        joint.get("name"): float(joint.find("limit").get("velocity"))
        for joint in ElementTree.parse(urdf_path).getroot().iter("joint")
        if joint.get("type") in ("revolute", "continuous", "prismatic")
    }
    return np.array([limits[name] for name in (joint_names or limits)])


def trajectory_step(q_start, q_goal, max_joint_velocity, max_joint_acceleration=(4.0,), dt=0.01,
                    samples_shown=5):
    print("\n== Joint trajectory (mirrowen)")
    print("velocity limits:", np.asarray(max_joint_velocity))
    generator = mirrowen.Mirrowen()
    states = generator.generate(q_start, q_goal, dt, max_joint_velocity, max_joint_acceleration)
    print(f"duration {generator.duration:.4f} s, {len(states)} states every {dt} s")
    shown = np.unique(np.linspace(0, len(states) - 1, samples_shown).round().astype(int))
    for index in shown:
        state = states[index]
        final = "  (final)" if state.is_final else ""
        print(f"t = {state.time:7.4f} s  q = {state.joint_positions}{final}")
    return states


def main():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the project root, for tools/
    from tools.robots import UR5  # locates the robot descriptions installed by the set-up

    np.set_printoptions(precision=4, suppress=True)
    home, folded = np.zeros(6), np.array([0.0, -2.5, 2.9, 2.5, 0.0, 0.0])
    trajectory_step(home, folded, urdf_velocity_limits(UR5.urdf))


if __name__ == "__main__":
    main()
