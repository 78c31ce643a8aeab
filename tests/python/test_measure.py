"""Measurements of the simulated sine through the package, in the units of
docs/boxsim-measurements.md."""
import select
import time

import numpy as np
import pytest

from conftest import LINES


@pytest.mark.parametrize("level, freq, line", [(1.0, 1000.0, 20), (2.0, 2500.0, 50)])
def test_auto_spectrum_peaks_at_the_sine_line_with_its_power(q, level, freq, line):
    q.outlevel(1, level)
    q.outsine(1, freq)
    request = q.datareq(1, LINES, "aspeca")
    assert request.wait(timeout=10) >= 1
    data = request.get()
    spectrum = data.values
    assert spectrum.shape == (1, LINES) and spectrum.dtype == np.float32
    assert int(np.argmax(spectrum[0])) == line
    # A sine of peak A on a line: A²/2 V² (Hann, no scalloping); the rest is input noise.
    assert spectrum[0, line] == pytest.approx(level**2 / 2, rel=1e-3)
    away = np.delete(spectrum[0], range(line - 2, line + 3))
    assert away.max() < 1e-6 * spectrum[0, line]
    assert data.overloads == ()


def test_time_blocks_in_counts_and_volts(sine):
    q = sine
    counts = q.datareq([1, 2], LINES, "timei").read(timeout=10).values
    volts = q.datareq([1, 2], LINES, "timea").read(timeout=10).values
    assert counts.dtype == np.int16 and counts.shape == (2, LINES)
    assert volts.dtype == np.float32 and volts.shape == (2, LINES)
    # Input 2 sees output 1 at half the level: each row is its own channel's.
    scale = [q.gain(1) / 23170, q.gain(2) / 23170]
    np.testing.assert_allclose(np.abs(counts).max(axis=1) * scale, [1.0, 0.5], rtol=2e-3)
    np.testing.assert_allclose(np.abs(volts).max(axis=1), [1.0, 0.5], rtol=2e-3)


@pytest.mark.parametrize("function, expected", [("xfer", 0.5), ("cspec", 0.25)])
def test_complex_functions_of_input_2_against_input_1(sine, function, expected):
    values = sine.datareq(2, LINES, function, ref=True).read(timeout=10).values
    assert values.dtype == np.complex64 and values.shape == (1, LINES)
    assert values[0, 20] == pytest.approx(expected, abs=1e-3)  # in phase: no imaginary part


def test_overload_is_named_in_the_data_the_status_notice_and_instatus(sine):
    q = sine
    notices = []
    q.on_status(notices.append)
    assert q.inpgain(1, 1.25) == pytest.approx(1.25)  # ranges are 10 V / 2^k
    q.outlevel(1, 2.0)  # 2 V peak passes √2 × 1.25 V
    try:
        data = q.datareq([1, 2], LINES, "aspeca").read(timeout=10)
        assert data.overloads == (1,)  # input 2 sees 1 V on its 10 V range
        deadline = time.monotonic() + 10
        while not any(n.overloads for n in notices) and time.monotonic() < deadline:
            select.select([q], [], [], 1)
            q.pump()
        assert {n.overloads for n in notices} in ({(1,)}, {(), (1,)})
        assert q.instatus().overloads == (1,)
    finally:
        q.on_status(None)
        q.inpgain(1, 10.0)
        q.outlevel(1, 1.0)
