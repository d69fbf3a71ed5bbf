"""ombrel's IK solvers: the CLIK solvers against the same CLIK loop written in NumPy over
Pinocchio's Python bindings, and TracIkSolver against the CLIK solvers, on the UR5 and the Panda,
in one run.

CLIK against NumPy: random reachable targets (tool poses of random configurations inside the
joint limits); ClikSolver from a nearby seed (the true configuration plus 0.05 rad of noise) and
MultiStartClikSolver from the neutral seed with a 5 ms timeout. The NumPy loop runs the same
iteration (local frame Jacobian, Jlog6, damped LDLT-equivalent solve, integrate, same eps and
limits); its multi-start from neutral gets a 1 s budget per pose so that it reaches the same
success rate.

TracIkSolver: 1000 random reachable targets from random seeds (random configurations inside the
limits), in the Speed mode with timeouts of 1 ms and 5 ms, next to ClikSolver and
MultiStartClikSolver with the same timeouts and seeds. Target: at least 99.5% success at 5 ms
with a median under 0.5 ms per pose on both arms. The overhead floor is a pose whose seed already
is the solution: one forward kinematics for every solver, plus, for TracIkSolver, the start and
join of its two worker threads.

Success rates, medians and 99th percentiles are over the targets, each pose timed as one call as
Python makes it; the overhead floors are per-call figures of bench/timing.py.

    python3 bench/bench_ombrel.py [--quick] [--targets 1000] [--numpy-multistart-targets 1000]
"""

import pathlib
import sys
import time

import numpy as np
import pinocchio as pin

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the project root, for tools/
import ombrel  # noqa: E402
from timing import parse_arguments, per_call_seconds, ratio_legend  # noqa: E402
from tools.robots import PANDA, UR5  # noqa: E402

EPS, IT_MAX, DT, DAMP = 1e-9, 10000, 0.75, 1e-12
MULTISTART_TIMEOUT_S = 0.005
NUMPY_MULTISTART_BUDGET_S = 1.0
TRAC_IK_TIMEOUTS_S = (0.001, 0.005)


class NumpyClik:
    """The CLIK iteration as a Pinocchio user would write it in Python."""

    def __init__(self, robot):
        self.model = pin.buildModelFromUrdf(robot.urdf)
        self.data = self.model.createData()
        self.frame_id = self.model.getFrameId(robot.tool_frame)
        joint = self.model.frames[self.frame_id].parentJoint
        self.chain = np.array([self.model.idx_qs[j] + i for j in self.model.supports[joint]
                               for i in range(self.model.nqs[j])])
        self.lower = self.model.lowerPositionLimit[self.chain]
        self.upper = self.model.upperPositionLimit[self.chain]

    def within_limits(self, q):
        q = q[self.chain]
        return bool(np.all(q > self.lower) and np.all(q < self.upper))

    def attempt(self, target, q, stop_outside_limits, deadline=None):
        model, data = self.model, self.data
        for _ in range(IT_MAX):
            if deadline is not None and time.perf_counter() > deadline:
                return None
            pin.framesForwardKinematics(model, data, q)
            tip_T_target = data.oMf[self.frame_id].actInv(target)
            err = pin.log6(tip_T_target).vector
            inside = self.within_limits(q)
            if np.linalg.norm(err) < EPS and inside:
                return q
            if stop_outside_limits and not inside:
                return None
            J = pin.computeFrameJacobian(model, data, q, self.frame_id, pin.LOCAL)
            J = -pin.Jlog6(tip_T_target.inverse()) @ J
            x = np.linalg.solve(J @ J.T + DAMP * np.eye(6), err)
            q = pin.integrate(model, q, -J.T @ x * DT)
        return None

    def multi_start(self, target, seed, budget_s):
        deadline = time.perf_counter() + budget_s
        q = seed
        while True:
            solution = self.attempt(target, q, True, deadline)
            if solution is not None or time.perf_counter() > deadline:
                return solution
            q = pin.randomConfiguration(self.model)


def workload(robot, count, rng):
    reference = NumpyClik(robot)
    lower, upper = reference.model.lowerPositionLimit, reference.model.upperPositionLimit
    targets, nearby = [], []
    for _ in range(count):
        q = lower + (upper - lower) * (0.05 + 0.9 * rng.random(lower.size))
        pin.framesForwardKinematics(reference.model, reference.data, q)
        targets.append(reference.data.oMf[reference.frame_id].homogeneous.copy())
        nearby.append(q + rng.normal(0.0, 0.05, q.size))
    return reference, targets, nearby


def time_per_pose(solve_one, count):
    times, successes = [], 0
    for i in range(count):
        start = time.perf_counter()
        ok = solve_one(i)
        times.append(time.perf_counter() - start)
        successes += bool(ok)
    return successes / count, np.median(times), np.percentile(times, 99)


def row(name, figures, n):
    rate, median, p99 = figures
    return f"  {name:<44} n={n:<5} success {rate * 100:6.1f}%  median {median * 1e6:9.1f} us" \
           f"  p99 {p99 * 1e6:10.1f} us"


