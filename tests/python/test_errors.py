"""Failures raise QuarloError with the driver's own text; bad arguments are refused before they
reach the driver."""
import pytest

import quarlo
from conftest import FIRMWARE, LINES


def test_failed_start_carries_the_drivers_text_and_releases_the_driver():
    with pytest.raises(quarlo.QuarloError) as failed:
        quarlo.Quarlo("/nonexistent/quarlo.out")
    assert failed.value.text == "Download File Not Found [/nonexistent/quarlo.out]\n"
    # The reference of the failed start was given back: a start afterwards works from scratch.
    with quarlo.Quarlo(FIRMWARE) as q:
        assert q.inputs == 8 and q.outputs == 4


@pytest.mark.parametrize("call, command, text, code", [
    (lambda q: q.outsine(9, 1000.0), "outsine",
     "Quarlo(outsine,... 9) 2nd argument must be between 1 and 4\n", None),
    (lambda q: q.datareq(4, LINES, "aspeca"), "datareq",
     "Warning: Channel 4 is not Enabled! Need to set 'inpset'\n", -2),
    (lambda q: q.datareq(3, LINES, "xfer", ref=True), "datareq",
     "Cross function [3 1] not enabled\n", -2),
    (lambda q: q.command("datardy", 99), "datardy", " DataRdy error, invalid handle\n", None),
], ids=["output-outside-box", "input-not-enabled", "cross-not-enabled", "by-keyword"])
def test_driver_errors(q, call, command, text, code):
    with pytest.raises(quarlo.QuarloError) as failed:
        call(q)
    assert (failed.value.command, failed.value.text, failed.value.code) == (command, text, code)
    # The error belongs to that command only: the next one succeeds.
    q.outsine(1, 1000.0)


@pytest.mark.parametrize("call", [
    lambda q: q.inpset(29, LINES),
    lambda q: q.inpset([], LINES),
    lambda q: q.datareq(1, LINES, "spectrum"),
    lambda q: q.datareq(1, 40000, "aspeca"),
    lambda q: q.trigger(1, delay=40000),
    lambda q: q.trigger(1, mode="sometimes"),
    lambda q: q.process([1, 2], windows=[1, 2, 3]),
    lambda q: q.sendarb([0.5], 1),
    lambda q: q.setwindow(7, [1, 2, 3]),
], ids=["channel-29", "no-channel", "function-name", "lines-16-bit", "delay-16-bit", "mode-name",
        "window-count", "one-sample", "coefficient-count"])
def test_bad_arguments_are_refused_before_the_driver(q, call):
    with pytest.raises(ValueError):
        call(q)


def test_read_request_and_closed_driver():
    with quarlo.Quarlo(FIRMWARE) as q:
        q.inpset(1, LINES)
        q.compute(auto=[1])
        request = q.datareq(1, LINES, "aspeca")
        request.read(timeout=10)
        with pytest.raises(quarlo.QuarloError, match="read or aborted"):
            request.get()
    with pytest.raises(quarlo.QuarloError, match="closed"):
        q.outsine(1, 1000.0)
