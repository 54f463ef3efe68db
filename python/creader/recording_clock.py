"""The device clock of a recording, estimated from what the file kept:
each frame's ``ts_ns`` (its publish time) against its log time (the host's
receive time, Unix-epoch nanoseconds), so a mapped device time lands on the
recording's log-time timeline.

Frames received in one batch share one log time; of each such group only
the latest-stamped frame is used, as a live session does.

``time_of`` is the one place the commands (export, plot) turn a frame into
the time they show: the device's, the host's, or the device's aligned onto
the host's timeline, by the segments the recorder kept in the file's
metadata (``creader.clock_channel``: for a part of a split run, all that the
run knew by the part's end) or, in a file without them, estimated here from
its frames.
"""

from __future__ import annotations

import bisect
import struct
from collections.abc import Callable, Sequence
from typing import BinaryIO

from mcap.exceptions import McapError
from mcap.reader import SeekingReader
from mcap.summary import Summary

from creader._messages import DamagedError, iter_message_batches
from creader.clock_channel import RECORDING_WINDOW_BINS, segments_of
from creader.clock_json import ClockJsonError
from creader.recording import SESSION_METADATA, stream_id_of, ts_ns_of
from creader.timesync import ClockEstimator, Segment


def clock_of_recording(f: BinaryIO, summary: Summary, estimator: ClockEstimator | None = None) -> ClockEstimator:
    """Feeds every frame of ``f`` (the file whose summary is ``summary``)
    to ``estimator`` (a new one when None) and returns it. Channels of other
    programs are left out. Raises ``creader._messages.DamagedError``."""
    est = ClockEstimator(window_bins=RECORDING_WINDOW_BINS) if estimator is None else estimator
    ours = [ch for ch, c in summary.channels.items() if stream_id_of(c.topic) is not None]
    if not ours:
        return est
    group_log, group_ts = None, 0
    for batch in iter_message_batches(f, summary, ours):
        for _, _, log_time, publish_time, _ in batch:
            if log_time != group_log:
                if group_log is not None:
                    est.observe(group_ts, group_log)  # 0: counted as unstamped
                group_log, group_ts = log_time, 0
            ts = ts_ns_of(publish_time)
            if ts and (group_ts == 0 or ts > group_ts):
                group_ts = ts
    if group_log is not None:
        est.observe(group_ts, group_log)
    return est


class AlignedTime:
    """Device times of a recording on its log-time timeline: each frame is
    mapped by the final estimate of the clock segment it was received in
    (found by its log time). Frames without a device time, of a segment too
    short to estimate, or of one the estimator no longer kept, have none."""

    def __init__(self, segments: Sequence[Segment]) -> None:
        self._starts = [s.start_host_ns for s in segments]
        # Segments before the first one kept were let go: nothing maps there.
        self._from_ns = segments[0].start_host_ns if segments and segments[0].index > 0 else None
        self._lines = [None if s.estimate is None else s.estimate.line for s in segments]
        self._last = 0

    def of(self, ts_ns: int, log_time_ns: int) -> int | None:
        if ts_ns == 0 or not self._starts or (self._from_ns is not None and log_time_ns < self._from_ns):
            return None
        i = self._last
        # Rows come in log-time order: the segment is this one or a later one.
        if not (self._starts[i] <= log_time_ns and (i + 1 == len(self._starts) or log_time_ns < self._starts[i + 1])):
            i = max(0, bisect.bisect_right(self._starts, log_time_ns) - 1)
            self._last = i
        line = self._lines[i]
        return None if line is None else line.to_host(ts_ns)


TIMES = ("device", "host", "aligned")


def stored_segments(f: BinaryIO, summary: Summary) -> list[Segment] | None:
    """The clock segments the recorder kept in ``f``'s session metadata;
    None when it kept none. Raises ``DamagedError``."""
    if not any(m.name == SESSION_METADATA for m in summary.metadata_indexes):
        return None
    try:
        f.seek(0)  # the reader checks the magic where the file stands
        for record in SeekingReader(f).iter_metadata():
            if record.name == SESSION_METADATA:
                return segments_of(record.metadata)
    except (McapError, struct.error, ValueError, OSError) as e:  # ClockJsonError is a ValueError
        what = e if isinstance(e, ClockJsonError) else "a metadata record the summary points at cannot be read"
        raise DamagedError(f"the session metadata: {what}") from None
    return None


def aligned_time(f: BinaryIO, summary: Summary) -> AlignedTime:
    """The aligned times of ``f``: by its kept segments, else estimated from
    its frames. Raises ``DamagedError``."""
    segments = stored_segments(f, summary)
    if segments is None:
        segments = clock_of_recording(f, summary).segments()
    return AlignedTime(segments)


def time_of(time: str, f: BinaryIO, summary: Summary) -> Callable[[int, int], int | None]:
    """A frame's time as ``time`` (one of ``TIMES``) from its (ts_ns,
    log_time_ns); None when it has none (a frame the device did not stamp,
    or one no segment's estimate maps). Raises ``DamagedError``."""
    if time == "device":
        return lambda ts, log: ts or None
    if time == "host":
        return lambda ts, log: log
    if time != "aligned":
        raise ValueError(f"time must be one of {', '.join(TIMES)}, got {time!r}")
    return aligned_time(f, summary).of
