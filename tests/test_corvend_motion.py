"""Corvend's Go and Move: the exact statements on the wire, the argument checks, and what other
threads can do while a motion holds the connection."""

import math
import threading
import time

import pytest

from tools.epson_simulator import execute

GO_BASE = dict(cp=False, ljm=False, orientation_flag=None, search_expression=None,
               parallel_processing=None, sync=False)
MOVE_BASE = dict(rot=False, ecp=False, cp=False, search_expression=None,
                 parallel_processing=None, sync=False)


@pytest.fixture
def quick_sim(sim):
    sim.motion_seconds = 0.01
    return sim


@pytest.mark.parametrize("changes, statements", [
    ({}, ["Go P1"]),
    (dict(cp=True, ljm=True, orientation_flag=1, search_expression="S", parallel_processing="Q",
          sync=True), ["Go P1 CP LJM 1 S !Q! SYNC"]),
    (dict(ljm=True), ["Go P1 LJM"]),
    (dict(ljm=True, orientation_flag=-2), ["Go P1 LJM -2"]),  # the flag is not range-tested
    (dict(cp=True), ["Go P1 CP"]),
    (dict(search_expression="Till Sw(1) = On"), ["Go P1 Till Sw(1) = On"]),
    (dict(parallel_processing="D10; On 1"), ["Go P1 !D10; On 1!"]),
    (dict(sync=True), ["Go P1 SYNC"]),
    (dict(speed_percent=100), ["Speed 100", "Go P1"]),
    (dict(speed_percent=1), ["Speed 1", "Go P1"]),
    (dict(acceleration_percent=50), ["Accel 50, 50", "Go P1"]),
    (dict(acceleration_percent=50, deceleration_percent=30), ["Accel 50, 30", "Go P1"]),
    (dict(speed_percent=20, acceleration_percent=120, deceleration_percent=110),
     ["Speed 20", "Accel 120, 110", "Go P1"]),
])
def test_go_wire_lines(quick_sim, client, changes, statements):
    client.go("P1", **{**GO_BASE, **changes})
    assert quick_sim.requests == [execute(statement) for statement in statements]


@pytest.mark.parametrize("changes, statements", [
    ({}, ["Move P2"]),
    (dict(rot=True, ecp=True, cp=True, sync=True), ["Move P2 ROT ECP CP SYNC"]),
    (dict(rot=True, ecp=True, cp=True, search_expression="S", parallel_processing="Q", sync=True),
     ["Move P2 ROT ECP CP S !Q! SYNC"]),
    (dict(ecp=True), ["Move P2 ECP"]),
    (dict(speed_mm_s=250), ["SpeedS 250.00000000000000000", "Move P2"]),
    (dict(speed_mm_s=0.1), ["SpeedS 0.10000000000000001", "Move P2"]),
    (dict(acceleration_mm_s2=1e-3), ["AccelS 0.00100000000000000", "Move P2"]),
    (dict(speed_mm_s=1500.25, acceleration_mm_s2=5000),
     ["SpeedS 1500.25000000000000000", "AccelS 5000.00000000000000000", "Move P2"]),
])
def test_move_wire_lines(quick_sim, client, changes, statements):
    client.move("P2", **{**MOVE_BASE, **changes})
    assert quick_sim.requests == [execute(statement) for statement in statements]


def test_speed_settings_stay_on_the_controller(quick_sim, client):
    client.go("P1", **GO_BASE, speed_percent=40)
    client.move("P2", **MOVE_BASE, speed_mm_s=100)
    assert quick_sim.state.settings == {"Speed": "40", "SpeedS": "100.00000000000000000"}
    assert quick_sim.state.motions == ["Go P1", "Move P2"]


