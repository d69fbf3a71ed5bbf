"""ombrel's TracIkSolver as Python calls it, checked against Pinocchio's own Python bindings."""

import math
import os
import re
import time

import numpy as np
import pinocchio as pin
import pytest

import ombrel
from test_ombrel import FAR_AWAY, Reference, assert_failure_fill
from tools.robots import CONTINUOUS_JOINT_ROBOT, PANDA, TWO_LINK_ARM, UR5, XARM7, Robot

SOLVE_TYPES = ("Speed", "Distance", "Manip1", "Manip2", "Manip3")
# Time limits for searches that must succeed, generous enough for a loaded machine with two cores.
# From a random seed a solution takes about 0.3 ms (median) and up to about 10 ms (1 in 1000) on a
# quiet machine. The Speed mode stops at its first solution, so its limit only costs time when a
# target is missed; the other modes run every attempt to its deadline, so theirs is shorter.
SPEED_TIMEOUT_S = 1.0
RACE_TIMEOUT_S = 0.1


def search_timeout(solve_type):
    return SPEED_TIMEOUT_S if solve_type == "Speed" else RACE_TIMEOUT_S


# The regular run gives 200 targets from random seeds to the Speed mode and 8 to each of the other
# modes, every one of which must be solved: these run each attempt to its deadline, so their seeds
# lie near the targets and the time limit stays short; their race still restarts from random
# seeds until the deadline and picks among all it found. TARVEX_FULL_ROUND_TRIPS=1 runs 200 of
# each from random seeds.
FULL_ROUND_TRIPS = bool(os.environ.get("TARVEX_FULL_ROUND_TRIPS"))


def make(robot=UR5, **settings):
    return ombrel.TracIkSolver(robot.urdf, robot.package_dir, robot.tool_frame, **settings)


@pytest.fixture(scope="module", params=[UR5, PANDA, XARM7], ids=lambda r: r.name)
def reference(request):
    return Reference(request.param)


def assert_trac_ik_solution(reference, result, target, seed):
    assert result.converged
    error = reference.error(result.q, target)
    np.testing.assert_allclose(result.pose_se3_error_vector, error, rtol=0, atol=1e-12)
    # eps bounds each component of the pose error in the target's frame; the SE(3) logarithm is
    # the same error to first order.
    assert np.abs(error).max() < 2e-5
    assert reference.within_limits(result.q)
    off_chain = [i for i in range(reference.model.nq) if i not in reference.chain]
    np.testing.assert_array_equal(result.q[off_chain], seed[off_chain])
    assert result.seed_iterations == [0] * result.num_seeds_tried


@pytest.mark.parametrize("solve_type", SOLVE_TYPES)
def test_round_trips_to_random_targets(reference, solve_type):
    full = solve_type == "Speed" or FULL_ROUND_TRIPS
    count = 200 if full else 8
    rng = np.random.default_rng(SOLVE_TYPES.index(solve_type))
    solver = make(reference.robot, timeout=search_timeout(solve_type), solve_type=solve_type)
    lower, upper = reference.model.lowerPositionLimit, reference.model.upperPositionLimit
    targets, seeds = [], []
    for _ in range(count):
        q = lower + (upper - lower) * rng.random(lower.size)
        targets.append(reference.pose(q))
        random_seed = lower + (upper - lower) * rng.random(lower.size)
        near_seed = np.clip(q + rng.normal(0.0, 0.1, q.size), lower, upper)
        seeds.append(random_seed if full else near_seed)
    results = solver.solve_profiled(targets, seeds)
    solved = 0
    for result, target, seed in zip(results, targets, seeds):
        if result.converged:
            assert_trac_ik_solution(reference, result, target, seed)
            solved += 1
    assert solved >= 0.99 * count


