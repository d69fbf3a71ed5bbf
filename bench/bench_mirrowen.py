"""Trajectory generation speed: mirrowen against the same positions computed with vectorised
NumPy, and against the floor that any list of per-sample Python objects imposes.

Run after the set-up:  python3 bench/bench_mirrowen.py
"""

import numpy as np

import mirrowen
from timing import median_seconds, parse_arguments, ratio_legend

JOINTS = 7
Q_START = np.zeros(JOINTS)
Q_GOAL = np.array([0.9, -1.2, 0.4, -2.0, 1.1, 2.3, -0.6])
VELOCITY = np.array([2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61])  # rad/s
ACCELERATION = np.array([15.0, 7.5, 10.0, 12.5, 15.0, 20.0, 20.0])  # rad/s^2


def numpy_positions(duration, dt, count):
    """The same synchronised trapezoid, all samples at once (times as multiples of dt)."""
    travel = np.abs(Q_GOAL - Q_START)
    peak = np.min(VELOCITY / travel)
    acc = np.min(ACCELERATION / travel)
    if peak * peak >= acc:
        t_a, t_c = 1.0 / np.sqrt(acc), 0.0
    else:
        t_a, t_c = peak / acc, (1.0 - peak * peak / acc) / peak
    tau = np.minimum(np.arange(count) * dt, duration)
    rest = duration - tau
    s = np.where(tau <= t_a, 0.5 * acc * tau * tau,
                 np.where(tau <= t_a + t_c, (tau - 0.5 * t_a) * acc * t_a,
                          1.0 - 0.5 * acc * rest * rest))
    return np.outer(s, Q_GOAL - Q_START) + Q_START


class Record:
    __slots__ = ("time", "joint_positions", "is_final")


def settle_the_heap():
    """glibc hands large freed blocks back to the system, and re-faults them on the next call,
    until the first large block is freed; that raises its thresholds for the rest of the process.
    Do it once up front, so that no timing depends on what happened to run before it (NumPy's
    10^4 row swings between 0.16 and 0.6 ms otherwise)."""
    block = np.ones(2 << 20)  # 16 MiB, touched
    del block


def main():
    quick = parse_arguments(__doc__.splitlines()[0]).quick
    settle_the_heap()
    generator = mirrowen.Mirrowen()
    generator.generate(Q_START, Q_GOAL, 1.0, VELOCITY, ACCELERATION)
    duration = generator.duration
    print(f"mirrowen: {JOINTS} joints, duration {duration:.4f} s; median of several runs, "
          "cyclic GC paused, freeing not timed; ns columns per state")
    print(ratio_legend("mirrowen", "the column before it"))
    print(f"{'states':>9} {'mirrowen':>11} {'per state':>10} {'numpy':>10} {'ratio':>6} "
          f"{'object()':>9} {'ratio':>6} {'3-slot rec':>11} {'ratio':>6}")
    sizes = ((10**3, 3),) if quick else ((10**4, 50), (10**6, 5))
    for target, repeats in sizes:
        dt = duration / (target - 1)
        states = generator.generate(Q_START, Q_GOAL, dt, VELOCITY, ACCELERATION)
        count = len(states)
        # Each figure goes out as soon as it is measured: the 10^6 row takes seconds.
        show = lambda text: print(text, end="", flush=True)  # noqa: E731
        show(f"{count:>9}")
        reference = numpy_positions(duration, dt, count)
        worst = max(np.abs(s.joint_positions - row).max() for s, row in zip(states, reference))
        assert worst < 1e-9, worst
        del states

        t_mirrowen = median_seconds(
            lambda: generator.generate(Q_START, Q_GOAL, dt, VELOCITY, ACCELERATION), repeats)
        per_state = t_mirrowen / count * 1e9
        show(f" {t_mirrowen * 1e3:>9.2f}ms {per_state:>8.1f}ns")
        t_numpy = median_seconds(lambda: numpy_positions(duration, dt, count), repeats)
        show(f" {t_numpy * 1e3:>8.2f}ms {t_mirrowen / t_numpy:>5.1f}x")
        t_object = median_seconds(lambda: [object() for _ in range(count)], repeats)
        per_object = t_object / count * 1e9
        show(f" {per_object:>7.1f}ns {per_state / per_object:>5.2f}x")
        t_record = median_seconds(lambda: [Record() for _ in range(count)], repeats)
        per_record = t_record / count * 1e9
        print(f" {per_record:>9.1f}ns {per_state / per_record:>5.2f}x")
    print("numpy returns one (states x joints) array; mirrowen returns a list of state objects, "
          "so the object floor, not numpy, bounds what a list of records can reach.")


if __name__ == "__main__":
    main()
