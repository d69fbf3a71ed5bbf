"""mirrowen: synchronised trapezoidal joint trajectories, checked against a NumPy reference."""

import gc
import math

import numpy as np
import pytest

import mirrowen
from trajectory_reference import (as_arrays, assert_within_limits, reference_profile,
                                  reference_trajectory)

MAX_SAMPLES = 10_000_000
TOO_MANY_SAMPLES = f"dt is too small: the trajectory would need more than {MAX_SAMPLES} samples."


def _random_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 8))
    q_start = rng.uniform(-3.0, 3.0, n)
    q_goal = rng.uniform(-3.0, 3.0, n)
    still = rng.random(n) < 0.2
    q_goal[still] = q_start[still] + rng.uniform(-1e-4, 1e-4, still.sum())
    per_joint = bool(rng.integers(0, 2))
    size = n if per_joint else 1
    v_max = rng.uniform(0.1, 4.0, size)
    # Wide acceleration range so that both triangular and trapezoidal profiles turn up.
    a_max = 10.0 ** rng.uniform(-1.0, 2.0, size)
    dt = float(rng.choice([0.001, 0.004, 0.01, 0.05, 0.3]))
    return q_start, q_goal, dt, v_max, a_max


RANDOM_CASES = [pytest.param(*_random_case(seed), id=f"random-{seed}") for seed in range(40)]

CONSTRUCTED_CASES = [
    # travel exactly at the threshold: joint 1 does not take part in the timing
    pytest.param([0.0, 0.0], [1.0, 1e-4], 0.01, [1.0], [2.0], id="travel-at-threshold"),
    pytest.param([0.0, 0.0], [1.0, -1e-4], 0.01, [1.0, 1e-9], [2.0, 1e-9],
                 id="travel-at-threshold-tiny-limits"),
    # every joint stationary: one state at time 0
    pytest.param([0.0, 0.5], [1e-4, 0.5], 0.01, [1.0], [1.0], id="all-stationary"),
    # V*V == A exactly (V = 2, A = 4): triangular
    pytest.param([0.0], [1.0], 0.01, [2.0], [4.0], id="peak-equals-cruise"),
    # two joints with identical normalised limits
    pytest.param([0.0, 0.0], [1.0, 2.0], 0.01, [2.0, 4.0], [4.0, 8.0], id="tie-same-shape"),
    # the velocity bound comes from one joint, the acceleration bound from the other
    pytest.param([0.0, 0.0], [1.0, 1.0], 0.01, [10.0, 1.0], [1.0, 1e12],
                 id="bounds-from-two-joints"),
    # dt divides the duration exactly (1.25 s in steps of 0.25 s)
    pytest.param([0.0, 0.0], [1.0, 1.0], 0.25, [1.0, 100.0], [100.0, 4.0], id="exact-steps"),
    pytest.param([0.0, 0.0, 0.0], [1.0, -2.0, 0.5], 10.0, [1.0], [1.0], id="dt-beyond-duration"),
    # a huge limit over a short travel overflows its quotient; the other joint bounds both
    pytest.param([0.0, 0.0], [1e-3, 1.0], 0.01, [1e306], [1e306, 1.0], id="quotients-overflow"),
    pytest.param([0.1] * 7, [-0.7, 1.2, 0.3, 2.9, -1.0, 0.1, 0.45], 0.002, [2.1, 2.1, 2.1, 2.1, 2.6,
                 2.6, 2.6], [15.0, 7.5, 10.0, 12.5, 15.0, 20.0, 20.0], id="seven-joints"),
]


