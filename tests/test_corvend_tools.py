"""Corvend's native tool slots and the TCP offset it keeps in slot 15, checked against the
simulator's own controller state."""

import math

import pytest

from requires_build_tree import load_test_module
from epson_login import HOST, PASSWORD
from tools.epson_simulator import execute

TOOL = "Print Tool"
DEFINED_15 = "Print TLDef(15)"
SLOT_15 = ("Print CX(TLSet(15)),CY(TLSet(15)),CZ(TLSet(15)),CU(TLSet(15)),CV(TLSet(15)),"
           "CW(TLSet(15))")
SAVE_EMPTY_SLOT = [execute(TOOL), execute(DEFINED_15)]
SAVE_DEFINED_SLOT = [execute(TOOL), execute(DEFINED_15), execute(DEFINED_15), execute(SLOT_15)]
VERIFY = [execute(DEFINED_15), execute(SLOT_15), execute(TOOL)]


def set_offset_requests(native_point_text):
    return [execute(f"TLSet 15, {native_point_text}"), execute("Tool 15")] + VERIFY


# --- native tools -----------------------------------------------------------------------------


def test_native_tool_commands_reach_the_controller(sim, client):
    client.tl_set(3, "XY(10,20,30,30,20,10)")
    assert client.is_tool_defined(3) and not client.is_tool_defined(4)
    assert client.get_tool_definition(3) == [10, 20, 30, 30, 20, 10]
    client.set_tool(3)
    assert client.get_tool() == 3 and sim.state.tool == 3
    client.set_tool(0)  # the flange
    assert sim.state.tool == 0
    client.tl_clear(3)
    assert 3 not in sim.state.tools
    client.tl_set(1, "P10")  # a point expression goes out as it is
    assert sim.requests[-1] == execute("TLSet 1, P10")


@pytest.mark.parametrize("call, message", [
    (lambda c: c.tl_set(0, "XY(0,0,0,0,0,0)"), "Tool number must be between 1 and 15"),
    (lambda c: c.tl_set(16, ""), "Tool number must be between 1 and 15"),  # range before text
    (lambda c: c.tl_clear(16), "Tool number must be between 1 and 15"),
    (lambda c: c.is_tool_defined(0), "Tool number must be between 1 and 15"),
    (lambda c: c.get_tool_definition(-3), "Tool number must be between 1 and 15"),
    (lambda c: c.set_tool(-1), "Tool number must be between 0 and 15"),
    (lambda c: c.set_tool(16), "Tool number must be between 0 and 15"),
])
def test_tool_numbers_out_of_range(sim, client, call, message):
    with pytest.raises(IndexError) as failure:
        call(client)
    assert str(failure.value) == message
    assert sim.requests == []


@pytest.mark.parametrize("point, message", [
    ("", "TLSet tool_def_point must not be empty"),
    ("XY(0,0,0,0,0,0)\r", "TLSet tool_def_point must not contain quotes or line endings"),
    ("P1\n$Execute,\"Motor On\"", "TLSet tool_def_point must not contain quotes or line endings"),
    ('P1" ', "TLSet tool_def_point must not contain quotes or line endings"),
    ("P1\0Motor On", "TLSet tool_def_point must not contain quotes or line endings"),
])
def test_point_text_characters(sim, client, point, message):
    with pytest.raises(ValueError) as failure:
        client.tl_set(2, point)
    assert str(failure.value) == message
    assert sim.requests == []
    assert client.get_tool() == 0  # still usable


@pytest.mark.parametrize("payload", ["-1", "16"])
def test_invalid_selected_tool(sim, client, payload):
    sim.payloads[TOOL] = payload
    with pytest.raises(RuntimeError, match=f"^Controller returned an invalid Tool number: "
                                           f"{payload}$"):
        client.get_tool()


def test_definition_of_an_undefined_or_unreadable_slot(sim, client):
    with pytest.raises(RuntimeError, match="^Tool 7 is not defined$"):
        client.get_tool_definition(7)
    sim.state.tools[7] = [1, 2, 3, 4, 5, 6]
    query = SLOT_15.replace("15", "7")
    sim.payloads[query] = "1,2,3,4,5"
    with pytest.raises(RuntimeError) as failure:
        client.get_tool_definition(7)
    assert str(failure.value) == ('Failed to parse TLSet definition. Expected 6 values, received '
                                  '5: "1,2,3,4,5"')
    sim.payloads[query] = "1,2,3,4,5,6 end"  # words after the sixth number are ignored
    assert client.get_tool_definition(7) == [1, 2, 3, 4, 5, 6]


