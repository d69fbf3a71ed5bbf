"""Pardune's Python surface, its connect outcomes, the records it reads over a real socket, its
reconnection, and disconnect at any moment."""

import gc
import math
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _pardune
from _pardune import Pardune
from epson_login import HOST
from interpreter_lock import ticks_while_dropping
from tools.epson_simulator import unused_port
from tools.epson_telemetry_simulator import (
    TelemetrySimulator, counter_sample, sample_record, status_record)

NO_SAMPLE = "No complete Epson telemetry sample has been received"
NO_STATUS = "No Epson controller-status packet has been received"
NO_FIRST_SAMPLE = (
    "Connected to the Epson telemetry port, but no complete six-axis sample was received within 2 "
    "seconds. Check that the controller Background Task is running and continuously writing all "
    "X-W and J1-J6 angle fields.")
STATUS_KEYS = ["control_device", "ctrl_info", "emergency_stopped", "robot_info", "safeguard_open",
               "stat", "system_error", "teach_mode"]
# What the simulator sends by default.
BASE_JOINTS = [0.0, 10.0, -20.0, 30.0, -40.0, 50.0]
BASE_POSE = [300.0, 0.0, 500.0, 90.0, 0.0, 180.0]


@pytest.fixture
def receiver():
    telemetry = Pardune()
    yield telemetry
    telemetry.disconnect()


@pytest.fixture
def quiet(telemetry, receiver):
    """A receiver that has its first sample from a simulator that then sends only what the test
    writes."""
    telemetry.streaming = False
    receiver.connect(HOST, telemetry.port)
    settle_with_status(telemetry, receiver, 4242)
    return telemetry, receiver


def settle_with_status(telemetry, receiver, stat):
    """Sends a status record and waits until it is visible: everything sent before it has been
    read."""
    telemetry.send(status_record(stat=stat) + b"\r")
    assert telemetry.wait_for(lambda: receiver.has_controller_status()
                              and receiver.get_controller_status()["stat"] == stat)


def wait_for_reconnection(telemetry, receiver, connections):
    """Waits until the receiver is connected again and the simulator's first cycle on that
    connection has gone out, so that whatever the test sends next arrives after it."""
    assert telemetry.wait_for(lambda: telemetry.first_cycles_sent == connections
                              and receiver.is_connected(), 3.0)


def settle_with_sample(telemetry, receiver, joint1):
    telemetry.send(sample_record([joint1, 0, 0, 0, 0, 0], [0] * 6) + b"\r")
    assert telemetry.wait_for(lambda: receiver.has_sample()
                              and receiver.get_state()["joint_positions"][0] == joint1)


# --- Python surface -------------------------------------------------------------------------


@pytest.mark.parametrize("owner", [Pardune, Pardune()], ids=["class", "instance"])
def test_default_port_on_class_and_instance(owner):
    assert owner.default_port == 2000


def test_module_and_class_docstrings():
    assert _pardune.__doc__.splitlines()[0] == "Provide access to controller-pushed Epson telemetry."
    assert Pardune.__doc__.splitlines()[0] == "Receive controller-pushed Epson telemetry."
    assert Pardune.connect.__doc__.splitlines()[0].endswith(" = 2000) -> None")


MEMBERS = [  # registration order, with each docstring's first line
    ("__init__", "Create a disconnected telemetry interface."),
    ("default_port", "Return the default telemetry-server port."),
    ("connect", "Connect and wait for the first complete telemetry sample."),
    ("disconnect", "Stop receiving telemetry and close the socket."),
    ("is_connected", "Return whether the telemetry socket is connected."),
    ("has_sample", "Return whether a complete telemetry sample is cached."),
    ("sample_age_seconds", "Return the age of the latest telemetry sample."),
    ("has_controller_status", "Return whether controller status is cached."),
    ("get_controller_status", "Copy the latest controller-status snapshot."),
    ("controller_status_age_seconds", "Return the age of the latest controller-status snapshot."),
    ("get_state", "Copy the latest complete telemetry sample."),
]


def test_members_in_order_with_their_docstrings():
    names = [name for name in Pardune.__dict__ if name == "__init__" or not name.startswith("_")]
    assert names == [name for name, _ in MEMBERS]
    for name, first_line in MEMBERS:
        member = Pardune.__dict__[name]
        doc = getattr(member, "fget", member).__doc__
        assert doc.split("\n\n")[1].splitlines()[0] == first_line, name