@pytest.mark.parametrize("q_start, q_goal, dt, v_max, a_max", CONSTRUCTED_CASES + RANDOM_CASES)
def test_trajectory_matches_reference(q_start, q_goal, dt, v_max, a_max):
    generator = mirrowen.Mirrowen()
    states = generator.generate(q_start, q_goal, dt, v_max, a_max)
    times, positions, finals = as_arrays(states)
    expected_times, expected_positions = reference_trajectory(q_start, q_goal, dt, v_max, a_max)

    np.testing.assert_array_equal(times, expected_times)
    np.testing.assert_array_equal(positions, expected_positions)
    assert finals.tolist() == [False] * (len(states) - 1) + [True]
    assert generator.duration == times[-1]
    assert generator.is_done
    np.testing.assert_allclose(positions[-1], q_goal, rtol=0, atol=1e-12)
    if len(states) > 1:
        np.testing.assert_array_equal(positions[0], q_start)
    if len(states) > 2:
        # Joints within the travel threshold ride along without their limits being applied.
        moving = np.abs(np.subtract(q_goal, q_start)) > 1e-4
        v_moving = np.broadcast_to(v_max, moving.shape)[moving]
        a_moving = np.broadcast_to(a_max, moving.shape)[moving]
        assert_within_limits(times, positions[:, moving], v_moving, a_moving)


def test_every_joint_keeps_its_own_limits_when_another_joint_is_slowest():
    # Joint 0 alone would take 1.01 s (v-limited), joint 1 alone 1.0 s (a-limited); following
    # joint 0's profile would accelerate joint 1 at 100 against its limit of 4.
    v_max, a_max = [1.0, 100.0], [100.0, 4.0]
    generator = mirrowen.Mirrowen()
    states = generator.generate([0.0, 0.0], [1.0, 1.0], 0.001, v_max, a_max)
    assert generator.duration == 1.25  # accel 0.25 s at 4, cruise 0.75 s at 1, decel 0.25 s
    times, positions, _ = as_arrays(states)
    assert_within_limits(times, positions, v_max, a_max)


@pytest.mark.parametrize("travel, v_max, a_max, triangular", [
    (0.01, 1.0, 1.0, True),     # short travel, generous limits
    (10.0, 1.0, 1.0, False),    # long travel reaches the cruise speed
    (1.0, 2.0, 4.0, True),      # V*V == A counts as triangular
])
def test_profile_shape(travel, v_max, a_max, triangular):
    acc, accel_time, cruise_time, total = reference_profile([0.0], [travel], [v_max], [a_max])
    assert (cruise_time == 0.0) == triangular
    generator = mirrowen.Mirrowen()
    states = generator.generate([0.0], [travel], 1e-4, [v_max], [a_max])
    assert generator.duration == total
    times, positions, _ = as_arrays(states)
    peak_speed = np.abs(np.diff(positions[:, 0])).max() / 1e-4
    expected_peak = math.sqrt(a_max * travel) if triangular else v_max
    assert peak_speed == pytest.approx(expected_peak, rel=1e-3)


def test_stationary_joints_still_reach_their_goal():
    states = mirrowen.Mirrowen().generate([0.0, 0.0], [1.0, 5e-5], 0.1, [1.0], [1.0])
    assert states[-1].joint_positions[1] == 5e-5
    assert states[0].joint_positions[1] == 0.0


def test_fresh_generator_has_nothing_to_do():
    generator = mirrowen.Mirrowen()
    assert generator.duration == 0.0
    assert generator.is_done is True


def test_single_state_when_nothing_moves():
    generator = mirrowen.Mirrowen()
    states = generator.generate([1.0, 2.0], [1.0, 2.0], 0.01, [1.0], [1.0])
    assert [(s.time, s.is_final) for s in states] == [(0.0, True)]
    assert generator.duration == 0.0 and generator.is_done


def test_a_new_call_replaces_the_plan():
    generator = mirrowen.Mirrowen()
    generator.generate([0.0], [1.0], 0.01, [1.0], [1.0])
    states = generator.generate([0.0], [0.0], 0.01, [1.0], [1.0])
    assert len(states) == 1 and generator.duration == 0.0


# --- input checks: order, texts, and nothing changed on failure -------------------------------

GOOD = dict(q_start=[0.0, 0.0, 0.0], q_goal=[1.0, 1.0, 1.0], dt=0.01,
            max_joint_velocity=[1.0], max_joint_acceleration=[1.0])

