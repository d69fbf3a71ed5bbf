"""Corvend's controller inverse-kinematics query and the safety cuboid: the statements, the
number text, and how their answers are checked."""

import math

import pytest

from tools.epson_simulator import execute

POSE = [400, 0, 300, 0, 90, 180]
XY = "XY(400,0,300,0,90,180)"
MODE = "Print XYLimMode"
ORDER = "Safety cuboid corners must be finite and strictly ordered on every axis"
BOUNDS = "Print CX(XYLim(1)),CX(XYLim(2)),CY(XYLim(1)),CY(XYLim(2)),CZ(XYLim(1)),CZ(XYLim(2))"


def pagl(point, joint):
    return execute(f"Print PAgl({point},{joint})")


# --- controller inverse kinematics -----------------------------------------------------------


@pytest.mark.parametrize("arguments, point", [
    (dict(least_joint_motion=False), XY),
    ({}, f"LJM({XY},Here)"),  # least joint motion is the default
    (dict(least_joint_motion=True, reference_joint_positions=[0, 10, 20, 0, 30, 0]),
     f"LJM({XY},AglToPls(0,10,20,0,30,0))"),
])
def test_three_point_forms(sim, client, arguments, point):
    assert client.inverse_kinematics(POSE, **arguments) == sim.state.ik_joints
    assert sim.requests == [pagl(point, joint) for joint in range(1, 7)]


def test_numbers_are_written_with_17_significant_digits(sim, client):
    client.inverse_kinematics([0.1, 1 / 3, -2.5e-7, 1e20, 0, 0], False)
    assert sim.requests[0] == pagl(
        "XY(0.10000000000000001,0.33333333333333331,-2.4999999999999999e-07,1e+20,0,0)", 1)


def test_answers_are_read_at_full_precision(sim, client):
    sim.print_digits = None
    sim.state.ik_joints = [0.1, -1 / 3, 1e-9, 179.99999999999997, -90, 12.5]
    assert client.inverse_kinematics(POSE) == sim.state.ik_joints


def test_failure_on_joint_4_stops_the_queries(sim, client):
    sim.failures[pagl(XY, 4)] = "4029"
    with pytest.raises(RuntimeError) as failure:
        client.inverse_kinematics(POSE, False)
    query = f"Print PAgl({XY},4)"
    assert str(failure.value) == (f"Epson controller IK query failed for joint 4 ({query}): Remote "
                                  f'command failed: !Execute,4029 (command: $Execute,"{query}")')
    assert sim.requests == [pagl(XY, joint) for joint in range(1, 5)]


@pytest.mark.parametrize("payload", ["", "1.5 2.5", "12 deg", "nan", "inf", "1e999", "x"])
def test_unparsable_answer(sim, client, payload):
    sim.payloads[f"Print PAgl({XY},2)"] = payload
    with pytest.raises(RuntimeError) as failure:
        client.inverse_kinematics(POSE, False)
    assert str(failure.value) == (f"Failed to parse Epson controller IK response for joint 2: "
                                  f'"{payload}"')
    assert len(sim.requests) == 2


def test_blanks_around_an_answer_are_accepted(sim, client):
    sim.payloads[f"Print PAgl({XY},1)"] = "  -12.25  "
    assert client.inverse_kinematics(POSE, False)[0] == -12.25


@pytest.mark.parametrize("pose, arguments, message", [
    ([1, 2, 3, 4, 5], {}, "cartesian_pose must contain exactly 6 values [X, Y, Z, U, V, W]"),
    ([1, 2, 3, 4, 5, math.nan], {}, "cartesian_pose must contain only finite values"),
    (POSE, dict(least_joint_motion=False, reference_joint_positions=[1, 2]),
     "reference_joint_positions requires least_joint_motion"),
    (POSE, dict(reference_joint_positions=[1, 2, 3, 4, 5, 6, 7]),
     "reference_joint_positions must contain exactly 6 values"),
    (POSE, dict(reference_joint_positions=[1, 2, 3, 4, 5, -math.inf]),
     "reference_joint_positions must contain only finite values"),
])
def test_bad_ik_arguments_send_nothing(sim, client, pose, arguments, message):
    with pytest.raises(ValueError) as failure:
        client.inverse_kinematics(pose, **arguments)
    assert str(failure.value) == message
    assert sim.requests == []


