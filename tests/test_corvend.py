"""Corvend's Python surface and its session: connect, login, logout, disconnect, console lines."""

import gc
import pickle
import threading
import time

import pytest

import _corvend
from _corvend import Corvend, EpsonPowerMode, PtpMotionLimits
from epson_login import HOST, PASSWORD
from tools.epson_simulator import EpsonSimulator, execute, unused_port


# --- Python surface -------------------------------------------------------------------------


@pytest.mark.parametrize("owner", [Corvend, Corvend()], ids=["class", "instance"])
def test_defaults_on_class_and_instance(owner):
    assert owner.default_port == 5000
    assert owner.default_password == ""


def test_module_surface():
    assert _corvend.__doc__.splitlines()[0] == "Provide Epson Remote Ethernet command access."
    assert not hasattr(_corvend, "LOW") and not hasattr(_corvend, "HIGH")
    assert EpsonPowerMode.LOW.value == 0 and EpsonPowerMode.HIGH.value == 1
    assert EpsonPowerMode(1) == EpsonPowerMode.HIGH and EpsonPowerMode.HIGH.name == "HIGH"
    assert pickle.loads(pickle.dumps(EpsonPowerMode.HIGH)) == EpsonPowerMode.HIGH
    assert EpsonPowerMode.__doc__.startswith("Epson controller servo power mode.")
    with pytest.raises(TypeError):
        PtpMotionLimits()
    fresh = Corvend()
    assert not fresh.is_connected() and not fresh.is_logged_in()


MEMBERS = [  # registration order, with each docstring's first line
    ("__init__", "Create a disconnected control interface."),
    ("default_port", "Return the default Remote Ethernet command port."),
    ("default_password", "Return the protocol's default password."),
    ("connect", "Connect and log in without turning the motors on."),
    ("disconnect", "Restore controller state, log out, and close the socket."),
    ("is_connected", "Return whether the command socket is connected."),
    ("is_logged_in", "Return whether the Remote Ethernet session is logged in."),
    ("motor_on_error", "Return the error from the most recent explicit motor-on attempt."),
    ("is_emergency_stopped", "Return whether Emergency Stop is active."),
    ("get_controller_status", "Read raw Epson controller status fields."),
    ("reset_controller", "Clear the current controller error with SPEL+ ``Reset``."),
    ("motor_on", "Turn the Epson robot motors on."),
    ("motor_off", "Turn the Epson robot motors off."),
    ("pause", "Pause active Epson tasks and robot motion."),
    ("continue_motion", "Continue paused Epson tasks and robot motion."),
    ("get_power_mode", "Read the current Epson servo power mode."),
    ("get_ptp_motion_limits", "Read maximum SPEL+ point-to-point motion settings."),
    ("add_safety_cuboid", "Set the Epson controller's allowed Cartesian workspace."),
    ("set_power_mode", "Set and verify the Epson servo power mode."),
    ("tl_set", "Define a native Epson Tool with SPEL+ ``TLSet``."),
    ("tl_clear", "Clear a native Epson Tool definition."),
    ("set_tool", "Select the Tool used by subsequent Epson motion."),
    ("get_tool", "Return the selected Epson Tool number."),
    ("is_tool_defined", "Return whether an Epson Tool slot has a definition."),
    ("get_tool_definition", "Read a native Epson Tool definition."),
    ("get_tcp_offset", "Read the selected controller TCP in Tarvex units."),
    ("set_tcp_offset", "Set the active controller TCP in Tarvex units."),
    ("restore_tcp_offset", "Restore the controller Tool state saved by ``set_tcp_offset``."),
    ("inverse_kinematics", "Solve inverse kinematics on the connected Epson controller."),
    ("go", "Execute a point-to-point SPEL+ ``Go`` motion."),
    ("move", "Execute a straight-line Cartesian SPEL+ ``Move`` motion."),
    ("get_state", "Read joint positions and TCP pose in one controller request."),
]


def test_members_in_order_with_their_docstrings():
    names = [name for name in Corvend.__dict__ if name == "__init__" or not name.startswith("_")]
    assert names == [name for name, _ in MEMBERS]
    for name, first_line in MEMBERS:
        member = Corvend.__dict__[name]
        # A method's docstring starts with its signature; a class-level property's is its getter's.
        doc = getattr(member, "fget", member).__doc__
        assert doc.split("\n\n")[1].splitlines()[0] == first_line, name


def test_port_out_of_range_is_a_type_error(sim):
    with pytest.raises(TypeError):
        Corvend().connect(HOST, 70000)
    assert sim.connections == 0


def test_connect_defaults_to_port_5000_and_empty_password():
    try:
        simulator = EpsonSimulator(password="", port=5000)
    except OSError:
        pytest.skip("port 5000 is in use on this machine")
    with simulator:
        corvend = Corvend()
        corvend.connect(HOST)
        corvend.disconnect()
        assert simulator.requests == ["$Login,", "$Logout"]


# --- session --------------------------------------------------------------------------------


def test_happy_session_requests_and_console_lines(sim, capfd):
    corvend = Corvend()
    corvend.connect(HOST, sim.port, PASSWORD)
    assert corvend.is_connected() and corvend.is_logged_in()
    corvend.disconnect()
    assert not corvend.is_connected() and not corvend.is_logged_in()

    assert sim.requests == [f"$Login,{PASSWORD}", "$Logout"]
    out, err = capfd.readouterr()
    assert out == f"Connected to {HOST}:{sim.port}\nDisconnected from {HOST}:{sim.port}\n"
    assert err == ""