def test_new_receiver_has_nothing():
    receiver = Pardune()
    assert not receiver.is_connected()
    assert not receiver.has_sample() and not receiver.has_controller_status()
    assert receiver.sample_age_seconds() == math.inf
    assert receiver.controller_status_age_seconds() == math.inf
    with pytest.raises(RuntimeError, match=f"^{NO_SAMPLE}$"):
        receiver.get_state()
    with pytest.raises(RuntimeError, match=f"^{NO_STATUS}$"):
        receiver.get_controller_status()
    receiver.disconnect()
    receiver.disconnect()
    assert not receiver.is_connected()


@pytest.mark.parametrize("port", [70000, -1, 2000.0, "2000"])
def test_port_that_is_no_uint16_is_a_type_error(telemetry, receiver, port):
    with pytest.raises(TypeError):
        receiver.connect(HOST, port)
    assert telemetry.connections == 0 and not receiver.is_connected()


def test_host_with_nul_is_refused(telemetry, receiver):
    with pytest.raises(ValueError, match="host must not contain a NUL character"):
        receiver.connect(HOST + "\0junk", telemetry.port)
    assert telemetry.connections == 0


# --- connect outcomes -----------------------------------------------------------------------


def test_connect_returns_with_the_first_sample(telemetry, receiver):
    start = time.monotonic()
    receiver.connect(HOST, telemetry.port)
    assert time.monotonic() - start < 1.0
    assert receiver.is_connected() and receiver.has_sample()
    first_age = receiver.sample_age_seconds()
    assert 0 <= first_age < 1.0
    state = receiver.get_state()
    assert list(state) == ["joint_positions", "tcp_pose"]
    assert state == {"joint_positions": BASE_JOINTS, "tcp_pose": BASE_POSE}
    assert all(type(v) is float for v in state["joint_positions"] + state["tcp_pose"])
    state["joint_positions"][0] = 999.0
    assert receiver.get_state()["joint_positions"][0] == BASE_JOINTS[0]
    status = receiver.get_controller_status()
    assert list(status) == STATUS_KEYS
    assert status["control_device"] == 21 and all(type(v) is int for v in status.values())


def test_connect_uses_port_2000_by_default(receiver):
    try:
        telemetry = TelemetrySimulator(port=2000)
    except OSError:
        pytest.skip("port 2000 is taken on this machine")
    with telemetry:
        receiver.connect(HOST)
        assert receiver.has_sample()
        receiver.disconnect()


def native_threads():
    return len(os.listdir("/proc/self/task"))


def test_refused_connection(receiver):
    port = unused_port()
    threads = native_threads()
    with pytest.raises(RuntimeError) as raised:
        receiver.connect(HOST, port)
    assert str(raised.value) == (
        f"Failed to connect to Epson telemetry at {HOST}:{port}: Connection refused")
    assert not receiver.is_connected()
    assert native_threads() == threads  # no receive thread left running


def test_unresolvable_host(receiver):
    with pytest.raises(RuntimeError) as raised:
        receiver.connect("no-such-host.invalid", 2000)
    assert str(raised.value).startswith(
        "Failed to resolve Epson telemetry endpoint no-such-host.invalid:2000: ")
    assert not receiver.is_connected()


def test_servers_without_a_first_sample():
    """Status only, silent, and closing at once: each connect gives up after two seconds. The
    three run side by side. Each receiver had a sample from an earlier connection: the failed
    connect makes it unavailable, and a status received meanwhile stays cached."""
    knobs = {"status only": {"send_samples": False}, "silent": {"silent": True},
             "closed at once": {"close_at_once": True}}

    def attempt(settings):
        with TelemetrySimulator() as good:
            receiver = Pardune()
            receiver.connect(HOST, good.port)
            receiver.disconnect()
        with TelemetrySimulator() as telemetry:
            for name, value in settings.items():
                setattr(telemetry, name, value)
            start = time.monotonic()
            try:
                receiver.connect(HOST, telemetry.port)
            except RuntimeError as error:
                message = str(error)
            return (message, time.monotonic() - start, receiver.is_connected(),
                    receiver.has_sample(), receiver.has_controller_status())

    with ThreadPoolExecutor(len(knobs)) as pool:
        outcomes = dict(zip(knobs, pool.map(attempt, knobs.values())))
    for name, (message, seconds, connected, has_sample, has_status) in outcomes.items():
        assert message == NO_FIRST_SAMPLE, name
        assert 1.9 < seconds < 3.0, name
        assert not connected and not has_sample, name
        assert has_status == (name == "status only"), name


