"""Corvend when replies do not come, the connection breaks, or a motion holds the connection:
time-outs, bounded replies, the saved tool state, and pause/continue from another thread."""

import threading
import time

import pytest

from _corvend import EpsonPowerMode
from requires_build_tree import load_test_module
from epson_login import HOST, PASSWORD
from tools.epson_simulator import execute


@pytest.fixture(scope="module")
def probe():
    return load_test_module("_corvend_probe")


def run_in_thread(call, *args):
    """Starts call(*args) on a thread; returns the thread and a dict that receives its outcome."""
    outcome = {}

    def target():
        try:
            outcome["result"] = call(*args)
        except Exception as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error
        outcome["finished"] = time.monotonic()

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome


# --- time-outs and broken connections -------------------------------------------------------


def test_query_time_out_closes_the_session(sim, client, capfd):
    # The one test that waits for the full 5000 ms reply time-out of a real query.
    sim.silent.add(execute("Print Power"))
    client.motor_on()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        client.get_power_mode()
    assert 4.9 < time.monotonic() - started < 7.0
    assert str(failure.value) == ('Timed out waiting for an Epson Remote Ethernet response to '
                                  '$Execute,"Print Power" after 5000 ms')
    assert not client.is_connected() and not client.is_logged_in()
    with pytest.raises(RuntimeError, match="^command\\(\\) was called but socket not connected$"):
        client.reset_controller()
    capfd.readouterr()
    client.disconnect()  # a closed session sends and writes nothing, not even Motor Off
    assert capfd.readouterr() == ("", "")
    assert sim.requests == [execute("Motor On"), execute("Print Power")]


def test_login_time_out_names_the_login_redacted(sim, client, probe):
    sim.silent_all = True
    with pytest.raises(RuntimeError) as failure:
        probe.command(client, f"$Login,{PASSWORD}", 50)
    assert str(failure.value) == ("Timed out waiting for an Epson Remote Ethernet response to "
                                  "$Login,<redacted> after 50 ms")
    assert not client.is_connected()


def test_unfinished_quoted_reply_times_out(sim, client, probe):
    sim.raw_replies[execute("Print Tool")] = b'#Execute,"1\r\n'
    with pytest.raises(RuntimeError) as failure:
        probe.command(client, execute("Print Tool"), 80)
    assert str(failure.value) == ("Timed out waiting for an Epson Remote Ethernet response to "
                                  '$Execute,"Print Tool" after 80 ms')
    assert not client.is_connected()


def test_connection_closed_by_the_controller(sim, client):
    sim.close_on.add(execute("Reset"))
    with pytest.raises(RuntimeError,
                       match="^Failed while waiting for an Epson Remote Ethernet response: "):
        client.reset_controller()
    assert not client.is_connected() and not client.is_logged_in()
    client.connect(HOST, sim.port, PASSWORD)
    assert client.get_power_mode() == EpsonPowerMode.LOW


@pytest.mark.parametrize("raw", [
    b"#Execute," + b"x" * 70000,  # one line without an end
    b'#Execute,"' + b"x\r\n" * 40000,  # an opening quote never closed
], ids=["long-line", "unclosed-quote"])
def test_overlong_reply_ends_the_session(sim, client, raw):
    sim.raw_replies[execute("Reset")] = raw
    with pytest.raises(RuntimeError) as failure:
        client.reset_controller()
    assert str(failure.value) == ("Failed while waiting for an Epson Remote Ethernet response: "
                                  "reply longer than 65536 bytes")
    assert not client.is_connected()
    # What was left of the long reply belongs to the lost connection, not to the next one.
    client.connect(HOST, sim.port, PASSWORD)
    assert client.get_power_mode() == EpsonPowerMode.LOW


@pytest.mark.parametrize("length, accepted", [(65536, True), (65537, False)])
def test_reply_length_bound(sim, client, length, accepted):
    sim.raw_replies[execute("Reset")] = b"#Execute" + b"x" * (length - len("#Execute")) + b"\r\n"
    if accepted:
        client.reset_controller()
    else:
        with pytest.raises(RuntimeError, match="reply longer than 65536 bytes$"):
            client.reset_controller()
    assert client.is_connected() is accepted


