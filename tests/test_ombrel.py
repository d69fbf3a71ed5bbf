"""ombrel's CLIK solvers as Python calls them, checked against Pinocchio's own Python bindings."""

import math
import pathlib
import re

import numpy as np
import pinocchio as pin
import pytest

import ombrel
from tools.robots import CONTINUOUS_JOINT_ROBOT, PANDA, TWO_LINK_ARM, UR5

SOLVER_CLASSES = (ombrel.ClikSolver, ombrel.MultiStartClikSolver)
FAR_AWAY = np.array([[1.0, 0, 0, 5.0], [0, 1, 0, 5.0], [0, 0, 1, 5.0], [0, 0, 0, 1]])


class Reference:
    """Pinocchio's Python model of a robot: targets, errors and limits computed independently."""

    def __init__(self, robot):
        self.robot = robot
        self.model = pin.buildModelFromUrdf(robot.urdf)
        self.data = self.model.createData()
        self.frame_id = self.model.getFrameId(robot.tool_frame)
        # Coordinates of the joints that move the tool frame.
        joint = self.model.frames[self.frame_id].parentJoint
        self.chain = [self.model.idx_qs[j] + i for j in self.model.supports[joint]
                      for i in range(self.model.nqs[j])]

    def pose(self, q):
        pin.framesForwardKinematics(self.model, self.data, np.asarray(q))
        return self.data.oMf[self.frame_id].homogeneous.copy()

    def error(self, q, target):
        pin.framesForwardKinematics(self.model, self.data, np.asarray(q))
        reached = self.data.oMf[self.frame_id]
        return pin.log6(reached.actInv(pin.SE3(target[:3, :3], target[:3, 3]))).vector

    def random_inside(self, rng, margin=0.2):
        lower, upper = self.model.lowerPositionLimit, self.model.upperPositionLimit
        span = upper - lower
        return lower + span * (margin + (1 - 2 * margin) * rng.random(self.model.nq))

    def within_limits(self, q):
        lower, upper = self.model.lowerPositionLimit, self.model.upperPositionLimit
        return all(lower[i] < q[i] < upper[i] for i in self.chain)


@pytest.fixture(scope="module", params=[UR5, PANDA], ids=lambda r: r.name)
def reference(request):
    return Reference(request.param)


def make(solver_class, robot=UR5, **settings):
    return solver_class(robot.urdf, robot.package_dir, robot.tool_frame, **settings)


def assert_failure_fill(result):
    assert not result.converged
    assert result.q.shape == (0,)
    assert result.winning_seed_index == -1
    numbers = [*result.pose_se3_error_vector, *result.linear_error_m,
               *result.angular_error_rad_vec, result.linear_error_norm_meters,
               result.angular_error_norm_rad]
    assert len(numbers) == 14 and all(math.isnan(x) for x in numbers)
    assert result.total_s > 0
    assert result.num_seeds_tried == len(result.seed_times_s) == len(result.seed_iterations) \
        == len(result.seed_converged) > 0


def assert_solution(reference, result, target, eps=1e-9):
    assert result.converged
    error = reference.error(result.q, target)
    np.testing.assert_allclose(result.pose_se3_error_vector, error, rtol=0, atol=1e-12)
    assert np.linalg.norm(error) < eps
    np.testing.assert_array_equal(result.linear_error_m, result.pose_se3_error_vector[:3])
    np.testing.assert_array_equal(result.angular_error_rad_vec, result.pose_se3_error_vector[3:])
    assert result.linear_error_norm_meters == pytest.approx(np.linalg.norm(error[:3]), abs=1e-15)
    assert result.angular_error_norm_rad == pytest.approx(np.linalg.norm(error[3:]), abs=1e-15)
    assert reference.within_limits(result.q)
    assert result.winning_seed_index == result.num_seeds_tried - 1
    assert result.seed_converged == [False] * (result.num_seeds_tried - 1) + [True]


# --- round trips --------------------------------------------------------------------------------

@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
def test_round_trip_from_nearby_seeds(reference, solver_class):
    rng = np.random.default_rng(7)
    solver = make(solver_class, reference.robot, timeout=1.0)
    q_true = [reference.random_inside(rng) for _ in range(10)]
    targets = [reference.pose(q) for q in q_true]
    seeds = [q + rng.normal(0.0, 0.05, q.size) for q in q_true]
    for result, target in zip(solver.solve_profiled(targets, seeds), targets):
        assert_solution(reference, result, target)


