"""The inverse-kinematics step of the README demo: solve the tool pose of a known configuration
from the neutral seed with MultiStartClikSolver and with TracIkSolver, and print the time each
took, how far each solution's tool pose is from the target, and whether it is the configuration
the target came from or another IK branch (other joint angles, the same tool pose).

    python3 examples/demo_ik.py
"""

import pathlib
import sys

import numpy as np

import ombrel
import talmuir

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the project root, for tools/
from tools.robots import UR5  # noqa: E402


def ik_demo_step(robot=UR5, q_rad=(0.4, -1.2, 1.5, -0.8, 1.1, 0.3)):
    model = talmuir.KinematicModel()
    model.build_from_urdf(robot.urdf, robot.package_dir)
    q_from = np.asarray(q_rad, dtype=float)
    target = model.forward_kinematics(q_from, robot.tool_frame)
    print(f"IK target: the {robot.tool_frame} pose of q = {np.array2string(q_from, precision=4)}")
    print("  solved from the neutral seed: a six-joint arm reaches most poses in several ways, so "
          "another IK branch can come back")

    # Starts from the neutral seed; random restarts take over if that seed leads nowhere.
    solver = ombrel.MultiStartClikSolver(robot.urdf, robot.package_dir, robot.tool_frame,
                                         timeout=1.0)
    [result] = solver.solve_profiled([target])
    print(f"IK {solver} ({robot.name}, {robot.tool_frame}): converged={result.converged} "
          f"after {result.num_seeds_tried} seed(s) in {result.total_s * 1e3:.3f} ms")
    show_solution(result, q_from)

    # The same target with the TRAC-IK style solver: a KDL and an NLopt search race from the
    # neutral seed for at most 5 ms (its default), and the first solution found ends the race.
    trac_ik = ombrel.TracIkSolver(robot.urdf, robot.package_dir, robot.tool_frame)
    [trac_ik_result] = trac_ik.solve_profiled([target])
    print(f"IK {trac_ik} ({robot.name}, {robot.tool_frame}, Speed): "
          f"converged={trac_ik_result.converged} in {trac_ik_result.total_s * 1e3:.3f} ms")
    show_solution(trac_ik_result, q_from)
    return result


def show_solution(result, q_from):
    if result.converged:
        print(f"  q = {np.array2string(result.q, precision=4)}")
        print(f"  position error {result.linear_error_norm_meters:.3e} m, "
              f"rotation error {result.angular_error_norm_rad:.3e} rad")
        # Angles a full turn apart put the joint in the same place.
        turns = np.angle(np.exp(1j * (result.q - q_from)))
        if np.max(np.abs(turns)) < 1e-3:
            print("  the configuration the target came from")
        else:
            print("  another IK branch: other joint angles, the same tool pose")


if __name__ == "__main__":
    ik_demo_step()