# --- the saved tool state survives a lost session -------------------------------------------


def test_tool_state_survives_session_loss_until_restored(sim, client, probe, capfd):
    probe.plant_tool_override(client, 3, [1.5, 2, 3, 4, 5, 1e-05])
    sim.close_on.add(execute("Reset"))
    with pytest.raises(RuntimeError):
        client.reset_controller()
    client.disconnect()  # closed session: nothing sent, nothing forgotten
    assert probe.tool_override(client) == (True, 3, [1.5, 2, 3, 4, 5, 1e-05])

    sim.close_on.clear()
    client.connect(HOST, sim.port, PASSWORD)
    assert probe.tool_override(client)[0]
    sim.requests.clear()
    client.disconnect()
    assert sim.requests == [execute("TLSet 15, XY(1.5,2,3,4,5,1e-05)"), execute("Tool 3"),
                            "$Logout"]
    assert probe.tool_override(client) == (False, None, None)
    assert sim.state.tool == 3 and sim.state.tools[15] == [1.5, 2, 3, 4, 5, 1e-05]


@pytest.mark.parametrize("slot15_defined, expected", [
    (True, [execute("Print TLDef(15)"), execute("TLClr 15"), execute("Tool 0"), "$Logout"]),
    (False, [execute("Print TLDef(15)"), execute("Tool 0"), "$Logout"]),
])
def test_restore_of_an_empty_slot_15(sim, client, probe, slot15_defined, expected):
    if slot15_defined:
        sim.state.tools[15] = [0, 0, 100, 0, 0, 0]
    probe.plant_tool_override(client, 0, None)
    client.disconnect()
    assert sim.requests == expected
    assert 15 not in sim.state.tools


def test_failed_restore_keeps_the_state_and_disconnect_goes_on(sim, client, probe, capfd):
    probe.plant_tool_override(client, 2, None)
    sim.failures[execute("Tool 2")] = "6"
    client.disconnect()
    out, err = capfd.readouterr()
    assert err == ("Failed to restore Epson TCP state: Remote command failed: !Execute,6 "
                   "(command: $Execute,\"Tool 2\")\n")
    assert out.endswith(f"Disconnected from {HOST}:{sim.port}\n")
    assert probe.tool_override(client) == (True, 2, None)


def test_restore_that_loses_the_session_during_disconnect(sim, client, probe, capfd):
    probe.plant_tool_override(client, 1, None)
    sim.close_on.add(execute("Print TLDef(15)"))
    client.disconnect()
    out, err = capfd.readouterr()
    lines = err.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("Failed to restore Epson TCP state: Failed while waiting for an "
                               "Epson Remote Ethernet response: ")
    assert lines[1:] == ["logout() called but not connected",
                         "Failed to log out of controller: logout() called but not connected"]
    assert out == f"Disconnected from {HOST}:{sim.port}\n"
    assert probe.tool_override(client) == (True, 1, None)


# --- a motion holds the connection ----------------------------------------------------------


def start_motion(probe, client, sim, statement="Go P1"):
    # A motion that went wrong gives up after 5 s instead of the real 300 s.
    thread, outcome = run_in_thread(probe.run_motion, client, statement, 5000)
    assert sim.wait_for(lambda: execute(statement) in sim.requests)
    assert probe.motion_in_progress(client)
    return thread, outcome


def go_in_thread(client):
    """A real go to P1 on a thread, settings left as they are."""
    return run_in_thread(lambda: client.go("P1", False, False, None, None, None, False))


def test_get_state_is_refused_during_a_motion(sim, client, probe):
    thread, outcome = start_motion(probe, client, sim)
    with pytest.raises(RuntimeError) as failure:
        client.get_state()
    assert str(failure.value) == ("getState() skipped: a motion command is in progress and holds "
                                  "the connection until the move completes")
    thread.join(timeout=5)
    assert outcome == {"result": None, "finished": outcome["finished"]}
    assert sim.requests == [execute("Go P1")]
    assert len(client.get_state()["joint_positions"]) == 6  # no longer refused


