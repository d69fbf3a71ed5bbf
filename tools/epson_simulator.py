"""A stand-in Epson controller that serves the Remote Ethernet command protocol on loopback.

Use it from tests as a library::

    with EpsonSimulator(password="pw") as sim:
        client.connect("127.0.0.1", sim.port, "pw")
        ...
        assert sim.requests == ["$Login,pw", ...]

or run it standalone (``python3 -m tools.epson_simulator --port 5000``) and point a client at it.

The controller state (motors, power mode, tools, status values, joint angles and pose, motion
settings, the Go and Move statements run, what PAgl answers, the XYLim cuboid and its mode) is a
plain object that tests read and change; the login belongs to each connection. A Go or Move is
answered after ``motion_seconds`` of unpaused running, or at once when a test calls
``finish_motions()``, and $Pause and $Continue are answered while it runs. A completed motion
to a target written out in the statement moves the robot there: a joint target
``AglToPls(J1, ..., J6)`` sets the joints, a pose ``XY(X, Y, Z, U, V, W)`` the tool point; the
other stays as it was (the simulator has no kinematics), and named points are not followed.
Per-test knobs change how it answers: a delay before replies, replies held until the
test lets them go, requests left unanswered, failure codes, motions that fail at their end, pause
and continue replies held until after the motion's own, printed payloads, raw reply bytes, replies
cut into small pieces, the connection closed instead of a reply, unsolicited lines without end
after a reply, settings acknowledged but not taken (power, tool, XYLimMode), offsets added to the
tool and cuboid read-backs, and the digits of printed coordinates and joint angles (exact by
default: every value reads back as it was sent). Every request line received is kept in
``requests``.
"""

from __future__ import annotations

import argparse
import dataclasses
import re
import socket
import threading
import time

from tools.loopback_server import LoopbackConnection, LoopbackServer

LINE_END = b"\r\n"

# Error codes of this simulator's own choosing.
ERROR_NOT_LOGGED_IN = "10"
ERROR_BAD_PASSWORD = "11"
ERROR_UNKNOWN_STATEMENT = "12"
ERROR_NOT_RUNNING = "13"
ERROR_BUSY = "14"


def execute(statement: str) -> str:
    """The request line that carries one SPEL+ statement."""
    return f'$Execute,"{statement}"'