@pytest.mark.parametrize("solve_type", SOLVE_TYPES)
def test_frames_with_no_or_one_joint_on_their_path(solve_type):
    # base_link hangs on the root (an empty chain), shoulder_link on one revolute joint.
    reference = Reference(Robot("ur5_shoulder", UR5.urdf, UR5.srdf, "shoulder_link"))
    q = reference.random_inside(np.random.default_rng(24))
    base = ombrel.TracIkSolver(UR5.urdf, UR5.package_dir, "base_link", timeout=0.002,
                               solve_type=solve_type)
    [at_base, away] = base.solve_profiled([np.eye(4), FAR_AWAY], [q, q])
    assert at_base.converged
    np.testing.assert_array_equal(at_base.q, q)
    assert_failure_fill(away)
    shoulder = ombrel.TracIkSolver(UR5.urdf, UR5.package_dir, "shoulder_link",
                                   timeout=search_timeout(solve_type), solve_type=solve_type)
    target = reference.pose(q)
    [result] = shoulder.solve_profiled([target], [np.zeros(6)])
    assert_trac_ik_solution(reference, result, target, np.zeros(6))


def target_frame_error(reference, q, target):
    """The error eps bounds per component: R_t^T (p_c - p_t) and the rotation vector of
    R_t^T R_c, with R_t, p_t the target's rotation and position and R_c, p_c those reached."""
    pin.framesForwardKinematics(reference.model, reference.data, np.asarray(q))
    reached = reference.data.oMf[reference.frame_id]
    target_rotation = target[:3, :3]
    return np.concatenate([target_rotation.T @ (reached.translation - target[:3, 3]),
                           pin.log3(target_rotation.T @ reached.rotation)])


@pytest.mark.parametrize("solve_type", ["Speed", "Distance"])
@pytest.mark.parametrize("offset", [1e10, 1e12, 1e15, 1e300])
def test_a_huge_seed_gives_no_result_off_the_target(reference, offset, solve_type):
    # A solution is moved by whole turns next to the seed; at 1e12 rad and beyond a whole turn is
    # no longer exact in double precision and the angle it lands on misses the target. Such a
    # result must not count as converged.
    rng = np.random.default_rng(27)
    q_true = [reference.random_inside(rng) for _ in range(3)]
    targets = [reference.pose(q) for q in q_true]
    seeds = [q + offset for q in q_true]
    solver = make(reference.robot, timeout=0.02, solve_type=solve_type)
    for result, target, seed in zip(solver.solve_profiled(targets, seeds), targets, seeds):
        if result.converged:
            error = target_frame_error(reference, result.q, target)
            assert np.abs(error).max() < 1e-5, error
            assert_trac_ik_solution(reference, result, target, seed)


# --- time limits --------------------------------------------------------------------------------

def test_default_timeout_gives_one_attempt_of_five_milliseconds():
    results = make().solve_profiled([FAR_AWAY] * 5)
    for result in results:
        assert_failure_fill(result)
        assert result.num_seeds_tried == 1 and result.seed_iterations == [0]
        assert result.seed_times_s[0] >= 0.005
    # A loaded machine may stretch any one attempt, hardly all five.
    assert min(result.seed_times_s[0] for result in results) < 0.05


def test_a_set_timeout_is_honoured_per_seed_attempt():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(3))
    solver = make(timeout=0.03)
    [result] = solver.solve_profiled([FAR_AWAY])
    assert 0.03 <= result.seed_times_s[0] < 0.3
    # A pose's own seed and the previous solution: two attempts, each up to the time limit.
    first, second = solver.solve_profiled([reference.pose(q), FAR_AWAY], [q + 0.05, q],
                                          seed_from_previous_solution=True)
    assert first.converged
    assert second.num_seeds_tried == 2 and min(second.seed_times_s) >= 0.03
    assert second.total_s >= 0.06


@pytest.mark.parametrize("timeout", [0.0, -1.0])
def test_no_time_means_no_solution(timeout):
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(4))
    solver = make()
    solver.set_timeout(timeout)
    [result] = solver.solve_profiled([reference.pose(q)], [q])  # the seed is the solution
    assert_failure_fill(result)
    # Ends at once: a bound far above the default 5 ms attempt, for a loaded machine.
    assert result.seed_times_s[0] < 0.5