@pytest.mark.parametrize("destination, changes, message", [
    ("", {}, "Go destination must not be empty"),
    ("", dict(orientation_flag=1), "Go destination must not be empty"),
    ("P1", dict(orientation_flag=1), "orientation_flag can only be used when LJM is enabled"),
    ("P1", dict(speed_percent=0), "speed_percent must be at least 1"),
    ("P1", dict(speed_percent=101), "speed_percent must be between 1 and 100"),
    ("P1", dict(acceleration_percent=0), "acceleration_percent must be at least 1"),
    ("P1", dict(acceleration_percent=10, deceleration_percent=0),
     "deceleration_percent must be at least 1"),
    ("P1", dict(deceleration_percent=30), "deceleration_percent requires acceleration_percent"),
    ("P1", dict(search_expression="", speed_percent=50), "search_expression must not be empty"),
    ("P1", dict(parallel_processing=""), "parallel_processing must not be empty"),
    # Texts that would end the statement and smuggle in another request.
    ('P1" CP', {}, "Go destination must not contain quotes, line endings or NUL characters"),
    ("P1\r\n$Execute,\"Motor On\"", {},
     "Go destination must not contain quotes, line endings or NUL characters"),
    ("P1\0", {}, "Go destination must not contain quotes, line endings or NUL characters"),
    ("P1", dict(search_expression="Till Sw(1)\n"),
     "search_expression must not contain quotes, line endings or NUL characters"),
    ("P1", dict(parallel_processing='On 1"\r\n$Execute,"Motor On'),
     "parallel_processing must not contain quotes, line endings or NUL characters"),
])
def test_bad_go_arguments_send_nothing(quick_sim, client, destination, changes, message):
    with pytest.raises(ValueError) as failure:
        client.go(destination, **{**GO_BASE, **changes})
    assert str(failure.value) == message
    assert quick_sim.requests == []
    assert len(client.get_state()["tcp_pose"]) == 6  # usable, and no motion left behind


@pytest.mark.parametrize("destination, changes, message", [
    ("", {}, "Move destination must not be empty"),
    ("P2", dict(speed_mm_s=0.0), "speed_mm_s must be finite and positive"),
    ("P2", dict(speed_mm_s=-5.0), "speed_mm_s must be finite and positive"),
    ("P2", dict(speed_mm_s=math.nan), "speed_mm_s must be finite and positive"),
    ("P2", dict(acceleration_mm_s2=math.inf), "acceleration_mm_s2 must be finite and positive"),
    ("P2", dict(search_expression=""), "search_expression must not be empty"),
    ("P2\n", {}, "Move destination must not contain quotes, line endings or NUL characters"),
    ("P2", dict(parallel_processing='x"'),
     "parallel_processing must not contain quotes, line endings or NUL characters"),
])
def test_bad_move_arguments_send_nothing(quick_sim, client, destination, changes, message):
    with pytest.raises(ValueError) as failure:
        client.move(destination, **{**MOVE_BASE, **changes})
    assert str(failure.value) == message
    assert quick_sim.requests == []
    assert len(client.get_state()["tcp_pose"]) == 6


def test_required_arguments_and_defaults(quick_sim, client):
    client.go("P1", False, False, None, None, None, False)
    with pytest.raises(TypeError):
        client.go("P1", False, False, None, None, None)  # sync omitted
    with pytest.raises(TypeError):
        client.move("P2", False, False, False, None, None)
    assert quick_sim.requests == [execute("Go P1")]


def test_rejected_setting_stops_before_the_motion(quick_sim, client):
    quick_sim.failures[execute("Speed 10")] = "4001"
    with pytest.raises(RuntimeError, match=r'^Remote command failed: !Execute,4001 \(command: '
                                           r'\$Execute,"Speed 10"\)$'):
        client.go("P1", **GO_BASE, speed_percent=10)
    assert quick_sim.requests == [execute("Speed 10")]
    assert len(client.get_state()["joint_positions"]) == 6  # the motion flag was cleared


def test_rejected_motion(quick_sim, client):
    quick_sim.failures[execute("Move P9")] = "4242"
    with pytest.raises(RuntimeError, match="^Remote command failed: !Execute,4242"):
        client.move("P9", **MOVE_BASE)
    assert len(client.get_state()["joint_positions"]) == 6


# --- where the simulated robot ends up ------------------------------------------------------