def test_motor_off_is_sent_only_for_motors_this_session_switched_on(sim, client):
    client.motor_on()
    client.disconnect()
    assert sim.requests == [execute("Motor On"), execute("Motor Off"), "$Logout"]

    sim.requests.clear()
    client.connect(HOST, sim.port, PASSWORD)
    client.disconnect()
    assert sim.requests == [f"$Login,{PASSWORD}", "$Logout"]

    sim.requests.clear()
    client.connect(HOST, sim.port, PASSWORD)
    client.motor_on()
    client.motor_off()
    client.disconnect()
    assert sim.requests == [f"$Login,{PASSWORD}", execute("Motor On"), execute("Motor Off"),
                            "$Logout"]


def test_two_clients_keep_their_own_logins(sim, client):
    other = Corvend()
    other.connect(HOST, sim.port, PASSWORD)
    other.disconnect()
    client.reset_controller()  # still logged in on its own connection
    assert sim.requests[-1] == execute("Reset")


def test_threads_sharing_one_client_get_their_own_replies(sim, client):
    sim.state.power = 1
    calls = [(client.get_power_mode, EpsonPowerMode.HIGH), (client.is_emergency_stopped, False),
             (lambda: client.get_controller_status()["control_device"], 21),
             (lambda: client.get_ptp_motion_limits().deceleration_percent, 110)]
    wrong = []

    def repeat(call, expected):
        for _ in range(25):
            try:
                result = call()
            except RuntimeError as error:
                result = error
            if result != expected:
                wrong.append(result)

    threads = [threading.Thread(target=repeat, args=pair) for pair in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=10)
    assert wrong == []
    assert len(sim.requests) == 100 and client.is_logged_in()


def test_disconnect_when_not_connected_is_quiet(sim, capfd):
    corvend = Corvend()
    corvend.disconnect()
    corvend.disconnect()
    assert capfd.readouterr() == ("", "")
    assert sim.connections == 0


def test_wrong_password_fails_at_once_without_showing_it(sim, capfd):
    corvend = Corvend()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        corvend.connect(HOST, sim.port, "wrong-horse")
    assert time.monotonic() - started < 1.0
    assert str(failure.value) == "Remote command failed: !Login,11 (command: $Login,<redacted>)"
    assert not corvend.is_connected() and not corvend.is_logged_in()
    assert sim.requests == ["$Login,wrong-horse"]
    out, err = capfd.readouterr()
    assert "wrong-horse" not in out + err
    assert "retrying" not in err


@pytest.mark.parametrize("password", ["pw\r\n$Execute,\"Motor On\"", "pw\nx", "pw\rx", "pw\0x"])
def test_password_with_line_end_or_nul_is_refused_before_sending(sim, password, capfd):
    corvend = Corvend()
    with pytest.raises(ValueError, match="^Password must not contain CR, LF or NUL characters$"):
        corvend.connect(HOST, sim.port, password)
    assert sim.connections == 0 and sim.requests == []
    assert not corvend.is_connected()
    assert capfd.readouterr() == ("", "")


def test_refused_port_retries_three_times(capfd):
    port = unused_port()
    corvend = Corvend()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        corvend.connect(HOST, port, PASSWORD)
    elapsed = time.monotonic() - started
    assert 3.9 < elapsed < 10.0
    assert str(failure.value).startswith(
        "Epson Remote Ethernet login failed after 3 attempts: "
        f"Failed to connect to {HOST}:{port}: ")
    out, err = capfd.readouterr()
    assert out == ""
    assert err == ("Epson Remote Ethernet login attempt 1 failed; retrying in 2 seconds\n"
                   "Epson Remote Ethernet login attempt 2 failed; retrying in 2 seconds\n")
    assert not corvend.is_connected()


def test_reconnect_switches_motors_off_and_logs_out_first(sim, client, capfd):
    client.motor_on()
    client.connect(HOST, sim.port, PASSWORD)
    assert sim.requests == [execute("Motor On"), execute("Motor Off"), "$Logout",
                            f"$Login,{PASSWORD}"]
    assert sim.connections == 2 and sim.state.motors_on is False
    assert client.is_logged_in()
    out, _ = capfd.readouterr()
    assert out.endswith(f"Disconnected from {HOST}:{sim.port}\nConnected to {HOST}:{sim.port}\n")
    # The new session switched nothing on: its disconnect sends no Motor Off.
    sim.requests.clear()
    client.disconnect()
    assert sim.requests == ["$Logout"]


def test_failures_during_disconnect_are_reported_and_disconnect_goes_on(sim, client, capfd):
    client.motor_on()
    capfd.readouterr()
    sim.failures[execute("Motor Off")] = "4001"
    sim.failures["$Logout"] = "2"
    client.disconnect()
    out, err = capfd.readouterr()
    assert err == (
        "Failed to turn off motor: Remote command failed: !Execute,4001 "
        "(command: $Execute,\"Motor Off\")\n"
        "Failed to log out of controller: Remote command failed: !Logout,2 (command: $Logout)\n")
    assert out == f"Disconnected from {HOST}:{sim.port}\n"
    assert not client.is_connected()


def test_destroying_a_connected_client_sends_nothing(sim, capfd):
    corvend = Corvend()
    corvend.connect(HOST, sim.port, PASSWORD)
    corvend.motor_on()
    capfd.readouterr()
    del corvend
    gc.collect()
    assert sim.wait_for(lambda: sim.closed_connections == 1)
    assert sim.requests == [f"$Login,{PASSWORD}", execute("Motor On")]
    assert capfd.readouterr() == ("", "")
