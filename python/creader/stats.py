"""Per-stream statistics over the frames a consumer sees.

Definitions (per stream, counted from the first frame after creation or the
last ``reset``):

* ``frames`` and ``bytes``: every frame seen and the sum of its payload sizes,
  duplicates included.
* ``gaps``, ``duplicates``, ``reordered`` and ``restarts``: the sequence
  accounting of ``creader.sequence``, with holes remembered for the last
  ``reorder_window`` numbers.
* ``frame_rate`` and ``byte_rate``: per second, over the last ``rate_window_s``
  seconds (or since the statistics started, when that is shorter), counted
  in buckets of a twentieth of the window and divided by the time those
  buckets cover.
* ``spacing_p50_s`` and ``spacing_p99_s``: the median and the 99th percentile
  of the time between two frames' arrivals, over the same window. Arrival is
  when the consumer took the frame: frames taken in one batch arrived
  together (spacing 0), so a stream whose frames come in bursts shows a low
  median and a high 99th percentile. NaN until the window holds a spacing.

Counters only ever grow; nothing resets them except ``reset()``.
"""

from __future__ import annotations

import collections
import dataclasses
import math
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping

from _creader import Frame, FrameArrays

from creader import _args
from creader._stream_runs import in_order, stream_runs
from creader.listener import Listener
from creader.sequence import DEFAULT_REORDER_WINDOW, HALF_RANGE, SequenceTracker

_BUCKETS_PER_WINDOW = 20


@dataclasses.dataclass(frozen=True, slots=True)
class StreamSnapshot:
    """The statistics of one stream at one moment."""

    stream_id: int
    frames: int
    bytes: int
    gaps: int
    duplicates: int
    reordered: int
    restarts: int
    highest_seq: int
    frame_rate: float
    """Frames per second over the rate window."""
    byte_rate: float
    """Payload bytes per second over the rate window."""
    last_seen_s: float
    """Clock reading (seconds) when the last frame of the stream was fed."""
    spacing_p50_s: float = math.nan
    """Median time between two arrivals over the rate window (seconds)."""
    spacing_p99_s: float = math.nan
    """99th percentile of the time between two arrivals (seconds)."""


@dataclasses.dataclass(frozen=True, slots=True)
class StatsSnapshot(Mapping[int, StreamSnapshot]):
    """All streams at one moment, keyed by stream id (iteration in id order)."""

    taken_at_s: float
    streams: tuple[StreamSnapshot, ...]

    def __getitem__(self, stream_id: int) -> StreamSnapshot:
        for s in self.streams:
            if s.stream_id == stream_id:
                return s
        raise KeyError(stream_id)

    def __iter__(self) -> Iterator[int]:
        return (s.stream_id for s in self.streams)

    def __len__(self) -> int:
        return len(self.streams)

    @property
    def frames(self) -> int:
        return sum(s.frames for s in self.streams)

    @property
    def bytes(self) -> int:
        return sum(s.bytes for s in self.streams)

    @property
    def gaps(self) -> int:
        return sum(s.gaps for s in self.streams)

    @property
    def duplicates(self) -> int:
        return sum(s.duplicates for s in self.streams)

    @property
    def reordered(self) -> int:
        return sum(s.reordered for s in self.streams)

    @property
    def frame_rate(self) -> float:
        return sum(s.frame_rate for s in self.streams)

    @property
    def byte_rate(self) -> float:
        return sum(s.byte_rate for s in self.streams)


class _Stream(SequenceTracker):
    """Mutable counters of one stream; touched only under StreamStats._lock."""

    __slots__ = ("stream_id", "frames", "bytes", "buckets", "last_seen_s")

    def __init__(self, stream_id: int) -> None:
        super().__init__()
        self.stream_id = stream_id
        self.frames = 0
        self.bytes = 0
        # [bucket index, frames, bytes, arrivals together with the one
        # before (spacing 0), the other spacings], oldest first.
        self.buckets: collections.deque[list] = collections.deque()  # type: ignore[type-arg]
        self.last_seen_s = math.nan

    def count(self, size: int, bucket: int, now_s: float, frames: int = 1) -> None:
        """Counts the arrival of ``frames`` frames of ``size`` bytes in all, together at ``now_s``."""
        if self.buckets and self.buckets[-1][0] == bucket:
            last = self.buckets[-1]
            last[1] += frames
            last[2] += size
        else:
            last = [bucket, frames, size, 0, []]
            self.buckets.append(last)
        # Frames of one batch share a clock reading: only the first of them
        # has a spacing worth keeping, the rest count as together.
        if now_s == self.last_seen_s:
            last[3] += frames
        else:
            if self.last_seen_s == self.last_seen_s:  # not NaN: not the first frame
                last[4].append(now_s - self.last_seen_s)
            last[3] += frames - 1
        self.last_seen_s = now_s

    def spacing_percentiles(self) -> tuple[float, float]:
        together = sum(b[3] for b in self.buckets)
        spaced = sorted(v for b in self.buckets for v in b[4])
        n = together + len(spaced)
        if n == 0:
            return math.nan, math.nan

        def at(fraction: float) -> float:
            rank = max(0, math.ceil(fraction * n) - 1)
            return 0.0 if rank < together else spaced[rank - together]

        return at(0.5), at(0.99)


