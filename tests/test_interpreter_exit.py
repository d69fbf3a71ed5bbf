"""Interpreter exit with daemon threads inside calls that release the interpreter lock: while the
interpreter finalises, CPython ends such a thread as it takes the lock back, by unwinding its
stack; that must end the thread only, never abort the process."""

import os
import select
import subprocess
import sys
import textwrap
import threading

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


# The last reference to an object whose destructor waits, dropped by a daemon thread just before
# the main thread ends; the interpreter, finalising, waits in a destructor of its own until that
# destructor is over (and a little longer), so the daemon thread takes the interpreter lock back
# while the interpreter finalises. Each snippet leaves the one reference in `parts` and defines
# `destructor_ended`, which returns once that destructor is over (the modules' functions it uses
# are bound early: the finalising interpreter empties modules); it talks with the test's driver
# through `tell` and standard input.
#
# A Pardune's destructor waits for the rest of its receive thread's one-second reconnection pause
# (the telemetry port refused), which ends that thread. The wait for that end sleeps nearly all the
# time, so no thread holds the interpreter lock as the daemon thread takes it back.
RECEIVE_THREAD_ENDED = """
def destructor_ended(task=f"/proc/self/task/{{receive_thread}}", exists=os.path.exists,
                     sleep=time.sleep):
    while exists(task):
        sleep(0.01)

tell("connected")  # the test refuses the telemetry port
while parts[0].is_connected():
    time.sleep(0.001)
"""

LAST_REFERENCE_SNIPPETS = {
    "_pardune in its reconnection pause": textwrap.dedent("""
        import _pardune
        parts = [_pardune.Pardune()]
        receive_thread = connected_receive_thread(parts[0])
    """) + RECEIVE_THREAD_ENDED,
    # Connected again after its Glissan closed it.
    "_glissan receiver outliving its Glissan": textwrap.dedent("""
        import _corvend, _pardune, _glissan
        robot = _glissan.Glissan({host!r}, {control_port}, {receive_port}, {password!r})
        parts = [robot.get_receive_interface()]
        del robot
        receive_thread = connected_receive_thread(parts[0])
    """) + RECEIVE_THREAD_ENDED,
    # The destructor logs out; the test holds the reply until the interpreter finalises, and says
    # when the simulator has seen the connection close.
    "_glissan waiting for its logout reply": textwrap.dedent("""
        import _corvend, _pardune, _glissan
        parts = [_glissan.Glissan({host!r}, {control_port}, {receive_port}, {password!r})]

        def destructor_ended(read=os.read):
            read(0, 1)
    """),
}

LAST_REFERENCE_PROGRAM = """
import os
import sys
import threading
import time
import types

# The modules' console lines go to standard error: standard output is for the lines to the test.
to_test = os.dup(1)
os.dup2(2, 1)


def tell(word, to_test=to_test, write=os.write):
    write(to_test, word.encode() + b"\\n")


def connected_receive_thread(receiver):
    before = set(os.listdir("/proc/self/task"))
    receiver.connect({host!r}, {receive_port})
    (receive_thread,) = set(os.listdir("/proc/self/task")) - before
    return receive_thread

{snippet}
# No thread is made to give up the interpreter lock: the main thread goes on once the daemon
# thread releases it in the destructor.
sys.setswitchinterval(1000)
inside = threading.Event()


def drop_last_reference():
    inside.set()
    parts.clear()


threading.Thread(target=drop_last_reference, daemon=True).start()
inside.wait()


class HoldFinalisation:
    def __del__(self, tell=tell, sleep=time.sleep):
        tell("finalising")
        destructor_ended()
        sleep(0.5)  # meanwhile the daemon thread takes the interpreter lock back, and is ended


# The objects of a module go as the finalising interpreter empties sys.modules; those of the main
# module would not, as the daemon thread's frame keeps its namespace.
holder = types.ModuleType("hold_finalisation")
holder.hold = HoldFinalisation()
sys.modules[holder.__name__] = holder
del holder
"""


class Program:
    """The program in a process of its own, one line at a time both ways."""

    def __init__(self, program):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.process = subprocess.Popen([sys.executable, "-c", program], cwd=root, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def expect(self, word):
        readable, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline() if readable else b"(nothing within 60 s)"
        assert line == word.encode() + b"\n", (line, self.process.poll())

    def say(self, word):
        try:
            self.process.stdin.write(word.encode() + b"\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # the program has ended: its exit status tells how

    def finish(self):
        _, stderr = self.process.communicate(timeout=60)
        return self.process.returncode, stderr.decode(errors="replace")

    def end(self):
        """Kills the program if a failed test left it running."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


# Each driver starts the program (start()) and plays the test's part until the program finalises.
def refuse_telemetry(start, sim, telemetry):
    telemetry.resume()
    program = start()
    program.expect("connected")
    telemetry.refuse()
    program.expect("finalising")
    return program


def answer_logout_while_finalising(start, sim, telemetry):
    logout_reply = sim.reply_gates["$Logout"] = threading.Event()
    closed_before = sim.closed_connections
    program = start()
    program.expect("finalising")
    logout_reply.set()
    assert sim.wait_for(lambda: sim.closed_connections == closed_before + 1, 10.0)
    program.say("closed")
    return program


DRIVERS = {
    "_pardune in its reconnection pause": refuse_telemetry,
    "_glissan receiver outliving its Glissan": refuse_telemetry,
    "_glissan waiting for its logout reply": answer_logout_while_finalising,
}

LAST_REFERENCE_RUNS = 5


@pytest.mark.parametrize("name", list(LAST_REFERENCE_SNIPPETS))
def test_exit_while_a_daemon_thread_drops_the_last_reference(name, sim, telemetry):
    """The destructor releases the interpreter lock, and takes it back while the interpreter
    finalises; the exit status is 0."""
    ports = {"host": HOST, "password": PASSWORD, "control_port": sim.port,
             "receive_port": telemetry.port}
    snippet = LAST_REFERENCE_SNIPPETS[name].format(**ports)
    program_text = LAST_REFERENCE_PROGRAM.format(snippet=snippet, **ports)
    started = []

    def start():
        started.append(Program(program_text))
        return started[-1]

    try:
        for run_index in range(LAST_REFERENCE_RUNS):
            returncode, stderr = DRIVERS[name](start, sim, telemetry).finish()
            assert "terminate" not in stderr, (run_index, stderr)
            assert returncode == 0, (run_index, returncode, stderr)
    finally:
        for program in started:
            program.end()
