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

import threading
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


class LinkClock:
    """A ``ClockEstimator`` fed with batches stamped by a ``HostClock``.

    Threads: every method may be called from any thread; one lock guards
    the estimator.
    """

    def __init__(self, estimator: ClockEstimator | None = None, host_clock: HostClock | None = None) -> None:
        self._estimator = ClockEstimator() if estimator is None else estimator
        self._host_clock = HostClock() if host_clock is None else host_clock
        self._lock = threading.Lock()

    def now_ns(self) -> int:
        """The host's time on this link's timeline."""
        return self._host_clock.now_ns()

    def observe_batch(self, frames: Sequence[Stamped]) -> None:
        """A batch just taken from the link: stamped now."""
        if frames:
            host_ns = self._host_clock.now_ns()
            with self._lock:
                self._estimator.observe_batch(frames, host_ns)

    def estimate(self) -> ClockEstimate | None:
        """The current estimate, or None while too few frames came."""
        with self._lock:
            return self._estimator.estimate()

    def segments(self) -> list[Segment]:
        with self._lock:
            return self._estimator.segments()

    def current(self) -> Segment | None:
        """The open segment (None before the first stamped frame)."""
        with self._lock:
            return self._estimator.current()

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
        with self._lock:
            return self._estimator.unstamped
