"""Solves run without the interpreter lock, and one solver serves one solve at a time."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pinocchio as pin
import pytest

import ombrel
from interpreter_lock import count_for
from tools.robots import UR5

FAR_AWAY = np.array([[1.0, 0, 0, 5.0], [0, 1, 0, 5.0], [0, 0, 1, 5.0], [0, 0, 0, 1]])


def make(solver_class, **settings):
    return solver_class(UR5.urdf, UR5.package_dir, UR5.tool_frame, **settings)


def targets_and_seeds(count, seed):
    model = pin.buildModelFromUrdf(UR5.urdf)
    data = model.createData()
    frame = model.getFrameId(UR5.tool_frame)
    rng = np.random.default_rng(seed)
    targets, seeds = [], []
    for _ in range(count):
        q = rng.uniform(-2.5, 2.5, model.nq)
        pin.framesForwardKinematics(model, data, q)
        targets.append(data.oMf[frame].homogeneous.copy())
        seeds.append(q + rng.normal(0.0, 0.1, model.nq))
    return targets, seeds


def run_in_thread(function):
    outcome = {}

    def body():
        outcome["value"] = function()

    thread = threading.Thread(target=body)
    thread.start()
    return thread, outcome


# Solvers that keep solving FAR_AWAY for the given time.
LONG_SOLVES = {
    "MultiStartClikSolver": lambda seconds: make(ombrel.MultiStartClikSolver, timeout=seconds),
    "TracIkSolver": lambda seconds: make(ombrel.TracIkSolver, timeout=seconds,
                                         solve_type="Distance"),
}


@pytest.mark.parametrize("solver_name", LONG_SOLVES)
@pytest.mark.parametrize("method", ["solve", "solve_profiled"])
def test_python_runs_during_a_solve(method, solver_name):
    # The counting window starts once the solve is under way and must end before it does: a solve
    # that kept the interpreter lock would hold the main thread until the solve had finished.
    solver = LONG_SOLVES[solver_name](0.6)
    thread, outcome = run_in_thread(lambda: getattr(solver, method)([FAR_AWAY]))
    time.sleep(0.05)
    counter = count_for(0.2)
    assert thread.is_alive()
    thread.join()
    [result] = outcome["value"]
    assert result is None or not result.converged
    assert counter > 1000


def test_two_threads_on_one_solver_get_the_sequential_results():
    # ClikSolver is deterministic, so interleaved solves must reproduce the sequential ones to
    # the bit; solves that shared the solver's scratch data would not.
    solver = make(ombrel.ClikSolver)
    work = [targets_and_seeds(40, seed) for seed in (1, 2)]
    expected = [[r.q.copy() if r.converged else None for r in solver.solve_profiled(t, s)]
                for t, s in work]
    assert sum(q is not None for q in expected[0]) > 30

    def repeatedly(targets, seeds):
        return [solver.solve(targets, seeds) for _ in range(15)]

    threads = [run_in_thread(lambda t=t, s=s: repeatedly(t, s)) for t, s in work]
    for (thread, outcome), reference in zip(threads, expected):
        thread.join()
        for solutions in outcome["value"]:
            for got, want in zip(solutions, reference):
                assert (got is None) == (want is None)
                if want is not None:
                    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("solver_name", LONG_SOLVES)
def test_a_setter_waits_for_the_running_solve(solver_name):
    solver = LONG_SOLVES[solver_name](0.3)
    start = time.perf_counter()
    thread, outcome = run_in_thread(lambda: solver.solve_profiled([FAR_AWAY]))
    time.sleep(0.05)
    solver.set_timeout(0.0)  # would cut the running solve short if it did not wait
    waited_s = time.perf_counter() - start
    thread.join()
    [result] = outcome["value"]
    assert result.total_s > 0.3
    assert waited_s > 0.3
    [quick] = solver.solve_profiled([FAR_AWAY])
    assert quick.total_s < 0.1


COMMON_SETTERS = [
    lambda solver: solver.set_eps(1e-4),
    lambda solver: solver.set_timeout(0.01),
    lambda solver: solver.set_verbose(False),
    lambda solver: solver.set_joint_limits(np.full(6, -3.0), np.full(6, 3.0)),
    lambda solver: solver.lower_position_limits(),
    lambda solver: solver.upper_position_limits(),
]
OWN_SETTERS = {
    "MultiStartClikSolver": [lambda solver: solver.set_it_max(50),
                             lambda solver: solver.set_dt(0.5),
                             lambda solver: solver.set_damp(1e-6)],
    "TracIkSolver": [lambda solver: solver.set_solve_type("Speed")],
}


@pytest.mark.parametrize("solver_name", LONG_SOLVES)
def test_python_runs_while_setters_wait_for_a_solve(solver_name):
    # Every setter waits for the running solve; one that waited holding the interpreter lock
    # would stop the counting loop below until the solve had finished. The solve lasts well beyond
    # the counting window, which a loaded machine may stretch.
    solver = LONG_SOLVES[solver_name](1.5)
    solving, _ = run_in_thread(lambda: solver.solve([FAR_AWAY]))
    time.sleep(0.05)
    setters = [run_in_thread(lambda call=call: call(solver))[0]
               for call in COMMON_SETTERS + OWN_SETTERS[solver_name]]
    time.sleep(0.02)
    counter = count_for(0.15)
    assert solving.is_alive() and all(setter.is_alive() for setter in setters)
    solving.join()
    for setter in setters:
        setter.join()
    assert counter > 1000


# --- robustness: each case in its own interpreter, under a wall-clock limit ---------------------

ROBUSTNESS_PRELUDE = """
import math, threading
import numpy as np
import pinocchio as pin
import ombrel
from tools.robots import UR5, PANDA

