"""A started Reader with a context manager, iteration and a stop that ends them.

A stopped native Reader returns empty batches at once and never waits again,
so a loop that only looks at batches cannot tell "stopped" from "nothing yet"
without spinning. ``ReaderSession`` keeps its own stopped flag, set before the
native stop, and its iterators end when the flag is set and the frames queued
before the stop have been handed out.

Frames taken from the native Reader but not handed out yet (the rest of a
batch when a ``frames()`` loop is left early, or the batch of an asyncio poll
that was cancelled) go back to the front of its inbox with ``requeue`` and
come first at the next call.

Python runs signal handlers between any two steps of Python code, and what
they raise can interrupt it anywhere, also right after a native call
returned its result. So frames are taken with ``poll_into``, which stores
them in a list that already has a name here, and every path that leaves
with frames not handed out calls the native ``requeue`` directly (a Python
helper could be interrupted on entry).

Where handlers run differs between versions, and the give-back is shaped
for all of them. Before 3.11 they also run on entering an except or finally
block, unless its first step opens a try, and after any conditional jump
taken by ``if`` or ``while`` (not by ``and`` or ``or``). So a give-back is a
finally block whose first statement is a ``try``, with nothing between it
and the ``requeue`` call but an ``and``; the path that hands the frames out
makes neither a call nor such a jump between marking them handed out and
handing them over.
"""

from __future__ import annotations

import math
import os
import threading
from collections.abc import AsyncGenerator, Generator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING

import _creader
from _creader import Frame, FrameArrays

from creader import _args, _iteration, aio
from creader._stamps import Stamps
from creader.device import check_device
from creader.link_clock import LinkClock
from creader.timesync import ClockEstimate

if TYPE_CHECKING:
    # typing_extensions names both on every version (Buffer is 3.12+ in
    # collections.abc, Self 3.11+ in typing); annotations are never evaluated.
    from typing_extensions import Buffer, Self


# How long a stop waits by default for the peer to take what was sent.
DEFAULT_LINGER_S = _creader.DEFAULT_LINGER_MS / 1000

# The least time between two attempts to reopen a device that went away.
# Long by default for the device side, where the host may take seconds to
# enumerate the gadget again; a host-side program can ask for 0.5 s.
DEFAULT_REOPEN_INTERVAL_S = _creader.DEFAULT_REOPEN_INTERVAL_MS / 1000

# The least time between two reopens the native watchdog keeps to: a
# shorter ``reopen_interval`` counts as this one. The native module's own.
MIN_REOPEN_INTERVAL_S = _creader.MIN_REOPEN_INTERVAL_MS / 1000

# Longest ``coalesce``: input held back longer would outlast any use of it.
# The native module's own bound, in seconds.
MAX_COALESCE_S = _creader.MAX_COALESCE_US / 1e6

# What a batch iteration gives back once its batch is handed out.
_NOTHING: tuple[Frame, ...] = ()
_NO_ARRAYS: tuple[FrameArrays, ...] = ()


def _linger_ms(linger: object) -> int:
    seconds = _args.check_seconds("linger", linger, allow_none=False)
    assert seconds is not None
    return min(_args.UINT32_MAX, math.ceil(seconds * 1000)) if math.isfinite(seconds) else _args.UINT32_MAX


def _linger_us(linger: object) -> int:
    seconds = _args.check_seconds("linger", linger, allow_none=False)
    assert seconds is not None
    if not seconds * 1e6 <= _args.UINT32_MAX:
        raise ValueError(f"linger must be at most {_args.UINT32_MAX / 1e6:.0f} seconds")
    return math.ceil(seconds * 1e6)


def _coalesce_us(coalesce: object) -> int:
    seconds = _args.check_seconds("coalesce", coalesce, allow_none=False)
    assert seconds is not None
    # Compared in the native unit, so the bound is exactly the native one.
    if not seconds * 1e6 <= _creader.MAX_COALESCE_US:
        raise ValueError(f"coalesce must be at most {MAX_COALESCE_S:g} seconds")
    return math.ceil(seconds * 1e6)


def _reopen_interval_ms(interval: object) -> int:
    seconds = _args.check_seconds("reopen_interval", interval, allow_none=False)
    assert seconds is not None
    if not math.isfinite(seconds):
        raise ValueError("reopen_interval must be a finite number of seconds")
    return min(_args.UINT32_MAX, math.ceil(seconds * 1000))