def test_get_state_gives_up_after_250_ms_on_a_busy_connection(sim, client):
    sim.delays[execute("Print Power")] = 0.8
    thread, _ = run_in_thread(client.get_power_mode)
    assert sim.wait_for(lambda: execute("Print Power") in sim.requests)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^getState\(\) timed out waiting for the connection$"):
        client.get_state()
    assert 0.24 < time.monotonic() - started < 0.6
    thread.join(timeout=5)
    assert sim.requests == [execute("Print Power")]


def test_pause_and_continue_reach_the_controller_during_a_motion(sim, client, probe):
    thread, outcome = start_motion(probe, client, sim)
    client.pause()
    paused_at = time.monotonic()
    time.sleep(0.5)  # longer than the whole motion: it stands still while paused
    assert "finished" not in outcome
    client.continue_motion()
    thread.join(timeout=5)
    assert outcome.get("result", "missing") is None
    assert outcome["finished"] - paused_at > 0.5
    assert sim.requests == [execute("Go P1"), "$Pause", "$Continue"]
    assert client.is_logged_in() and not probe.motion_in_progress(client)


def test_rejected_pause_during_a_motion(sim, client, probe):
    thread, outcome = start_motion(probe, client, sim)
    with pytest.raises(RuntimeError,
                       match=r"^Remote command failed: !Continue,13 \(command: \$Continue\)$"):
        client.continue_motion()  # nothing is paused
    thread.join(timeout=5)
    assert "error" not in outcome


def test_second_control_request_while_one_waits_is_refused(sim, client, probe):
    # The pause is answered late, but well before the motion would end on its own.
    sim.motion_seconds = 1.0
    sim.delays["$Pause"] = 0.4
    motion, motion_outcome = start_motion(probe, client, sim)
    pause, pause_outcome = run_in_thread(client.pause)
    assert sim.wait_for(lambda: "$Pause" in sim.requests)
    with pytest.raises(RuntimeError, match="^Another Epson motion-control command is pending$"):
        client.continue_motion()
    pause.join(timeout=5)
    assert "error" not in pause_outcome
    client.continue_motion()
    motion.join(timeout=5)
    assert "error" not in motion_outcome
    assert sim.requests == [execute("Go P1"), "$Pause", "$Continue"]


def test_motion_failure_while_a_pause_waits_goes_to_the_motion(sim, client, probe):
    sim.motion_error_on_pause = "4242"
    motion, motion_outcome = start_motion(probe, client, sim)
    paused_at = time.monotonic()
    pause, pause_outcome = run_in_thread(client.pause)
    motion.join(timeout=5)
    # The motion learns of its own failure at once instead of waiting out its time-out.
    assert motion_outcome["finished"] - paused_at < 1.0
    assert str(motion_outcome["error"]) == ('Remote command failed: !Execute,4242 '
                                            '(command: $Execute,"Go P1")')
    # The pause's answer comes after the motion's: the pause reads it itself once the motion has
    # given up the connection.
    pause.join(timeout=5)
    assert str(pause_outcome["error"]) == "Remote command failed: !Pause,13 (command: $Pause)"
    assert client.get_power_mode() == EpsonPowerMode.LOW
    assert client.is_logged_in() and not probe.motion_in_progress(client)


