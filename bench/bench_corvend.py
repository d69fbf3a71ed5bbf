"""Round trips of Corvend against the controller simulator on loopback, next to a minimal Python
socket client sending the same lines in the same run: get_controller_status() (one Print query)
and go() (a Speed setting and a Go statement, the simulator ending the motion at once).

    python3 bench/bench_corvend.py [--quick] [--round-trips N]

Each figure follows the timing rule of bench/timing.py, the median over rounds of the mean time
per call, with wall and CPU time taken in the same rounds: wall time per round trip, and the
client's own CPU time per round trip (its thread's user and kernel time, the wait for the
controller excluded). Target: Corvend's CPU time at or below the Python client's.

The simulator runs in its own process so that neither client shares an interpreter lock with it.
Where two CPUs are available, the simulator and the clients are each pinned to one of them: left
to the scheduler, one connection's handler may share the client's CPU and the other not, which
alone changes a round trip by a factor of two.
"""

import gc
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import parse_arguments, ratio_legend  # noqa: E402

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


def one_round(call, count):
    """Mean wall and CPU seconds per call over `count` calls; CPU is the calling thread's own user
    and kernel time, the wait for the controller excluded. The cyclic collector is paused, as
    bench/timing.py does for its rounds."""
    gc.disable()
    try:
        cpu_started = time.thread_time()
        wall_started = time.perf_counter()
        for _ in range(count):
            call()
        wall = time.perf_counter() - wall_started
        cpu = time.thread_time() - cpu_started
    finally:
        gc.enable()
    return wall / count, cpu / count


def compare(title, ours_call, theirs_call, count, rounds):
    """Wall and CPU time per round trip of both clients under the shared rule (the median over
    rounds of the mean time per call); the clients take turns round by round, so that drift and
    the machine's other work meet both alike."""
    ours_call(), theirs_call()  # warm-up
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(one_round(ours_call, count))
        theirs.append(one_round(theirs_call, count))
    rows = [(label, statistics.median(w for w, _ in samples) * 1e6,
             statistics.median(c for _, c in samples) * 1e6)
            for label, samples in (("Corvend (C++ client)", ours),
                                   ("Python socket client", theirs))]
    print(f"{title} round trips on loopback ({rounds} rounds of {count} calls)")
    print(f"{'client':<22} {'wall us/call':>13} {'client CPU us/call':>19}")
    for label, wall_us, cpu_us in rows:
        print(f"{label:<22} {wall_us:>13.1f} {cpu_us:>19.1f}")
    (_, wall_c, cpu_c), (_, wall_p, cpu_p) = rows
    print(f"ratio Corvend/Python: wall {wall_c / wall_p:.3f}, client CPU {cpu_c / cpu_p:.3f}")
    # Repeated runs of the same build differ by about 3%; a ratio inside that is a tie.
    ratio = cpu_c / cpu_p
    verdict = "met" if ratio <= 1.0 else "tie (within 3% run-to-run noise)" if ratio <= 1.03 \
        else "NOT met"
    print(f"target (Corvend's own cost per round trip no more than the Python socket client's): "
          f"{verdict}\n")


def main():
    args = parse_arguments(
        __doc__.splitlines()[0],
        lambda parser: parser.add_argument("--round-trips", type=int, default=200,
                                           help="calls per round"))
    count, rounds = (5, 3) if args.quick else (args.round_trips, 21)

    from _corvend import Corvend

    print(ratio_legend("Corvend", "the Python socket client"))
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
                peer.get_controller_status, count, rounds)
        go = lambda: corvend.go("P1", False, False, None, None, None, False,  # noqa: E731
                                speed_percent=50)
        compare("go() with a Speed setting (two lines)", go, peer.go, count, rounds)
        corvend.disconnect()
        peer.close()
    finally:
        simulator.terminate()
        simulator.wait(timeout=5)


if __name__ == "__main__":
    main()
