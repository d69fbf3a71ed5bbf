"""Glissan: the command session and the telemetry receiver opened and closed as one unit."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _corvend
import _glissan
import _pardune
from _glissan import Glissan
from epson_login import HOST, PASSWORD
from interpreter_lock import ticks_while_dropping
from tools.epson_simulator import execute, unused_port

NO_FIRST_SAMPLE = (
    "Connected to the Epson telemetry port, but no complete six-axis sample was received within 2 "
    "seconds. Check that the controller Background Task is running and continuously writing all "
    "X-W and J1-J6 angle fields.")


def open_glissan(sim, telemetry, password=PASSWORD):
    return Glissan(HOST, sim.port, telemetry.port, password)


def test_module_surface():
    assert _glissan.__doc__.splitlines()[0] == (
        "Provide combined ownership of Epson hardware connections.")
    assert Glissan.__doc__.splitlines()[0] == (
        "Own the Epson command and telemetry connections together.")
    names = [name for name in Glissan.__dict__ if name == "__init__" or not name.startswith("_")]
    assert names == ["__init__", "get_control_interface", "get_receive_interface", "is_connected",
                     "disconnect"]
    assert [name for name in vars(_glissan) if not name.startswith("_")] == ["Glissan"]
    signature = Glissan.__init__.__doc__.splitlines()[0]
    assert "control_port: typing.SupportsInt | typing.SupportsIndex = 5000" in signature
    assert "receive_port: typing.SupportsInt | typing.SupportsIndex = 2000" in signature
    assert signature.endswith("password: str = '') -> None")


def test_happy_path_reads_state_from_both_interfaces(sim, telemetry, capfd):
    robot = open_glissan(sim, telemetry)
    assert robot.is_connected()
    control, receive = robot.get_control_interface(), robot.get_receive_interface()
    assert isinstance(control, _corvend.Corvend) and isinstance(receive, _pardune.Pardune)
    assert robot.get_control_interface() is control and robot.get_receive_interface() is receive
    assert control.is_logged_in() and receive.is_connected()
    assert control.get_state() == receive.get_state()  # both simulators start at the same pose
    assert receive.get_controller_status()["control_device"] == 21
    assert not sim.state.motors_on
    robot.disconnect()
    assert not robot.is_connected()
    assert not control.is_connected() and not receive.is_connected()
    robot.disconnect()  # quiet the second time
    out, err = capfd.readouterr()
    assert out == f"Connected to {HOST}:{sim.port}\nDisconnected from {HOST}:{sim.port}\n"
    assert err == ""
    assert PASSWORD not in out + err


@pytest.mark.parametrize("motor_on, expected", [
    (False, ["$Logout"]),
    (True, [execute("Motor Off"), "$Logout"]),
], ids=["motors left off", "motors switched on"])
def test_disconnect_closes_telemetry_first(sim, telemetry, motor_on, expected):
    robot = open_glissan(sim, telemetry)
    control, receive = robot.get_control_interface(), robot.get_receive_interface()
    if motor_on:
        control.motor_on()
    sim.requests.clear()
    # What the receiver reported when each closing request reached the controller.
    seen = []
    respond = sim._respond
    sim._respond = lambda connection, word, line: (
        seen.append((line, receive.is_connected())) or respond(connection, word, line))
    robot.disconnect()
    assert sim.requests == expected
    assert seen == [(line, False) for line in expected]
    assert not sim.state.motors_on
    assert telemetry.wait_for(lambda: telemetry.open_connections() == 0)


def test_wrong_password_fails_before_telemetry(sim, telemetry, capfd):
    with pytest.raises(RuntimeError) as raised:
        open_glissan(sim, telemetry, password="wrong-pw")
    assert str(raised.value) == "Remote command failed: !Login,11 (command: $Login,<redacted>)"
    assert telemetry.connections == 0
    out, err = capfd.readouterr()
    assert "wrong-pw" not in out + err + str(raised.value)


def test_password_with_line_end_is_refused_before_anything_is_sent(sim, telemetry):
    with pytest.raises(ValueError):
        open_glissan(sim, telemetry, password=PASSWORD + "\r\n$Execute,\"Motor On\"")
    assert sim.connections == 0 and telemetry.connections == 0


def test_default_password_is_empty(telemetry):
    from tools.epson_simulator import EpsonSimulator

    with EpsonSimulator(password="") as open_controller:
        robot = Glissan(HOST, open_controller.port, telemetry.port)
        assert open_controller.requests[0] == "$Login,"
        robot.disconnect()


def test_refused_telemetry_logs_out_and_closes_the_session(sim):
    port = unused_port()
    with pytest.raises(RuntimeError) as raised:
        Glissan(HOST, sim.port, port, PASSWORD)
    assert str(raised.value) == (
        f"Failed to connect to Epson telemetry at {HOST}:{port}: Connection refused")
    assert sim.requests == ["$Login," + PASSWORD, "$Logout"]
    assert sim.wait_for(lambda: sim.closed_connections == 1)


def test_telemetry_without_a_sample_logs_out_after_two_seconds(sim, telemetry):
    telemetry.send_samples = False
    start = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        open_glissan(sim, telemetry)
    assert str(raised.value) == NO_FIRST_SAMPLE
    assert 1.9 < time.monotonic() - start < 3.0
    assert sim.requests == ["$Login," + PASSWORD, "$Logout"]
    assert sim.wait_for(lambda: sim.closed_connections == 1)
    assert telemetry.wait_for(lambda: telemetry.open_connections() == 0)


def test_not_connected_while_telemetry_reconnects(sim, telemetry):
    robot = open_glissan(sim, telemetry)
    telemetry.drop()
    assert telemetry.wait_for(lambda: not robot.is_connected())
    assert robot.get_control_interface().is_logged_in()
    assert telemetry.wait_for(robot.is_connected, 3.0)
    robot.disconnect()


def test_receiver_outlives_its_glissan(sim, telemetry, capfd):
    """The last reference going closes both parts; the close waits for the controller's replies
    without the interpreter lock, so this simulator, a Python thread, can answer the logout."""
    robot = open_glissan(sim, telemetry)
    receive = robot.get_receive_interface()
    state = receive.get_state()
    start = time.monotonic()
    del robot
    gc.collect()
    assert time.monotonic() - start < 1.0
    assert sim.requests[-1:] == ["$Logout"]
    assert capfd.readouterr().err == ""
    assert not receive.is_connected()
    assert receive.get_state() == state
    receive.connect(HOST, telemetry.port)  # still a working receiver of its own
    assert receive.is_connected()
    receive.disconnect()


def test_dropping_a_reconnected_receiver_that_outlived_its_glissan_lets_python_run(sim, telemetry):
    """Connected again, such a receiver is a Pardune like any other: its last reference going joins
    the receive thread, here in its one-second reconnection pause, and other Python threads go on
    meanwhile."""
    robot = open_glissan(sim, telemetry)
    receive = robot.get_receive_interface()
    del robot
    gc.collect()
    receive.connect(HOST, telemetry.port)
    telemetry.refuse()
    assert telemetry.wait_for(lambda: not receive.is_connected())
    holder = [receive]
    del receive
    seconds, ticks = ticks_while_dropping(holder)
    assert seconds > 0.5  # the pause was waited for
    assert ticks > 20


def test_closing_glissan_while_python_disconnects_its_receiver(sim, telemetry):
    """Both reach the receiver's disconnect at once with the interpreter lock released."""
    import threading

    for _ in range(10):
        robot = open_glissan(sim, telemetry)
        receive = robot.get_receive_interface()
        threads = [threading.Thread(target=receive.disconnect),
                   threading.Thread(target=robot.disconnect)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not robot.is_connected() and not receive.is_connected()


def test_password_is_not_kept(sim, telemetry):
    robot = open_glissan(sim, telemetry)
    assert not [name for name in dir(robot) if "pass" in name or "cred" in name]
    assert PASSWORD not in repr(robot)
    robot.disconnect()


def test_getters_need_the_part_modules(sim, telemetry):
    """In a fresh interpreter that imported only _glissan, each getter raises TypeError until the
    module that registers its type is imported."""
    script = textwrap.dedent(f"""
        import sys
        import _glissan
        assert "_corvend" not in sys.modules and "_pardune" not in sys.modules
        robot = _glissan.Glissan({HOST!r}, {sim.port}, {telemetry.port}, {PASSWORD!r})
        def outcome(getter):
            try:
                return type(getter()).__name__
            except TypeError:
                return "TypeError"
        print(outcome(robot.get_control_interface), outcome(robot.get_receive_interface))
        import _corvend
        print(outcome(robot.get_control_interface), outcome(robot.get_receive_interface))
        import _pardune
        print(outcome(robot.get_control_interface), outcome(robot.get_receive_interface))
        robot.disconnect()
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=30)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if not line.startswith(("Connected",
                                                                             "Disconnected"))]
    assert lines == ["TypeError TypeError", "Corvend TypeError", "Corvend Pardune"]