def test_round_trip_from_neutral_seed(reference):
    # A few targets around the neutral pose for the plain solver, far ones for the multi-start
    # solver, which restarts from random configurations until its timeout.
    rng = np.random.default_rng(11)
    neutral = pin.neutral(reference.model)
    near = [reference.pose(np.clip(neutral + rng.normal(0, 0.1, neutral.size),
                                   reference.model.lowerPositionLimit + 1e-3,
                                   reference.model.upperPositionLimit - 1e-3))
            for _ in range(3)]
    far = [reference.pose(reference.random_inside(rng)) for _ in range(5)]
    clik = make(ombrel.ClikSolver, reference.robot)
    multi = make(ombrel.MultiStartClikSolver, reference.robot, timeout=2.0)
    for solver, targets in ((clik, near), (multi, far)):
        results = solver.solve_profiled(targets)
        for result, target in zip(results, targets):
            assert_solution(reference, result, target)
            assert result.num_seeds_tried >= 1


def test_multi_start_finds_solutions_from_poor_seeds(reference):
    rng = np.random.default_rng(3)
    solver = make(ombrel.MultiStartClikSolver, reference.robot, timeout=2.0)
    q_true = [reference.random_inside(rng) for _ in range(5)]
    # Seeds on the far side of the joint ranges.
    lower, upper = reference.model.lowerPositionLimit, reference.model.upperPositionLimit
    poor = [lower + upper - q for q in q_true]
    targets = [reference.pose(q) for q in q_true]
    for result, target in zip(solver.solve_profiled(targets, poor), targets):
        assert_solution(reference, result, target)


def test_coordinates_off_the_chain_neither_block_convergence_nor_move():
    # The Panda's fingers do not move panda_hand; its neutral configuration has them on their
    # lower limit.
    reference = Reference(PANDA)
    assert list(reference.model.lowerPositionLimit[7:]) == [0.0, 0.0]
    q = reference.random_inside(np.random.default_rng(5))
    q[7:] = 0.0
    target = reference.pose(q)
    for solver_class in SOLVER_CLASSES:
        solver = make(solver_class, PANDA, timeout=1.0)
        [at_seed] = solver.solve_profiled([target], [q])
        assert at_seed.converged and at_seed.seed_iterations == [1]
        seed = q + 0.05
        seed[7:] = [0.0, 0.031]
        [result] = solver.solve_profiled([target], [seed])
        assert_solution(reference, result, target)
        np.testing.assert_array_equal(result.q[7:], [0.0, 0.031])


# --- seeding and the multi-pose driver ----------------------------------------------------------

def test_seeding_and_failure_fill():
    reference = Reference(UR5)
    solver = make(ombrel.ClikSolver, it_max=300)
    q_true = reference.random_inside(np.random.default_rng(1))
    reachable = reference.pose(q_true)
    nan_seed = np.full(6, np.nan)
    results = solver.solve_profiled([reachable, FAR_AWAY, reachable, FAR_AWAY],
                                    [q_true + 0.05, None, nan_seed, None],
                                    seed_from_previous_solution=True)
    first, unreachable, repeated, last = results
    assert_solution(reference, first, reachable)
    # Pose 1 is seeded from pose 0's solution and fails.
    assert_failure_fill(unreachable)
    assert unreachable.seed_iterations == [300]
    # Pose 2 tries its own (useless) seed first, then pose 0's solution, which already fits.
    assert repeated.seed_iterations == [300, 1]
    assert repeated.seed_converged == [False, True]
    assert repeated.winning_seed_index == 1
    np.testing.assert_array_equal(repeated.q, first.q)
    assert_failure_fill(last)

    solutions = solver.solve([reachable, FAR_AWAY, reachable], [q_true + 0.05, None, nan_seed],
                             seed_from_previous_solution=True)
    assert solutions[1] is None
    np.testing.assert_array_equal(solutions[0], first.q)
    np.testing.assert_array_equal(solutions[2], first.q)


