"""Corvend's reply engine and queries against the simulator: payload tables, failure lines,
time-outs, multi-line, fragmented and coalesced replies."""


import pytest

from _corvend import EpsonPowerMode
from epson_login import HOST, PASSWORD
from tools.epson_simulator import execute

STATUS = "Print Stat(0),SysErr,EStopOn,SafetyOn,TeachOn,CtrlDev,RobotInfo(0),CtrlInfo(1)"
STATE = ("Print Agl(1),Agl(2),Agl(3),Agl(4),Agl(5),Agl(6),CX(Here),CY(Here),CZ(Here),CU(Here),"
         "CV(Here),CW(Here)")
ACCEL = "Print AccelMax(1),AccelMax(2)"


# --- payload tables -------------------------------------------------------------------------

STATUS_KEYS = ["control_device", "ctrl_info", "emergency_stopped", "robot_info", "safeguard_open",
               "stat", "system_error", "teach_mode"]


@pytest.mark.parametrize("payload, expected", [
    ("0,0,0,0,0,0,0,0", [0] * 8),
    ("1 2 3 4 5 6 7 8", [1, 2, 3, 4, 5, 6, 7, 8]),
    ("0x10,010,True,false,-3,0,0,0", [16, 8, 1, 0, -3, 0, 0, 0]),
])
def test_controller_status_items(sim, client, payload, expected):
    sim.payloads[STATUS] = payload
    status = client.get_controller_status()
    assert list(status) == STATUS_KEYS
    by_item = ["stat", "system_error", "emergency_stopped", "safeguard_open", "teach_mode",
               "control_device", "robot_info", "ctrl_info"]
    assert [status[key] for key in by_item] == expected
    assert sim.requests == [execute(STATUS)]


@pytest.mark.parametrize("payload, message", [
    ("0,0,0,0,0,0,0,0,0",
     'Failed to parse controller status. Expected 8 values, received 9: "0,0,0,0,0,0,0,0,0"'),
    ("x,0,0,0,0,0,0,0,0",  # the count is checked before any item is converted
     'Failed to parse controller status. Expected 8 values, received 9: "x,0,0,0,0,0,0,0,0"'),
    ("0,0,12a,0,0,0,0,0", 'Failed to parse controller status value as an integer: "12a"'),
])
def test_controller_status_failures(sim, client, payload, message):
    sim.payloads[STATUS] = payload
    with pytest.raises(RuntimeError) as failure:
        client.get_controller_status()
    assert str(failure.value) == message
    assert client.is_logged_in()


def test_state_from_the_simulated_robot(sim, client):
    sim.state.joints_deg = [1.5, -2.25, 3.0, 4.0, 5.0, 6.0]
    sim.state.pose = [300.125, -10.0, 500.0, 90.0, 0.0, 180.0]
    state = client.get_state()
    assert list(state) == ["joint_positions", "tcp_pose"]
    assert state["joint_positions"] == [1.5, -2.25, 3.0, 4.0, 5.0, 6.0]
    assert state["tcp_pose"] == [300.125, -10.0, 500.0, 90.0, 0.0, 180.0]
    assert all(isinstance(v, float) for v in state["joint_positions"] + state["tcp_pose"])
    assert sim.requests == [execute(STATE)]


TWELVE = ",".join(str(v) for v in range(1, 13))


@pytest.mark.parametrize("payload, count", [
    (TWELVE + " done", None),
    (",".join(str(v) for v in range(1, 12)), 11),
    ("1,2,3,x,5,6,7,8,9,10,11,12", 3),
])
def test_state_payloads(sim, client, payload, count):
    sim.payloads[STATE] = payload
    if count is None:
        state = client.get_state()
        assert state["joint_positions"] + state["tcp_pose"] == [float(v) for v in range(1, 13)]
    else:
        with pytest.raises(RuntimeError) as failure:
            client.get_state()
        assert str(failure.value) == (
            f'Failed to parse robot state. Expected 12 values, received {count}: "{payload}"')


