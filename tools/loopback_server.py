"""The plumbing that both controller simulators share: a TCP listener on 127.0.0.1, daemon threads
that end with the server, a context manager, and polling for a condition."""

from __future__ import annotations

import signal
import socket
import sys
import threading
import time


class LoopbackConnection:
    """One accepted connection: writes go out whole under write_lock, and close() ends it once."""

    def __init__(self, sock: socket.socket):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = sock
        self.write_lock = threading.Lock()
        self.open = True

    def close(self) -> bool:
        """Shuts the socket down and closes it; False when it was closed already."""
        with self.write_lock:
            if not self.open:
                return False
            self.open = False
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
        return True


class LoopbackServer:
    """A subclass supplies _accept_loop (run on its own thread by start) and _shut_down (close
    the listener and every connection; called by stop before the threads are joined)."""

    def __init__(self, port: int = 0, accept_timeout_s: float = 0.02):
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()
        self._listener: socket.socket | None = None
        self._accept_timeout_s = accept_timeout_s
        self.port = port
        self._listen()

    def start(self):
        self._spawn(self._accept_loop)
        return self

    def stop(self) -> None:
        self._stop.set()
        self._shut_down()
        for thread in self._threads:
            thread.join(timeout=2.0)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def serve_until_stopped(self, what: str) -> None:
        """Runs the server in the foreground of a standalone process until Ctrl-C or SIGTERM."""
        self.start()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # stop cleanly when terminated too
        print(f"{what} on 127.0.0.1:{self.port} (Ctrl-C stops it)", flush=True)
        try:
            while True:
                time.sleep(1.0)
        except KeyboardInterrupt:
            pass
        finally:
            self.stop()

    def wait_for(self, predicate, timeout_s: float = 2.0) -> bool:
        """Polls a condition on the simulator, for at most timeout_s."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.002)
        return predicate()

    def _listen(self) -> None:
        """Listens on self.port (0: a free port, then kept, so a later listen reuses it)."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(8)
        listener.settimeout(self._accept_timeout_s)
        self.port = listener.getsockname()[1]
        with self._lock:
            self._listener = listener

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _accept_loop(self) -> None:
        raise NotImplementedError

    def _shut_down(self) -> None:
        raise NotImplementedError
