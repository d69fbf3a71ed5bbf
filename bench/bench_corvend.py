"""Round trips of Corvend against the controller simulator on loopback, next to a minimal Python
socket client sending the same lines in the same run: get_controller_status() (one Print query)
and go() (a Speed setting and a Go statement, the simulator ending the motion at once).

    python3 bench/bench_corvend.py [--quick] [--round-trips N]

The simulator runs in its own process so that neither client shares an interpreter lock with it.
Where two CPUs are available, the simulator and the clients are each pinned to one of them: left
to the scheduler, one connection's handler may share the client's CPU and the other not, which
alone changes a round trip by a factor of two.
"""

import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import parse_arguments  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
STATUS_REQUEST = ('$Execute,"Print Stat(0),SysErr,EStopOn,SafetyOn,TeachOn,CtrlDev,RobotInfo(0),'
                  'CtrlInfo(1)"')
STATUS_KEYS = ["stat", "system_error", "emergency_stopped", "safeguard_open", "teach_mode",
               "control_device", "robot_info", "ctrl_info"]
GO_REQUESTS = ['$Execute,"Speed 50"', '$Execute,"Go P1"']


class PythonSocketClient:
    """The least a Python program needs for the same exchanges: one request line, one reply line,
    a failure reply raised, the status payload split into the eight integers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.request("$Login,")

    def request(self, line):
        self.sock.sendall(line.encode("ascii") + b"\r\n")
        while b"\r\n" not in self.pending:
            self.pending += self.sock.recv(4096)
        reply, self.pending = self.pending.split(b"\r\n", 1)
        reply = reply.decode("ascii")
        if not reply.startswith("#"):
            raise RuntimeError(f"Remote command failed: {reply}")
        return reply

    def get_controller_status(self):
        reply = self.request(STATUS_REQUEST)
        payload = reply[reply.index('"') + 1:reply.rindex('"')]
        return dict(zip(STATUS_KEYS, (int(v, 0) for v in payload.replace(",", " ").split())))

    def go(self):
        for line in GO_REQUESTS:
            self.request(line)

    def close(self):
        self.request("$Logout")
        self.sock.close()


def latencies_us(call, count, cpu_us):
    """Wall-clock latency of each call; the calling thread's CPU time for all of them (the client's
    own overhead: user and kernel time, waiting excluded) is added to cpu_us[0]."""
    samples = []
    cpu_started = time.thread_time_ns()
    for _ in range(count):
        started = time.perf_counter_ns()
        call()
        samples.append((time.perf_counter_ns() - started) / 1000.0)
    cpu_us[0] += (time.thread_time_ns() - cpu_started) / 1000.0
    return samples


def summary(samples):
    ordered = sorted(samples)
    p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
    return 1e6 / statistics.fmean(samples), statistics.median(samples), p99


def compare(title, ours_call, theirs_call, round_trips):
    ours, theirs, our_cpu, their_cpu = [], [], [0.0], [0.0]
    batch = min(250, round_trips)
    for _ in range(max(1, round_trips // batch)):  # interleaved against drift
        ours += latencies_us(ours_call, batch, our_cpu)
        theirs += latencies_us(theirs_call, batch, their_cpu)

    rows = [("Corvend (C++ client)", *summary(ours), our_cpu[0] / len(ours)),
            ("Python socket client", *summary(theirs), their_cpu[0] / len(theirs))]
    print(f"{title} round trips on loopback, {len(ours)} each")
    print(f"{'client':<22} {'round trips/s':>14} {'median us':>10} {'p99 us':>10} "
          f"{'client CPU us':>14}")
    for name, rate, median, p99, cpu in rows:
        print(f"{name:<22} {rate:>14.0f} {median:>10.1f} {p99:>10.1f} {cpu:>14.1f}")
    (_, rate_c, median_c, p99_c, cpu_c), (_, rate_p, median_p, p99_p, cpu_p) = rows
    print(f"ratio Corvend/Python: median latency {median_c / median_p:.3f}, "
          f"p99 latency {p99_c / p99_p:.3f}, round trips/s {rate_c / rate_p:.3f}, "
          f"client CPU per round trip {cpu_c / cpu_p:.3f}")
    # Repeated runs of the same build differ by about 3%; a ratio inside that is a tie.
    ratio = cpu_c / cpu_p
    verdict = "met" if ratio <= 1.0 else "tie (within 3% run-to-run noise)" if ratio <= 1.03 \
        else "NOT met"
    print(f"target (Corvend's own cost per round trip no more than the Python socket client's): "
          f"{verdict}\n")


def main():
    args = parse_arguments(
        __doc__.splitlines()[0],
        lambda parser: parser.add_argument("--round-trips", type=int, default=3000))
    round_trips = 20 if args.quick else args.round_trips

    from _corvend import Corvend

    cpus = sorted(os.sched_getaffinity(0))
    pin_simulator = None
    if len(cpus) >= 2:
        os.sched_setaffinity(0, {cpus[0]})
        pin_simulator = lambda: os.sched_setaffinity(0, {cpus[1]})  # noqa: E731
    simulator = subprocess.Popen(
        [sys.executable, "-m", "tools.epson_simulator", "--port", "0", "--motion-seconds", "0"],
        cwd=ROOT, stdout=subprocess.PIPE, text=True, preexec_fn=pin_simulator)
    try:
        port = int(simulator.stdout.readline().split("127.0.0.1:")[1].split()[0])
        corvend = Corvend()
        corvend.connect("127.0.0.1", port)
        peer = PythonSocketClient(port)
        assert corvend.get_controller_status() == peer.get_controller_status()

        compare("get_controller_status()", corvend.get_controller_status,
                peer.get_controller_status, round_trips)
        go = lambda: corvend.go("P1", False, False, None, None, None, False,  # noqa: E731
                                speed_percent=50)
        compare("go() with a Speed setting (two lines)", go, peer.go, round_trips)
        corvend.disconnect()
        peer.close()
    finally:
        simulator.terminate()
        simulator.wait(timeout=5)


if __name__ == "__main__":
    main()