@pytest.mark.parametrize("control, motion_failure, hold_s", [
    # The motion fails at 0.3 s; the pause sent during it is answered at about 2.1 s.
    ("pause", "4001", 1.8),
    # The motion ends normally just before the pause is answered.
    ("pause", None, 0.05),
    ("continue_motion", "4001", 0.05),
    ("continue_motion", None, 0.05),
], ids=["pause-after-failure", "pause-after-end", "continue-after-failure", "continue-after-end"])
def test_control_reply_after_the_motion_returned_reaches_its_caller(sim, client, capfd, control,
                                                                     motion_failure, hold_s):
    request = "$Pause" if control == "pause" else "$Continue"
    sim.motion_seconds = 0.3
    sim.motion_failure = motion_failure
    sim.held_control_replies[request] = hold_s
    motion, motion_outcome = go_in_thread(client)
    assert sim.wait_for(lambda: execute("Go P1") in sim.requests)
    if control == "continue_motion":
        client.pause()  # answered at once: the motion stands still until it is continued
    control_thread, control_outcome = run_in_thread(getattr(client, control))
    motion.join(timeout=10)
    control_thread.join(timeout=10)
    assert not motion.is_alive() and not control_thread.is_alive()
    if motion_failure is None:
        assert "error" not in motion_outcome
    else:
        assert str(motion_outcome["error"]) == ('Remote command failed: !Execute,4001 '
                                                '(command: $Execute,"Go P1")')
    # Answered, within its own time-out, although no motion read the socket for it any more.
    assert "error" not in control_outcome, control_outcome["error"]
    if hold_s > 1:
        # The failure reached go at once, not when the pause was answered.
        assert motion_outcome["finished"] < control_outcome["finished"]
    # The reply was taken by its caller, not left for the next request to drop as stale.
    assert client.get_power_mode() == EpsonPowerMode.LOW
    assert capfd.readouterr().err == ""
    expected = [execute("Go P1")] + (["$Pause"] if control == "continue_motion" else [])
    assert sim.requests == expected + [request, execute("Print Power")]
    assert client.is_logged_in()


def test_pause_without_a_motion_is_an_ordinary_request(sim, client):
    with pytest.raises(RuntimeError,
                       match=r"^Remote command failed: !Pause,13 \(command: \$Pause\)$"):
        client.pause()
    assert sim.requests == ["$Pause"]
    assert client.is_logged_in()


def test_pause_reply_that_nobody_waits_for_fails_the_motion(sim, client, probe):
    sim.raw_replies[execute("Go P1")] = b"#Pause\r\n"
    with pytest.raises(RuntimeError) as failure:
        probe.run_motion(client, "Go P1")
    assert str(failure.value) == "Unexpected Epson response while waiting for #Execute: #Pause"
    assert not probe.motion_in_progress(client)


def test_unanswered_pause_after_the_motion_returned_times_out_and_keeps_the_session(sim, client):
    sim.motion_seconds = 0.3
    sim.silent.add("$Pause")  # taken by nobody: the motion runs to its end
    motion, motion_outcome = go_in_thread(client)
    assert sim.wait_for(lambda: execute("Go P1") in sim.requests)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^Timed out waiting for Epson response to \$Pause$"):
        client.pause()
    assert 4.9 < time.monotonic() - started < 7.0
    motion.join(timeout=5)
    assert "error" not in motion_outcome
    # The pause read for itself and gave the connection back without ending the session.
    assert client.is_logged_in()
    assert client.get_power_mode() == EpsonPowerMode.LOW
    assert sim.requests == [execute("Go P1"), "$Pause", execute("Print Power")]


@pytest.mark.parametrize("control", ["pause", "continue_motion"])
def test_control_request_whose_session_is_lost_raises_what_ended_it(sim, client, control):
    # The controller takes the request and drops the connection before it answers.
    request = "$Pause" if control == "pause" else "$Continue"
    sim.motion_seconds = 60.0  # ended by the lost connection, not by itself
    sim.close_on.add(request)
    motion, motion_outcome = go_in_thread(client)
    assert sim.wait_for(lambda: execute("Go P1") in sim.requests)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        getattr(client, control)()
    # The request went out: it gets the failure that ended the session, at once, and not the
    # "not connected" of a request that was never sent.
    assert time.monotonic() - started < 4.0
    ended = "Failed while waiting for an Epson Remote Ethernet response: End of file"
    assert str(failure.value) == ended
    motion.join(timeout=5)
    assert str(motion_outcome["error"]) == ended
    assert sim.requests == [execute("Go P1"), request]
    assert not client.is_connected()