# --- records over a real socket -------------------------------------------------------------

J = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]
P = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
POSE = b"X=1;Y=2;Z=3;U=4;V=5;W=6"
JOINTS = b"J1agl=10;J2agl=20;J3agl=30;J4agl=40;J5agl=50;J6agl=60"

SAMPLE_CASES = [  # records as sent -> the cached sample afterwards (None: unchanged)
    ("shuffled", b"J6agl=60;W=6;J1agl=10;Z=3;J3agl=30;X=1;U=4;J2agl=20;V=5;J5agl=50;Y=2;J4agl=40\r",
     (J, P)),
    ("split over two records", POSE + b"\r" + JOINTS + b"\r", (J, P)),
    ("new X discards the pose", POSE + b"\rX=100\r" + JOINTS + b"\r", None),
    ("new X then the rest", POSE + b"\rX=100\r" + JOINTS + b"\rY=2;Z=3;U=4;V=5;W=6\r",
     (J, [100.0] + P[1:])),
    ("padded, units, trailing separators, CR LF",
     b"\n X = 1.0 ;Y=\t2mm;Z=+3e0;U=4deg;V=5;W=6;;\r\nJ1 agl=10;J2agl=20;J3agl=30;J4agl=40;J5agl=50;"
     b"J6agl=60;\r\n", (J, P)),
    ("duplicate X, lower-case x, fields without = or key",
     b"X=0;x=9;X=1;noequals;=7;Y=2;Z=3;U=4;V=5;W=6;" + JOINTS + b"\r", (J, P)),
    ("malformed joint value", POSE + b"\rJ1agl=abc;J2agl=20\r" + JOINTS + b"\r", None),
    ("empty value", POSE + b"\rJ1agl=\r" + JOINTS + b"\r", None),
    ("malformed unused value", POSE + b"\rQ=abc\r" + JOINTS + b"\r", None),
    ("status record between the halves",
     POSE + b"\r" + status_record(stat=1) + b";X=77\r" + JOINTS + b"\r", (J, P)),
]


@pytest.mark.parametrize("records, expected", [case[1:] for case in SAMPLE_CASES],
                         ids=[case[0] for case in SAMPLE_CASES])
def test_sample_records(quiet, records, expected):
    telemetry, receiver = quiet
    telemetry.send(records)
    settle_with_status(telemetry, receiver, 5151)
    joints, pose = expected if expected is not None else (BASE_JOINTS, BASE_POSE)
    assert receiver.get_state() == {"joint_positions": joints, "tcp_pose": pose}


STATUS_CASES = [  # record -> the cached status afterwards (None: unchanged)
    ("flags set", b"STAT=524288;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=768",
     {"stat": 524288, "teach_mode": 1, "ctrl_info": 768, "emergency_stopped": 1,
      "safeguard_open": 1, "control_device": 21, "system_error": 0, "robot_info": 0}),
    ("truncated toward zero", b"STAT=3.99;SYSERR=-1.5;CTRLDEV=21;ROBOTINFO=7;CTRLINFO=512",
     {"stat": 3, "teach_mode": 0, "ctrl_info": 512, "emergency_stopped": 0, "safeguard_open": 1,
      "control_device": 21, "system_error": -1, "robot_info": 7}),
    ("negative stat", b"STAT=-1;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0",
     {"stat": -1, "teach_mode": 1, "ctrl_info": 0, "emergency_stopped": 0, "safeguard_open": 0,
      "control_device": 21, "system_error": 0, "robot_info": 0}),
    ("missing CTRLINFO", b"STAT=1;SYSERR=0;CTRLDEV=21;ROBOTINFO=0", None),
    ("not a number", b"STAT=1;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=on", None),
    ("NaN", b"STAT=nan;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0", None),
    ("infinite", b"STAT=1;SYSERR=-inf;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0", None),
    ("beyond 64 bits", b"STAT=1;SYSERR=0;CTRLDEV=21;ROBOTINFO=1e19;CTRLINFO=0", None),
]


