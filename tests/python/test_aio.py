"""asyncio iteration: the loop keeps running, cancellation leaves no thread."""

from __future__ import annotations

import asyncio
import contextlib
import sys
import threading
import time
from collections.abc import Awaitable

import pytest

import creader
from support.waiting import io_threads, wait_for


def aio_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name.startswith("creader-aio")]


async def wait_async(predicate, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        await asyncio.sleep(0.005)
    return True


def test_async_frames_do_not_block_the_loop(device):
    async def main() -> tuple[list[int], int]:
        ticks = 0

        async def ticker() -> None:
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.001)

        with creader.open(device.path) as session:
            assert wait_for(lambda: io_threads() == 1)
            tick_task = asyncio.create_task(ticker())
            seqs = []
            sender = threading.Timer(0.3, lambda: [device.send(2, s, 0, b"p") for s in range(4)])
            sender.start()
            try:
                async with contextlib.aclosing(session.aframes(timeout=10)) as frames:
                    async for f in frames:
                        seqs.append(f.seq)
                        if len(seqs) == 4:
                            break
            finally:
                sender.join()
                tick_task.cancel()
            return seqs, ticks

    seqs, ticks = asyncio.run(main())
    assert seqs == [0, 1, 2, 3]
    # The loop kept ticking during the 0.3 s with no frames.
    assert ticks > 10
    assert aio_threads() == []


def test_cancelling_the_consumer_ends_the_wait_and_leaves_no_thread(device):
    async def main() -> None:
        with creader.open(device.path) as session:
            async def consume() -> None:
                async for _ in session.abatches(poll_interval=0.2):
                    pass

            task = asyncio.create_task(consume())
            assert await wait_async(lambda: len(aio_threads()) == 1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            # The worker was joined before the cancellation finished.
            assert aio_threads() == []

    asyncio.run(main())
    assert wait_for(lambda: io_threads() == 0)


def test_async_iteration_ends_when_stopped_from_another_thread(device):
    async def main() -> list[int]:
        session = creader.open(device.path)
        seen: list[int] = []
        try:
            assert wait_for(lambda: io_threads() == 1)
            device.send(1, 0, 0, b"a")
            stopper = threading.Thread(target=lambda: (wait_for(lambda: seen), session.stop()))
            stopper.start()
            async for batch in session.abatches():
                seen.extend(f.seq for f in batch)
            stopper.join()
        finally:
            session.stop()
        return seen

    assert asyncio.run(main()) == [0]
    assert aio_threads() == [] and wait_for(lambda: io_threads() == 0)


def test_async_timeouts_and_send(device):
    async def main() -> None:
        with creader.open(device.path) as session:
            async with contextlib.aclosing(session.abatches(timeout=0.05)) as batches:
                assert await anext(batches) == []
            with pytest.raises(TimeoutError):
                async with contextlib.aclosing(session.aframes(timeout=0.05)) as frames:
                    await anext(frames)
            await session.asend(3, 9, 0, b"from a coroutine")
            # Read before the stop, which discards what is still queued.
            [f] = device.read_frames(1)
            assert (f.stream_id, f.seq, f.payload) == (3, 9, b"from a coroutine")
        assert aio_threads() == []

    asyncio.run(main())


@pytest.mark.parametrize(
    "kwargs, error",
    [({"poll_interval": 0}, ValueError), ({"poll_interval": None}, TypeError), ({"timeout": -1}, ValueError)],
)
def test_async_arguments_are_checked_at_call(device, kwargs, error):
    with creader.open(device.path) as session:
        with pytest.raises(error):
            session.abatches(**kwargs)
        with pytest.raises(error):
            session.aframes(**kwargs)


async def drain(session: creader.ReaderSession, got: list[int]) -> None:
    async for f in session.aframes(poll_interval=0.01):
        got.append(f.seq)


async def within(seconds: float, awaitable: Awaitable[None]) -> None:
    """Cancels `awaitable` after `seconds`, inside the calling task (3.10 has
    no asyncio.timeout; its wait_for runs the awaitable as another task)."""
    if sys.version_info >= (3, 11):
        async with asyncio.timeout(seconds):
            await awaitable
    else:
        await asyncio.wait_for(awaitable, seconds)


def test_cancelled_waits_lose_no_frame(device):
    count = 3000

    async def main() -> tuple[list[int], int]:
        got: list[int] = []
        cancels = 0
        # Cancel each iteration after this long; doubled after one that got
        # nothing, so that a slow machine (a sanitizer build) still advances.
        budget_s = 0.005
        with creader.open(device.path) as session:
            sender = threading.Thread(target=lambda: [device.send(1, seq, 0, b"c" * 32) for seq in range(count)])
            sender.start()
            try:
                while len(got) < count:
                    before = len(got)
                    try:
                        await within(budget_s, drain(session, got))
                    except asyncio.TimeoutError:  # TimeoutError from 3.11 on
                        cancels += 1
                    budget_s = 0.005 if len(got) > before else min(2 * budget_s, 1.0)
            finally:
                sender.join()
            assert session.dropped() == 0
        return got, cancels

    got, cancels = asyncio.run(main())
    assert cancels > 0
    assert got == list(range(count))
    assert aio_threads() == []


def test_an_iteration_abandoned_with_its_loop_leaves_no_thread(device):
    # The loop is closed without shutdown_asyncgens while a task is inside
    # the iteration: the generator's cleanup never runs.
    with creader.open(device.path) as session:
        loop = asyncio.new_event_loop()

        async def consume() -> None:
            async for _ in session.abatches():
                pass

        task = loop.create_task(consume())
        loop.run_until_complete(wait_async(lambda: len(aio_threads()) == 1))
        loop.close()
        assert wait_for(lambda: aio_threads() == []), aio_threads()
        assert not session.stopped
        del task  # never finished; asyncio reports it when it is collected
