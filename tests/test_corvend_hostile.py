"""Corvend against a controller that misbehaves (lost sessions with the motors on, corrupt bytes,
duplicated and unsolicited lines, NULs inside printed numbers), and in an application whose
locale writes numbers with a decimal comma."""

import threading

import pytest

from requires_build_tree import load_test_module
from epson_login import HOST, PASSWORD
from tools.epson_simulator import execute


# --- motors this client switched on are switched off, even after a lost session ----------------


def lose_the_session_by_time_out(sim, client):
    sim.silent.add(execute("Reset"))
    with pytest.raises(RuntimeError, match="^Timed out waiting"):
        load_test_module("_corvend_probe").command(client, execute("Reset"), 50)
    sim.silent.clear()


def lose_the_session_by_read_error(sim, client):
    sim.close_on.add(execute("Reset"))
    with pytest.raises(RuntimeError, match="^Failed while waiting"):
        client.reset_controller()
    sim.close_on.clear()


@pytest.mark.parametrize("lose", [lose_the_session_by_time_out, lose_the_session_by_read_error],
                         ids=["time-out", "read error"])
def test_motor_off_after_session_loss_reconnect_and_disconnect(sim, client, lose):
    client.motor_on()
    lose(sim, client)
    assert not client.is_connected() and sim.state.motors_on
    client.disconnect()  # a closed session sends nothing, and forgets nothing
    client.connect(HOST, sim.port, PASSWORD)
    client.disconnect()
    assert sim.requests.count(execute("Motor Off")) == 1
    assert sim.requests[-2:] == [execute("Motor Off"), "$Logout"]
    assert not sim.state.motors_on
    client.connect(HOST, sim.port, PASSWORD)  # switched off once: not again
    client.disconnect()
    assert sim.requests.count(execute("Motor Off")) == 1


def test_motor_off_when_reconnecting_a_live_session_after_a_loss(sim, client):
    client.motor_on()
    lose_the_session_by_read_error(sim, client)
    client.connect(HOST, sim.port, PASSWORD)
    client.connect(HOST, sim.port, PASSWORD)  # ends the live session the normal way
    assert sim.requests[-3:] == [execute("Motor Off"), "$Logout", f"$Login,{PASSWORD}"]
    assert not sim.state.motors_on
    client.disconnect()
    assert sim.requests.count(execute("Motor Off")) == 1


def test_a_failed_motor_off_is_tried_again(sim, client, capfd):
    client.motor_on()
    sim.failures[execute("Motor Off")] = "4100"
    client.disconnect()
    assert "Failed to turn off motor: " in capfd.readouterr().err
    sim.failures.clear()
    client.connect(HOST, sim.port, PASSWORD)
    client.disconnect()
    assert sim.requests.count(execute("Motor Off")) == 2 and not sim.state.motors_on


# --- corrupt bytes never change the exception type ---------------------------------------------


@pytest.mark.parametrize("raw, message", [
    (b'#Execute,"\xff1"\r\n',
     'Failed to parse controller status value as an integer: "\\xff1"'),
    (b"!Execute,\xff\x00\r\n",
     'Remote command failed: !Execute,\\xff\\x00 (command: $Execute,"Print Power")'),
    (b"\xfe\xff\x07\r\n", "Unexpected Epson response while waiting for #Execute: \\xfe\\xff\\x07"),
    (b"#Execute\xe9\r\n", "Unexpected Execute response: #Execute\\xe9"),
])
def test_non_utf8_reply_bytes_are_escaped(sim, client, raw, message):
    sim.raw_replies[execute("Print Power")] = raw
    with pytest.raises(RuntimeError) as failure:
        client.get_power_mode()
    assert str(failure.value) == message
    assert client.is_connected()


def test_non_utf8_bytes_in_a_parsed_payload(sim, client):
    sim.raw_replies[execute("Print Tool")] = b'#Execute,"1"\r\n'
    sim.state.tools[2] = [1, 2, 3, 4, 5, 6]
    query = "Print " + ",".join(f"C{axis}(TLSet(2))" for axis in "XYZUVW")
    sim.raw_replies[execute(query)] = b'#Execute,"1,2,\x80\xff"\r\n'
    with pytest.raises(RuntimeError) as failure:
        client.get_tool_definition(2)
    assert str(failure.value) == ('Failed to parse TLSet definition. Expected 6 values, received '
                                  '2: "1,2,\\x80\\xff"')


# --- a stale line never answers a request -----------------------------------------------------


def test_duplicated_reply_does_not_answer_the_next_request(sim, client, capfd):
    sim.state.power = 1
    sim.raw_replies[execute("Print Power")] = b'#Execute,"1"\r\n#Execute,"1"\r\n'
    assert client.get_power_mode().value == 1
    assert client.is_emergency_stopped() is False  # the controller answers 0
    assert "stale Epson reply line(s)" in capfd.readouterr().err


