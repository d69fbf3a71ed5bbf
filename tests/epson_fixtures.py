"""Fixtures shared by the Corvend tests: a simulator per test and a client logged in to it."""

import pytest

from _corvend import Corvend
from epson_simulator import EpsonSimulator

HOST = "127.0.0.1"
PASSWORD = "s3cret-pw"


@pytest.fixture
def sim():
    with EpsonSimulator(password=PASSWORD, motion_seconds=0.4) as simulator:
        yield simulator


@pytest.fixture
def client(sim):
    """Logged in, with the login already taken out of sim.requests."""
    corvend = Corvend()
    corvend.connect(HOST, sim.port, PASSWORD)
    sim.requests.clear()
    yield corvend
    if corvend.is_connected():
        corvend.disconnect()
