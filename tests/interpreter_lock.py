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


def ticks_during(call):
    """Runs `call()` while another Python thread ticks every 5 ms; returns the call's wall time
    and the ticks that fell inside it. A call that kept the interpreter lock gets next to none."""
    import threading

    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.monotonic()
    try:
        call()
    finally:
        end = time.monotonic()
        done.set()
        ticker.join()
    return end - start, len([t for t in ticks if start < t < end])


def ticks_while_dropping(holder):
    """`ticks_during` for dropping the last reference to an object: `holder` is a list holding
    that reference alone (the caller has deleted its own names for the object)."""
    import gc

    def drop():
        holder.clear()
        gc.collect()

    return ticks_during(drop)