@pytest.mark.parametrize("solve_type", SOLVE_TYPES)
def test_only_speed_stops_before_the_deadline(solve_type):
    reference = Reference(PANDA)
    q = reference.random_inside(np.random.default_rng(5))
    target = reference.pose(q)
    solver = make(PANDA, timeout=0.2, solve_type=solve_type)
    runs = 3 if solve_type == "Speed" else 1
    results = solver.solve_profiled([target] * runs, [q + 0.05] * runs)
    for result in results:
        assert_trac_ik_solution(reference, result, target, q + 0.05)
    if solve_type == "Speed":
        # A loaded machine may stretch one attempt past the deadline, hardly three.
        assert min(result.seed_times_s[0] for result in results) < 0.2
    else:
        assert results[0].seed_times_s[0] >= 0.2


@pytest.mark.parametrize("timeout", [math.inf, -math.inf, math.nan])
def test_a_non_finite_timeout_is_refused_before_solving(capfd, timeout):
    for solver in (make(timeout=timeout, verbose=True), make(verbose=True)):
        solver.set_timeout(timeout)  # stored as given
        with pytest.raises(ValueError) as raised:
            solver.solve([FAR_AWAY])
        assert str(raised.value) == ("The timeout must be finite to solve with TracIkSolver, "
                                     f"got {timeout}.")
        solver.set_timeout(None)
        assert solver.solve([FAR_AWAY]) == [None]
    lines = capfd.readouterr().out.splitlines()
    assert lines == ["IK found no solution after trying 1 seed(s)."] * 2


# --- limits -------------------------------------------------------------------------------------

@pytest.mark.parametrize("solve_type", ["Speed", "Distance", "Manip1"])
def test_a_seed_that_reaches_the_target_outside_the_limits_is_no_solution(solve_type):
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(21))
    lower = reference.model.lowerPositionLimit.copy()
    upper = reference.model.upperPositionLimit.copy()
    lower[0], upper[0] = q[0] + 0.2, q[0] + 0.6  # the seed's shoulder angle is now out of range
    solver = make(timeout=0.02, solve_type=solve_type)
    solver.set_joint_limits(lower, upper)
    [result] = solver.solve_profiled([reference.pose(q)], [q])
    assert_failure_fill(result)


@pytest.mark.parametrize("solve_type", ["Distance", "Manip1"])
def test_limits_widened_to_none_still_give_finite_solutions(solve_type):
    reference = Reference(UR5)
    rng = np.random.default_rng(22)
    solver = make(timeout=search_timeout(solve_type), solve_type=solve_type)
    solver.set_joint_limits(np.full(6, -np.inf), np.full(6, np.inf))
    q_true = [reference.random_inside(rng) for _ in range(5)]
    # Near seeds give a solution at once, however loaded the machine; the race still restarts
    # around the seed, with no limits, until the deadline and picks among all it found.
    seeds = [q + rng.normal(0.0, 0.1, q.size) for q in q_true]
    for result, q, seed in zip(solver.solve_profiled([reference.pose(q) for q in q_true], seeds),
                               q_true, seeds):
        assert result.converged and np.all(np.isfinite(result.q))
        np.testing.assert_allclose(reference.pose(result.q), reference.pose(q), atol=1e-4)


@pytest.mark.parametrize("solve_type", ["Speed", "Distance"])
@pytest.mark.parametrize("side", ["lower", "upper"])
def test_a_joint_limited_on_one_side_is_still_searched(solve_type, side):
    # Restarts of the open joint are drawn from the turn next to its finite limit; the seeds lie
    # far from the solutions, so restarts are needed.
    reference = Reference(UR5)
    rng = np.random.default_rng(25)
    lower = reference.model.lowerPositionLimit.copy()
    upper = reference.model.upperPositionLimit.copy()
    if side == "lower":
        lower[0] = -np.inf
    else:
        upper[0] = np.inf
    solver = make(timeout=search_timeout(solve_type), solve_type=solve_type)
    solver.set_joint_limits(lower, upper)
    q_true = [reference.random_inside(rng) for _ in range(6)]
    seeds = [np.clip(-q, -3.0, 3.0) + 1.5 for q in q_true]
    results = solver.solve_profiled([reference.pose(q) for q in q_true], seeds)
    for result, q in zip(results, q_true):
        assert result.converged and np.all(np.isfinite(result.q))
        assert np.all(result.q > lower) and np.all(result.q < upper)
        np.testing.assert_allclose(reference.pose(result.q), reference.pose(q), atol=1e-4)