def test_control_request_raises_the_motion_time_out_that_ended_the_session(sim, client, probe):
    # The pause is taken but never answered, and the motion's reply does not come within its own
    # (here 2 s) time-out, which closes the session before the pause's 5 s are up.
    sim.motion_seconds = 60.0
    sim.silent.add("$Pause")
    motion, motion_outcome = run_in_thread(probe.run_motion, client, "Go P1", 2000)
    assert sim.wait_for(lambda: execute("Go P1") in sim.requests)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        client.pause()
    assert time.monotonic() - started < 4.5
    timed_out = ('Timed out waiting for an Epson Remote Ethernet response to $Execute,"Go P1" '
                 'after 2000 ms')
    assert str(failure.value) == timed_out
    motion.join(timeout=5)
    assert str(motion_outcome["error"]) == timed_out
    assert not client.is_connected()


@pytest.mark.parametrize("control", ["pause", "continue_motion"])
def test_control_request_whose_session_is_disconnected_raises_at_once(sim, client, probe, control):
    # The request is taken during the motion and answered 10 s after it; a disconnect takes the
    # connection as the motion gives it up and closes the session first.
    request = "$Pause" if control == "pause" else "$Continue"
    sim.motion_seconds = 60.0
    sim.held_control_replies[request] = 10.0
    motion, motion_outcome = run_in_thread(probe.run_motion_then_disconnect, client, "Go P1", 5000)
    assert sim.wait_for(lambda: execute("Go P1") in sim.requests)
    if control == "continue_motion":
        client.pause()  # answered at once: there is something to continue
    control_thread, control_outcome = run_in_thread(getattr(client, control))
    assert sim.wait_for(lambda: request in sim.requests)
    sim.finish_motions()
    motion.join(timeout=5)
    control_thread.join(timeout=5)
    assert motion_outcome == {"result": None, "finished": motion_outcome["finished"]}
    assert str(control_outcome["error"]) == (f"Disconnected from {HOST}:{sim.port} while waiting "
                                             f"for Epson response to {request}")
    # Well within its 5 s time-out: it gave up when the session closed.
    assert control_outcome["finished"] - motion_outcome["finished"] < 4.0
    assert sim.requests[-1] == "$Logout" and not client.is_connected()


def blocked_on(thread, address):
    """True while `thread` sleeps in a system call on the word at `address` (for a mutex: waits
    for it). Linux tells this in /proc: the call's number, then its arguments."""
    with open(f"/proc/self/task/{thread.native_id}/syscall") as status:
        fields = status.read().split()
    return len(fields) > 1 and fields[1].startswith("0x") and int(fields[1], 16) == address


@pytest.mark.parametrize("control, outcome", [
    ("pause", None),
    # Nothing is paused yet: the controller refuses it, but during the motion.
    ("continue_motion", "Remote command failed: !Continue,13 (command: $Continue)"),
], ids=["pause", "continue"])
def test_control_request_waiting_for_the_connection_goes_out_once_a_motion_takes_it(
        sim, client, probe, control, outcome):
    # A call holds the connection and hands it straight to a Go; a pause or continue asked for
    # meanwhile found no motion and waits for the connection. Once the motion holds it, the
    # request is sent at once and answered during the motion, not after it.
    request = "$Pause" if control == "pause" else "$Continue"
    sim.motion_seconds = 60.0
    gate = threading.Event()
    sim.reply_gates[execute("Print Power")] = gate
    holder, holder_outcome = run_in_thread(probe.command_then_motion, client,
                                           execute("Print Power"), "Go P1", 5000)
    assert sim.wait_for(lambda: execute("Print Power") in sim.requests)
    control_thread, control_outcome = run_in_thread(getattr(client, control))
    address = probe.connection_mutex_address(client)
    assert sim.wait_for(lambda: blocked_on(control_thread, address))
    assert not probe.motion_in_progress(client)
    gate.set()
    control_thread.join(timeout=5)
    try:
        assert not control_thread.is_alive()
        assert str(control_outcome.get("error")) == str(outcome)
        assert probe.motion_in_progress(client) and "finished" not in holder_outcome
        assert sim.requests == [execute("Print Power"), execute("Go P1"), request]
    finally:
        sim.finish_motions()  # paused or not
        holder.join(timeout=5)
    assert holder_outcome == {"result": None, "finished": holder_outcome["finished"]}
    assert client.get_power_mode() == EpsonPowerMode.LOW
