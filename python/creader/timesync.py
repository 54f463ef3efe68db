"""A device's clock on the host's timeline, estimated from the frames alone.

Every frame carries the device's timestamp (``ts_ns``) and reaches the host
some time after it was stamped: the link's delay, never negative, with a
floor (USB polling) and a long tail (scheduling, full buffers). So for each
sample ``d = host arrival − device time`` is the true ``host − device``
plus a delay, and the *lower envelope* of ``d`` over time is the clock
relation itself. ``ClockEstimator`` keeps, per bin of ``bin_s`` of host
time, the sample with the least ``d``; over the last ``window_bins`` bins it
fits the line that lies below every bin minimum and is highest on average
(the lower convex hull's edge at the bins' mean device time), which no late
sample can pull up or down. That line gives the offset and the drift; how
far the bin minima sit above it gives the error bound.

Conventions: ``offset_ns`` is how far the device clock is *ahead* of the
host's (device − host) at a given moment, ``drift_ppm`` how much faster it
runs (device ns per host ns, minus 1, in millionths). The estimate includes
the link's fixed minimum delay, which nothing seen from one side can tell
apart from the offset (a device that is really 3.2 s ahead over a link of
0.1 ms minimum delay shows 3.1999 s); the bound covers the rest.

Steps and reboots: a sample whose device time is more than ``back_ns``
(0.5 s) before the previous one (a reboot, a clock set back), or which lies
more than ``step_ns`` (5 ms) below the line (a clock set forward: a frame
cannot arrive before it was sent), starts a new segment at once. Samples
that all lie more than ``step_ns`` above the line for ``confirm_s`` (2 s)
of host time and at least ``confirm_samples`` (16) samples (a small step
back) start one too, from the first of them; a shorter run of late samples
is only the link's tail, or a host too busy to read for a while, and a
frame of one stream stamped a little before one of another already seen is
no step either.

A stream that stops and resumes stays in its segment when it resumes on the
line; the allowance grows with the gap by ``drift_tolerance_ppm``, because
drift measured before the gap is only known so well.

Cost: ``observe`` is a few comparisons per sample; the fit runs over at
most ``window_bins`` points, once per closed bin while they are few and
once per sixteenth of the window after, so a long window (a whole
recording) costs O(log n) per bin, amortised. The module reads no clock:
the caller passes both times (integers, nanoseconds).
"""

from __future__ import annotations

import dataclasses
from collections import deque
from collections.abc import Iterable, Sequence
from typing import Protocol

# Why a segment began.
FIRST = "first"
STEP_BACK = "device time went back"  # a reboot or a clock set back
STEP_FORWARD = "device time jumped ahead"
LATE_STEP_BACK = "device time stepped back"  # a small step back, seen as lasting lateness


class Stamped(Protocol):
    """Anything with a device time: a Frame, a RecordedFrame."""

    @property
    def ts_ns(self) -> int: ...


@dataclasses.dataclass(frozen=True, slots=True)
class ClockLine:
    """``host − device = gap_ns + slope × (device − device_ref_ns)``; maps
    device time to host time and back."""

    device_ref_ns: int
    gap_ns: float  # host − device at device_ref_ns
    slope: float

    def to_host(self, device_ns: int) -> int:
        return device_ns + round(self.gap_ns + self.slope * (device_ns - self.device_ref_ns))

    def to_device(self, host_ns: int) -> int:
        # host − ref = (device − ref)(1 + slope) + gap
        return self.device_ref_ns + round((host_ns - self.device_ref_ns - self.gap_ns) / (1.0 + self.slope))

    @property
    def drift_ppm(self) -> float:
        return -self.slope / (1.0 + self.slope) * 1e6

    def offset_ns_at(self, device_ns: int) -> int:
        """device − host at ``device_ns``."""
        return device_ns - self.to_host(device_ns)