class StreamStats(Listener):
    """Counts the frames handed to ``update``; thread-safe.

    One thread usually feeds it (the consumer) while another takes snapshots
    (a display); both take one short lock per call. As a ``PollLoop``
    listener it counts every batch the loop hands out.
    """

    def __init__(
        self,
        *,
        rate_window_s: float = 2.0,
        reorder_window: int = DEFAULT_REORDER_WINDOW,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        rate_window_s = _args.check_positive_seconds("rate_window_s", rate_window_s)
        reorder_window = _args.check_int("reorder_window", reorder_window, 1, HALF_RANGE - 1)
        if not callable(clock):
            raise TypeError("clock must be callable")
        self._rate_window_s = float(rate_window_s)
        self._bucket_s = self._rate_window_s / _BUCKETS_PER_WINDOW
        self._reorder_window = reorder_window
        self._clock = clock
        self._lock = threading.Lock()
        self._streams: dict[int, _Stream] = {}
        self._started_s = clock()

    @property
    def rate_window_s(self) -> float:
        return self._rate_window_s

    def update(self, frames: Iterable[Frame], now_s: float | None = None) -> None:
        """Counts a batch of frames, seen at ``now_s`` (default: the clock)."""
        now = self._clock() if now_s is None else now_s
        bucket = math.floor(now / self._bucket_s)
        with self._lock:
            streams = self._streams
            for f in frames:
                sid = f.stream_id
                s = streams.get(sid)
                if s is None:
                    s = streams[sid] = _Stream(sid)
                size = len(f.payload)
                s.frames += 1
                s.bytes += size
                s.count_seq(f.seq, self._reorder_window)
                s.count(size, bucket, now)

    def update_arrays(self, arrays: FrameArrays, now_s: float | None = None) -> None:
        """``update`` for a batch as arrays: the same counts, with work per
        run of a stream rather than per frame while its seq goes on in order."""
        now = self._clock() if now_s is None else now_s
        bucket = math.floor(now / self._bucket_s)
        seqs = arrays.seq
        offsets = arrays.offsets
        window = self._reorder_window
        with self._lock:
            streams = self._streams
            for sid, start, end in stream_runs(arrays.stream_id):
                s = streams.get(sid)
                if s is None:
                    s = streams[sid] = _Stream(sid)
                frames = end - start
                size = offsets[end] - offsets[start]
                s.frames += frames
                s.bytes += size
                if in_order(seqs, start, end):
                    s.count_run(seqs[start], frames, window)
                else:
                    for seq in seqs[start:end].tolist():
                        s.count_seq(seq, window)
                s.count(size, bucket, now, frames)

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        self.update(frames, now_s)

    def on_arrays(self, arrays: FrameArrays, now_s: float) -> None:
        self.update_arrays(arrays, now_s)

    def snapshot(self, now_s: float | None = None) -> StatsSnapshot:
        """An immutable copy of every stream's statistics."""
        now = self._clock() if now_s is None else now_s
        # Buckets wholly older than the window no longer count.
        oldest_bucket = math.floor((now - self._rate_window_s) / self._bucket_s) + 1
        with self._lock:
            # Divide by the time the counted buckets cover: the full ones and
            # the current one up to now, not the whole window (that would
            # read up to one bucket, 5%, low), nor time before the start.
            covered_from_s = max(oldest_bucket * self._bucket_s, self._started_s)
            span = max(now - covered_from_s, self._bucket_s)
            out = []
            for sid in sorted(self._streams):
                s = self._streams[sid]
                while s.buckets and s.buckets[0][0] < oldest_bucket:
                    s.buckets.popleft()
                frames_in = sum(b[1] for b in s.buckets)
                bytes_in = sum(b[2] for b in s.buckets)
                p50, p99 = s.spacing_percentiles()
                out.append(
                    StreamSnapshot(
                        stream_id=sid, frames=s.frames, bytes=s.bytes, gaps=s.gaps,
                        duplicates=s.duplicates, reordered=s.reordered, restarts=s.restarts,
                        highest_seq=s.highest, frame_rate=frames_in / span, byte_rate=bytes_in / span,
                        last_seen_s=s.last_seen_s, spacing_p50_s=p50, spacing_p99_s=p99,
                    )
                )
        return StatsSnapshot(taken_at_s=now, streams=tuple(out))

    def reset(self) -> None:
        """Forgets every stream; counting and rates start again from now."""
        with self._lock:
            self._streams.clear()
            self._started_s = self._clock()