# --- TCP offset ---------------------------------------------------------------------------------


def test_tcp_offset_with_the_flange_selected_is_zero_after_one_query(sim, client):
    assert client.get_tcp_offset() == [0.0] * 6
    assert sim.requests == [execute(TOOL)]


def test_tcp_offset_reads_the_selected_tool_in_tarvex_units(sim, client):
    sim.state.tools[3] = [10, 20, 30, 30, 20, 10]
    sim.state.tool = 3
    assert client.get_tcp_offset() == [0.01, 0.02, 0.03, 10, 20, 30]


@pytest.mark.parametrize("slot15_before", [None, [1.5, 2.0, 3.0, 4.0, 5.0, 6.0]],
                         ids=["slot 15 undefined", "slot 15 defined"])
def test_tcp_offset_round_trip(sim, client, slot15_before):
    sim.state.tool = 4
    sim.state.tools[4] = [0.0, 0.0, 50.0, 0.0, 0.0, 0.0]
    if slot15_before is not None:
        sim.state.tools[15] = list(slot15_before)
    save = SAVE_EMPTY_SLOT if slot15_before is None else SAVE_DEFINED_SLOT

    client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
    assert sim.requests == save + set_offset_requests("XY(0,0,100,0,0,0)")
    assert sim.state.tool == 15 and sim.state.tools[15] == [0, 0, 100, 0, 0, 0]
    assert client.get_tcp_offset() == [0, 0, 0.1, 0, 0, 0]

    sim.requests.clear()  # a later call saves nothing
    client.set_tcp_offset([0.01, 0.02, 0.03, 10, 20, 30])
    assert sim.requests == set_offset_requests("XY(10,20,30,30,20,10)")
    assert client.get_tcp_offset() == [0.01, 0.02, 0.03, 10, 20, 30]

    sim.requests.clear()
    client.restore_tcp_offset()
    if slot15_before is None:
        assert sim.requests == [execute(DEFINED_15), execute("TLClr 15"), execute("Tool 4")]
        assert 15 not in sim.state.tools
    else:
        assert sim.requests == [execute("TLSet 15, XY(1.5,2,3,4,5,6)"), execute("Tool 4")]
        assert sim.state.tools[15] == slot15_before
    assert sim.state.tool == 4

    sim.requests.clear()
    client.restore_tcp_offset()  # nothing left to restore
    assert sim.requests == []


def test_tiny_coordinates_use_exponent_notation(sim, client):
    client.set_tool(0)
    sim.print_digits = None
    client.set_tcp_offset([1e-8, 0, 0, 0, 0, 0])
    assert execute("TLSet 15, XY(1e-05,0,0,0,0,0)") in sim.requests


def test_disconnect_restores_before_logging_out(sim, client):
    sim.state.tool = 2
    client.set_tcp_offset([0, 0, 0.2, 0, 0, 0])
    sim.requests.clear()
    client.disconnect()
    assert sim.requests == [execute(DEFINED_15), execute("TLClr 15"), execute("Tool 2"),
                            "$Logout"]
    assert sim.state.tool == 2 and 15 not in sim.state.tools


def test_restore_after_session_loss_and_reconnection(sim, client):
    probe = load_test_module("_corvend_probe")
    sim.state.tool = 5
    sim.state.tools[15] = [7.0, 8.0, 9.0, 0.0, 0.0, 0.0]
    client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
    sim.close_on.add(execute("Reset"))
    with pytest.raises(RuntimeError):
        client.reset_controller()  # the session is lost; the controller keeps the override
    assert not client.is_connected()
    sim.close_on.clear()
    client.connect(HOST, sim.port, PASSWORD)
    sim.requests.clear()
    client.restore_tcp_offset()
    assert sim.requests == [execute("TLSet 15, XY(7,8,9,0,0,0)"), execute("Tool 5")]
    assert sim.state.tool == 5 and sim.state.tools[15] == [7, 8, 9, 0, 0, 0]
    assert probe.tool_override(client) == (False, None, None)