@pytest.mark.parametrize("payload, expected", [
    ("0", False), (" 0 ", False), ("1", True), ("-1", True), ("2", True), ("TRUE", True),
    ("False", False), ("1,0", None), ("yes", None),
])
def test_emergency_stop_payloads(sim, client, payload, expected):
    sim.payloads["Print EStopOn"] = payload
    if expected is None:
        with pytest.raises(RuntimeError) as failure:
            client.is_emergency_stopped()
        assert str(failure.value) == f'Failed to parse EStopOn response as a Boolean: "{payload}"'
    else:
        assert client.is_emergency_stopped() is expected


INVALID_POWER = "Epson controller returned an invalid Power mode value: "
NOT_AN_INTEGER = "Failed to parse controller status value as an integer: "


# The power payload goes through the integer rule whole, so it shows that rule too.
@pytest.mark.parametrize("payload, expected", [
    ("0", EpsonPowerMode.LOW), (" 1 ", EpsonPowerMode.HIGH), ("TRUE", EpsonPowerMode.HIGH),
    ("2", INVALID_POWER + "2"), ("-1", INVALID_POWER + "-1"), (" 12 ", INVALID_POWER + "12"),
    ("1 2", INVALID_POWER + "12"), ("0x1F", INVALID_POWER + "31"), ("010", INVALID_POWER + "8"),
    ("", NOT_AN_INTEGER + '""'), ("12a", NOT_AN_INTEGER + '"12a"'), ("08", NOT_AN_INTEGER + '"08"'),
    ("9223372036854775808", NOT_AN_INTEGER + '"9223372036854775808"'),
])
def test_power_mode_payloads(sim, client, payload, expected):
    sim.payloads["Print Power"] = payload
    if isinstance(expected, str):
        with pytest.raises(RuntimeError) as failure:
            client.get_power_mode()
        assert str(failure.value) == expected
    else:
        assert client.get_power_mode() == expected


@pytest.mark.parametrize("payload", ["0,50", "50", "50,60,70", "50.5,60", "2147483648,1", "-5,5"])
def test_acceleration_limit_failures(sim, client, payload):
    sim.payloads[ACCEL] = payload
    with pytest.raises(RuntimeError) as failure:
        client.get_ptp_motion_limits()
    assert str(failure.value) == (
        f'Failed to parse positive AccelMax limits from Epson controller: "{payload}"')


@pytest.mark.parametrize("payload, expected", [
    ("120,120", (100, 120, 120)), (" 7 , 2147483647 ", (100, 7, 2147483647)),
])
def test_acceleration_limits(sim, client, payload, expected):
    sim.payloads[ACCEL] = payload
    limits = client.get_ptp_motion_limits()
    assert (limits.speed_percent, limits.acceleration_percent,
            limits.deceleration_percent) == expected
    assert sim.requests == [execute(ACCEL)]


# --- power, motors, reset -------------------------------------------------------------------


def test_set_power_mode_sends_and_reads_back(sim, client):
    client.set_power_mode(EpsonPowerMode.HIGH)
    client.set_power_mode(mode=EpsonPowerMode.LOW)
    assert sim.requests == [execute("Power High"), execute("Print Power"),
                            execute("Power Low"), execute("Print Power")]


def test_set_power_mode_that_does_not_take(sim, client):
    sim.power_sticks = True
    with pytest.raises(RuntimeError, match="^Epson controller did not enter Power High mode$"):
        client.set_power_mode(EpsonPowerMode.HIGH)


def test_set_power_mode_unknown_value_sends_nothing(sim, client):
    with pytest.raises(ValueError, match="^Unknown Epson power mode$"):
        client.set_power_mode(EpsonPowerMode(5))
    assert sim.requests == []


def test_motor_on_error_text(sim, client):
    assert client.motor_on_error() == ""
    client.motor_on()
    sim.failures[execute("Motor On")] = "4001"
    with pytest.raises(RuntimeError) as failure:
        client.motor_on()
    expected = 'Remote command failed: !Execute,4001 (command: $Execute,"Motor On")'
    assert str(failure.value) == expected
    assert client.motor_on_error() == expected
    # The earlier motor-on still counts: disconnect switches the motors off.
    sim.requests.clear()
    client.disconnect()
    assert sim.requests == [execute("Motor Off"), "$Logout"]
    client.connect(HOST, sim.port, PASSWORD)
    assert client.motor_on_error() == ""

    with pytest.raises(RuntimeError):
        client.motor_on()
    assert client.motor_on_error() == expected
    del sim.failures[execute("Motor On")]
    client.motor_on()
    assert client.motor_on_error() == ""