ERROR_CASES = [
    (dict(dt=0.0), "dt must be strictly positive."),
    (dict(dt=-1.0, q_goal=[1.0]), "dt must be strictly positive."),
    (dict(dt=math.nan), "dt must be finite."),
    (dict(dt=math.inf), "dt must be finite."),
    (dict(q_start=[], q_goal=[]), "q_start and q_goal must be vectors of equal length."),
    (dict(q_goal=[1.0, 1.0], max_joint_velocity=[-1.0]),
     "q_start and q_goal must be vectors of equal length."),
    (dict(q_goal=[1.0, math.nan, 1.0], max_joint_velocity=[-1.0]),
     "q_start and q_goal must be finite."),
    (dict(q_start=[0.0, -math.inf, 0.0]), "q_start and q_goal must be finite."),
    (dict(max_joint_velocity=[1.0, 1.0], max_joint_acceleration=[0.0]),
     "max_joint_velocity must be a scalar or a vector matching the number of joints."),
    (dict(max_joint_velocity=[1.0, 0.0, 1.0], max_joint_acceleration=[1.0, 1.0]),
     "max_joint_velocity must be strictly positive."),
    (dict(max_joint_velocity=[math.inf, 1.0, -1.0]),
     "max_joint_velocity must be strictly positive."),
    (dict(max_joint_velocity=[1.0, math.nan, 1.0]), "max_joint_velocity must be finite."),
    (dict(max_joint_velocity=[math.inf]), "max_joint_velocity must be finite."),
    (dict(max_joint_acceleration=[1.0, 1.0]),
     "max_joint_acceleration must be a scalar or a vector matching the number of joints."),
    (dict(max_joint_acceleration=[-2.0]), "max_joint_acceleration must be strictly positive."),
    (dict(max_joint_acceleration=[math.nan]), "max_joint_acceleration must be finite."),
    # normalised limits that underflow to zero, joint by joint in index order
    (dict(q_goal=[1e10, 1e10, 1.0], max_joint_velocity=[1.0, 1e-320, 1.0],
          max_joint_acceleration=[1e-320, 1.0, 1.0]), "a must be strictly positive."),
    (dict(q_goal=[1.0, 1e10, 1.0], max_joint_velocity=[1.0, 1e-320, 1.0]),
     "v_max must be strictly positive."),
    # a travel that overflows to infinity
    (dict(q_start=[-1e308, 0.0, 0.0], q_goal=[1e308, 1.0, 1.0]),
     "v_max must be strictly positive."),
    # every joint's acceleration quotient overflows: positions would be NaN
    (dict(q_goal=[1e-3, 1e-3, 1e-3], max_joint_acceleration=[1e306]),
     "max_joint_acceleration is too large for the travel of the joints."),
    # time would stop advancing before the end (1 s + 1e-17 == 1 s)
    (dict(q_goal=[2.0, 2.0, 2.0], max_joint_velocity=[2.0], max_joint_acceleration=[8.0],
          dt=1e-17), "dt is too small to advance the trajectory time."),
    # more samples than the fixed bound: far more, and (2 s in steps of 2e-7) exactly one more
    (dict(dt=1e-12), TOO_MANY_SAMPLES),
    (dict(dt=2e-7), TOO_MANY_SAMPLES),
]


@pytest.mark.parametrize("changes, message", ERROR_CASES, ids=[m for _, m in ERROR_CASES])
def test_invalid_input_is_rejected_in_order_and_changes_nothing(changes, message):
    generator = mirrowen.Mirrowen()
    generator.generate([0.0], [2.0], 0.5, [1.0], [1.0])
    duration_before = generator.duration
    with pytest.raises(ValueError) as raised:
        generator.generate(**{**GOOD, **changes})
    assert str(raised.value) == message
    assert generator.duration == duration_before
    assert generator.is_done


# --- the Python surface ---------------------------------------------------------------------