def test_multi_start_tries_both_given_seeds_before_restarting():
    reference = Reference(UR5)
    q_true = reference.random_inside(np.random.default_rng(16))
    target = reference.pose(q_true)
    solver = make(ombrel.MultiStartClikSolver, timeout=1.0)
    # Pose 1's own seed is NaN, so its attempt stops at once; pose 0's solution comes next.
    first, repeated = solver.solve_profiled([target, target], [q_true + 0.05, np.full(6, np.nan)],
                                            seed_from_previous_solution=True)
    assert_solution(reference, first, target)
    assert repeated.seed_iterations == [1, 1]
    assert repeated.seed_converged == [False, True]
    np.testing.assert_array_equal(repeated.q, first.q)


def test_without_seeds_every_pose_starts_from_neutral():
    reference = Reference(UR5)
    solver = make(ombrel.ClikSolver, it_max=50)
    neutral_pose = reference.pose(pin.neutral(reference.model))
    results = solver.solve_profiled([neutral_pose, FAR_AWAY, neutral_pose])
    assert [r.seed_iterations for r in results] == [[1], [50], [1]]
    for result in (results[0], results[2]):
        np.testing.assert_array_equal(result.q, pin.neutral(reference.model))


# --- the CLIK iteration -------------------------------------------------------------------------

@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("it_max, at_solution, iterations, converged", [
    (0, True, 0, False),
    (-3, True, 0, False),
    (1, True, 1, True),
    (1, False, 1, False),
    (1000, True, 1, True),
])
def test_iteration_counts(solver_class, it_max, at_solution, iterations, converged):
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(2))
    seed = q if at_solution else q + 0.1
    solver = make(solver_class, it_max=it_max, timeout=0.02)
    [result] = solver.solve_profiled([reference.pose(q)], [seed])
    assert result.seed_iterations[0] == iterations
    assert result.seed_converged[0] == converged


def reference_clik_iterates(reference, q, target, steps, dt, damp):
    """The damped least-squares CLIK steps written out over Pinocchio's Python bindings: the
    iterates q_0..q_steps and the norm of the SE(3) error at each."""
    world_T_target = pin.SE3(target[:3, :3], target[:3, 3])
    iterates, error_norms = [q], []
    for _ in range(steps + 1):
        pin.framesForwardKinematics(reference.model, reference.data, q)
        tip_T_target = reference.data.oMf[reference.frame_id].actInv(world_T_target)
        error = pin.log6(tip_T_target).vector
        error_norms.append(np.linalg.norm(error))
        jacobian = pin.computeFrameJacobian(reference.model, reference.data, q, reference.frame_id,
                                            pin.LOCAL)
        jacobian = -pin.Jlog6(tip_T_target.inverse()) @ jacobian
        x = np.linalg.solve(jacobian @ jacobian.T + damp * np.eye(6), error)
        q = pin.integrate(reference.model, q, -jacobian.T @ x * dt)
        iterates.append(q)
    return iterates[:steps + 1], error_norms


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("dt, damp", [(0.75, 1e-12), (0.3, 0.05)])
def test_iterates_follow_the_damped_least_squares_step(reference, solver_class, dt, damp):
    # eps is set between the reference errors of iterates 2 and 3, so the solver must stop at its
    # fourth convergence test with iterate 3 as the solution.
    rng = np.random.default_rng(15)
    q_true = reference.random_inside(rng)
    seed = q_true + rng.normal(0.0, 0.15, q_true.size)
    seed[reference.chain] = np.clip(seed[reference.chain],
                                    reference.model.lowerPositionLimit[reference.chain] + 0.1,
                                    reference.model.upperPositionLimit[reference.chain] - 0.1)
    target = reference.pose(q_true)
    iterates, error_norms = reference_clik_iterates(reference, seed, target, 3, dt, damp)
    assert error_norms[3] < min(error_norms[:3])
    eps = math.sqrt(error_norms[3] * min(error_norms[:3]))
    solver = make(solver_class, reference.robot, eps=eps, dt=dt, damp=damp, it_max=100,
                  timeout=1.0)
    [result] = solver.solve_profiled([target], [seed])
    assert result.converged and result.seed_iterations == [4]
    np.testing.assert_allclose(result.q, iterates[3], rtol=0, atol=1e-10)


