"""Fixtures shared by the test modules: an Epson controller simulator with a client logged in to
it, the controller's telemetry port, and the two-link arm with a collision scene over it. Each
fixture imports its module when it is first used, so a module that fails to build fails its own
tests only."""

import pytest

from epson_login import HOST, PASSWORD
from tools.robots import TWO_LINK_ARM


@pytest.fixture
def sim():
    from tools.epson_simulator import EpsonSimulator

    with EpsonSimulator(password=PASSWORD, motion_seconds=0.4) as simulator:
        yield simulator


@pytest.fixture
def telemetry():
    """The controller's telemetry port: a cycle of status and sample records every 5 ms."""
    from tools.epson_telemetry_simulator import TelemetrySimulator

    with TelemetrySimulator(rate_hz=200) as simulator:
        yield simulator


@pytest.fixture
def client(sim):
    """Logged in, with the login already taken out of sim.requests."""
    from _corvend import Corvend

    corvend = Corvend()
    corvend.connect(HOST, sim.port, PASSWORD)
    sim.requests.clear()
    yield corvend
    if corvend.is_connected():
        corvend.disconnect()


@pytest.fixture(scope="module")
def arm():
    """The two-link arm, built once per test module; tests that change the model build their own."""
    import talmuir

    model = talmuir.KinematicModel()
    model.build_from_urdf(TWO_LINK_ARM, "", "")
    return model


@pytest.fixture
def scene(arm):
    from _vesprin import Vesprin

    return Vesprin(arm)