SLIDER_URDF = """<?xml version="1.0"?>
<robot name="slider">
  <link name="base"/>
  <joint name="turn" type="revolute">
    <parent link="base"/><child link="arm"/>
    <axis xyz="0 0 1"/><limit lower="-1.5" upper="1.5" effort="1" velocity="1"/>
  </joint>
  <link name="arm"/>
  <joint name="slide" type="prismatic">
    <parent link="arm"/><child link="carriage"/>
    <origin xyz="0.3 0 0"/>
    <axis xyz="1 0 0"/><limit lower="0.0" upper="0.25" effort="1" velocity="1"/>
  </joint>
  <link name="carriage"/>
</robot>
"""


@pytest.mark.parametrize("lower, upper, shown", [
    ([-1.0, 0.0], [1.0, np.inf], "[0, inf]"),
    ([-1.0, -np.inf], [1.0, 0.25], "[-inf, 0.25]"),
    ([-1.0, np.nan], [1.0, 0.25], "[nan, 0.25]"),
])
def test_open_limits_of_a_prismatic_joint_are_refused(tmp_path, lower, upper, shown):
    # No range to draw its restarts from; the solver keeps the limits it had.
    urdf = tmp_path / "slider.urdf"
    urdf.write_text(SLIDER_URDF)
    solver = ombrel.TracIkSolver(str(urdf), "", "carriage", timeout=0.01)
    with pytest.raises(ValueError) as raised:
        solver.set_joint_limits(np.array(lower), np.array(upper))
    assert str(raised.value) == (f"TracIkSolver cannot search prismatic joint 'slide' with limits "
                                 f"{shown}: its limits must be finite.")
    np.testing.assert_array_equal(solver.lower_position_limits(), [-1.5, 0.0])
    np.testing.assert_array_equal(solver.upper_position_limits(), [1.5, 0.25])
    solver.set_joint_limits(np.array([-1.0, 0.0]), np.array([1.0, 0.2]))  # finite: accepted
    [q] = solver.solve([FAR_AWAY])
    assert q is None


def test_frames_with_little_to_search_spend_no_idle_processor_time():
    # One joint leaves nothing for the optimiser: only the other search runs until the deadline,
    # about one processor's worth of time, not two. No joint at all: one forward-kinematics test.
    reference = Reference(Robot("ur5_shoulder", UR5.urdf, UR5.srdf, "shoulder_link"))
    q = reference.random_inside(np.random.default_rng(26))
    shoulder = ombrel.TracIkSolver(UR5.urdf, UR5.package_dir, "shoulder_link", timeout=0.2)
    wall, cpu = time.perf_counter(), time.process_time()
    [result] = shoulder.solve_profiled([FAR_AWAY], [q])
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    assert_failure_fill(result)
    assert wall >= 0.2 and cpu < 1.5 * wall
    base = ombrel.TracIkSolver(UR5.urdf, UR5.package_dir, "base_link", timeout=0.2,
                               solve_type="Distance")
    cpu = time.process_time()
    [result] = base.solve_profiled([FAR_AWAY], [q])
    cpu = time.process_time() - cpu
    assert_failure_fill(result)
    assert result.seed_times_s[0] < 0.1 and cpu < 0.1


def test_narrowed_limits_are_kept():
    reference = Reference(XARM7)
    rng = np.random.default_rng(23)
    q_true = [reference.random_inside(rng, margin=0.35) for _ in range(10)]
    lower = reference.model.lowerPositionLimit + 0.3 * (reference.model.upperPositionLimit -
                                                        reference.model.lowerPositionLimit)
    upper = reference.model.upperPositionLimit - 0.3 * (reference.model.upperPositionLimit -
                                                        reference.model.lowerPositionLimit)
    solver = make(XARM7, timeout=SPEED_TIMEOUT_S)
    solver.set_joint_limits(lower, upper)
    results = solver.solve_profiled([reference.pose(q) for q in q_true])
    assert sum(result.converged for result in results) >= 9
    for result in results:
        if result.converged:
            assert np.all(result.q > lower) and np.all(result.q < upper)