def test_clik_solver_records_every_seed_after_the_timeout():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(10))
    solver = make(ombrel.ClikSolver, it_max=10**9, timeout=0.02)
    # Pose 1's own seed runs into the timeout; the previous solution is still recorded, unrun.
    first, second = solver.solve_profiled([reference.pose(q), FAR_AWAY], [q + 0.05, np.zeros(6)],
                                          seed_from_previous_solution=True)
    assert first.converged
    assert_failure_fill(second)
    assert second.num_seeds_tried == 2
    assert second.seed_iterations[0] > 0 and second.seed_iterations[1] == 0
    solver.set_timeout(-1.0)
    [result] = solver.solve_profiled([reference.pose(q)], [q])
    assert result.seed_iterations == [0] and not result.converged


def set_lower_limit(solver, reference, index, value):
    lower = reference.model.lowerPositionLimit.copy()
    lower[index] = value
    solver.set_joint_limits(lower, reference.model.upperPositionLimit)


def test_clik_solver_goes_on_from_a_solution_outside_the_limits():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(4))
    solver = make(ombrel.ClikSolver, it_max=40)
    set_lower_limit(solver, reference, 0, q[0])  # the solution sits on a limit
    [result] = solver.solve_profiled([reference.pose(q)], [q])
    assert result.seed_iterations == [40] and not result.converged


def test_multi_start_abandons_a_seed_on_a_limit_and_restarts():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(6))
    solver = make(ombrel.MultiStartClikSolver, timeout=2.0)
    set_lower_limit(solver, reference, 2, q[2])
    target = reference.pose(reference.random_inside(np.random.default_rng(8)))
    [result] = solver.solve_profiled([target], [q])
    assert result.seed_iterations[0] == 1 and not result.seed_converged[0]
    assert result.converged and result.winning_seed_index >= 1


def test_multi_start_tries_given_seeds_then_restarts_until_the_timeout():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(14))
    solver = make(ombrel.MultiStartClikSolver, timeout=0.05)
    first, second = solver.solve_profiled([reference.pose(q), FAR_AWAY], [q + 0.05, np.zeros(6)],
                                          seed_from_previous_solution=True)
    assert first.converged and first.num_seeds_tried == 1
    assert_failure_fill(second)
    assert second.num_seeds_tried > 2
    assert 0.05 < second.total_s < 0.5


@pytest.mark.parametrize("timeout", [None, math.inf, math.nan])
@pytest.mark.parametrize("target", [FAR_AWAY, np.full((4, 4), np.nan)], ids=["far", "nan"])
def test_multi_start_without_finite_timeout_gives_up(timeout, target):
    solver = make(ombrel.MultiStartClikSolver, it_max=20, timeout=timeout)
    [result] = solver.solve_profiled([target], [np.zeros(6)])
    assert_failure_fill(result)
    assert result.num_seeds_tried == 1 + 100


# --- console lines ------------------------------------------------------------------------------

def test_verbose_lines_reach_the_process_stdout(capfd):
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(9))
    target = reference.pose(q)

    quiet = make(ombrel.ClikSolver)
    quiet.solve([target], [q])
    assert capfd.readouterr().out == ""

    solver = make(ombrel.ClikSolver, it_max=30, verbose=True)
    results = solver.solve_profiled([target, FAR_AWAY], [q + 0.01, np.zeros(6)],
                                    seed_from_previous_solution=True)
    solver.set_timeout(10.0)
    results += solver.solve_profiled([FAR_AWAY])
    multi = make(ombrel.MultiStartClikSolver, timeout=0.05, verbose=True)
    results += multi.solve_profiled([FAR_AWAY])
    solver.set_verbose(False)
    solver.solve([FAR_AWAY])

    lines = capfd.readouterr().out.splitlines()
    assert lines == [
        f"IK converged using seed index 0 in {results[0].total_s:g}s.",
        "IK found no solution after trying 2 seed(s).",
        "IK found no solution after trying 1 seed(s).",
        f"IK found no solution after trying {results[3].num_seeds_tried} seed(s) before the "
        "0.050000s timeout expired.",
    ]


# --- messages and argument checks ---------------------------------------------------------------