def unused_port() -> int:
    """A loopback port that nothing listens on (bound and released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@dataclasses.dataclass
class ControllerState:
    motors_on: bool = False
    power: int = 0
    stat: int = 0
    system_error: int = 0
    emergency_stopped: int = 0
    safeguard_open: int = 0
    teach_mode: int = 0
    control_device: int = 21
    robot_info: int = 0
    ctrl_info: int = 0
    joints_deg: list = dataclasses.field(
        default_factory=lambda: [0.0, 10.0, -20.0, 30.0, -40.0, 50.0])
    pose: list = dataclasses.field(default_factory=lambda: [300.0, 0.0, 500.0, 90.0, 0.0, 180.0])
    accel_max: tuple = (120, 110)
    tool: int = 0
    tools: dict = dataclasses.field(default_factory=dict)  # slot -> [X, Y, Z, U, V, W]
    settings: dict = dataclasses.field(default_factory=dict)  # Speed, Accel, SpeedS, AccelS
    motions: list = dataclasses.field(default_factory=list)  # Go and Move statements, in order
    ik_joints: list = dataclasses.field(  # what PAgl answers for joints 1..6, whatever the point
        default_factory=lambda: [5.0, 15.0, -25.0, 35.0, -45.0, 55.0])
    xylim_mode: int = 0
    xylim: list = dataclasses.field(  # X min, X max, Y min, Y max, Z min, Z max (mm)
        default_factory=lambda: [-1000.0, 1000.0, -1000.0, 1000.0, -1000.0, 1000.0])


class _Motion:
    """A Go or Move in progress: answered when its running time is used up."""

    def __init__(self, seconds: float):
        self.remaining_s = seconds
        self.paused = False
        self.aborted = False
        self.held_replies: list[tuple[float, str]] = []  # (seconds after the motion's reply, line)


class _Connection(LoopbackConnection):
    def __init__(self, sock: socket.socket):
        super().__init__(sock)
        self.motion: _Motion | None = None
        self.logged_in = False


class EpsonSimulator(LoopbackServer):
    def __init__(self, password: str = "", port: int = 0, motion_seconds: float = 0.3):
        super().__init__(port)
        self.password = password
        self.state = ControllerState()
        self.motion_seconds = motion_seconds
        self.requests: list[str] = []
        self.connections = 0
        self.closed_connections = 0

        # --- knobs ---
        self.reply_delay_s = 0.0  # before every reply
        self.delays: dict[str, float] = {}  # request line -> delay before its reply
        # Request line -> event its reply waits for (a test sets it when the client is where the
        # test wants the reply to find it).
        self.reply_gates: dict[str, threading.Event] = {}
        self.silent: set[str] = set()  # request lines never answered
        self.silent_all = False  # answer nothing at all
        self.failures: dict[str, str] = {}  # request line -> error code of its failure reply
        self.payloads: dict[str, str] = {}  # Print statement -> printed text to send
        self.raw_replies: dict[str, bytes] = {}  # request line -> exact bytes to send instead
        self.close_on: set[str] = set()  # request lines answered by closing the connection
        # Request lines whose answer is followed by unsolicited lines without end, until the
        # connection closes.
        self.flood_after: set[str] = set()
        self.flooded_bytes = 0
        self.fragment_bytes = 0  # > 0: replies go out in pieces of this size
        self.fragment_pause_s = 0.003
        self.power_sticks = False  # "Power ..." is accepted but the mode stays
        self.tool_sticks = False  # "Tool <n>" is accepted but the selection stays
        self.xylim_mode_sticks = False  # "XYLimMode <n>" is accepted but the mode stays
        # Added to what the controller prints back: tool coordinates and cuboid bounds.
        self.tool_readback_offset = [0.0] * 6
        self.xylim_readback_offset = [0.0] * 6
        # Digits after the decimal point of printed coordinates and joint angles; None prints them
        # exactly (the shortest text that reads back as the same double).
        self.print_digits: int | None = None
        self.motion_error_on_pause: str | None = None  # the motion fails with this code on a pause
        self.motion_failure: str | None = None  # a Go or Move fails with this code at its end
        # "$Pause" or "$Continue" during a motion -> seconds after the motion's own reply that its
        # reply goes out; the request is taken as the motion ends, so the motion runs on to its end.
        self.held_control_replies: dict[str, float] = {}

        self._connections: list[_Connection] = []

    # --- plumbing ---
    def _shut_down(self) -> None:
        self._listener.close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            self._close(connection)

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            connection = _Connection(sock)
            with self._lock:
                self._connections.append(connection)
                self.connections += 1
            self._spawn(self._serve, connection)

    def _close(self, connection: _Connection) -> None:
        if not connection.close():
            return
        with self._lock:
            self.closed_connections += 1
            self._connections.remove(connection)
        if connection.motion is not None:
            connection.motion.aborted = True

    def _serve(self, connection: _Connection) -> None:
        connection.sock.settimeout(0.02)
        pending = b""
        while not self._stop.is_set() and connection.open:
            try:
                chunk = connection.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            pending += chunk
            while LINE_END in pending:
                raw, pending = pending.split(LINE_END, 1)
                line = raw.decode("latin-1")
                self.requests.append(line)
                self._answer(connection, line)
                if not connection.open:
                    break
        self._close(connection)

    def _send(self, connection: _Connection, data: bytes) -> None:
        with connection.write_lock:
            if not connection.open or not data:
                return
            try:
                if self.fragment_bytes > 0:
                    for start in range(0, len(data), self.fragment_bytes):
                        connection.sock.sendall(data[start:start + self.fragment_bytes])
                        time.sleep(self.fragment_pause_s)
                else:
                    connection.sock.sendall(data)
            except OSError:
                pass

    def _reply(self, connection: _Connection, text: str) -> None:
        self._send(connection, text.replace("\n", "\r\n").encode("latin-1") + LINE_END)

    def finish_motions(self) -> None:
        """Ends every running motion now, paused or not, as if its running time were used up."""
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            motion = connection.motion
            if motion is not None:
                motion.remaining_s = 0.0

    # --- protocol ---
    def _answer(self, connection: _Connection, line: str) -> None:
        delay = self.delays.get(line, self.reply_delay_s)
        if delay > 0:
            time.sleep(delay)
        gate = self.reply_gates.get(line)
        while gate is not None and not gate.wait(0.02) and not self._stop.is_set():
            pass
        if self.silent_all or line in self.silent:
            return
        if line in self.close_on:
            self._close(connection)
            return
        if line in self.raw_replies:
            self._send(connection, self.raw_replies[line])
            return
        word = line[1:].split(",", 1)[0] if line.startswith("$") else ""
        if line in self.failures:
            self._reply(connection, f"!{word},{self.failures[line]}")
            return
        reply = self._respond(connection, word, line)
        if reply is not None:
            self._reply(connection, reply)
        if line in self.flood_after:
            self._spawn(self._flood, connection)

    def _flood(self, connection: _Connection) -> None:
        # A large send buffer keeps a backlog in the kernel, so the stream does not pause while
        # this thread waits for the interpreter lock.
        connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        lines = memoryview(b'#\r\n' * 16384)
        offset = 0
        while connection.open and not self._stop.is_set():
            with connection.write_lock:
                if not connection.open:
                    return
                try:
                    sent = connection.sock.send(lines[offset:])
                except socket.timeout:
                    continue
                except OSError:
                    return
            offset = (offset + sent) % len(lines)
            self.flooded_bytes += sent

    def _respond(self, connection: _Connection, word: str, line: str) -> str | None:
        if word == "Login":
            if line[len("$Login,"):] != self.password or not line.startswith("$Login,"):
                return f"!Login,{ERROR_BAD_PASSWORD}"
            connection.logged_in = True
            return "#Login"
        if word == "Logout":
            connection.logged_in = False
            return "#Logout"
        if word in ("Pause", "Continue"):
            return self._motion_control(connection, word)
        if word != "Execute":
            return f"!{word},{ERROR_UNKNOWN_STATEMENT}"
        if not connection.logged_in:
            return f"!Execute,{ERROR_NOT_LOGGED_IN}"
        if connection.motion is not None:
            return f"!Execute,{ERROR_BUSY}"
        match = re.fullmatch(r'\$Execute,"(.*)"', line, re.S)
        if match is None:
            return f"!Execute,{ERROR_UNKNOWN_STATEMENT}"
        statement = match.group(1)
        if statement.startswith("Go ") or statement.startswith("Move "):
            self.state.motions.append(statement)
            self._start_motion(connection, statement)
            return None
        return self._statement(statement)

    def _motion_control(self, connection: _Connection, word: str) -> str | None:
        motion = connection.motion
        if motion is None or (word == "Pause") == motion.paused:
            return f"!{word},{ERROR_NOT_RUNNING}"
        if word == "Pause" and self.motion_error_on_pause is not None:
            # The motion fails before the pause is taken: its failure line goes out first, and the
            # pause then finds nothing running.
            motion.aborted = True
            connection.motion = None
            self._reply(connection, f"!Execute,{self.motion_error_on_pause}")
            return f"!Pause,{ERROR_NOT_RUNNING}"
        if f"${word}" in self.held_control_replies:
            motion.paused = False
            motion.held_replies.append((self.held_control_replies[f"${word}"], f"#{word}"))
            return None
        motion.paused = word == "Pause"
        return f"#{word}"

    def _start_motion(self, connection: _Connection, statement: str) -> None:
        motion = _Motion(self.motion_seconds)
        connection.motion = motion

        def run() -> None:
            step = 0.005
            while motion.remaining_s > 0 and not motion.aborted and not self._stop.is_set():
                time.sleep(step)
                if not motion.paused:
                    motion.remaining_s -= step
            if motion.aborted or self._stop.is_set():
                return
            connection.motion = None
            self._finish_motion(connection, motion, statement)

        self._spawn(run)

    def _finish_motion(self, connection: _Connection, motion: _Motion, statement: str) -> None:
        if self.motion_failure is None:
            self._arrive(statement)
            self._reply(connection, "#Execute")
        else:
            self._reply(connection, f"!Execute,{self.motion_failure}")
        for seconds, reply in motion.held_replies:
            if self._stop.wait(seconds):
                return
            self._reply(connection, reply)

    def _arrive(self, statement: str) -> None:
        """Puts the robot at the target of a completed motion, when the statement writes it out.
        The lists are changed in place, so whoever holds them (a demo's telemetry simulator)
        sees the new values."""
        # The literal alone, or followed by the statement's clauses; not a point expression
        # such as XY(...) +Z(10).
        target = re.match(r"(?:Go|Move) (AglToPls|XY)\(([^()]*)\)(?:$| (?=[A-Za-z!]))", statement)
        if target is None:
            return
        try:
            values = [float(value) for value in target.group(2).split(",")]
        except ValueError:
            return
        if len(values) != 6:
            return
        if target.group(1) == "AglToPls":
            self.state.joints_deg[:] = values
        else:
            self.state.pose[:] = values

    def _statement(self, statement: str) -> str:
        state = self.state
        failure = f"!Execute,{ERROR_UNKNOWN_STATEMENT}"
        if statement.startswith("Print "):
            if statement in self.payloads:
                return f'#Execute,"{self.payloads[statement]}"'
            try:
                items = [self._evaluate(expression) for expression in _split_top(statement[6:])]
            except (KeyError, ValueError, IndexError):
                return failure
            return '#Execute,"' + ",".join(items) + '"'
        if statement == "Motor On":
            state.motors_on = True
        elif statement == "Motor Off":
            state.motors_on = False
        elif statement in ("Power Low", "Power High"):
            if not self.power_sticks:
                state.power = 0 if statement == "Power Low" else 1
        elif statement == "Reset":
            state.system_error = 0
        elif m := re.fullmatch(r"Tool (\d+)", statement):
            if not self.tool_sticks:
                state.tool = int(m.group(1))
        elif m := re.fullmatch(r"TLSet (\d+), (.*)", statement):
            point = re.fullmatch(r"XY\((.*)\)", m.group(2))
            values = [float(v) for v in point.group(1).split(",")] if point else [0.0] * 6
            state.tools[int(m.group(1))] = values
        elif m := re.fullmatch(r"TLClr (\d+)", statement):
            state.tools.pop(int(m.group(1)), None)
        elif m := re.fullmatch(r"(Speed|Accel|SpeedS|AccelS) (.*)", statement):
            state.settings[m.group(1)] = m.group(2)
        elif m := re.fullmatch(r"XYLimMode (\d+)", statement):
            if not self.xylim_mode_sticks:
                state.xylim_mode = int(m.group(1))
        elif m := re.fullmatch(r"XYLim (.*)", statement):
            values = [float(v) for v in m.group(1).split(",")]
            if len(values) != 6:
                return failure
            state.xylim = values
        else:
            return failure
        return "#Execute"

    def _evaluate(self, expression: str) -> str:
        state = self.state
        simple = {
            "Stat(0)": state.stat, "SysErr": state.system_error, "EStopOn": state.emergency_stopped,
            "SafetyOn": state.safeguard_open, "TeachOn": state.teach_mode,
            "CtrlDev": state.control_device, "RobotInfo(0)": state.robot_info,
            "CtrlInfo(1)": state.ctrl_info, "Power": state.power, "Tool": state.tool,
            "AccelMax(1)": state.accel_max[0], "AccelMax(2)": state.accel_max[1],
            "XYLimMode": state.xylim_mode,
        }
        if expression in simple:
            return str(simple[expression])
        if m := re.fullmatch(r"Agl\(([1-6])\)", expression):
            return self._number(state.joints_deg[int(m.group(1)) - 1])
        if m := re.fullmatch(r"TLDef\((\d+)\)", expression):
            return "1" if int(m.group(1)) in state.tools else "0"
        if m := re.fullmatch(r"C([XYZUVW])\((Here|TLSet\((\d+)\))\)", expression):
            index = "XYZUVW".index(m.group(1))
            if m.group(2) == "Here":
                return self._number(state.pose[index])
            offset = self.tool_readback_offset[index]
            return self._number(state.tools[int(m.group(3))][index] + offset)
        if m := re.fullmatch(r"C([XYZ])\(XYLim\(([12])\)\)", expression):
            index = 2 * "XYZ".index(m.group(1)) + int(m.group(2)) - 1
            return self._number(state.xylim[index] + self.xylim_readback_offset[index])
        if m := re.fullmatch(r"PAgl\((.+),([1-6])\)", expression, re.S):
            return self._number(state.ik_joints[int(m.group(2)) - 1])
        raise KeyError(expression)

    def _number(self, value: float) -> str:
        if self.print_digits is None:
            return repr(float(value))
        return f"{value:.{self.print_digits}f}"


def _split_top(expressions: str) -> list[str]:
    """Splits a Print list at the commas that are not inside parentheses."""
    items, depth, current = [], 0, ""
    for char in expressions:
        if char == "," and depth == 0:
            items.append(current.strip())
            current = ""
            continue
        depth += {"(": 1, ")": -1}.get(char, 0)
        current += char
    items.append(current.strip())
    return items


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=5000)
    parser.add_argument("--password", default="")
    parser.add_argument("--motion-seconds", type=float, default=1.0)
    args = parser.parse_args()
    simulator = EpsonSimulator(password=args.password, port=args.port,
                               motion_seconds=args.motion_seconds)
    simulator.serve_until_stopped("Epson controller simulator")


if __name__ == "__main__":
    main()
