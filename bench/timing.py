"""The one timing rule of the benchmarks, the one direction of their ratios, and their --quick
switch.

Every figure is a median over rounds: one disturbed round (a page fault, another process) does
not move it, as it would a mean, and unlike a best-of it does not flatter the side that varies
more. The cyclic garbage collector is paused while a round runs, as timeit does, and whatever a
round returns is freed outside the timed span.

Every ratio is the toolkit's time over its peer's, so below 1 the toolkit is faster; a rate
(calls per second) enters as its inverse, the time per call."""

import argparse
import gc
import statistics
import sys
import time


def median_seconds(work, rounds=7):
    """Median wall time in seconds of `rounds` calls of work()."""
    times = []
    for _ in range(rounds):
        gc.disable()
        try:
            start = time.perf_counter()
            result = work()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
        del result
    return statistics.median(times)


def per_call_seconds(call, arguments, rounds=7):
    """Seconds per call(a), a over `arguments`: the median over rounds of one pass over all of
    them, divided by their number, after one warm-up call."""
    arguments = list(arguments)
    call(arguments[0])

    def one_pass():
        for argument in arguments:
            call(argument)

    return median_seconds(one_pass, rounds) / len(arguments)


def ratio_legend(ours, peer):
    """The legend line of a script's ratios."""
    return f"ratio = time of {ours} / time of {peer} (below 1: {ours} is faster)"


def parse_arguments(description, configure=None):
    """The benchmark's command line: --quick (tiny counts, so that a test runs every script in
    seconds; its figures mean nothing) plus whatever configure(parser) adds. Output goes out line
    by line from here on, also into a pipe or a file, so that each row shows as it is measured."""
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true",
                        help="tiny counts: checks that the script runs, not how fast")
    if configure is not None:
        configure(parser)
    return parser.parse_args()