@pytest.mark.parametrize("poses, q_inits, message", [
    ([], [], "At least one target pose is required."),
    ([], [np.zeros(6)], "At least one target pose is required."),
    ([np.eye(4)] * 2, [np.zeros(6)] * 3,
     "q_inits has 3 entries, expected 2 (one per target pose) or none."),
    ([np.eye(4)] * 2, [None, np.zeros(5)], "Seed configuration has size 5, expected 6"),
])
@pytest.mark.parametrize("method", ["solve", "solve_profiled"])
def test_argument_checks(capfd, method, poses, q_inits, message):
    solver = make(ombrel.ClikSolver, verbose=True)
    with pytest.raises(ValueError) as raised:
        getattr(solver, method)(poses, q_inits)
    assert str(raised.value) == message
    assert capfd.readouterr().out == ""  # nothing was solved


def test_joint_limit_setter():
    reference = Reference(UR5)
    solver = make(ombrel.ClikSolver)
    np.testing.assert_array_equal(solver.lower_position_limits(),
                                  reference.model.lowerPositionLimit)
    with pytest.raises(ValueError, match=r"^Joint limit vectors must have size 6$"):
        solver.set_joint_limits(np.zeros(5), np.ones(5))
    np.testing.assert_array_equal(solver.upper_position_limits(),
                                  reference.model.upperPositionLimit)
    solver.set_joint_limits(np.full(6, -0.5), np.full(6, 0.5))
    limits = solver.lower_position_limits()
    limits[0] = 7.0  # a copy
    np.testing.assert_array_equal(solver.lower_position_limits(), np.full(6, -0.5))
    np.testing.assert_array_equal(solver.upper_position_limits(), np.full(6, 0.5))
    # Random configurations keep to the model's limits.
    draws = np.array([solver.random_configuration() for _ in range(200)])
    assert np.abs(draws).max() > 0.5
    assert np.all(draws >= reference.model.lowerPositionLimit)
    assert np.all(draws <= reference.model.upperPositionLimit)


def test_construction_errors(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        ombrel.ClikSolver(UR5.urdf, "", "no_such_frame")
    assert str(raised.value) == (f"Frame 'no_such_frame' not found in URDF model loaded from: "
                                 f"{UR5.urdf}")
    with pytest.raises(ValueError):
        ombrel.MultiStartClikSolver("/nonexistent/robot.urdf", "", "tool0")
    # A link named like a joint: two frames of different types carry the name.
    urdf = tmp_path / "shared_name.urdf"
    urdf.write_text(pathlib.Path(TWO_LINK_ARM).read_text().replace('"link2"', '"joint2"'))
    with pytest.raises(ValueError):
        ombrel.ClikSolver(str(urdf), "", "joint2")
    assert ombrel.ClikSolver(str(urdf), "", "tool").nq() == 2


@pytest.mark.parametrize("call", [
    lambda: ombrel.IkSolverBase(),
    lambda: ombrel.ClikBase(),
    lambda: ombrel.SolveProfiledResult(),
    lambda: make(ombrel.ClikSolver, eps="small"),
    lambda: make(ombrel.ClikSolver).solve([np.eye(3)]),
    lambda: make(ombrel.ClikSolver).solve([np.eye(4)], [0.0]),
    lambda: make(ombrel.ClikSolver).solve([np.eye(4)], [np.zeros((6, 2))]),
    lambda: make(ombrel.ClikSolver).set_timeout("never"),
    # Only timeout takes None.
    lambda: make(ombrel.ClikSolver, verbose=None),
    lambda: make(ombrel.MultiStartClikSolver).set_verbose(None),
    lambda: make(ombrel.ClikSolver).solve([np.eye(4)], [], None),
    lambda: make(ombrel.ClikSolver).solve_profiled([np.eye(4)], seed_from_previous_solution=None),
    lambda: make(ombrel.ClikSolver).set_eps(None),
    lambda: make(ombrel.ClikSolver, it_max=None),
], ids=["IkSolverBase", "ClikBase", "SolveProfiledResult", "eps-str", "pose-3x3",
        "bare-number-seed", "two-column-seed", "timeout-str", "verbose-none", "set-verbose-none",
        "seed-from-previous-none", "seed-from-previous-none-keyword", "set-eps-none",
        "it-max-none"])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_accepted_inputs():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(12))
    target = reference.pose(q)
    solver = make(ombrel.ClikSolver)
    for seed in (q, q.reshape(6, 1), list(q)):
        [solution] = solver.solve([target], [seed])
        assert solution.shape == (6,) and solution.dtype == np.float64
    # Poses as a list or as one (n, 4, 4) array; targets by keyword.
    assert len(solver.solve(np.stack([target, target]), [q, None])) == 2
    assert solver.solve(target_poses=[target], q_inits=[q], seed_from_previous_solution=True)[0] \
        is not None
    solver.set_timeout(-1.0)
    assert solver.solve([target], [q]) == [None]
    solver.set_timeout(None)
    assert solver.solve([target], [q])[0] is not None