# --- safety cuboid -------------------------------------------------------------------------------


def test_cuboid_wire_lines_and_controller_state(sim, client):
    client.add_safety_cuboid([-500, -400, 0], [500, 400, 800])
    assert sim.requests == [execute("XYLimMode 1"), execute("XYLim -500,500,-400,400,0,800"),
                            execute(MODE), execute(BOUNDS)]
    assert sim.state.xylim_mode == 1
    assert sim.state.xylim == [-500, 500, -400, 400, 0, 800]


def test_cuboid_bounds_use_17_significant_digits(sim, client):
    sim.print_digits = None
    client.add_safety_cuboid([0.1, -1, -1], [1, 1, 1])
    assert sim.requests[1] == execute("XYLim 0.10000000000000001,1,-1,1,-1,1")


@pytest.mark.parametrize("low, high, message", [
    ([0, 0], [1, 1, 1], "Safety cuboid corners must each have 3 coordinates"),
    ([0, 0, 0, 0], [1, 1, 1], "Safety cuboid corners must each have 3 coordinates"),
    ([0, 5, 0, 0], [1, 1, 1], "Safety cuboid corners must each have 3 coordinates"),  # count first
    ([0, 1, 0], [1, 1, 1], ORDER),
    ([0, 0, 2], [1, 1, 1], ORDER),
    ([0, math.nan, 0], [1, 1, 1], ORDER),
    ([0, 0, 0], [math.inf, 1, 1], ORDER),
])
def test_bad_cuboid_sends_nothing(sim, client, low, high, message):
    with pytest.raises(ValueError) as failure:
        client.add_safety_cuboid(low, high)
    assert str(failure.value) == message
    assert sim.requests == []


@pytest.mark.parametrize("payload", ["0", "1.0", "true", "1 1", "", "2"])
def test_mode_read_back_must_be_exactly_one(sim, client, payload):
    sim.payloads[MODE] = payload
    with pytest.raises(RuntimeError) as failure:
        client.add_safety_cuboid([-500, -400, 0], [500, 400, 800])
    assert str(failure.value) == f'Epson controller did not verify XYLIM_STRICT: "{payload}"'
    assert sim.requests[-1] == execute(MODE)


def test_mode_that_the_controller_does_not_take(sim, client):
    sim.xylim_mode_sticks = True
    with pytest.raises(RuntimeError, match='^Epson controller did not verify XYLIM_STRICT: "0"$'):
        client.add_safety_cuboid([-500, -400, 0], [500, 400, 800])


# Bounds of 0 make the difference the printed value itself: 0.005 is the very double of the
# tolerance, the next double above it the first one past.
@pytest.mark.parametrize("first, accepted", [
    ("0.004", True), ("0.005", True), ("-0.005", True),
    (repr(math.nextafter(0.005, 1)), False), ("0.006", False),
])
def test_bounds_read_back_tolerance(sim, client, first, accepted):
    sim.payloads[BOUNDS] = f"{first},100,0,100,0,100"
    call = lambda: client.add_safety_cuboid([0, 0, 0], [100, 100, 100])  # noqa: E731
    if accepted:
        call()
        return
    with pytest.raises(RuntimeError) as failure:
        call()
    assert str(failure.value) == (f'Epson controller did not verify XYLim bounds: '
                                  f'"{first},100,0,100,0,100"')


def test_bounds_disturbed_by_the_controller(sim, client):
    sim.xylim_readback_offset = [0, 0, 0, 0, 0, 0.006]
    with pytest.raises(RuntimeError, match="^Epson controller did not verify XYLim bounds: "):
        client.add_safety_cuboid([-500, -400, 0], [500, 400, 800])


@pytest.mark.parametrize("payload, message", [
    ("-500,500,-400,400,0", "did not verify XYLim bounds"),
    ("-500,500,-400,400,0,800,1", "returned extra XYLim bounds"),
    ("-500,500,-400,400,0,800 mm", "returned extra XYLim bounds"),
    ("-500,500,-400,x,0,800", "did not verify XYLim bounds"),
])
def test_bounds_count(sim, client, payload, message):
    sim.payloads[BOUNDS] = payload
    with pytest.raises(RuntimeError) as failure:
        client.add_safety_cuboid([-500, -400, 0], [500, 400, 800])
    assert str(failure.value) == f'Epson controller {message}: "{payload}"'
