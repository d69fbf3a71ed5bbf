"""The probe of the tests that a native call releases the interpreter lock."""

import time


def count_for(seconds):
    """Counts in a Python loop for `seconds` of wall time. Run while a native call is under way in
    another thread: a call that kept the interpreter lock holds this loop until it finishes, and
    the count stays near zero."""
    counter = 0
    window_end = time.perf_counter() + seconds
    while time.perf_counter() < window_end:
        counter += 1
    return counter
