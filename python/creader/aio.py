"""asyncio iteration over a ReaderSession.

The native wait releases the GIL but still blocks its thread, so it runs on
one private worker thread per iteration, never on the loop's thread. Each
wait lasts at most ``poll_interval`` seconds: when the consuming task is
cancelled, the iteration waits (without blocking the loop) for the wait in
flight to return and joins its worker before the cancellation goes on, so
no thread outlives the iteration.

Leaving an ``async for`` early with ``break`` closes the generator only when
it is collected; wrap it in ``contextlib.aclosing`` to release its worker at
once.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
from collections.abc import AsyncGenerator
from typing import TYPE_CHECKING

from _creader import Frame

from creader import _args

if TYPE_CHECKING:
    from creader.session import ReaderSession


def batches(
    session: ReaderSession,
    timeout: float | None = None,
    *,
    max_frames: int = 0,
    poll_interval: float = 0.1,
) -> AsyncGenerator[list[Frame], None]:
    """Batches of frames until the session is stopped.

    A wait that lasts ``timeout`` seconds without frames yields an empty list
    (None: wait as long as it takes).
    """
    timeout_s = _args.check_seconds("timeout", timeout, allow_none=True)
    limit = _args.check_int("max_frames", max_frames, 0, _args.UINT64_MAX)
    interval_s = _check_interval(poll_interval)
    return _batches(session, timeout_s, limit, interval_s)


def frames(session: ReaderSession, timeout: float | None = None, *, poll_interval: float = 0.1) -> AsyncGenerator[Frame, None]:
    """Single frames until the session is stopped; TimeoutError when one wait
    lasts ``timeout`` seconds without a frame."""
    timeout_s = _args.check_seconds("timeout", timeout, allow_none=True)
    interval_s = _check_interval(poll_interval)
    return _frames(session, timeout_s, interval_s)


def _check_interval(poll_interval: object) -> float:
    interval_s = _args.check_seconds("poll_interval", poll_interval, allow_none=False)
    assert interval_s is not None
    if interval_s == 0:
        raise ValueError("poll_interval must be more than 0 seconds")
    return interval_s


async def _batches(
    session: ReaderSession, timeout_s: float | None, max_frames: int, interval_s: float
) -> AsyncGenerator[list[Frame], None]:
    loop = asyncio.get_running_loop()
    native = session.native
    slice_ms = _args.wait_ms(interval_s)
    worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="creader-aio")
    in_flight: concurrent.futures.Future[list[Frame]] | None = None
    try:
        while True:
            deadline = None if timeout_s is None else loop.time() + timeout_s
            while True:
                wait_ms = slice_ms
                if deadline is not None:
                    wait_ms = min(slice_ms, _args.wait_ms(max(0.0, deadline - loop.time())))
                in_flight = worker.submit(native.poll_batch, wait_ms, max_frames)
                batch = await asyncio.wrap_future(in_flight)
                in_flight = None
                if batch:
                    break
                if session.stopped:
                    return
                if deadline is not None and loop.time() >= deadline:
                    break
            yield batch
    finally:
        await _retire(worker, in_flight)


async def _retire(
    worker: concurrent.futures.ThreadPoolExecutor, in_flight: concurrent.futures.Future[list[Frame]] | None
) -> None:
    """Joins the worker; waits off the loop for a poll still running."""
    worker.shutdown(wait=False, cancel_futures=True)
    try:
        if in_flight is not None and not in_flight.done():
            # asyncio.wait never raises the future's own outcome.
            await asyncio.wait([asyncio.wrap_future(in_flight)])
    finally:
        # Quick once no poll runs; if this task was cancelled again while
        # waiting above, it blocks for at most one poll interval.
        worker.shutdown(wait=True)


async def _frames(session: ReaderSession, timeout_s: float | None, interval_s: float) -> AsyncGenerator[Frame, None]:
    source = _batches(session, timeout_s, 0, interval_s)
    try:
        async for batch in source:
            if not batch:
                raise TimeoutError(f"no frame arrived within {timeout_s} s")
            for frame in batch:
                yield frame
    finally:
        await source.aclose()
