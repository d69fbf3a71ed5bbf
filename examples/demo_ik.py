"""The inverse-kinematics step of the README demo: solve the tool pose of a known configuration
from the neutral seed and print how far the solution's tool pose is from it.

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
    target = model.forward_kinematics(np.asarray(q_rad, dtype=float), robot.tool_frame)

    # Starts from the neutral seed; random restarts take over if that seed leads nowhere.
    solver = ombrel.MultiStartClikSolver(robot.urdf, robot.package_dir, robot.tool_frame,
                                         timeout=1.0)
    [result] = solver.solve_profiled([target])
    print(f"IK {solver} ({robot.name}, {robot.tool_frame}): converged={result.converged} "
          f"after {result.num_seeds_tried} seed(s) in {result.total_s * 1e3:.3f} ms")
    if result.converged:
        print(f"  q = {np.array2string(result.q, precision=4)}")
        print(f"  position error {result.linear_error_norm_meters:.3e} m, "
              f"rotation error {result.angular_error_norm_rad:.3e} rad")
    return result


if __name__ == "__main__":
    ik_demo_step()