def bench_robot(robot, count, numpy_multistart_count, rng):
    reference, targets, nearby = workload(robot, count, rng)
    se3_targets = [pin.SE3(t[:3, :3], t[:3, 3]) for t in targets]
    neutral = pin.neutral(reference.model)
    clik = ombrel.ClikSolver(robot.urdf, robot.package_dir, robot.tool_frame)
    multi = ombrel.MultiStartClikSolver(robot.urdf, robot.package_dir, robot.tool_frame,
                                        timeout=MULTISTART_TIMEOUT_S)

    print(f"{robot.name} ({robot.tool_frame}, nq={reference.model.nq}), {count} targets")
    ours_near = time_per_pose(
        lambda i: clik.solve_profiled([targets[i]], [nearby[i]])[0].converged, count)
    print(row("ClikSolver, nearby seed", ours_near, count))
    numpy_near = time_per_pose(
        lambda i: reference.attempt(se3_targets[i], nearby[i], False) is not None, count)
    print(row("NumPy CLIK loop, nearby seed", numpy_near, count))
    print(f"    ratio ombrel/NumPy: median {ours_near[1] / numpy_near[1]:.3f}, "
          f"p99 {ours_near[2] / numpy_near[2]:.3f}")
    ours_multi = time_per_pose(
        lambda i: multi.solve_profiled([targets[i]])[0].converged, count)
    print(row(f"MultiStartClikSolver, neutral, {MULTISTART_TIMEOUT_S * 1e3:g} ms timeout",
              ours_multi, count))
    numpy_multi = time_per_pose(
        lambda i: reference.multi_start(se3_targets[i], neutral, NUMPY_MULTISTART_BUDGET_S)
        is not None, numpy_multistart_count)
    print(row(f"NumPy multi-start, neutral, {NUMPY_MULTISTART_BUDGET_S:g} s budget", numpy_multi,
              numpy_multistart_count))
    print(f"    ratio ombrel/NumPy: median {ours_multi[1] / numpy_multi[1]:.3f}, "
          f"p99 {ours_multi[2] / numpy_multi[2]:.3f}")
    if numpy_multistart_count < count:
        print(f"    (the NumPy multi-start ran on the first {numpy_multistart_count} of the "
              f"{count} targets only)")


def bench_trac_ik(robot, count, rng):
    reference = NumpyClik(robot)
    lower, upper = reference.model.lowerPositionLimit, reference.model.upperPositionLimit
    targets, seeds, solutions = [], [], []
    for _ in range(count):
        q = lower + (upper - lower) * (0.05 + 0.9 * rng.random(lower.size))
        pin.framesForwardKinematics(reference.model, reference.data, q)
        targets.append(reference.data.oMf[reference.frame_id].homogeneous.copy())
        seeds.append(lower + (upper - lower) * rng.random(lower.size))
        solutions.append(q)

    print(f"{robot.name} ({robot.tool_frame}, nq={reference.model.nq}), {count} targets from "
          f"random seeds")
    for timeout in TRAC_IK_TIMEOUTS_S:
        solvers = [
            ("TracIkSolver, Speed", ombrel.TracIkSolver(robot.urdf, robot.package_dir,
                                                        robot.tool_frame, timeout=timeout)),
            ("ClikSolver", ombrel.ClikSolver(robot.urdf, robot.package_dir, robot.tool_frame,
                                             timeout=timeout)),
            ("MultiStartClikSolver", ombrel.MultiStartClikSolver(
                robot.urdf, robot.package_dir, robot.tool_frame, timeout=timeout)),
        ]
        for name, solver in solvers:
            figures = time_per_pose(
                lambda i: solver.solve_profiled([targets[i]], [seeds[i]])[0].converged, count)
            print(row(f"{name}, {timeout * 1e3:g} ms timeout", figures, count))
    print("    ClikSolver's low success from random seeds is by design: it makes a single attempt "
          "from the seed it is given, where the other two restart until the timeout")

    # The floor: the seed is the solution, so every solver stops at its first pose test.
    at_solution = list(zip(targets, solutions))[:min(count, 200)]
    trac_ik = ombrel.TracIkSolver(robot.urdf, robot.package_dir, robot.tool_frame)
    clik = ombrel.ClikSolver(robot.urdf, robot.package_dir, robot.tool_frame)
    trac_ik_floor = per_call_seconds(lambda pair: trac_ik.solve([pair[0]], [pair[1]]),
                                     at_solution)
    clik_floor = per_call_seconds(lambda pair: clik.solve([pair[0]], [pair[1]]), at_solution)
    print(f"    overhead floor (seed at the solution): TracIkSolver {trac_ik_floor * 1e6:.1f} us, "
          f"ClikSolver {clik_floor * 1e6:.1f} us; the two worker threads' start and join: about "
          f"{(trac_ik_floor - clik_floor) * 1e6:.1f} us")


def main():
    arguments = parse_arguments(__doc__.splitlines()[0], lambda parser: (
        parser.add_argument("--targets", type=int, default=1000),
        parser.add_argument("--numpy-multistart-targets", type=int, default=1000)))
    targets = 10 if arguments.quick else arguments.targets
    numpy_multistart = 3 if arguments.quick else arguments.numpy_multistart_targets
    rng = np.random.default_rng(2024)
    print(ratio_legend("ombrel", "the NumPy CLIK loop"))
    for robot in (UR5, PANDA):
        bench_robot(robot, targets, min(numpy_multistart, targets), rng)
    for robot in (UR5, PANDA):
        bench_trac_ik(robot, targets, rng)


if __name__ == "__main__":
    main()