@pytest.mark.parametrize("record, expected", [case[1:] for case in STATUS_CASES],
                         ids=[case[0] for case in STATUS_CASES])
def test_status_records(quiet, record, expected):
    telemetry, receiver = quiet
    before = receiver.get_controller_status()
    telemetry.send(record + b"\r")
    settle_with_sample(telemetry, receiver, 31.0)
    status = receiver.get_controller_status()
    assert status == (expected if expected is not None else before)
    assert list(status) == STATUS_KEYS


def test_values_read_the_same_in_a_decimal_comma_locale(quiet, german_numbers):
    telemetry, receiver = quiet
    telemetry.send(b"X=1.5;Y=-2.25;Z=1e3;U=0.125;V=4;W=5;"
                   b"J1agl=10.5;J2agl=20;J3agl=30;J4agl=40;J5agl=50;J6agl=60.75\r")
    settle_with_status(telemetry, receiver, 8181)
    assert receiver.get_state() == {"joint_positions": [10.5, 20.0, 30.0, 40.0, 50.0, 60.75],
                                    "tcp_pose": [1.5, -2.25, 1000.0, 0.125, 4.0, 5.0]}


@pytest.mark.parametrize("length, reconnects", [(65536, False), (65537, True)])
def test_record_length_bound(quiet, length, reconnects):
    """A record of 65536 bytes is read; a stream that goes further without CR is a read error:
    the buffer is dropped and the connection opened again."""
    telemetry, receiver = quiet
    record = b"Q=1;" + b";" * (length - 4)
    telemetry.send(record)
    if reconnects:
        wait_for_reconnection(telemetry, receiver, 2)
    else:
        telemetry.send(b"\r")
    settle_with_status(telemetry, receiver, 6161)
    settle_with_sample(telemetry, receiver, 62.0)
    assert telemetry.connections == (2 if reconnects else 1)


# --- reconnection and disconnect ------------------------------------------------------------


def test_reconnects_after_a_drop_without_any_call(telemetry, receiver):
    receiver.connect(HOST, telemetry.port)
    telemetry.refuse()
    assert telemetry.wait_for(lambda: not receiver.is_connected())
    age = receiver.sample_age_seconds()
    time.sleep(0.05)
    assert receiver.has_sample() and receiver.sample_age_seconds() > age
    assert receiver.get_state()["joint_positions"] == BASE_JOINTS
    telemetry.joints = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    telemetry.resume()
    start = time.monotonic()
    assert telemetry.wait_for(receiver.is_connected, 3.0)
    assert time.monotonic() - start < 2.0
    assert telemetry.wait_for(
        lambda: receiver.get_state()["joint_positions"] == telemetry.joints)
    assert receiver.sample_age_seconds() < 0.5


def test_half_sample_does_not_survive_a_reconnection(quiet):
    """The pose arrives on one connection and the joints on the next: that is no sample."""
    telemetry, receiver = quiet
    telemetry.send(b"X=101;Y=102;Z=103;U=104;V=105;W=106\r")
    settle_with_status(telemetry, receiver, 7171)
    telemetry.send_samples = False  # the new connection starts with a status record alone
    telemetry.drop()
    assert telemetry.wait_for(lambda: not receiver.is_connected())
    wait_for_reconnection(telemetry, receiver, 2)
    telemetry.send(JOINTS + b"\r")
    settle_with_status(telemetry, receiver, 7272)
    assert receiver.get_state() == {"joint_positions": BASE_JOINTS, "tcp_pose": BASE_POSE}


def test_disconnect_against_a_silent_server_returns_at_once(quiet):
    telemetry, receiver = quiet
    assert receiver.is_connected()
    start = time.monotonic()
    receiver.disconnect()
    assert time.monotonic() - start < 0.5  # the pause between reconnections alone is 1 s
    assert not receiver.is_connected()
    assert telemetry.wait_for(lambda: telemetry.open_connections() == 0)


