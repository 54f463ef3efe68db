"""One loop that takes batches from a session and hands them to listeners.

Every command that consumes frames (monitor, record) is a ``PollLoop`` with
its own listeners: the statistics, the periodic view, the file writer. The
loop owns the timing, so the listeners need none of their own:

1. Wait for frames, at most until the next tick, the end of the run or
   ``MAX_WAIT_S``, whichever comes first (so that a stop request is seen
   within ``MAX_WAIT_S``).
2. Read the clock once; hand a non-empty batch to every listener's
   ``on_batch``, in the order the listeners were given (``on_arrays``, the
   batch as one ``FrameArrays``, in a loop made with ``arrays=True``).
3. If a refresh period has passed, call every listener's ``on_tick``.
4. Repeat until the duration has passed or the stop flag is set (SIGINT,
   SIGTERM, or another thread).
5. Stop the session, hand out the frames it still held (as in 2), then
   call every ``on_stop``.

All calls come from the thread that runs the loop, one at a time, so a
listener needs no lock of its own for them. A listener that raises ends the
loop at once: the exception propagates out of ``run``, ``on_stop`` is not
called, and the session is left to its owner to stop.
"""

from __future__ import annotations

import contextlib
import math
import threading
import time
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any

from creader import _signals
from creader.listener import Listener
from creader.session import ReaderSession

if TYPE_CHECKING:
    from typing_extensions import Self  # typing.Self is 3.11+

# Longest single wait, so that the end, a tick and a stop request are
# noticed promptly.
MAX_WAIT_S = 0.2

# How long a command's loop lets the first frame of a batch wait for others
# (``ReaderSession.poll``'s linger): a millisecond the monitor, a recorder
# or a server never notices, and far fewer wake-ups of the interpreter at
# high frame rates, which leaves the other threads their share.
COMMAND_LINGER_S = 0.001

# How long a command's Reader lets input gather in the driver after a read
# that emptied it (``creader.open``'s coalesce): the same millisecond, and
# far fewer wake-ups of the I/O thread when small frames come one by one.
COMMAND_COALESCE_S = 0.001


class PollLoop:
    """Runs listeners over a session, with a refresh period and an end.

    ``linger_s``: see COMMAND_LINGER_S (0: every frame at once).
    ``arrays``: poll batches as arrays, no object per frame, for listeners
    that take them (``on_arrays``).

    Use it as a context manager around the session's setup: from entering
    it, SIGINT and SIGTERM (on the main thread) only set the stop flag, so
    the loop ends in order and the listeners see ``on_stop``. ``stop`` (an
    event another thread may set) is that flag; by default a new one.
    """

    def __init__(
        self,
        *,
        refresh_s: float,
        duration_s: float | None = None,
        stop: threading.Event | None = None,
        linger_s: float = COMMAND_LINGER_S,
        arrays: bool = False,
    ) -> None:
        self._refresh_s = refresh_s
        self._arrays = arrays
        self._linger_s = linger_s
        self._duration_s = duration_s
        self._stop = threading.Event() if stop is None else stop
        self._signals = contextlib.ExitStack()

    def __enter__(self) -> Self:
        self._signals.enter_context(_signals.interrupt_flag(self._stop))
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self._signals.close()

    def wait_until(self, ready: Callable[[], bool], step_s: float) -> bool:
        """Before ``run``: waits until ``ready()`` is true, asking every
        ``step_s``, or until a stop is requested (SIGINT, SIGTERM, another
        thread). True when ready. The run's duration counts from ``run``."""
        while not self._stop.is_set():
            if ready():
                return True
            self._stop.wait(step_s)
        return False

    def request_stop(self) -> None:
        """Ends the loop within one wait; any thread may call it."""
        self._stop.set()

    def run(self, session: ReaderSession, listeners: Sequence[Listener]) -> None:
        """Runs until the duration has passed or a stop is requested; then
        stops ``session`` and finishes as described in the module comment."""
        started_s = time.monotonic()
        end_s = math.inf if self._duration_s is None else started_s + self._duration_s
        next_tick_s = started_s + self._refresh_s
        # Decided once: a batch is a list of Frames or one FrameArrays, and
        # goes to the listeners' method for it.
        poll: Callable[..., Any] = session.poll_arrays if self._arrays else session.poll
        takers: list[Callable[[Any, float], None]] = [
            listener.on_arrays if self._arrays else listener.on_batch for listener in listeners]
        while not self._stop.is_set():
            now_s = time.monotonic()
            if now_s >= end_s:
                break
            batch = poll(max(0.0, min(MAX_WAIT_S, next_tick_s - now_s, end_s - now_s)), linger=self._linger_s)
            now_s = time.monotonic()
            if batch:
                for take in takers:
                    take(batch, now_s)
            if now_s >= next_tick_s:
                for listener in listeners:
                    listener.on_tick(now_s)
                next_tick_s = max(next_tick_s + self._refresh_s, now_s)
        session.stop()
        # Frames queued before the stop are still in the inbox.
        while batch := poll(0):
            now_s = time.monotonic()
            for take in takers:
                take(batch, now_s)
        now_s = time.monotonic()
        for listener in listeners:
            listener.on_stop(now_s)