START_JOINTS = [0.0, 10.0, -20.0, 30.0, -40.0, 50.0]  # the simulator's initial robot
START_POSE = [300.0, 0.0, 500.0, 90.0, 0.0, 180.0]


@pytest.mark.parametrize("motion, destination, joints, pose", [
    ("go", "AglToPls(10, 20.5, -30, 40, -50, 60.125)", [10, 20.5, -30, 40, -50, 60.125],
     START_POSE),
    ("move", "XY(350.25, -12.5, 400, 90, 0, 179.5) CP", START_JOINTS,
     [350.25, -12.5, 400, 90, 0, 179.5]),
    ("go", "XY(1,2,3,4,5,6)", START_JOINTS, [1, 2, 3, 4, 5, 6]),
    ("go", "P1", START_JOINTS, START_POSE),  # a named point: the simulator stores none
    ("move", "XY(1, 2, 3, 4)", START_JOINTS, START_POSE),  # not six values
    ("go", "XY(300, 0, 400, 90, 0, 180) +Z(10)", START_JOINTS, START_POSE),  # an expression
], ids=["joint target", "pose target with a modifier", "pose target", "named point",
        "four values", "point expression"])
def test_a_completed_motion_leaves_the_robot_at_a_written_target(quick_sim, client, motion,
                                                                 destination, joints, pose):
    if motion == "go":
        client.go(destination, **GO_BASE)
    else:
        client.move(destination, **MOVE_BASE)
    assert client.get_state() == {"joint_positions": joints, "tcp_pose": pose}


def test_a_rejected_motion_leaves_the_robot_where_it_was(quick_sim, client):
    quick_sim.failures[execute("Go AglToPls(1, 2, 3, 4, 5, 6)")] = "4242"
    with pytest.raises(RuntimeError, match="^Remote command failed: !Execute,4242"):
        client.go("AglToPls(1, 2, 3, 4, 5, 6)", **GO_BASE)
    assert client.get_state() == {"joint_positions": START_JOINTS, "tcp_pose": START_POSE}


# --- a motion holds the connection -----------------------------------------------------------


def test_other_threads_during_a_go(sim, client):
    """During a delayed go: get_state fails at once without sending, pause and continue reach the
    simulator before the motion's reply, a tool query waits, and Python threads keep running."""
    sim.motion_seconds = 0.1
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0005)  # gives the interpreter lock up often: the test thread stays quick

    counter_thread = threading.Thread(target=count)
    counter_thread.start()
    try:
        for _ in range(10):
            sim.requests.clear()
            outcome = {}
            motion = threading.Thread(
                target=lambda: outcome.setdefault("done", client.go("P1", **GO_BASE)))
            motion.start()
            assert sim.wait_for(lambda: execute("Go P1") in sim.requests)
            before = counter[0]
            started = time.monotonic()
            with pytest.raises(RuntimeError, match="^getState\\(\\) skipped: a motion command"):
                client.get_state()
            assert time.monotonic() - started < 0.15  # at once, not after the 250 ms wait
            client.pause()
            client.continue_motion()
            assert motion.is_alive()  # the motion's reply is still to come
            motion.join(timeout=5)
            assert not motion.is_alive() and "done" in outcome
            assert counter[0] > before  # the motion released the interpreter lock
            assert sim.requests == [execute("Go P1"), "$Pause", "$Continue"]
            assert len(client.get_state()["joint_positions"]) == 6
    finally:
        stop.set()
        counter_thread.join()


def test_a_bad_cuboid_fails_at_once_during_a_motion(sim, client):
    sim.motion_seconds = 0.3
    motion = threading.Thread(target=lambda: client.move("P2", **MOVE_BASE))
    motion.start()
    assert sim.wait_for(lambda: execute("Move P2") in sim.requests)
    started = time.monotonic()
    with pytest.raises(ValueError):
        client.add_safety_cuboid([0, 0, 0], [0, 1, 1])
    assert time.monotonic() - started < 0.1
    assert motion.is_alive()
    motion.join(timeout=5)