@pytest.mark.parametrize("pose, message", [
    ([0, 0, 0.1, 0, 0], "TCP offset must contain exactly 6 values"),
    ([0, 0, 0.1, 0, 0, 0, 0], "TCP offset must contain exactly 6 values"),
    ([0, 0, math.nan, 0, 0, 0], "TCP offset values must be finite"),
    ([0, 0, 0, 0, -math.inf, 0], "TCP offset values must be finite"),
])
def test_bad_tcp_pose_sends_nothing(sim, client, pose, message):
    with pytest.raises(ValueError) as failure:
        client.set_tcp_offset(pose)
    assert str(failure.value) == message
    assert sim.requests == []


# The read-back tolerance is 0.0001 mm or degree. Against a coordinate sent as 0 the difference is
# the printed value itself, so the boundary is exact: 0.0001 is the very double of the tolerance,
# and the next double above it is the first one past.
@pytest.mark.parametrize("printed_x, accepted", [
    ("0.0001", True),
    ("-0.0001", True),
    (repr(math.nextafter(0.0001, 1)), False),
    ("0.00011", False),
])
def test_read_back_tolerance(sim, client, printed_x, accepted):
    sim.payloads[SLOT_15] = f"{printed_x},0,100,0,0,0"
    if accepted:
        client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
        return
    with pytest.raises(RuntimeError, match="^Failed to verify the Epson controller TCP offset$"):
        client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
    # The override stays active, so the caller's tool can still be put back.
    sim.requests.clear()
    client.restore_tcp_offset()
    assert sim.requests[-1] == execute("Tool 0")


# Offsets off a three-decimal grid: 12.3456 mm, and 1.5708 degrees about Z (the native U).
OFF_GRID_OFFSETS = [
    ([0.0123456, 0, 0.1, 0, 0, 0], "XY(12.3456,0,100,0,0,0)"),
    ([0, 0, 0.1, 0, 0, 1.5708], "XY(0,0,100,1.5708,0,0)"),
]


@pytest.mark.parametrize("pose, native_point_text", OFF_GRID_OFFSETS)
def test_offsets_off_a_printed_grid_verify_against_exact_printing(sim, client, pose,
                                                                  native_point_text):
    """The simulator as it starts (and as the README runs it) prints coordinates exactly."""
    client.set_tcp_offset(pose)
    assert sim.requests == SAVE_EMPTY_SLOT + set_offset_requests(native_point_text)
    assert client.get_tcp_offset() == pytest.approx(pose, rel=0, abs=1e-12)


@pytest.mark.parametrize("pose, native_point_text", OFF_GRID_OFFSETS)
def test_controller_printing_three_decimals_refuses_offsets_off_its_grid(sim, client, pose,
                                                                         native_point_text):
    sim.print_digits = 3
    sim.state.tool = 4
    sim.state.tools[4] = [0.0, 0.0, 50.0, 0.0, 0.0, 0.0]
    with pytest.raises(RuntimeError, match="^Failed to verify the Epson controller TCP offset$"):
        client.set_tcp_offset(pose)
    # The controller took the offset; only its read-back is rounded. The override stays active:
    # a later offset on the grid verifies and saves nothing again, and the restore puts back the
    # tool from before the refused call.
    assert sim.state.tool == 15
    assert execute(f"TLSet 15, {native_point_text}") in sim.requests
    sim.requests.clear()
    client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
    assert sim.requests == set_offset_requests("XY(0,0,100,0,0,0)")
    sim.requests.clear()
    client.restore_tcp_offset()
    assert sim.requests == [execute(DEFINED_15), execute("TLClr 15"), execute("Tool 4")]
    assert sim.state.tool == 4 and 15 not in sim.state.tools


def test_read_back_disturbed_by_the_controller(sim, client):
    sim.tool_readback_offset = [0, 0, 0.01, 0, 0, 0]
    with pytest.raises(RuntimeError, match="^Failed to verify the Epson controller TCP offset$"):
        client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
    sim.tool_readback_offset = [0.0] * 6
    sim.state.tool = 2
    sim.tool_sticks = True  # "Tool 15" is acknowledged but the selection stays 2
    with pytest.raises(RuntimeError, match="^Failed to verify the Epson controller TCP offset$"):
        client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])


def test_failure_while_saving_leaves_the_override_inactive(sim, client):
    sim.failures[execute(DEFINED_15)] = "5"
    with pytest.raises(RuntimeError):
        client.set_tcp_offset([0, 0, 0.1, 0, 0, 0])
    sim.requests.clear()
    client.restore_tcp_offset()
    assert sim.requests == []
