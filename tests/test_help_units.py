"""help() of the model, solver, scene and trajectory entry points says which units and
conventions they take, as the Epson modules' help already does."""

import pytest

import _vesprin
import mirrowen
import ombrel
import talmuir

# Each entry point and the words its help must hold: the units of what it takes and returns,
# and the conventions a newcomer otherwise guesses at.
HELP_WORDS = [
    pytest.param(talmuir.KinematicModel,
                 ["radians", "metres", "(cos, sin)", "world frame", "package://", "SRDF"],
                 id="KinematicModel"),
    pytest.param(talmuir.KinematicModel.add_frame, ["metres", "taken as given"], id="add_frame"),
    pytest.param(ombrel.ClikSolver.__init__,
                 ["seconds", "metres", "radians", "package://", "world frame", "not checked"],
                 id="ClikSolver"),
    pytest.param(ombrel.MultiStartClikSolver.__init__, ["seconds", "metres", "radians"],
                 id="MultiStartClikSolver"),
    pytest.param(ombrel.TracIkSolver.__init__,
                 ["seconds", "metres", "radians", "package://", "world frame", "not checked"],
                 id="TracIkSolver"),
    pytest.param(ombrel, ["metres", "radians"], id="ombrel"),
    pytest.param(_vesprin, ["metres", "radians", "rigid"], id="_vesprin"),
    pytest.param(mirrowen.Mirrowen, ["seconds", "radians", "metres", "per second"],
                 id="Mirrowen"),
    pytest.param(mirrowen.JointTrajectoryState, ["seconds"], id="JointTrajectoryState"),
]


@pytest.mark.parametrize("entry_point, words", HELP_WORDS)
def test_help_names_units_and_conventions(entry_point, words):
    doc = entry_point.__doc__ or ""
    missing = [word for word in words if word not in doc]
    assert not missing, f"help() of {entry_point!r} does not mention {missing}"
