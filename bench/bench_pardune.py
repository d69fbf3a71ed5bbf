"""Pardune.get_state() during a 1 kHz telemetry stream: calls per second with one and with four
reader threads, and the latency from a record leaving the simulator to its sample being visible;
next to a plain Python receiver (a reader thread parsing the same records into a locked cache).

    python3 bench/bench_pardune.py [--seconds S] [--quick]

The telemetry simulator runs in its own process, so that neither receiver shares an interpreter
lock with it; it writes its time.monotonic() into each sample (as W), which this process compares
with its own clock (the same system-wide monotonic clock) when the sample first shows.
"""

import pathlib
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from timing import parse_arguments, per_call_seconds, ratio_legend  # noqa: E402
from tools.epson_telemetry_simulator import JOINT_KEYS, POSE_KEYS  # noqa: E402

RATE_HZ = 1000.0


class PythonReceiver:
    """The least a Python program needs for the same job: a thread that reads the records,
    assembles samples and swaps the latest one in under a lock."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Lock()
        self.sample = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()
        if not self.ready.wait(2.0):
            raise RuntimeError("no sample from the simulator")

    def _receive(self):
        buffer, pending = b"", {}
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            *records, buffer = (buffer + chunk).split(b"\r")
            for record in records:
                fields = {}
                for field in record.split(b";"):
                    key, equals, value = field.partition(b"=")
                    key = b"".join(key.split()).decode("latin-1")
                    if equals and key:
                        fields[key] = float(value)
                if "STAT" in fields:
                    continue
                if "X" in fields:
                    pending.clear()
                pending.update(fields)
                if all(k in pending for k in POSE_KEYS + JOINT_KEYS):
                    sample = ([pending[k] for k in JOINT_KEYS], [pending[k] for k in POSE_KEYS])
                    with self.lock:
                        self.sample = sample
                    pending.clear()
                    self.ready.set()

    def get_state(self):
        with self.lock:
            joints, pose = self.sample
        return {"joint_positions": list(joints), "tcp_pose": list(pose)}

    def disconnect(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()


def calls_per_second(get_state, readers, seconds):
    """Total get_state() calls per second of `readers` threads calling it for `seconds`."""
    counts = [0] * readers
    start_barrier = threading.Barrier(readers + 1)
    stop = threading.Event()

    def read(index):
        start_barrier.wait()
        count = 0
        while not stop.is_set():
            get_state()
            count += 1
        counts[index] = count

    threads = [threading.Thread(target=read, args=(i,)) for i in range(readers)]
    for thread in threads:
        thread.start()
    start_barrier.wait()
    started = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    return sum(counts) / (time.perf_counter() - started)


def latencies_us(get_state, seconds):
    """Polls get_state() for `seconds`; for each new sample, the time since it was sent."""
    samples, last = [], None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        state = get_state()
        now = time.monotonic()
        counter = state["joint_positions"][0]
        if counter != last:
            if last is not None:
                samples.append((now - state["tcp_pose"][5]) * 1e6)
            last = counter
    return samples


def percentiles(samples):
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return statistics.median(ordered), pick(0.9), pick(0.99), ordered[-1]


def main():
    args = parse_arguments(
        __doc__.splitlines()[0],
        lambda parser: parser.add_argument("--seconds", type=float, default=2.0,
                                           help="length of each measurement"))
    seconds = 0.2 if args.quick else args.seconds

    from _pardune import Pardune

    simulator = subprocess.Popen(
        [sys.executable, "-m", "tools.epson_telemetry_simulator", "--port", "0", "--rate",
         str(RATE_HZ), "--counter", "--stamp"], cwd=ROOT, stdout=subprocess.PIPE, text=True)
    try:
        port = int(simulator.stdout.readline().split("127.0.0.1:")[1].split()[0])
        pardune = Pardune()
        pardune.connect("127.0.0.1", port)
        peer = PythonReceiver(port)
        receivers = [("Pardune (C++ receiver)", pardune.get_state),
                     ("Python receiver", peer.get_state)]

        first = pardune.get_state()["joint_positions"][0]
        time.sleep(seconds)
        stream_hz = (pardune.get_state()["joint_positions"][0] - first) / seconds
        print(f"get_state() during a {RATE_HZ:.0f} Hz telemetry stream (measured {stream_hz:.0f} "
              f"samples/s), {seconds:g} s per figure")
        print(ratio_legend("Pardune", "the Python receiver"))
        print(f"{'receiver':<24} {'calls/s (timing)':>17} {'1 reader':>12} {'4 readers':>12}")
        rates = {}
        for name, get_state in receivers:
            # Each figure goes out as soon as it is measured.
            print(f"{name:<24}", end="", flush=True)
            single = 1.0 / per_call_seconds(lambda _: get_state(),
                                            range(2000 if args.quick else 100000))
            print(f" {single:>17.0f}", end="", flush=True)
            for readers in (1, 4):
                rates[(name, readers)] = calls_per_second(get_state, readers, seconds)
                print(f" {rates[(name, readers)]:>12.0f}", end="", flush=True)
            print()

        print("record-to-visible latency, microseconds")
        print(f"{'receiver':<24} {'samples':>8} {'median':>9} {'p90':>9} {'p99':>9} {'max':>9}")
        latency = {}
        for name, get_state in receivers:
            latency[name] = latencies_us(get_state, seconds)
            if latency[name]:
                print(f"{name:<24} {len(latency[name]):>8} " +
                      " ".join(f"{value:>9.1f}" for value in percentiles(latency[name])))
        pardune.disconnect()
        peer.disconnect()
    finally:
        simulator.terminate()
        simulator.wait(timeout=5)

    ours, theirs = receivers[0][0], receivers[1][0]
    # Rates in calls per second: the time per call is the inverse.
    one_reader = rates[(theirs, 1)] / rates[(ours, 1)]
    four_readers = rates[(theirs, 4)] / rates[(ours, 4)]
    print(f"ratio Pardune/Python: time per call with 1 reader {one_reader:.2f}, with 4 readers "
          f"{four_readers:.2f}; median latency "
          f"{percentiles(latency[ours])[0] / percentiles(latency[theirs])[0]:.2f}")
    if four_readers > 1.0:
        print("with 4 readers Pardune is slower by design: each get_state() gives up the "
              "interpreter lock to take the sample's lock (shared with the receiving thread) and "
              "must win it back from the other readers; the Python receiver's call keeps it")


if __name__ == "__main__":
    main()