# --- settings, messages, surface ----------------------------------------------------------------

def test_solve_type_names():
    solver = make(solve_type="Manip3")
    for name in ("speed", "Speed ", "SPEED", "Manip4", ""):
        with pytest.raises(ValueError) as raised:
            solver.set_solve_type(name)
        assert str(raised.value) == (f"Unknown TRAC-IK solve type '{name}'. Expected one of: "
                                     "Speed, Distance, Manip1, Manip2, Manip3.")
    # Still Manip3: the attempt runs to its deadline although a solution is found at once.
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(6))
    solver.set_timeout(0.2)
    [result] = solver.solve_profiled([reference.pose(q)], [q])
    assert result.converged and result.seed_times_s[0] >= 0.2
    solver.set_solve_type("Speed")
    results = solver.solve_profiled([reference.pose(q)] * 3, [q] * 3)
    assert all(result.converged for result in results)
    # A loaded machine may stretch one attempt past the deadline, hardly three.
    assert min(result.seed_times_s[0] for result in results) < 0.2


def test_construction_errors_in_order():
    with pytest.raises(ValueError, match=r"^Unknown TRAC-IK solve type 'speed'\. Expected one of: "
                                         r"Speed, Distance, Manip1, Manip2, Manip3\.$"):
        make(solve_type="speed")
    with pytest.raises(RuntimeError, match="^Frame 'no_frame' not found in URDF model"):
        ombrel.TracIkSolver(UR5.urdf, "", "no_frame", solve_type="speed")
    with pytest.raises(RuntimeError) as raised:
        ombrel.TracIkSolver(CONTINUOUS_JOINT_ROBOT, "", "carriage", solve_type="speed")
    assert str(raised.value) == ("Joint 'wheel' of type JointModelRUBX cannot be converted to "
                                 "KDL: only single-DOF revolute and prismatic joints are "
                                 "supported.")
    # A continuous joint off the path does not matter.
    assert ombrel.TracIkSolver(CONTINUOUS_JOINT_ROBOT, "", "upper").nq() == 4


TWO_LINK = Robot("two_link_arm", TWO_LINK_ARM, "", "tool", "")


def test_eps_is_the_per_component_tolerance():
    reference = Reference(TWO_LINK)
    q = np.array([0.3, 0.9])
    seed = q + 0.2
    target = reference.pose(q)
    for eps in (1e-3, 1e-8):
        solver = make(TWO_LINK, eps=eps, timeout=SPEED_TIMEOUT_S)
        [result] = solver.solve_profiled([target], [seed])
        assert result.converged
        assert np.abs(reference.error(result.q, target)).max() < 2 * eps


def targets_with_near_seeds(reference, count, rng):
    """Poses of random configurations inside the limits, each with a seed about 0.1 rad away."""
    lower, upper = reference.model.lowerPositionLimit, reference.model.upperPositionLimit
    configurations = [reference.random_inside(rng) for _ in range(count)]
    seeds = [np.clip(q + rng.normal(0.0, 0.1, q.size), lower, upper) for q in configurations]
    return [reference.pose(q) for q in configurations], seeds


def assert_within_eps(reference, result, target, eps):
    # Both forward kinematics (KDL's in the solver, Pinocchio's here) round differently, by far
    # less than 1e-13 on these arms.
    error = target_frame_error(reference, result.q, target)
    assert np.abs(error).max() < eps + 1e-13, error


