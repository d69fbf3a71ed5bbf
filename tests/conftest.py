"""Fixtures shared by the test modules: an Epson controller simulator with a client logged in to
it, the controller's telemetry port, and the two-link arm with a collision scene over it. Each
fixture imports its module when it is first used, so a module that fails to build fails its own
tests only."""

import locale
import os
import shutil
import subprocess

import pytest

from epson_login import HOST, PASSWORD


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


@pytest.fixture(scope="session")
def decimal_comma_locale(tmp_path_factory):
    """A German locale compiled into a temporary directory (the machine may have none)."""
    if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("localedef or the de_DE locale source is not available")
    directory = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(directory / "de_DE.UTF-8")],
                   check=True, capture_output=True)
    return str(directory)


@pytest.fixture
def german_numbers(decimal_comma_locale):
    """The process's locale switched to one that writes numbers with a decimal comma."""
    previous_path = os.environ.get("LOCPATH")
    previous = locale.setlocale(locale.LC_ALL)
    os.environ["LOCPATH"] = decimal_comma_locale
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        assert locale.localeconv()["decimal_point"] == ","
        yield
    finally:
        locale.setlocale(locale.LC_ALL, previous)
        if previous_path is None:
            os.environ.pop("LOCPATH", None)
        else:
            os.environ["LOCPATH"] = previous_path


@pytest.fixture(scope="session")
def octomap_module():
    """The build tree's OctoMap file maker, which tools.octomap_files uses; skips (fails in CI)
    the tests that need it when it was not built."""
    import requires_build_tree

    return requires_build_tree.load_test_module("_octomap_files")


@pytest.fixture(scope="module")
def arm():
    """The two-link arm, built once per test module; tests that change the model build their own."""
    import talmuir

    model = talmuir.KinematicModel()
    from tools.robots import TWO_LINK_ARM

    model.build_from_urdf(TWO_LINK_ARM, "", "")
    return model


@pytest.fixture
def scene(arm):
    from _vesprin import Vesprin

    return Vesprin(arm)
