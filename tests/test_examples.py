"""The README's first command runs examples/demo.py: every example script must run to its end, in
a process of its own, and print its main lines."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

# What the IK step prints before it solves, and where the Epson demo's motions take the simulated
# robot (a joint target moves its joints, a pose target its tool point).
IK_TARGET = ["IK target: the tool0 pose of q = [ 0.4 -1.2  1.5 -0.8  1.1  0.3]",
             "another IK branch can come back"]
MOTIONS = ["before the motions: joints (deg): [0.0, 10.0, -20.0, 30.0, -40.0, 50.0]",
           "after Go AglToPls(10, 20, -30, 40, -50, 60): joints (deg): "
           "[10.0, 20.0, -30.0, 40.0, -50.0, 60.0]",
           "after Move XY(300, 0, 400, 90, 0, 180): tool point [X, Y, Z, U, V, W]: "
           "[300.0, 0.0, 400.0, 90.0, 0.0, 180.0]"]

# Lines each script must print (substrings, in this order); a script not listed must at least
# run cleanly and print something.
MAIN_LINES = {
    "demo.py": ["== Kinematic model (talmuir)", "self-collision: False", "self-collision: True",
                "== Collision scene (_vesprin)", "colliding: False", "colliding: True",
                "colliding geometries: ['attached/tool_box/bounding_box']",
                "== Inverse kinematics (ombrel)", *IK_TARGET, "converged=True",
                "== Joint trajectory (mirrowen)", "(final)",
                "== Epson controller session", "Connected to 127.0.0.1:", *MOTIONS,
                "Disconnected from 127.0.0.1:"],
    "demo_collision.py": ["attached to tool0: attached/tool_box/bounding_box", "lifted:",
                          "colliding geometries: []", "reaching:",
                          "colliding geometries: ['attached/tool_box/bounding_box']"],
    "demo_ik.py": [*IK_TARGET, "converged=True"],
    "demo_trajectory.py": ["== Joint trajectory (mirrowen)", "(final)"],
    "demo_epson.py": ["Connected to 127.0.0.1:", "logged in: True",
                      "TCP offset [x, y, z, rx, ry, rz] (m, deg): [0.0, 0.0, 0.12, 0.0, 0.0, 0.0]",
                      *MOTIONS, "Disconnected from 127.0.0.1:", '$Execute,"Tool 2"',
                      "tool after disconnect: 2 - motors on: False"],
}


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_example_runs_to_its_end(script):
    # The child sees the modules this test sees (an installed build or a developer's PYTHONPATH).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, str(script)], cwd=ROOT, env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Traceback" not in run.stderr, run.stderr
    assert run.stdout.strip(), "printed nothing"
    position = 0
    for line in MAIN_LINES.get(script.name, []):
        found = run.stdout.find(line, position)
        assert found >= 0, f"missing or out of order: {line!r}\n{run.stdout}"
        position = found + len(line)


def test_every_listed_example_exists():
    assert set(MAIN_LINES) <= {p.name for p in EXAMPLES}
