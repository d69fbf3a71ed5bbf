"""Interpreter exit with daemon threads inside calls that release the interpreter lock: while the
interpreter finalises, CPython ends such a thread as it takes the lock back, by unwinding its
stack; that must end the thread only, never abort the process."""

import os
import subprocess
import sys
import textwrap

import pytest

from epson_login import HOST, PASSWORD

RUNS = 8

# Each snippet sets `calls`: every call is looped by a daemon thread of its own.
UR5_MODEL = textwrap.dedent("""
    import numpy as np, talmuir
    from tools.robots import UR5
    model = talmuir.KinematicModel()
    model.build_from_urdf(UR5.urdf, UR5.package_dir, UR5.srdf)
    q = np.zeros(6)
""")


def on_ur5(snippet):
    return UR5_MODEL + textwrap.dedent(snippet)


SNIPPETS = {
    "talmuir has_self_collision": on_ur5("""
        calls = [lambda: model.has_self_collision(q)]
    """),
    # frame_names waits for the model's lock (held by the export) with the interpreter lock
    # released.
    "talmuir frame_names waiting for the model": on_ur5("""
        import _vesprin
        scene = _vesprin.Vesprin(model)
        calls = [lambda: scene.get_geometries_from_vesprin(q), model.frame_names]
    """),
    "ombrel solve": """
        import numpy as np, ombrel
        from tools.robots import UR5
        solver = ombrel.TracIkSolver(UR5.urdf, UR5.package_dir, UR5.tool_frame, timeout=0.005)
        target = np.eye(4)
        target[:3, 3] = (0.3, 0.1, 0.4)
        calls = [lambda: solver.solve([target], [np.zeros(6)])]
    """,
    "_vesprin export": on_ur5("""
        import _vesprin
        scene = _vesprin.Vesprin(model)
        calls = [lambda: scene.get_geometries_from_vesprin(q)]
    """),
    # The property waits for the scene's lock (held by the export) with the interpreter lock
    # released.
    "_vesprin property waiting for the scene": on_ur5("""
        import _vesprin
        scene = _vesprin.Vesprin(model)
        calls = [lambda: scene.get_geometries_from_vesprin(q),
                 lambda: scene.num_collision_geometries]
    """),
    # The thread is ended while the query's error is on its way out.
    "_vesprin query raising": on_ur5("""
        import _vesprin
        scene = _vesprin.Vesprin(model)

        def query_without_octomap():
            try:
                scene.colliding_geometry_names(q)  # no OctoMap set
            except RuntimeError:
                pass

        calls = [query_without_octomap]
    """),
    "_corvend is_connected": """
        import _corvend
        client = _corvend.Corvend()
        calls = [client.is_connected]
    """,
    "_pardune is_connected": """
        import _pardune
        receiver = _pardune.Pardune()
        calls = [receiver.is_connected]
    """,
    # An explicit release around the copy of the status, which has none yet and raises.
    "_pardune get_controller_status raising": """
        import _pardune
        receiver = _pardune.Pardune()

        def query_without_octomap():
            try:
                receiver.get_controller_status()
            except RuntimeError:
                pass

        calls = [query_without_octomap]
    """,
    # With both get_state calls, which release the lock around the copy only.
    "_glissan is_connected": """
        import _corvend, _pardune, _glissan
        robot = _glissan.Glissan({host!r}, {control_port}, {receive_port}, {password!r})
        calls = [robot.is_connected, robot.get_control_interface().get_state,
                 robot.get_receive_interface().get_state]
    """,
}

# The main thread returns once every daemon thread has finished one call and gone on looping.
PROGRAM = """
import threading
{snippet}
started = [threading.Event() for _ in calls]


def loop(call, started):
    while True:
        call()
        started.set()


for call, event in zip(calls, started):
    threading.Thread(target=loop, args=(call, event), daemon=True).start()
for event in started:
    event.wait()
"""


@pytest.mark.parametrize("name", list(SNIPPETS))
def test_exit_with_a_daemon_thread_inside_a_lock_releasing_call(name, request):
    ports = {"host": HOST, "password": PASSWORD, "control_port": 0, "receive_port": 0}
    if "{control_port}" in SNIPPETS[name]:
        ports["control_port"] = request.getfixturevalue("sim").port
        ports["receive_port"] = request.getfixturevalue("telemetry").port
    snippet = textwrap.dedent(SNIPPETS[name]).format(**ports)
    program = PROGRAM.format(snippet=snippet)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for run_index in range(RUNS):
        run = subprocess.run([sys.executable, "-c", program], cwd=root, env=env,
                             capture_output=True, text=True, timeout=120)
        assert "terminate" not in run.stderr, (run_index, run.stderr)
        assert run.returncode == 0, (run_index, run.returncode, run.stderr)