# --- Python surface -----------------------------------------------------------------------------

def test_result_record():
    reference = Reference(UR5)
    q = reference.random_inside(np.random.default_rng(13))
    solver = make(ombrel.ClikSolver, it_max=300)
    target = reference.pose(q)
    results = solver.solve_profiled([target, target, FAR_AWAY], [q, np.full(6, np.nan), q],
                                    seed_from_previous_solution=True)
    _, solved, failed = results
    assert re.fullmatch(r"<ombrel\.SolveProfiledResult converged=True seeds=2 total_s=\d+\.\d{6}>",
                        repr(solved))
    assert repr(solved).endswith(f"total_s={solved.total_s:f}>")
    assert repr(failed).startswith("<ombrel.SolveProfiledResult converged=False seeds=2 ")
    q_view = solved.q
    for array in (q_view, solved.pose_se3_error_vector, solved.linear_error_m,
                  solved.angular_error_rad_vec):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 1.0
    assert solved.pose_se3_error_vector.shape == (6,)
    del results, solved
    np.testing.assert_allclose(reference.pose(q_view), reference.pose(q), atol=1e-8)
    # Lists are fresh copies.
    failed.seed_iterations.append(5)
    assert len(failed.seed_iterations) == 2
    with pytest.raises(AttributeError):
        failed.converged = True


def test_solver_surface():
    ur5 = make(ombrel.ClikSolver)
    panda = make(ombrel.MultiStartClikSolver, PANDA)
    assert repr(ur5) == "<ombrel.ClikSolver nq=6>"
    assert repr(panda) == "<ombrel.MultiStartClikSolver nq=9>"
    assert (ur5.nq(), ur5.nv(), panda.nq(), panda.nv()) == (6, 6, 9, 9)
    np.testing.assert_array_equal(panda.neutral_configuration(), np.zeros(9))
    assert issubclass(ombrel.ClikSolver, ombrel.ClikBase)
    assert issubclass(ombrel.MultiStartClikSolver, ombrel.ClikBase)
    assert issubclass(ombrel.ClikBase, ombrel.IkSolverBase)
    for cls in SOLVER_CLASSES:
        signature = cls.__init__.__doc__.splitlines()[0]
        for default in ("eps: [^=]+= 1e-09", "it_max: [^=]+= 10000", "dt: [^=]+= 0.75",
                        "damp: [^=]+= 1e-12", "timeout: [^=]+= None", "verbose: bool = False"):
            assert re.search(default, signature), default
        assert re.search(r"\(self: [^,]+, urdf_path: str, package_dir: str, frame_name: str,",
                         signature)
    doc = ombrel.IkSolverBase.solve_profiled.__doc__
    assert "q_inits: " in doc and "= []" in doc and "seed_from_previous_solution: bool = False" in doc
    assert doc.rstrip().endswith(
        "Solve IK for one or more target poses in order. Returns one SolveProfiledResult per "
        "pose, with converged False for a pose with no solution. q_inits is empty or holds one "
        "seed (or None) per pose; a pose's own seed is tried before the previous solution.")
    assert ombrel.IkSolverBase.solve.__doc__.rstrip().endswith(
        "Solve IK for one or more target poses in order. Returns one joint configuration per "
        "pose, or None for a pose with no solution. q_inits is empty or holds one seed (or None) "
        "per pose; a pose's own seed is tried before the previous solution.")


def test_unconvertible_joints_do_not_matter_to_clik():
    # KDL conversion is only for the TRAC-IK style solver: CLIK works on a continuous joint.
    solver = ombrel.ClikSolver(CONTINUOUS_JOINT_ROBOT, "", "carriage")
    assert solver.nq() == 4