class ReaderSession:
    """One started ``_creader.Reader``; stop it with ``stop()`` or by leaving
    its ``with`` block.

    Threads: every method may be called from any thread. ``stop()`` may run
    in several threads at once; each returns once the reader has stopped.
    Use ``stop()`` here rather than ``native.stop()``: the iterators end only
    on this object's flag.
    """

    def __init__(
        self,
        path: _args.PathArg,
        max_depth: int = _creader.DEFAULT_MAX_DEPTH,
        *,
        max_bytes: int | None = None,
        linger: float = DEFAULT_LINGER_S,
        exclusive: bool = True,
        reopen_interval: float = DEFAULT_REOPEN_INTERVAL_S,
        coalesce: float = 0.0,
    ) -> None:
        path_bytes = _args.check_path(path)
        depth = _args.check_int("max_depth", max_depth, 1, _args.UINT64_MAX)
        limits = {} if max_bytes is None else {"max_bytes": _args.check_int("max_bytes", max_bytes, 1, _args.UINT64_MAX)}
        linger_ms = _linger_ms(linger)
        reopen_ms = _reopen_interval_ms(reopen_interval)
        coalesce_us = _coalesce_us(coalesce)
        exclusive = _args.check_bool("exclusive", exclusive)
        # A path that is there but is not a terminal is refused before the
        # native Reader opens it (and would write frames into it).
        check_device(path_bytes, allow_absent=True)
        self._path = os.fsdecode(path_bytes)
        self._stopped = threading.Event()
        self._clock = LinkClock()
        self._native = _creader.Reader(
            path_bytes,
            depth,
            linger_ms=linger_ms,
            exclusive=exclusive,
            reopen_interval_ms=reopen_ms,
            coalesce_us=coalesce_us,
            **limits,
        )

    # -- life cycle ----------------------------------------------------------

    def start(self) -> None:
        """Starts the background I/O thread (once; a stopped session stays stopped)."""
        if self._stopped.is_set():
            raise RuntimeError("a stopped ReaderSession cannot be started again; open a new one")
        self._native.start()

    def stop(self, linger: float | None = None) -> None:
        """Stops the reader; iterations end once the frames queued before are out.

        Messages sent before the stop are written first: the stop waits up
        to ``linger`` seconds (None: the session's own, 1 s by default) for
        the peer to take them. What it cannot deliver by then is counted in
        ``native.stats()["outbound_dropped"]``.
        """
        linger_ms = None if linger is None else _linger_ms(linger)
        # The flag goes first: a waiter woken by the native stop must see it.
        self._stopped.set()
        self._native.stop(linger_ms)

    @property
    def stopped(self) -> bool:
        return self._stopped.is_set()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.stop()

    # -- plain calls ---------------------------------------------------------

    @property
    def path(self) -> str:
        return self._path

    @property
    def native(self) -> _creader.Reader:
        """The native Reader, for calls this class does not wrap."""
        return self._native

    @property
    def clock(self) -> LinkClock:
        """The device's clock against the host's, estimated from the frames
        this session hands out (``creader.link_clock``): ``clock.to_host``
        puts a frame's ``ts_ns`` on the host's timeline (Unix-epoch ns, as a
        recording's log time)."""
        return self._clock

    def time_estimate(self) -> ClockEstimate | None:
        """The device clock's current offset, drift and bound (None until
        a second or so of stamped frames has come)."""
        return self._clock.estimate()

    def poll(self, timeout: float = 0.0, max_frames: int = 0, *, linger: float = 0.0) -> list[Frame]:
        """One wait of at most ``timeout`` seconds; the batch may be empty.

        Frames the session kept from an earlier call come first. ``linger``
        (seconds, up to about an hour): once a frame is in, wait on until it
        has waited that long, or ``max_frames`` are in; fewer, larger batches
        for that much latency."""
        timeout_s = _args.check_seconds("timeout", timeout, allow_none=False)
        assert timeout_s is not None
        limit = _args.check_int("max_frames", max_frames, 0, _args.UINT64_MAX)
        linger_us = _linger_us(linger)
        batch: list[Frame] = []
        unsent: Sequence[Frame] = batch
        try:
            self._native.poll_into(batch, _args.wait_ms(timeout_s), limit, linger_us=linger_us)
            self._clock.observe_batch(batch)
            unsent = _NOTHING
        finally:
            try:
                unsent and self._native.requeue(unsent)  # type: ignore[func-returns-value]  # an and: see the top
            finally:
                pass
        return batch

    def poll_arrays(self, timeout: float = 0.0, max_frames: int = 0, *, linger: float = 0.0) -> FrameArrays:
        """``poll`` with the batch as one ``FrameArrays`` (see ``arrays``),
        empty when the wait expired."""
        timeout_s = _args.check_seconds("timeout", timeout, allow_none=False)
        assert timeout_s is not None
        limit = _args.check_int("max_frames", max_frames, 0, _args.UINT64_MAX)
        linger_us = _linger_us(linger)
        taken: list[FrameArrays] = []
        unsent: Sequence[FrameArrays] = taken
        try:
            self._native.poll_arrays_into(taken, _args.wait_ms(timeout_s), limit, linger_us=linger_us)
            self._clock.observe_batch(Stamps(taken[0]))
            unsent = _NO_ARRAYS
        finally:
            try:
                unsent and self._native.requeue(unsent)  # type: ignore[func-returns-value]  # an and: see the top
            finally:
                pass
        return taken[0]

    def send(self, stream_id: int, seq: int, ts_ns: int, payload: Buffer | str) -> None:
        """Queues one message for the peer; never blocks on the device.

        ``payload`` may be any bytes-like object (a memoryview or a received
        Frame is copied) or a str, sent as UTF-8. RuntimeError once the
        session is stopped: nothing would ever send the message.
        """
        if self._stopped.is_set():
            raise RuntimeError("send on a stopped ReaderSession")
        _args.check_int("stream_id", stream_id, 0, _args.UINT32_MAX)
        _args.check_int("seq", seq, 0, _args.UINT32_MAX)
        _args.check_int("ts_ns", ts_ns, _args.INT64_MIN, _args.INT64_MAX)
        self._native.send(stream_id, seq, ts_ns, _args.check_payload(payload))

    def dropped(self) -> int:
        """Inbound frames discarded so far because the inbox was full."""
        return self._native.dropped()

    # -- iteration -----------------------------------------------------------

    def batches(
        self, timeout: float | None = None, *, max_frames: int = 0, linger: float = 0.0
    ) -> Generator[list[Frame], None, None]:
        """Batches of frames, oldest first, until the session is stopped.

        Each wait lasts at most ``timeout`` seconds (None: until frames come
        or the session stops); a wait that expires yields an empty list, so
        the consumer regains control regularly. ``linger``: as ``poll``.
        """
        timeout_s, limit = _iteration.check_args(timeout, max_frames)
        return self._batches(timeout_s, limit, _linger_us(linger))

    def frames(self, timeout: float | None = None, *, linger: float = 0.0) -> Generator[Frame, None, None]:
        """Single frames, oldest first, until the session is stopped.

        Raises TimeoutError when one wait lasts ``timeout`` seconds without a
        frame (None: wait as long as it takes). ``linger``: as ``poll``; the
        frames are taken in batches and handed out one at a time.
        """
        timeout_s, _ = _iteration.check_args(timeout, 0)
        return self._frames(timeout_s, _linger_us(linger))

    def arrays(
        self, timeout: float | None = None, *, max_frames: int = 0, linger: float = 0.0
    ) -> Generator[FrameArrays, None, None]:
        """``batches`` with each batch as one ``FrameArrays``: its
        ``stream_id``, ``seq``, ``ts_ns``, ``offsets`` and ``payload`` are
        arrays (memoryviews with a format code; ``numpy.frombuffer`` reads
        them without a copy), and no object is made per frame. A wait that
        expires yields an empty one. The arrays stay valid as long as any
        view of them lives, after the session too."""
        timeout_s, limit = _iteration.check_args(timeout, max_frames)
        return self._arrays(timeout_s, limit, _linger_us(linger))

    def _arrays(self, timeout_s: float | None, max_frames: int, linger_us: int) -> Generator[FrameArrays, None, None]:
        # _batches, step for step: see there and the top of the file.
        wait_ms = _args.MAX_WAIT_MS if timeout_s is None else _args.wait_ms(timeout_s)
        while True:
            taken: list[FrameArrays] = []
            unsent: Sequence[FrameArrays] = taken  # what goes back if we leave now
            try:
                self._native.poll_arrays_into(taken, wait_ms, max_frames, linger_us=linger_us)
                arrays = taken[0]
                self._clock.observe_batch(Stamps(arrays))
                step = _iteration.after_wait(arrays, stopped=self._stopped.is_set(), expired=timeout_s is not None)
                if step is _iteration.Next.END:
                    return
                if step is _iteration.Next.YIELD:
                    unsent = _NO_ARRAYS
                    yield arrays
            finally:
                try:
                    unsent and self._native.requeue(unsent)  # type: ignore[func-returns-value]  # an and: see the top
                finally:
                    pass

    def _batches(
        self, timeout_s: float | None, max_frames: int, linger_us: int = 0
    ) -> Generator[list[Frame], None, None]:
        wait_ms = _args.MAX_WAIT_MS if timeout_s is None else _args.wait_ms(timeout_s)
        while True:
            batch: list[Frame] = []
            unsent: Sequence[Frame] = batch  # what goes back if we leave now
            try:
                self._native.poll_into(batch, wait_ms, max_frames, linger_us=linger_us)
                self._clock.observe_batch(batch)
                # One native wait lasts the whole timeout, unless a stop ends
                # it. Decided inside the try: these are calls, and before
                # 3.11 a jump taken may run handlers too. From the
                # assignment to the yield nothing can.
                step = _iteration.after_wait(batch, stopped=self._stopped.is_set(), expired=timeout_s is not None)
                if step is _iteration.Next.END:
                    return
                if step is _iteration.Next.YIELD:
                    unsent = _NOTHING
                    yield batch
            finally:
                try:
                    unsent and self._native.requeue(unsent)  # type: ignore[func-returns-value]  # an and: see the top
                finally:
                    pass

    def _frames(self, timeout_s: float | None, linger_us: int = 0) -> Generator[Frame, None, None]:
        for batch in self._batches(timeout_s, 0, linger_us):
            handed_out = 0
            try:
                if not batch:
                    raise TimeoutError(f"no frame arrived within {timeout_s} s")
                for frame in batch:
                    handed_out += 1
                    yield frame
            finally:
                # Left early (break, close, an exception in the consumer):
                # the rest of the batch stays with the session.
                try:
                    self._native.requeue(batch[handed_out:])  # a try first: see the top
                finally:
                    pass

    # -- asyncio -------------------------------------------------------------

    def abatches(
        self, timeout: float | None = None, *, max_frames: int = 0, poll_interval: float = 0.1
    ) -> AsyncGenerator[list[Frame], None]:
        """``batches`` for ``async for``; see ``creader.aio.batches``."""
        return aio.batches(self, timeout, max_frames=max_frames, poll_interval=poll_interval)

    def aarrays(
        self, timeout: float | None = None, *, max_frames: int = 0, poll_interval: float = 0.1
    ) -> AsyncGenerator[FrameArrays, None]:
        """``arrays`` for ``async for``; see ``creader.aio.arrays``."""
        return aio.arrays(self, timeout, max_frames=max_frames, poll_interval=poll_interval)

    def aframes(self, timeout: float | None = None, *, poll_interval: float = 0.1) -> AsyncGenerator[Frame, None]:
        """``frames`` for ``async for``; see ``creader.aio.frames``."""
        return aio.frames(self, timeout, poll_interval=poll_interval)

    async def asend(self, stream_id: int, seq: int, ts_ns: int, payload: Buffer | str) -> None:
        """``send`` from a coroutine (RuntimeError once stopped). Sending only
        encodes and queues, so it runs on the loop's thread without blocking it."""
        self.send(stream_id, seq, ts_ns, payload)

    def __repr__(self) -> str:
        state = "stopped" if self.stopped else "running"
        return f"<ReaderSession {self._path!r} {state}>"