@dataclasses.dataclass(frozen=True, slots=True)
class ClockEstimate:
    """The clock relation of one segment, as known at its latest sample."""

    offset_ns: int  # device − host at device_ns
    drift_ppm: float
    bound_ns: int  # the offset at device_ns is within this of the truth (plus the minimum delay)
    device_ns: int  # the latest sample's device time
    host_ns: int  # its host arrival time
    segment: int  # its segment's ``Segment.index``
    segment_start_host_ns: int
    line: ClockLine

    def to_host(self, device_ns: int) -> int:
        return self.line.to_host(device_ns)

    def to_device(self, host_ns: int) -> int:
        return self.line.to_device(host_ns)


@dataclasses.dataclass(frozen=True, slots=True)
class Segment:
    """A stretch of samples from one unbroken device clock."""

    index: int  # 0 for the first segment ever, counting those no longer kept
    reason: str  # FIRST, STEP_BACK, STEP_FORWARD or LATE_STEP_BACK
    start_device_ns: int
    start_host_ns: int
    end_device_ns: int  # the latest sample's
    end_host_ns: int
    samples: int
    estimate: ClockEstimate | None  # None while too short to tell

    def to_host(self, device_ns: int) -> int | None:
        return None if self.estimate is None else self.estimate.to_host(device_ns)


