"""mirrowen under the velocity limits of real robot descriptions, read with Pinocchio."""

import numpy as np
import pinocchio as pin
import pytest

import mirrowen
from tools.robots import PANDA, UR5
from trajectory_reference import as_arrays, assert_within_limits, reference_trajectory

DT = 0.004


def _limits(robot):
    model = pin.buildModelFromUrdf(robot.urdf)
    return model.lowerPositionLimit, model.upperPositionLimit, model.velocityLimit


def _moves(robot, seed, per_joint_acceleration):
    """Random start and goal inside the position limits; the URDFs carry no acceleration limits,
    so those are drawn (a scalar or one per joint)."""
    lower, upper, velocity = _limits(robot)
    rng = np.random.default_rng(seed)
    q_start, q_goal = rng.uniform(lower, upper), rng.uniform(lower, upper)
    acceleration = (rng.uniform(0.5, 3.0, len(velocity)) * velocity if per_joint_acceleration
                    else np.array([rng.uniform(1.0, 10.0)]))
    return q_start, q_goal, velocity, acceleration


@pytest.mark.parametrize("robot", [UR5, PANDA], ids=lambda r: r.name)
@pytest.mark.parametrize("seed, per_joint_acceleration", [(0, True), (1, True), (2, False),
                                                          (3, False)])
def test_real_limits_hold_and_joints_move_together(robot, seed, per_joint_acceleration):
    q_start, q_goal, velocity, acceleration = _moves(robot, seed, per_joint_acceleration)
    generator = mirrowen.Mirrowen()
    times, positions, finals = as_arrays(
        generator.generate(q_start, q_goal, DT, velocity, acceleration))

    # No joint exceeds its own velocity or acceleration limit.
    assert_within_limits(times, positions, velocity, acceleration)

    # First and last samples, the single final state, the duration.
    assert times[0] == 0.0 and times[-1] == generator.duration
    np.testing.assert_array_equal(positions[0], q_start)
    np.testing.assert_allclose(positions[-1], q_goal, rtol=0, atol=1e-12)
    assert finals[-1] and not finals[:-1].any()
    np.testing.assert_array_equal(times, reference_trajectory(q_start, q_goal, DT, velocity,
                                                              acceleration)[0])

    # All joints start and stop together: every joint is at the same fraction of its own travel
    # at every sample, strictly between 0 and 1 in between the ends.
    progress = (positions - q_start) / (q_goal - q_start)
    np.testing.assert_allclose(progress, progress[:, :1].repeat(len(q_start), axis=1),
                               rtol=0, atol=1e-12)
    assert (progress[1:-1] > 0).all() and (progress[1:-1] < 1).all()


@pytest.mark.parametrize("robot", [UR5, PANDA], ids=lambda r: r.name)
def test_some_joint_reaches_a_limit(robot):
    # The plan is as fast as the tightest joint allows: that joint touches its velocity limit or,
    # on a triangular profile, its acceleration limit.
    q_start, q_goal, velocity, acceleration = _moves(robot, 7, True)
    times, positions, _ = as_arrays(
        mirrowen.Mirrowen().generate(q_start, q_goal, DT, velocity, acceleration))
    speed = np.abs(np.diff(positions, axis=0)) / np.diff(times)[:, None]
    accel = np.abs(np.diff(positions[:3], n=2, axis=0)[0]) / DT**2
    assert (np.isclose(speed.max(axis=0), velocity, rtol=1e-6).any()
            or np.isclose(accel, acceleration, rtol=1e-6).any())