@pytest.mark.parametrize("solve_type", SOLVE_TYPES)
def test_a_negative_eps_is_met_by_its_magnitude(reference, solve_type):
    # The NLopt search takes a negative eps by its magnitude; the KDL search never meets it.
    targets, seeds = targets_with_near_seeds(reference, 3, np.random.default_rng(31))
    solver = make(reference.robot, eps=-1e-5, timeout=search_timeout(solve_type),
                  solve_type=solve_type)
    for result, target in zip(solver.solve_profiled(targets, seeds), targets):
        assert result.converged
        assert_within_eps(reference, result, target, 1e-5)


def test_a_negative_eps_leaves_a_one_joint_frame_unsolved():
    # Only the KDL search runs on a single joint, and it never meets a negative tolerance.
    reference = Reference(Robot("ur5_shoulder", UR5.urdf, UR5.srdf, "shoulder_link"))
    q = reference.random_inside(np.random.default_rng(32))
    solver = ombrel.TracIkSolver(UR5.urdf, UR5.package_dir, "shoulder_link", eps=-1e-5,
                                 timeout=0.02)
    [result] = solver.solve_profiled([reference.pose(q)], [q + 0.3])
    assert_failure_fill(result)


@pytest.mark.parametrize("robot", [UR5, PANDA], ids=lambda r: r.name)
@pytest.mark.parametrize("eps", [1e-9, 1e-10])
def test_a_tolerance_below_a_microradian_holds_for_the_rotation_too(robot, eps):
    # Rotations of less than about 1e-6 rad must not read as none: every converged result keeps
    # to eps in each rotation component as well, and the searches still get there.
    reference = Reference(robot)
    targets, seeds = targets_with_near_seeds(reference, 20, np.random.default_rng(33))
    solver = make(robot, eps=eps, timeout=0.05)
    solved = 0
    for result, target in zip(solver.solve_profiled(targets, seeds), targets):
        if result.converged:
            assert_within_eps(reference, result, target, eps)
            solved += 1
    assert solved >= 14


def test_verbose_lines(capfd):
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(9))
    solver = make(verbose=True, timeout=SPEED_TIMEOUT_S)
    results = solver.solve_profiled([reference.pose(q)], [q + 0.01])
    solver.set_timeout(None)
    results += solver.solve_profiled([FAR_AWAY])
    solver.set_timeout(0.01)
    results += solver.solve_profiled([FAR_AWAY])
    assert capfd.readouterr().out.splitlines() == [
        f"IK converged using seed index 0 in {results[0].total_s:g}s.",
        "IK found no solution after trying 1 seed(s).",
        "IK found no solution after trying 1 seed(s) before the 0.010000s timeout expired.",
    ]


def test_solver_surface():
    solver = make()
    assert repr(solver) == "<ombrel.TracIkSolver nq=6>"
    assert repr(make(PANDA)) == "<ombrel.TracIkSolver nq=9>"
    assert issubclass(ombrel.TracIkSolver, ombrel.IkSolverBase)
    assert not issubclass(ombrel.TracIkSolver, ombrel.ClikBase)
    signature = ombrel.TracIkSolver.__init__.__doc__.splitlines()[0]
    assert re.search(r"\(self: [^,]+, urdf_path: str, package_dir: str, frame_name: str, "
                     r"eps: [^=]+= 1e-05, timeout: [^=]+= None, solve_type: str = 'Speed', "
                     r"verbose: bool = False\)", signature), signature
    assert re.search(r"set_solve_type\(self: [^,]+, solve_type: str\) -> None",
                     ombrel.TracIkSolver.set_solve_type.__doc__)
    names = [name for name in dir(ombrel) if not name.startswith("_")]
    assert "TracIkSolver" in names
    with pytest.raises(TypeError):
        make(verbose=None)
    with pytest.raises(TypeError):
        make(solve_type=None)
    # The virtual setters reach the TRAC-IK overrides; the limit getters return copies.
    solver.set_joint_limits(np.full(6, -1.0), np.full(6, 1.0))
    np.testing.assert_array_equal(solver.lower_position_limits(), np.full(6, -1.0))
    with pytest.raises(ValueError, match=r"^Joint limit vectors must have size 6$"):
        solver.set_joint_limits(np.zeros(5), np.ones(5))