def make(robot=UR5, **settings):
    return ombrel.TracIkSolver(robot.urdf, robot.package_dir, robot.tool_frame, **settings)

# Time limits for searches that must succeed, generous enough for a loaded machine: the Speed mode
# stops at its first solution, the other modes run every attempt to its deadline.
SPEED_TIMEOUT_S = 1.0
RACE_TIMEOUT_S = 0.1

def pose_of(robot, q):
    model = pin.buildModelFromUrdf(robot.urdf)
    data = model.createData()
    pin.framesForwardKinematics(model, data, q)
    return data.oMf[model.getFrameId(robot.tool_frame)].homogeneous.copy()

def configurations(robot, count, seed):
    model = pin.buildModelFromUrdf(robot.urdf)
    rng = np.random.default_rng(seed)
    return [model.lowerPositionLimit + (model.upperPositionLimit - model.lowerPositionLimit) * (
        0.1 + 0.8 * rng.random(model.nq)) for _ in range(count)]

def targets(robot, count, seed):
    return [pose_of(robot, q) for q in configurations(robot, count, seed)]

def threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
"""

ROBUSTNESS_CASES = {
    "nan-seeds": """
q_true = configurations(PANDA, 2, 1)
poses = [pose_of(PANDA, q) for q in q_true]
nan_seeds = [np.full(9, np.nan), np.array([np.nan] * 3 + [0.0] * 6)]
def assert_reached(result, q):
    assert result.converged, result
    np.testing.assert_allclose(pose_of(PANDA, result.q), pose_of(PANDA, q), atol=1e-4)
for solve_type in ("Speed", "Distance", "Manip1"):
    solver = make(PANDA, solve_type=solve_type)
    for result in solver.solve_profiled(poses, nan_seeds):
        # The fingers are off the hand's chain: they keep the seed's values, NaN or not.
        assert not result.converged or np.all(np.isfinite(result.q[:7])), result.q
    # Nothing of the NaN seeds stays behind: the same solver solves the targets from near seeds.
    solver.set_timeout(SPEED_TIMEOUT_S if solve_type == "Speed" else RACE_TIMEOUT_S)
    for result, q in zip(solver.solve_profiled(poses, [q + 0.05 for q in q_true]), q_true):
        assert_reached(result, q)
# Restarts from random seeds reach the targets whatever the seed holds.
solver = make(PANDA, timeout=SPEED_TIMEOUT_S)
for result, q, seed in zip(solver.solve_profiled(poses, nan_seeds), q_true, nan_seeds):
    assert_reached(result, q)
    np.testing.assert_array_equal(result.q[7:], seed[7:])  # NaN compares equal here
""",
    "infinite-limits": """
for solve_type in ("Speed", "Distance", "Manip2"):
    solver = make(solve_type=solve_type,
                  timeout=SPEED_TIMEOUT_S if solve_type == "Speed" else RACE_TIMEOUT_S)
    solver.set_joint_limits(np.full(6, -np.inf), np.full(6, np.inf))
    for result in solver.solve_profiled(targets(UR5, 5, 2), [np.full(6, 40.0)] * 5):
        assert result.converged and np.all(np.isfinite(result.q))
    solver.set_timeout(0.01)  # the searches below must fail, and only the deadline ends them
    solver.set_joint_limits(np.full(6, np.inf), np.full(6, -np.inf))  # nothing fits
    assert solver.solve(targets(UR5, 2, 3)) == [None, None]
    solver.set_joint_limits(np.full(6, np.nan), np.full(6, np.nan))
    assert solver.solve(targets(UR5, 2, 3)) == [None, None]
""",
    "two-threads-one-solver": """
solver = make(timeout=SPEED_TIMEOUT_S)
poses = targets(UR5, 30, 4)
outcomes = []
def work(solve_type):
    for _ in range(3):
        outcomes.append(sum(q is not None for q in solver.solve(poses)))
workers = [threading.Thread(target=work, args=(t,)) for t in range(2)]
for worker in workers: worker.start()
for worker in workers: worker.join()
assert len(outcomes) == 6 and min(outcomes) >= 29, outcomes
""",
    "setters-during-solves": """
solver = make(timeout=0.002)
poses = targets(UR5, 5, 5)
done = threading.Event()
def solve():
    while not done.is_set():
        for result in solver.solve_profiled(poses):
            assert not result.converged or result.q.shape == (6,)
failures = []
def guarded():
    try:
        solve()
    except BaseException as error:
        failures.append(error)
solvers = [threading.Thread(target=guarded) for _ in range(2)]
for thread in solvers: thread.start()
for i in range(60):
    solver.set_eps([1e-5, 1e-6, math.nan][i % 3])
    solver.set_timeout([0.002, 0.001, 0.0][i % 3])
    solver.set_solve_type(["Speed", "Distance", "Manip1", "Manip2", "Manip3"][i % 5])
    solver.set_joint_limits(np.full(6, -3.0 - i % 2), np.full(6, 3.0 + i % 2))
    lower = solver.lower_position_limits()
    assert lower[0] == lower[5], lower
done.set()
for thread in solvers: thread.join()
assert not failures, failures
""",
    "thread-count-after-many-solves": """
solver = make(solve_type="Speed", timeout=0.002)
poses = targets(UR5, 50, 6)
solver.solve(poses)
before = threads()
for _ in range(20):
    solver.solve(poses)
    solver.solve([np.eye(4) * 1e3])
assert threads() == before, (before, threads())
del solver
assert threads() == before
""",
}


@pytest.mark.parametrize("case", ROBUSTNESS_CASES)
def test_trac_ik_robustness_in_a_subprocess(case):
    code = ROBUSTNESS_PRELUDE + textwrap.dedent(ROBUSTNESS_CASES[case])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0, run.stdout + run.stderr