def test_a_flood_of_unsolicited_lines(sim, client, capfd):
    flood = b"".join(b'#Execute,"%d"\r\n' % n for n in range(200)) + b"#Pause\r\n!Execute,1\r\n"
    sim.raw_replies[execute("Reset")] = b"#Execute\r\n" + flood
    client.reset_controller()
    sim.state.power = 1
    for _ in range(3):
        assert client.is_emergency_stopped() is False
        assert client.get_power_mode().value == 1
        assert client.get_tool() == 0
    assert client.get_controller_status()["control_device"] == 21
    err = capfd.readouterr().err
    assert err == ('Dropped 202 stale Epson reply line(s) received before $Execute,"Print EStopOn"'
                   '; the first was: #Execute,"0"\n')


def test_unsolicited_lines_without_end_end_the_session(sim, client, capfd):
    # Stale lines are drained before each request; a peer that never stops sending must not hold
    # the connection for good.
    sim.flood_after.add(execute("Reset"))
    client.reset_controller()
    # A backlog larger than the client's buffer is waiting before the next request drains it.
    assert sim.wait_for(lambda: sim.flooded_bytes >= 512 * 1024)
    outcome = []

    def next_request():
        try:
            client.get_tool()
        except RuntimeError as error:
            outcome.append(str(error))

    worker = threading.Thread(target=next_request, daemon=True)
    worker.start()
    worker.join(timeout=5)
    hung = worker.is_alive()
    sim.flood_after.clear()
    sim.stop()  # ends the flood, and with it a drain that has no bound
    worker.join(timeout=5)
    assert not hung
    assert outcome == ["Failed while waiting for an Epson Remote Ethernet response: unsolicited "
                       "lines did not stop after 65538 bytes before $Execute,\"Print Tool\""]
    assert not client.is_connected()
    assert execute("Print Tool") not in sim.requests
    assert "stale Epson reply line(s) received before $Execute,\"Print Tool\"" in capfd.readouterr().err


def test_a_stale_line_cut_in_two_by_the_request(sim, client, capfd):
    # The unsolicited line has begun when the next request is written: its rest arrives first in
    # that request's answer, and the completed line is still not taken as the answer.
    sim.raw_replies[execute("Reset")] = b'#Execute\r\n#Execute,"1'
    sim.raw_replies[execute("Print EStopOn")] = b'"\r\n#Execute,"0"\r\n'
    client.reset_controller()
    assert client.is_emergency_stopped() is False
    assert capfd.readouterr().err == ('Dropped 1 stale Epson reply line(s) received before '
                                      '$Execute,"Print EStopOn"; the first was: #Execute,"1"\n')
    assert client.get_tool() == 0


# --- the whole printed integer is read ---------------------------------------------------------


@pytest.mark.parametrize("payload, shown", [("1\0xyz", "1\\x00xyz"), ("1\0", "1\\x00")])
def test_nul_inside_a_printed_number_is_refused(sim, client, payload, shown):
    sim.payloads["Print Power"] = payload
    with pytest.raises(RuntimeError) as failure:
        client.get_power_mode()
    assert str(failure.value) == f'Failed to parse controller status value as an integer: "{shown}"'


# --- a decimal-comma locale changes nothing on the wire ----------------------------------------


def test_decimal_comma_locale_leaves_wire_text_and_values_unchanged(sim, client, german_numbers):
    sim.print_digits = None
    sim.motion_seconds = 0.01
    sim.state.joints_deg = [1.5, -2.25, 1000.5, 0.125, 12345.75, -0.5]
    sim.state.ik_joints = [0.5, 1.25, -2.5, 3.75, 1e-05, 1234.5]

    client.set_tcp_offset([0.0005, 0.0, 1.2345, 0.5, 0.25, 1000.5])
    client.move("P2", False, False, False, None, None, False, speed_mm_s=250.5,
                acceleration_mm_s2=1234.5)
    joints = client.inverse_kinematics([400.5, 0.1, 300, 0, 90, 180], False)
    client.add_safety_cuboid([-500.5, -400, 0.1], [500, 400.25, 800])

    assert execute("TLSet 15, XY(0.5,0,1234.5,1000.5,0.25,0.5)") in sim.requests
    assert execute("SpeedS 250.50000000000000000") in sim.requests
    assert execute("AccelS 1234.50000000000000000") in sim.requests
    assert execute("Print PAgl(XY(400.5,0.10000000000000001,300,0,90,180),1)") in sim.requests
    assert execute("XYLim -500.5,500,-400,400.25,0.10000000000000001,800") in sim.requests
    assert joints == sim.state.ik_joints
    assert client.get_tcp_offset() == pytest.approx([0.0005, 0.0, 1.2345, 0.5, 0.25, 1000.5],
                                                    rel=1e-15, abs=1e-18)
    assert client.get_state()["joint_positions"] == sim.state.joints_deg
