"""A stand-in for an Epson controller's telemetry task: pushes records on loopback.

Use it from tests as a library::

    with TelemetrySimulator(rate_hz=200) as telemetry:
        receiver.connect("127.0.0.1", telemetry.port)
        telemetry.joints = [1, 2, 3, 4, 5, 6]  # the next samples carry them
        telemetry.send(b"X=1;Y=2\\r")          # raw bytes, now, to every connection

or run it standalone (``python3 -m tools.epson_telemetry_simulator --port 2000``) and point a
receiver at it.

Every connection gets one cycle at once and then, while ``streaming``, one per 1/rate_hz seconds:
a status record (when ``send_status``) and a sample (when ``send_samples``), the sample in one
record or split into a pose record and a joint record (``split``), its fields in a random order
(``shuffle``). With
``counter`` every value of the n-th sample of a connection is derived from n (see
``counter_sample``), so a reader can tell a torn sample; with ``stamp`` the last pose value W is the sender's time.monotonic() when the
record left. Knobs for the connection itself: ``silent`` (accept, write nothing), ``close_at_once``
(accept, then close), ``drop()`` (close the open connections), ``refuse()`` (stop listening) and
``resume()`` (listen again on the same port). ``first_cycles_sent`` counts the connections whose
first cycle has gone out: what a test writes after that reaches the receiver after that cycle.
"""

from __future__ import annotations

import argparse
import random
import select
import socket
import time

from tools.loopback_server import LoopbackConnection, LoopbackServer

POSE_KEYS = ["X", "Y", "Z", "U", "V", "W"]
JOINT_KEYS = [f"J{n}agl" for n in range(1, 7)]


def counter_sample(n: int) -> tuple[list[float], list[float]]:
    """The joints and pose of sample n in counter mode: joints n .. n+5, pose n+10 .. n+15."""
    return [float(n + i) for i in range(6)], [float(n + 10 + i) for i in range(6)]


def status_record(stat=0, syserr=0, ctrldev=21, robotinfo=0, ctrlinfo=0) -> bytes:
    """One status record, without its line end."""
    return (f"STAT={stat};SYSERR={syserr};CTRLDEV={ctrldev};ROBOTINFO={robotinfo};"
            f"CTRLINFO={ctrlinfo}").encode()


def fields_record(fields) -> bytes:
    """One record of (key, value) fields, without its line end."""
    return ";".join(f"{key}={value!r}" for key, value in fields).encode()


def sample_record(joints, pose) -> bytes:
    """One record holding a whole sample, without its line end."""
    return fields_record(list(zip(POSE_KEYS, pose)) + list(zip(JOINT_KEYS, joints)))


