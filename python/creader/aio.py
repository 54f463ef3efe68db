"""asyncio iteration over a ReaderSession.

The native wait releases the GIL but still blocks its thread, so it runs on
one private worker thread per iteration, never on the loop's thread. Each
wait lasts at most ``poll_interval`` seconds: when the consuming task is
cancelled, the iteration waits (without blocking the loop) for the wait in
flight to return and joins its worker before the cancellation goes on, so
no thread outlives the iteration. Frames that the cancelled wait took go
back to the session, first in line, and so does the rest of a batch that
``frames`` had not handed out when the iteration ended.

Leaving an ``async for`` early with ``break`` closes the generator only when
it is collected; wrap it in ``contextlib.aclosing`` to release its worker at
once.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import itertools
import threading
from collections.abc import AsyncGenerator, Callable, Sequence
from typing import Any, Protocol, TypeVar

import _creader
from _creader import Frame, FrameArrays

from creader import _args, _iteration
from creader._stamps import Stamps
from creader.link_clock import LinkClock
from creader.timesync import Stamped

# What one poll returns: a list of Frames, or one FrameArrays.
_Batch = TypeVar("_Batch", list[Frame], FrameArrays)
_T = TypeVar("_T")


class Source(Protocol):
    """What an iteration needs of a session (``ReaderSession`` is one)."""

    @property
    def native(self) -> _creader.Reader: ...

    @property
    def stopped(self) -> bool: ...

    @property
    def clock(self) -> LinkClock: ...


def batches(
    session: Source,
    timeout: float | None = None,
    *,
    max_frames: int = 0,
    poll_interval: float = 0.1,
) -> AsyncGenerator[list[Frame], None]:
    """Batches of frames until the session is stopped.

    A wait that lasts ``timeout`` seconds without frames yields an empty list
    (None: wait as long as it takes).
    """
    timeout_s, limit = _iteration.check_args(timeout, max_frames)
    interval_s = _check_interval(poll_interval)
    return _batches(session, timeout_s, limit, interval_s)


def arrays(
    session: Source,
    timeout: float | None = None,
    *,
    max_frames: int = 0,
    poll_interval: float = 0.1,
) -> AsyncGenerator[FrameArrays, None]:
    """``batches`` with each batch as one ``FrameArrays`` (see
    ``ReaderSession.arrays``); an expired wait yields an empty one."""
    timeout_s, limit = _iteration.check_args(timeout, max_frames)
    interval_s = _check_interval(poll_interval)
    return _polls(session, session.native.poll_arrays, Stamps, timeout_s, limit, interval_s)


def frames(session: Source, timeout: float | None = None, *, poll_interval: float = 0.1) -> AsyncGenerator[Frame, None]:
    """Single frames until the session is stopped; TimeoutError when one wait
    lasts ``timeout`` seconds without a frame."""
    timeout_s, _ = _iteration.check_args(timeout, 0)
    interval_s = _check_interval(poll_interval)
    return _frames(session, timeout_s, interval_s)


def _check_interval(poll_interval: object) -> float:
    interval_s = _args.check_seconds("poll_interval", poll_interval, allow_none=False)
    assert interval_s is not None
    if interval_s == 0:
        raise ValueError("poll_interval must be more than 0 seconds")
    return interval_s


def _batches(
    session: Source, timeout_s: float | None, max_frames: int, interval_s: float
) -> AsyncGenerator[list[Frame], None]:
    return _polls(session, session.native.poll_batch, _same, timeout_s, max_frames, interval_s)


def _same(batch: list[Frame]) -> list[Frame]:
    return batch


async def _polls(
    session: Source,
    poll: Callable[..., _Batch],
    stamps: Callable[[_Batch], Sequence[Stamped]],
    timeout_s: float | None,
    max_frames: int,
    interval_s: float,
) -> AsyncGenerator[_Batch, None]:
    """Batches as ``poll`` (a native Reader's poll_batch or poll_arrays)
    returns them; ``stamps`` shows a batch to the session's clock."""
    loop = asyncio.get_running_loop()
    slice_ms = _args.wait_ms(interval_s)
    worker = _PollWorker(idle_s=max(_IDLE_S, interval_s))
    in_flight: concurrent.futures.Future[_Batch] | None = None
    try:
        while True:
            deadline = None if timeout_s is None else loop.time() + timeout_s
            while True:
                wait_ms = slice_ms
                if deadline is not None:
                    wait_ms = min(slice_ms, _args.wait_ms(max(0.0, deadline - loop.time())))
                in_flight = worker.submit(poll, wait_ms, max_frames)
                batch = await asyncio.wrap_future(in_flight)
                in_flight = None
                session.clock.observe_batch(stamps(batch))
                # Waits are sliced, so the timeout has expired only at the deadline.
                expired = deadline is not None and loop.time() >= deadline
                step = _iteration.after_wait(batch, stopped=session.stopped, expired=expired)
                if step is _iteration.Next.END:
                    return
                if step is _iteration.Next.YIELD:
                    break
            yield batch
    finally:
        await _retire(session, worker, in_flight)


async def _retire(
    session: Source,
    worker: _PollWorker,
    in_flight: concurrent.futures.Future[list[Frame]] | concurrent.futures.Future[FrameArrays] | None,
) -> None:
    """Joins the worker; waits off the loop for a poll still running, whose
    frames go back to the session."""
    if in_flight is not None:
        # Runs when the poll returns, or at once if it already has; a poll
        # that never started (cancelled in the queue) took nothing.
        def give_back(done: concurrent.futures.Future[list[Frame]] | concurrent.futures.Future[FrameArrays]) -> None:
            if not done.cancelled() and done.exception() is None:
                session.native.requeue(done.result())

        in_flight.add_done_callback(give_back)
    worker.shutdown(wait=False, cancel_futures=True)
    try:
        if in_flight is not None and not in_flight.done():
            # asyncio.wait never raises the future's own outcome.
            await asyncio.wait([asyncio.wrap_future(in_flight)])
    finally:
        # Quick once no poll runs; if this task was cancelled again while
        # waiting above, it blocks for at most one poll interval.
        worker.shutdown(wait=True)


async def _frames(session: Source, timeout_s: float | None, interval_s: float) -> AsyncGenerator[Frame, None]:
    source = _batches(session, timeout_s, 0, interval_s)
    try:
        async for batch in source:
            if not batch:
                raise TimeoutError(f"no frame arrived within {timeout_s} s")
            handed_out = 0
            try:
                for frame in batch:
                    handed_out += 1
                    yield frame
            finally:
                session.native.requeue(batch[handed_out:])
    finally:
        await source.aclose()


# How long a poll worker's thread stays without a poll before it ends.
_IDLE_S = 1.0
_worker_numbers = itertools.count()


class _PollWorker:
    """Runs the polls of one iteration, one at a time, on a private thread.

    The thread ends once it has had no poll for ``idle_s`` seconds and comes
    back with the next one. So an iteration that nobody drives any more (its
    event loop was closed without ``shutdown_asyncgens``, which never runs
    the generator's cleanup) leaves no thread behind, whatever keeps the
    generator itself alive.
    """

    def __init__(self, idle_s: float) -> None:
        self._idle_s = idle_s
        self._name = f"creader-aio_{next(_worker_numbers)}"
        self._cond = threading.Condition()
        self._jobs: collections.deque[tuple[concurrent.futures.Future[Any], Callable[[], Any]]] = collections.deque()
        self._thread: threading.Thread | None = None
        self._closed = False

    def submit(self, fn: Callable[[int, int], _T], wait_ms: int, max_frames: int) -> concurrent.futures.Future[_T]:
        future: concurrent.futures.Future[_T] = concurrent.futures.Future()
        with self._cond:
            if self._closed:
                raise RuntimeError("the iteration has ended")
            self._jobs.append((future, lambda: fn(wait_ms, max_frames)))
            if self._thread is None:
                # Daemon: at exit the interpreter does not wait for a poll.
                self._thread = threading.Thread(target=self._run, name=self._name, daemon=True)
                self._thread.start()
            else:
                self._cond.notify()
        return future

    def shutdown(self, *, wait: bool, cancel_futures: bool = False) -> None:
        with self._cond:
            self._closed = True
            if cancel_futures:
                while self._jobs:
                    self._jobs.popleft()[0].cancel()
            self._cond.notify()
            thread = self._thread
        if wait and thread is not None and thread is not threading.current_thread():
            thread.join()

    def _run(self) -> None:
        while True:
            with self._cond:
                if not self._jobs and not self._closed:
                    self._cond.wait(self._idle_s)
                if not self._jobs:
                    self._thread = None
                    return
                future, job = self._jobs.popleft()
            if not future.set_running_or_notify_cancel():
                continue
            try:
                result = job()
            except BaseException as e:  # noqa: BLE001 - handed to the awaiting task
                future.set_exception(e)
            else:
                future.set_result(result)
            del future, job
