"""The live clock estimate of one link, kept by its session.

The host's timeline here is the one recordings use for their log time:
nanoseconds since the Unix epoch, read once from the wall clock when the
session is made and carried on by the monotonic clock, so it never steps
when the wall clock is set. A device time mapped with ``to_host`` can thus
be compared with any recording's log time and with the host's wall clock
(to within the wall clock's own slew since the session began).

Each batch is stamped with that clock as it is taken from the native
Reader, after the frames may have waited in its inbox: later than their
true arrival, which the lower envelope of the estimate tolerates.
"""

from __future__ import annotations

import time
from collections.abc import Sequence

from creader.timesync import ClockEstimate, ClockEstimator, Segment, Stamped


class HostClock:
    """Wall-clock nanoseconds that never go backwards: the wall time at
    creation plus the monotonic time since."""

    def __init__(self) -> None:
        self._wall0_ns = time.time_ns()
        self._mono0_ns = time.monotonic_ns()

    def now_ns(self) -> int:
        return self._wall0_ns + time.monotonic_ns() - self._mono0_ns


class _Published:
    """What readers of a ``LinkClock`` see: replaced whole, never changed."""

    __slots__ = ("estimate", "segments")

    def __init__(self, estimate: ClockEstimate | None, segments: list[Segment]) -> None:
        self.estimate = estimate
        self.segments = segments


class LinkClock:
    """A ``ClockEstimator`` fed with batches stamped by a ``HostClock``.

    Threads: the thread that polls the session feeds it (``observe_batch``)
    and alone changes the estimator; any thread reads the estimate as last
    published, a snapshot replaced whole each time a bin of the estimator
    closes or a segment starts (at most a bin, 0.25 s, old). There is no
    lock on purpose: the feeding runs inside the session's iterators, where
    a signal handler may raise (KeyboardInterrupt) between any two steps,
    and from 3.14 on an exception raised right after a ``with`` statement's
    ``__enter__`` leaves the lock held, so the next batch would wait on it
    for ever.
    """

    def __init__(self, estimator: ClockEstimator | None = None, host_clock: HostClock | None = None) -> None:
        self._estimator = ClockEstimator() if estimator is None else estimator
        self._host_clock = HostClock() if host_clock is None else host_clock
        self._revision = self._estimator.revision
        self._published = _Published(self._estimator.estimate(), self._estimator.segments())

    def now_ns(self) -> int:
        """The host's time on this link's timeline."""
        return self._host_clock.now_ns()

    def observe_batch(self, frames: Sequence[Stamped]) -> None:
        """A batch just taken from the link: stamped now."""
        if frames:
            est = self._estimator
            est.observe_batch(frames, self._host_clock.now_ns())
            revision = est.revision
            if revision != self._revision:
                self._revision = revision
                self._published = _Published(est.estimate(), est.segments())

    def estimate(self) -> ClockEstimate | None:
        """The current estimate, or None while too few frames came."""
        return self._published.estimate

    def segments(self) -> list[Segment]:
        return list(self._published.segments)

    def current(self) -> Segment | None:
        """The open segment (None before the first stamped frame)."""
        segments = self._published.segments
        return segments[-1] if segments else None

    def to_host(self, device_ns: int) -> int | None:
        """A device time on the host's timeline (None while unknown)."""
        est = self.estimate()
        return None if est is None else est.to_host(device_ns)

    def to_device(self, host_ns: int) -> int | None:
        est = self.estimate()
        return None if est is None else est.to_device(host_ns)

    @property
    def unstamped(self) -> int:
        """Batches that carried no device time (0), so told nothing."""
        return self._estimator.unstamped