def test_caches_kept_after_disconnect(telemetry, receiver):
    receiver.connect(HOST, telemetry.port)
    receiver.disconnect()
    state, status = receiver.get_state(), receiver.get_controller_status()
    age = receiver.sample_age_seconds()
    time.sleep(0.02)
    assert receiver.get_state() == state and receiver.get_controller_status() == status
    assert receiver.has_sample() and receiver.has_controller_status()
    assert receiver.sample_age_seconds() > age
    assert not receiver.is_connected()


def test_connect_while_receiving_replaces_the_connection(telemetry, receiver):
    receiver.connect(HOST, telemetry.port)
    with TelemetrySimulator() as other:
        other.joints = [7.0] * 6
        receiver.connect(HOST, other.port)
        assert receiver.get_state()["joint_positions"] == [7.0] * 6
        assert telemetry.wait_for(lambda: telemetry.open_connections() == 0)
        assert other.open_connections() == 1 and receiver.is_connected()
        receiver.disconnect()


def test_disconnect_while_reconnecting_leaves_it_disconnected(telemetry, receiver):
    """Whatever the receive thread is doing (pausing, reconnecting, reading), is_connected() is
    false once disconnect() has returned, and stays false."""
    receiver.connect(HOST, telemetry.port)
    # About when the pause ends and the thread reconnects (a disconnect during the pause is
    # what test_dropping_a_reconnecting_receiver_lets_python_run does).
    for delay in (0.99,):
        telemetry.drop()
        assert telemetry.wait_for(lambda: not receiver.is_connected())
        time.sleep(delay)
        start = time.monotonic()
        receiver.disconnect()
        assert time.monotonic() - start < 1.2
        assert not receiver.is_connected()
        time.sleep(0.02)
        assert not receiver.is_connected()
        receiver.connect(HOST, telemetry.port)


def test_dropping_a_reconnecting_receiver_lets_python_run(telemetry):
    """The last reference going joins the receive thread, which may be in its one-second pause;
    other Python threads go on meanwhile."""
    receiver = Pardune()
    receiver.connect(HOST, telemetry.port)
    telemetry.refuse()
    assert telemetry.wait_for(lambda: not receiver.is_connected())
    holder = [receiver]
    del receiver
    seconds, ticks = ticks_while_dropping(holder)
    assert seconds > 0.5  # the pause was waited for
    assert ticks > 20


def test_connect_and_disconnect_from_several_threads(telemetry):
    """Lifecycle calls of one receiver from several threads are serialised: no crash, and the
    receiver ends in the state of the last call."""
    receiver = Pardune()
    errors = []

    def cycle():
        for _ in range(15):
            # Another thread's disconnect may end this connect early, or its connect may have
            # made the sample unavailable again before this get_state.
            try:
                receiver.connect(HOST, telemetry.port)
                receiver.get_state()
            except RuntimeError as error:
                errors.append(str(error))
            receiver.disconnect()

    threads = [threading.Thread(target=cycle) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    cancelled = f"Failed to connect to Epson telemetry at {HOST}:{telemetry.port}: "
    assert all(error in (NO_FIRST_SAMPLE, NO_SAMPLE) or error.startswith(cancelled)
               for error in errors), errors
    receiver.disconnect()
    assert not receiver.is_connected()
    receiver.connect(HOST, telemetry.port)
    assert receiver.is_connected() and receiver.has_sample()
    receiver.disconnect()


def test_four_readers_never_see_a_torn_sample():
    """Every value of a counter sample derives from its counter: a sample mixed from two records
    would show it. Four Python threads read during a fast stream."""
    with TelemetrySimulator(rate_hz=2000) as telemetry:
        telemetry.counter = True
        telemetry.send_status = False
        receiver = Pardune()
        receiver.connect(HOST, telemetry.port)
        stop = time.monotonic() + 0.5
        seen = [[] for _ in range(4)]
        torn = []

        def read(counters):
            while time.monotonic() < stop:
                state = receiver.get_state()
                n = int(state["joint_positions"][0])
                if (state["joint_positions"], state["tcp_pose"]) != counter_sample(n):
                    torn.append(state)
                counters.append(n)

        threads = [threading.Thread(target=read, args=(counters,)) for counters in seen]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        receiver.disconnect()
    assert not torn
    for counters in seen:
        assert counters and counters == sorted(counters)
    assert len(set().union(*seen)) > 20
