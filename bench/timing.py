"""The one timing rule of the benchmarks, and their --quick switch.

A figure is the median over rounds of the mean time of one call in a round: the median keeps one
disturbed round (a page fault, another process) from moving the figure, which a mean would not,
and unlike a best-of it does not flatter a side that varies more."""

import argparse
import statistics
import time


def per_call_seconds(call, arguments, rounds=7):
    """Median over `rounds` of the mean seconds of call(a) over every a in `arguments`, after one
    warm-up call."""
    arguments = list(arguments)
    call(arguments[0])
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for argument in arguments:
            call(argument)
        times.append((time.perf_counter() - start) / len(arguments))
    return statistics.median(times)


def parse_arguments(description, configure=None):
    """The benchmark's command line: --quick (tiny counts, so a test can run every script in
    seconds; its figures mean nothing) plus whatever `configure(parser)` adds."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true",
                        help="tiny counts: checks that the script runs, not how fast")
    if configure is not None:
        configure(parser)
    return parser.parse_args()