class TelemetrySimulator(LoopbackServer):
    def __init__(self, port: int = 0, rate_hz: float = 200.0, line_end: bytes = b"\r"):
        self.rate_hz = rate_hz
        self.line_end = line_end
        self.joints = [0.0, 10.0, -20.0, 30.0, -40.0, 50.0]
        self.pose = [300.0, 0.0, 500.0, 90.0, 0.0, 180.0]
        self.status = {"stat": 0, "syserr": 0, "ctrldev": 21, "robotinfo": 0, "ctrlinfo": 0}

        # --- knobs ---
        self.send_samples = True
        self.send_status = True
        self.split = False
        self.shuffle = False
        self.counter = False
        self.stamp = False
        self.streaming = True  # False: the first cycle, then only what send() writes
        self.silent = False
        self.close_at_once = False

        self.connections = 0  # accepted so far
        self.first_cycles_sent = 0  # connections whose first cycle has been written
        self.samples_sent = 0
        self._random = random.Random(7)
        self._open: list[LoopbackConnection] = []
        super().__init__(port, accept_timeout_s=0.01)

    # --- connection knobs ---
    def drop(self) -> None:
        """Closes every open connection; new ones are still accepted. A connection that the
        receiver closed leaves the open ones by itself."""
        with self._lock:
            connections = list(self._open)
        for connection in connections:
            self._close(connection)

    def refuse(self) -> None:
        """Stops listening (a connect is refused) and closes every open connection."""
        with self._lock:
            listener, self._listener = self._listener, None
        if listener is not None:
            listener.close()
        self.drop()

    def resume(self) -> None:
        """Listens again on the same port."""
        if self._listener is None:
            self._listen()

    def send(self, data: bytes) -> None:
        """Writes raw bytes to every open connection, now."""
        with self._lock:
            connections = list(self._open)
        for connection in connections:
            self._write(connection, data)

    def open_connections(self) -> int:
        with self._lock:
            return len(self._open)

    # --- records ---
    def cycle_bytes(self, sequence: int = 0) -> bytes:
        """The records of one cycle, each with its line end; `sequence` numbers the cycles of one
        connection (the counter of counter mode)."""
        records = []
        if self.send_status:
            records.append(status_record(*self.status.values()))
        if self.send_samples:
            if self.counter:
                joints, pose = counter_sample(sequence)
            else:
                joints, pose = list(self.joints), list(self.pose)
            if self.stamp:
                pose[5] = time.monotonic()
            self.samples_sent += 1
            pose_fields = list(zip(POSE_KEYS, pose))
            joint_fields = list(zip(JOINT_KEYS, joints))
            groups = [pose_fields, joint_fields] if self.split else [pose_fields + joint_fields]
            for fields in groups:
                if self.shuffle:
                    self._random.shuffle(fields)
                    if self.split:  # X starts a sample: it stays first in its record
                        fields.sort(key=lambda item: item[0] != "X")
                records.append(fields_record(fields))
        return b"".join(record + self.line_end for record in records)

    # --- plumbing ---
    def _shut_down(self) -> None:
        self.refuse()

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            listener = self._listener
            if listener is None:
                time.sleep(0.005)
                continue
            try:
                sock, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            connection = LoopbackConnection(sock)
            with self._lock:
                self._open.append(connection)
                self.connections += 1
            if self.close_at_once:
                self._close(connection)
                continue
            self._spawn(self._push, connection)

    def _close(self, connection: LoopbackConnection) -> None:
        if not connection.close():
            return
        with self._lock:
            if connection in self._open:
                self._open.remove(connection)

    def _write(self, connection: LoopbackConnection, data: bytes) -> None:
        with connection.write_lock:
            if not connection.open or not data:
                return
            try:
                connection.sock.sendall(data)
            except OSError:
                connection.open = False

    def _push(self, connection: LoopbackConnection) -> None:
        period = 1.0 / self.rate_hz
        next_cycle = time.monotonic()
        sequence = 0
        while not self._stop.is_set() and connection.open:
            if (sequence == 0 or self.streaming) and not self.silent:
                self._write(connection, self.cycle_bytes(sequence))
                if sequence == 0:
                    with self._lock:
                        self.first_cycles_sent += 1
                sequence += 1
            next_cycle += period
            pause = next_cycle - time.monotonic()
            if pause <= 0:
                next_cycle = time.monotonic()  # behind: no burst to catch up
            # The receiver never writes: a readable socket means it closed its end.
            try:
                readable, _, _ = select.select([connection.sock], [], [], max(pause, 0.0))
                if readable and not connection.sock.recv(4096):
                    break
            except (OSError, ValueError):
                break
        self._close(connection)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=2000)
    parser.add_argument("--rate", type=float, default=100.0, help="cycles per second")
    parser.add_argument("--counter", action="store_true", help="values derived from a counter")
    parser.add_argument("--stamp", action="store_true", help="W carries the send time")
    parser.add_argument("--no-status", action="store_true", help="samples only")
    args = parser.parse_args()
    simulator = TelemetrySimulator(port=args.port, rate_hz=args.rate)
    simulator.counter = args.counter
    simulator.stamp = args.stamp
    simulator.send_status = not args.no_status
    simulator.serve_until_stopped("Epson telemetry simulator")


if __name__ == "__main__":
    main()
