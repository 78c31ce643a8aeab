"""The package against the simulated bus: box 1 has output 1 wired to input 1 (the default) and
to input 2 at half the level, and answers data requests after 100 ms, so every wait really waits
on the notification descriptor; box 2 is a plain 4-input box.

Needs QUARLO_FIRMWARE (the firmware image) and the library in QUARLO_LIB or on the loader's path;
the bus is read once per process, so each test file runs in a process of its own (as ctest runs
them)."""
import os

import pytest

os.environ["QUARLO_BUS"] = "sim:QA4@1/in2=out1:0.5/answer=100,QA4@2"

import quarlo  # noqa: E402

FIRMWARE = os.environ["QUARLO_FIRMWARE"]
LINES = 1024  # at 51200 Hz: 50 Hz per line


@pytest.fixture(scope="module")
def q():
    with quarlo.Quarlo(FIRMWARE) as driver:
        driver.inpset([1, 2, 3], LINES)
        driver.compute(auto=[1, 2, 3], pairs=[(2, 1)])
        yield driver


@pytest.fixture
def sine(q):
    """Output 1: a sine of 1 V peak at 1 kHz (line 20)."""
    q.outlevel(1, 1.0)
    q.outsine(1, 1000.0)
    return q