def lower_envelope_fit(points: Sequence[tuple[float, float]]) -> tuple[float, float, float]:
    """The line below every point and highest at their mean x: returns
    ``(intercept, slope, spread)``, ``spread`` the 75th percentile of the
    points' heights above it. REQUIRES: at least one point."""
    hull: list[tuple[float, float]] = []
    for p in sorted(points):
        if hull and hull[-1][0] == p[0]:
            continue  # same x, higher y: never on the lower hull
        while len(hull) >= 2:
            (ox, oy), (ax, ay) = hull[-2], hull[-1]
            if (ax - ox) * (p[1] - oy) - (ay - oy) * (p[0] - ox) > 0:
                break
            hull.pop()
        hull.append(p)
    if len(hull) == 1:
        slope = 0.0
        intercept = hull[0][1]
    else:
        x_mean = sum(x for x, _ in points) / len(points)
        i = 0
        while i < len(hull) - 2 and hull[i + 1][0] < x_mean:
            i += 1
        (x0, y0), (x1, y1) = hull[i], hull[i + 1]
        slope = (y1 - y0) / (x1 - x0)
        intercept = y0 - slope * x0
    above = sorted(y - (intercept + slope * x) for x, y in points)
    return intercept, slope, max(0.0, above[(3 * (len(above) - 1)) // 4])


class _Segment:
    """The running state of one segment; positions are relative to its
    first sample so that floats keep nanoseconds."""

    __slots__ = (
        "index", "reason", "device0", "gap0", "host0", "bins", "bin_end", "bin_x", "bin_y",
        "last_device", "last_host", "samples", "fit", "min_y", "closed", "fitted_at",
    )

    def __init__(self, index: int, reason: str, device_ns: int, host_ns: int, window_bins: int) -> None:
        self.index = index
        self.reason = reason
        self.device0 = device_ns
        self.gap0 = host_ns - device_ns
        self.host0 = host_ns
        self.bins: deque[tuple[float, float]] = deque(maxlen=window_bins)
        self.bin_end = host_ns  # host time at which the open bin closes; none open yet
        self.bin_x = self.bin_y = 0.0
        self.last_device = device_ns
        self.last_host = host_ns
        self.samples = 0
        # The line the next samples are checked against, once the closed
        # bins are enough to trust it: (intercept, slope, spread, x_mean,
        # half_span); None before.
        self.fit: tuple[float, float, float, float, float] | None = None
        self.min_y = 0.0
        self.closed = 0  # bins closed so far
        self.fitted_at = 0  # ``closed`` when the line was last fitted

    def add(self, device_ns: int, host_ns: int, est: ClockEstimator) -> None:
        x = float(device_ns - self.device0)
        y = float(host_ns - device_ns - self.gap0)
        if host_ns >= self.bin_end:
            if self.samples:
                self.bins.append((self.bin_x, self.bin_y))
                self.closed += 1
                # Refitted at every closed bin while there are few, then
                # after each sixteenth of the window: a long window stays
                # O(1) amortised per bin.
                if self.closed - self.fitted_at >= max(1, len(self.bins) // 16):
                    self.fitted_at = self.closed
                    fit = self.line(closed_only=True)
                    if fit is not None and len(self.bins) >= est.min_bins and 2 * fit[4] >= est.min_span_ns:
                        self.fit = fit
            self.bin_end = self.host0 + ((host_ns - self.host0) // est.bin_ns + 1) * est.bin_ns
            self.bin_x, self.bin_y = x, y
        elif y < self.bin_y:
            self.bin_x, self.bin_y = x, y
        if self.samples == 0 or y < self.min_y:
            self.min_y = y
        self.samples += 1
        self.last_device, self.last_host = device_ns, host_ns

    def line(self, closed_only: bool) -> tuple[float, float, float, float, float] | None:
        pts = list(self.bins)
        if not closed_only and self.samples:
            pts.append((self.bin_x, self.bin_y))
        if not pts:
            return None
        intercept, slope, spread = lower_envelope_fit(pts)
        xs = [x for x, _ in pts]
        return (intercept, slope, spread, sum(xs) / len(xs), (max(xs) - min(xs)) / 2)


# How many frames at the end of a batch are looked at for its latest stamp.
_BATCH_TAIL = 8

# A clock whose rate is off by more than this is broken; it bounds how far a
# segment too young for a line may drift.
_YOUNG_TOLERANCE = 1e-3


class ClockEstimator:
    """The clock of one link's device against the host's, from
    ``(device ts_ns, host arrival ns)`` samples in arrival order.

    Not thread-safe: feed and query it from one thread (or under one lock).
    """

    def __init__(
        self,
        *,
        bin_s: float = 0.25,
        window_bins: int = 256,
        step_ns: int = 5_000_000,
        back_ns: int = 500_000_000,
        confirm_s: float = 2.0,
        confirm_samples: int = 16,
        drift_tolerance_ppm: float = 20.0,
        min_span_s: float = 1.0,
        min_bins: int = 4,
        max_segments: int = 1024,
    ) -> None:
        if (not (bin_s > 0 and min_span_s > 0) or window_bins < 2 or not 0 < step_ns <= back_ns
                or confirm_samples < 1 or min_bins < 2 or max_segments < 1):
            raise ValueError("bin_s, min_span_s > 0; 0 < step_ns <= back_ns; window_bins, min_bins >= 2; "
                             "confirm_samples, max_segments >= 1")
        self.bin_ns = max(1, round(bin_s * 1e9))
        self.min_span_ns = min_span_s * 1e9
        self.min_bins = min_bins
        self._window_bins = window_bins
        self._step_ns = float(step_ns)
        self._back_ns = back_ns
        self._confirm_ns = round(confirm_s * 1e9)
        self._confirm_samples = confirm_samples
        self._tolerance = drift_tolerance_ppm * 1e-6
        # Closed segments, the latest ``max_segments - 1`` of them: a device
        # whose stamps are noise would otherwise grow this without end.
        self._done: deque[Segment] = deque(maxlen=max_segments - 1)
        self.segments_dropped = 0  # closed segments no longer kept
        self._current: _Segment | None = None
        # A run of late samples that may be a small step back: its first
        # sample, its least-delayed sample and its length.
        self._late_first: tuple[int, int] | None = None
        self._late_min: tuple[int, int] = (0, 0)
        self._late_count = 0
        self.unstamped = 0  # samples (batches) not used: device time 0 (not stamped)
        self.discarded = 0  # samples of a segment restarted before it had a line (its first ones were late)

    # -- feeding -------------------------------------------------------------

    def observe(self, device_ns: int, host_ns: int) -> None:
        """One frame stamped ``device_ns`` by the device, received at
        ``host_ns``. A device time of 0 means "not stamped" and is counted
        in ``unstamped``, not used."""
        if device_ns == 0:
            self.unstamped += 1
            return
        seg = self._current
        if seg is None:
            self._current = seg = _Segment(0, FIRST, device_ns, host_ns, self._window_bins)
            seg.add(device_ns, host_ns, self)
            return
        if seg.last_device - device_ns > self._back_ns:
            self._start(STEP_BACK, device_ns, host_ns)
            return
        # The common case first and inline (a sample near the line, in the
        # open bin): this runs for every frame of a fast stream.
        y = float(host_ns - device_ns - seg.gap0)
        x = float(device_ns - seg.device0)
        fit = seg.fit
        r = y - seg.min_y if fit is None else y - fit[0] - fit[1] * x
        if -self._step_ns <= r <= self._step_ns or abs(r) <= self._allowance(seg, x, device_ns):
            self._late_first = None
            if host_ns < seg.bin_end:
                if y < seg.bin_y:
                    seg.bin_x, seg.bin_y = x, y
                    if y < seg.min_y:
                        seg.min_y = y
                seg.samples += 1
                seg.last_device, seg.last_host = device_ns, host_ns
            else:
                seg.add(device_ns, host_ns, self)
        elif r > 0:
            self._late(device_ns, host_ns)
        elif fit is None:
            # Too young for a line: its first samples were late, not this
            # one early. Start it again from here.
            self.discarded += seg.samples
            self._current = seg = _Segment(seg.index, seg.reason, device_ns, host_ns, self._window_bins)
            seg.add(device_ns, host_ns, self)
        else:
            self._start(STEP_FORWARD, device_ns, host_ns)

    def _allowance(self, seg: _Segment, x: float, device_ns: int) -> float:
        """How far from the line a sample at ``x`` may lie and still be on it:
        the step threshold, the line's own uncertainty there, and what the
        drift may have changed since the segment's previous sample."""
        fit = seg.fit
        if fit is None:
            return self._step_ns + _YOUNG_TOLERANCE * abs(x)
        _, _, spread, x_mean, half_span = fit
        return (
            self._step_ns
            + spread * (1.0 + abs(x - x_mean) / half_span)
            + self._tolerance * abs(device_ns - seg.last_device)
        )

    def observe_batch(self, frames: Sequence[Stamped], host_ns: int) -> None:
        """A batch of frames taken from the link at ``host_ns``: only its
        latest-stamped frame can be the least delayed, so it is the one
        sample used. Only the last ``_BATCH_TAIL`` frames are looked at, so
        the cost does not grow with the batch: streams stamped a little out
        of order are still covered, and an older stamp only makes a later
        sample, which the envelope ignores. A batch without a device time
        there counts once in ``unstamped``."""
        latest = 0
        for i in range(len(frames) - 1, max(-1, len(frames) - 1 - _BATCH_TAIL), -1):
            ts = frames[i].ts_ns
            if ts != 0 and (latest == 0 or ts > latest):
                latest = ts
        if latest:
            self.observe(latest, host_ns)
        elif frames:
            self.unstamped += 1

    def observe_all(self, samples: Iterable[tuple[int, int]]) -> None:
        for device_ns, host_ns in samples:
            self.observe(device_ns, host_ns)

    def _late(self, device_ns: int, host_ns: int) -> None:
        if self._late_first is None:
            self._late_first = self._late_min = (device_ns, host_ns)
            self._late_count = 1
            return
        self._late_count += 1
        if host_ns - device_ns < self._late_min[1] - self._late_min[0]:
            self._late_min = (device_ns, host_ns)
        if self._late_count >= self._confirm_samples and host_ns - self._late_first[1] >= self._confirm_ns:
            first, least = self._late_first, self._late_min
            self._start(LATE_STEP_BACK, *first)
            assert self._current is not None
            for sample in (least, (device_ns, host_ns)):
                if sample[1] > self._current.last_host:
                    self._current.add(*sample, self)

    def _start(self, reason: str, device_ns: int, host_ns: int) -> None:
        old = self._current
        assert old is not None
        if len(self._done) == self._done.maxlen:
            self.segments_dropped += 1
        self._done.append(self._frozen(old))
        self._late_first = None
        self._current = _Segment(old.index + 1, reason, device_ns, host_ns, self._window_bins)
        self._current.add(device_ns, host_ns, self)

    # -- results -------------------------------------------------------------

    def estimate(self) -> ClockEstimate | None:
        """The current segment's estimate, or None until it has ``min_bins``
        bins spanning ``min_span_s`` of device time."""
        return None if self._current is None else self._estimate_of(self._current)

    def segments(self) -> list[Segment]:
        """The segments so far, oldest first (the latest ``max_segments``;
        ``segments_dropped`` counts those let go); the last one is still
        open. ``Segment.index`` counts from the very first."""
        done = list(self._done)
        if self._current is not None:
            done.append(self._frozen(self._current))
        return done

    def current(self, *, refit: bool = True) -> Segment | None:
        """The open segment (the last of ``segments()``), without copying
        the closed ones; None before the first sample. ``refit=False``: its
        estimate by the line last fitted (at each closed bin while the
        window is young, then after each sixteenth of it) rather than a fit
        of its own, which costs O(window) and is too much to ask per batch
        of a long window."""
        if self._current is None:
            return None
        return self._frozen(self._current, None if refit else self._current.fit)

    @property
    def revision(self) -> tuple[int, int]:
        """Changes when a bin closes or a segment starts: when ``estimate()``
        and ``segments()`` may say something new ((-1, 0) before the first
        sample)."""
        cur = self._current
        return (-1, 0) if cur is None else (cur.index, cur.closed)

    @property
    def segment_index(self) -> int | None:
        """The open segment's ``index``; None before the first sample."""
        return None if self._current is None else self._current.index

    def to_host(self, device_ns: int) -> int | None:
        """``device_ns`` on the host's timeline by the current estimate."""
        est = self.estimate()
        return None if est is None else est.to_host(device_ns)

    def to_device(self, host_ns: int) -> int | None:
        est = self.estimate()
        return None if est is None else est.to_device(host_ns)

    def _frozen(self, seg: _Segment, cached: tuple[float, float, float, float, float] | None = None) -> Segment:
        return Segment(
            seg.index, seg.reason, seg.device0, seg.host0, seg.last_device, seg.last_host, seg.samples,
            self._estimate_of(seg) if cached is None else self._estimate_by(seg, cached),
        )

    def _estimate_of(self, seg: _Segment) -> ClockEstimate | None:
        fit = seg.line(closed_only=False)
        if fit is None or len(seg.bins) + 1 < self.min_bins or 2 * fit[4] < self.min_span_ns:
            return None
        return self._estimate_by(seg, fit)

    def _estimate_by(self, seg: _Segment, fit: tuple[float, float, float, float, float]) -> ClockEstimate:
        intercept, slope, spread, x_mean, half_span = fit
        line = ClockLine(seg.device0, seg.gap0 + intercept, slope)
        x_now = float(seg.last_device - seg.device0)
        # The spread of the bin minima above the line, grown with the
        # distance from the middle of the window, where the fit is surest.
        bound = spread * (1.0 + abs(x_now - x_mean) / half_span)
        return ClockEstimate(
            offset_ns=line.offset_ns_at(seg.last_device),
            drift_ppm=line.drift_ppm,
            bound_ns=round(bound),
            device_ns=seg.last_device,
            host_ns=seg.last_host,
            segment=seg.index,
            segment_start_host_ns=seg.host0,
            line=line,
        )