def open(  # noqa: A001 - mirrors builtins.open
    path: _args.PathArg,
    max_depth: int = _creader.DEFAULT_MAX_DEPTH,
    *,
    max_bytes: int | None = None,
    linger: float = DEFAULT_LINGER_S,
    exclusive: bool = True,
    reopen_interval: float = DEFAULT_REOPEN_INTERVAL_S,
    coalesce: float = 0.0,
) -> ReaderSession:
    """Creates and starts a Reader on the device at ``path``.

    Use it in a ``with`` block, which stops the reader when the block ends,
    also when it raises. Arguments are checked before anything starts:
    TypeError for a wrong type, ValueError for a wrong value. A missing
    device is not an error: the reader keeps trying to open it; a path that
    is there but is not a terminal raises ``NotADeviceError`` (an OSError).
    ``max_bytes`` bounds the payload bytes queued for Python (None: the
    native default, 64 MiB); the oldest frames go first, counted in
    ``dropped()``.

    Leaving the ``with`` block delivers what was sent: the stop waits up to
    ``linger`` seconds for the peer to take it, and counts what it could not
    deliver (``outbound_dropped``); 0 stops at once. The session owns the
    device: another Reader or program that holds it raises
    ``DeviceBusyError`` (an OSError, errno EBUSY) naming the holder.
    ``exclusive=False`` shares the device instead, at a price: the bytes
    that arrive are split between the programs that read it, so both see
    torn and missing frames.

    A device that goes away (unplugged, the USB host gone) is reopened by
    itself, at most once per ``reopen_interval`` seconds (default 10; less
    than ``MIN_REOPEN_INTERVAL_S``, 0.1, counts as 0.1): the outage a user
    sees lasts up to that long after the device is back. The long default suits the device side; a host-side
    program can use 0.5.

    ``coalesce`` (seconds, at most 1; default 0) lets input that arrives in a
    trickle gather in the driver: after a read that empties the device, the
    I/O thread waits that long before it reads again. At tens of thousands
    of small frames a second, 0.001 cuts its wake-ups and CPU time several
    times over, for at most that much added latency; sends and the stop are
    not delayed. With ``poll(linger=...)`` the interpreter is woken as
    seldom too.
    """
    session = ReaderSession(
        path,
        max_depth,
        max_bytes=max_bytes,
        linger=linger,
        exclusive=exclusive,
        reopen_interval=reopen_interval,
        coalesce=coalesce,
    )
    try:
        session.start()
    except BaseException:
        session.stop()
        raise
    return session