def test_reset_controller(sim, client):
    sim.state.system_error = 5010
    client.reset_controller()
    assert sim.requests == [execute("Reset")]
    assert sim.state.system_error == 0


# --- failure lines and reply framing --------------------------------------------------------


@pytest.mark.parametrize("code, message", [
    ("99", 'Remote command failed: !Execute,99 (Epson Remote Ethernet error 99: system error or '
           'communication error; no motion error code was returned) (command: $Execute,"Reset")'),
    (" 99", 'Remote command failed: !Execute, 99 (command: $Execute,"Reset")'),
    ("99,extra", 'Remote command failed: !Execute,99,extra (Epson Remote Ethernet error 99: system '
                 'error or communication error; no motion error code was returned) '
                 '(command: $Execute,"Reset")'),
    ("4001", 'Remote command failed: !Execute,4001 (command: $Execute,"Reset")'),
])
def test_failure_replies(sim, client, code, message):
    sim.failures[execute("Reset")] = code
    with pytest.raises(RuntimeError) as failure:
        client.reset_controller()
    assert str(failure.value) == message
    assert client.is_logged_in()  # a failure reply leaves the session open
    assert client.get_power_mode() == EpsonPowerMode.LOW


@pytest.mark.parametrize("raw, message", [
    (b"!Execute\r\n", 'Remote command failed: !Execute (command: $Execute,"Reset")'),
    (b"\r\n", "Empty response from Epson controller"),
    (b"#Pause\r\n", "Unexpected Epson response while waiting for #Execute: #Pause"),
])
def test_unusual_reply_lines(sim, client, raw, message):
    sim.raw_replies[execute("Reset")] = raw
    with pytest.raises(RuntimeError) as failure:
        client.reset_controller()
    assert str(failure.value) == message
    assert client.is_connected()


def test_print_reply_without_payload(sim, client):
    sim.raw_replies[execute("Print Power")] = b"#Execute\r\n"
    with pytest.raises(RuntimeError, match="^Unexpected Execute response: #Execute$"):
        client.get_power_mode()


def test_multi_line_quoted_reply_is_one_reply(sim, client):
    sim.raw_replies[execute(STATUS)] = b'#Execute,"0,0,0,0\r\n0,0,0,1"\r\n'
    assert client.get_controller_status()["ctrl_info"] == 1
    sim.raw_replies[execute(STATUS)] = b'#Execute,"a\r\nb"\r\n'
    with pytest.raises(RuntimeError) as failure:
        client.get_controller_status()
    assert str(failure.value) == (
        'Failed to parse controller status. Expected 8 values, received 2: "a\nb"')


def test_fragmented_replies(sim, client):
    sim.fragment_bytes = 3
    assert client.get_controller_status()["control_device"] == 21
    assert len(client.get_state()["tcp_pose"]) == 6
    client.disconnect()
    client.connect(HOST, sim.port, PASSWORD)
    assert client.is_logged_in()


def test_a_line_received_before_its_request_is_dropped(sim, client, capfd):
    # A second line arrives in the same segment as the answer to Reset. Nothing has asked for it,
    # so it cannot be the answer of the next request: it is dropped with a console line.
    sim.raw_replies[execute("Reset")] = b'#Execute\r\n#Execute,"1"\r\n'
    client.reset_controller()
    capfd.readouterr()
    assert client.get_power_mode() == EpsonPowerMode.LOW  # the simulator's own answer
    assert capfd.readouterr().err == ('Dropped 1 stale Epson reply line(s) received before '
                                      '$Execute,"Print Power"; the first was: #Execute,"1"\n')


def test_stale_reply_after_a_failure_is_dropped(sim, client, capfd):
    sim.raw_replies[execute("Reset")] = b'!Execute,7\r\n#Execute,"0"\r\n'
    with pytest.raises(RuntimeError):
        client.reset_controller()
    client.disconnect()  # the logout meets the stale line, drops it and logs out
    assert capfd.readouterr().err == ("Dropped 1 stale Epson reply line(s) received before "
                                      '$Logout; the first was: #Execute,"0"\n')
    assert sim.requests[-1] == "$Logout"
    assert not client.is_connected()