@pytest.fixture
def states():
    return mirrowen.Mirrowen().generate(np.zeros(3), np.array([1.0, -0.5, 0.25]), 0.1, [1.0], [2.0])


def test_module_registers_two_classes():
    assert mirrowen.__doc__ == "Trapezoidal-profile joint-space trajectory generator."
    assert isinstance(mirrowen.JointTrajectoryState, type) and isinstance(mirrowen.Mirrowen, type)


def test_states_cannot_be_constructed_from_python():
    with pytest.raises(TypeError):
        mirrowen.JointTrajectoryState()


def test_state_fields(states):
    assert isinstance(states, list)
    assert all(type(s) is mirrowen.JointTrajectoryState for s in states)
    state = states[3]
    assert type(state.time) is float and type(state.is_final) is bool
    assert state.joint_positions.dtype == np.float64 and state.joint_positions.shape == (3,)
    for name in ("time", "joint_positions", "is_final"):
        with pytest.raises(AttributeError):
            setattr(state, name, 0)
    with pytest.raises(AttributeError):
        state.extra = 1


def test_joint_positions_are_read_only_views_that_keep_the_state_alive(states):
    view = states[2].joint_positions
    expected = view.copy()
    assert view.base is states[2]
    assert not view.flags.writeable and not view.flags.owndata
    with pytest.raises(ValueError):
        view[0] = 42.0
    states.clear()
    gc.collect()
    _ = [np.ones(3) for _ in range(1000)]  # reuse freed memory if the state had died
    np.testing.assert_array_equal(view, expected)


def test_duration_and_is_done_are_read_only_properties(states):
    generator = mirrowen.Mirrowen()
    for name in ("duration", "is_done"):
        assert isinstance(vars(mirrowen.Mirrowen)[name], property)
        with pytest.raises(AttributeError):
            setattr(generator, name, 1)
    result = generator.generate(q_start=[0.0], q_goal=[1.0], dt=0.1, max_joint_velocity=[1.0],
                                max_joint_acceleration=[1.0])
    assert generator.duration == result[-1].time
    assert generator.is_done is True


@pytest.mark.parametrize("q_start, q_goal, v_max", [
    ([0.0, 0.0], [1.0, 2.0], np.array([1.0])),
    (np.zeros((2, 1)), np.array([[1.0], [2.0]]), np.array([[1.0]])),
    ((0, 0), (1, 2), (1,)),
], ids=["lists", "single-columns", "int-tuples"])
def test_vectors_are_accepted_as_sequences_and_single_columns(q_start, q_goal, v_max):
    times, positions, _ = as_arrays(mirrowen.Mirrowen().generate(q_start, q_goal, 0.1, v_max, [1]))
    expected_times, expected_positions = reference_trajectory([0.0, 0.0], [1.0, 2.0], 0.1, [1.0],
                                                              [1.0])
    np.testing.assert_array_equal(times, expected_times)
    np.testing.assert_array_equal(positions, expected_positions)


def test_int_dt_works_like_float():
    one = mirrowen.Mirrowen().generate([0.0], [5.0], 1, [1.0], [1.0])
    other = mirrowen.Mirrowen().generate([0.0], [5.0], 1.0, [1.0], [1.0])
    assert [s.time for s in one] == [s.time for s in other]


@pytest.mark.parametrize("changes", [
    dict(max_joint_velocity=1.0),
    dict(max_joint_acceleration=2),
    dict(q_start=0.0, q_goal=1.0),
    dict(q_start=None),
    dict(q_start=np.zeros((1, 3)), q_goal=np.ones((1, 3))),
    dict(q_goal="abc"),
    dict(dt="0.1"),
], ids=["bare-velocity", "bare-acceleration", "bare-configurations", "none", "row", "string",
        "dt-string"])
def test_unconvertible_arguments_raise_type_error(changes):
    generator = mirrowen.Mirrowen()
    with pytest.raises(TypeError):
        generator.generate(**{**GOOD, **changes})
    assert generator.duration == 0.0
