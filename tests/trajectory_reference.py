"""A NumPy reference for synchronised trapezoidal joint trajectories, written from the rules and
not from the generator's code, and checks of a sampled trajectory against joint limits."""

import numpy as np

STATIONARY_TRAVEL = 1e-4  # a joint moving no further than this does not set the timing
LIMIT_TOLERANCE = 1e-9  # relative slack on a velocity or acceleration limit
EPS = np.finfo(float).eps


def _per_joint(limit, n):
    return np.broadcast_to(np.asarray(limit, dtype=float).reshape(-1), (n,))


@np.errstate(over="ignore")  # a huge limit may overflow to infinity, as IEEE arithmetic has it
def reference_profile(q_start, q_goal, v_max, a_max):
    """(A, accel_time, cruise_time, total_time) of the common path profile, or None when every
    joint is stationary. The normalised limits are the tightest over the moving joints."""
    q_start, q_goal = np.asarray(q_start, float), np.asarray(q_goal, float)
    travel = np.abs(q_goal - q_start)
    moving = travel > STATIONARY_TRAVEL
    if not moving.any():
        return None
    v = _per_joint(v_max, len(travel))[moving] / travel[moving]
    a = _per_joint(a_max, len(travel))[moving] / travel[moving]
    peak_v, acc = v.min(), a.min()
    if peak_v * peak_v >= acc:  # cruise speed out of reach: triangular
        accel_time, cruise_time = 1.0 / np.sqrt(acc), 0.0
    else:
        accel_time, cruise_time = peak_v / acc, (1.0 - (peak_v * peak_v) / acc) / peak_v
    return acc, accel_time, cruise_time, (accel_time + accel_time) + cruise_time


def reference_trajectory(q_start, q_goal, dt, v_max, a_max):
    """Sample times and an array [samples, joints] of positions."""
    q_start, q_goal = np.asarray(q_start, float), np.asarray(q_goal, float)
    profile = reference_profile(q_start, q_goal, v_max, a_max)
    if profile is None:
        return np.zeros(1), ((q_goal - q_start) * 1.0 + q_start)[None, :]
    acc, t_a, t_c, total = profile
    times, t = [0.0], 0.0
    while t < total:  # time accumulates by repeated addition and ends exactly on the duration
        t = t + dt
        t = total if t >= total else t
        times.append(t)
    tau = np.array(times)
    rest = total - tau
    s = np.where(tau <= t_a, ((acc * 0.5) * tau) * tau,
                 np.where(tau <= t_a + t_c, (tau - t_a * 0.5) * (acc * t_a),
                          1.0 - ((acc * 0.5) * rest) * rest))
    return tau, (q_goal - q_start)[None, :] * s[:, None] + q_start[None, :]


def as_arrays(states):
    times = np.array([s.time for s in states])
    positions = np.array([s.joint_positions for s in states])
    finals = np.array([s.is_final for s in states])
    return times, positions, finals


def assert_within_limits(times, positions, v_max, a_max):
    """Finite differences of a sampled trajectory stay within every joint's own limits.

    A difference quotient is a mean of the true velocity over its interval, and a divided second
    difference a weighted mean of the true acceleration, so neither may pass the limit; the slack
    is the relative tolerance plus the rounding of the sampled positions."""
    n = positions.shape[1]
    v, a = _per_joint(v_max, n), _per_joint(a_max, n)
    h = np.diff(times)
    assert (h > 0).all()
    rounding = 4 * EPS * np.abs(positions).max(axis=0)
    dq = np.diff(positions, axis=0)
    velocity = dq / h[:, None]
    assert (np.abs(dq) <= v * h[:, None] * (1 + LIMIT_TOLERANCE) + rounding).all(), \
        np.abs(velocity).max(axis=0) / v
    dv = np.diff(velocity, axis=0)
    span = (h[1:] + h[:-1]) / 2
    slack = rounding * (1 / h[1:] + 1 / h[:-1])[:, None]
    assert (np.abs(dv) <= a * span[:, None] * (1 + LIMIT_TOLERANCE) + slack).all(), \
        (np.abs(dv) / span[:, None]).max(axis=0) / a
