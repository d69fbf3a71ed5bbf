"""Solves run without the interpreter lock, and one solver serves one solve at a time."""

import threading
import time

import numpy as np
import pinocchio as pin
import pytest

import ombrel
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


@pytest.mark.parametrize("method", ["solve", "solve_profiled"])
def test_python_runs_during_a_solve(method):
    # The counting window starts once the solve is under way and must end before it does: a solve
    # that kept the interpreter lock would hold the main thread until the solve had finished.
    solver = make(ombrel.MultiStartClikSolver, timeout=0.6)
    thread, outcome = run_in_thread(lambda: getattr(solver, method)([FAR_AWAY]))
    time.sleep(0.05)
    counter = 0
    window_end = time.perf_counter() + 0.2
    while time.perf_counter() < window_end:
        counter += 1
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


def test_a_setter_waits_for_the_running_solve():
    solver = make(ombrel.MultiStartClikSolver, timeout=0.3)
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
