"""Waiting for data requests on the notification descriptor: asyncio, select, time-outs."""
import asyncio
import select
import threading

import pytest

import quarlo
from conftest import FIRMWARE, LINES


def test_asyncio_waits_for_requests_at_once(sine):
    q = sine

    async def measure():
        first = q.datareq(1, LINES, "aspeca")
        second = q.datareq([1, 2], LINES, "timea")
        ticks = 0

        async def tick():  # the loop keeps running while the requests wait
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        done = await asyncio.gather(first.wait_async(timeout=10), second.wait_async(timeout=10))
        ticker.cancel()
        # The reader on the descriptor is gone once nobody waits.
        assert not asyncio.get_running_loop().remove_reader(q.fileno())
        return done, first.get(), second.get(), ticks

    done, spectrum, block, ticks = asyncio.run(measure())
    assert done == [1.0, 1.0]
    assert spectrum.values[0].argmax() == 20
    assert block.values.shape == (2, LINES)
    assert ticks > 1


def test_select_on_the_request(sine):
    request = sine.datareq(1, LINES, "aspeca")
    assert not request.done()  # answered only after 100 ms
    for _ in range(100):
        readable, _, _ = select.select([request], [], [], 10)
        assert readable == [request]
        if request.done():
            break
    assert request.done()
    # The same ready value through the dispatcher by keyword.
    assert sine.command("datardy", request.handle)[0].tolist() == [[1.0]]
    assert request.get().values[0].argmax() == 20


@pytest.fixture
def never_triggered(q):
    """Every record waits for input 3 (silent) to cross half its range: no data come."""
    q.trigger([1, 2, 3], mode="every", source="input", source_channel=3, level=50)
    yield q
    q.trigger([1, 2, 3])


@pytest.mark.parametrize("wait", [
    lambda request: request.wait(timeout=0.3),
    lambda request: asyncio.run(request.wait_async(timeout=0.3)),
], ids=["blocking", "asyncio"])
def test_wait_times_out_and_the_request_can_be_aborted(never_triggered, wait):
    q = never_triggered
    request = q.datareq(1, LINES, "aspeca")
    with pytest.raises(TimeoutError):
        wait(request)
    request.abort()
    q.trigger([1, 2, 3])
    assert q.datareq(1, LINES, "aspeca").read(timeout=10).values.shape == (1, LINES)


def test_waits_belong_to_the_opening_thread(q):
    request = q.datareq(1, LINES, "aspeca")
    failed = []
    worker = threading.Thread(target=lambda: failed.append(
        pytest.raises(RuntimeError, request.wait, 1)))
    worker.start()
    worker.join()
    assert failed
    request.read(timeout=10)


def test_two_drivers_on_one_thread_keep_their_own_notices(q):
    with quarlo.Quarlo(FIRMWARE) as other:
        q.inpset([1, 2, 3], LINES)
        q.compute(auto=[1, 2, 3], pairs=[(2, 1)])
        mine = q.datareq(1, LINES, "aspeca")
        theirs = other.datareq(2, LINES, "aspeca")
        # Waiting for theirs takes every message of the thread: mine must reach its owner.
        assert theirs.wait(timeout=10) == 1.0
        assert mine.wait(timeout=10) == 1.0
        assert mine.get().values.shape == theirs.get().values.shape == (1, LINES)
