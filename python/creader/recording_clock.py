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
from collections.abc import Callable, Sequence
from typing import BinaryIO

from creader._checked_mcap import Checked, DamagedError, read_metadata
from creader._messages import iter_message_batches
from creader.clock_channel import RECORDING_WINDOW_BINS, segments_of
from creader.clock_json import ClockJsonError
from creader.recording_layout import SESSION_METADATA, stream_id_of, ts_ns_of
from creader.timesync import ClockEstimator, Segment


def clock_of_recording(f: BinaryIO, checked: Checked, estimator: ClockEstimator | None = None,
                       skip: Callable[[DamagedError], None] | None = None) -> ClockEstimator:
    """Feeds every frame of ``f`` (the file ``checked`` describes) to
    ``estimator`` (a new one when None) and returns it. Channels of other
    programs are left out. A damaged chunk raises ``DamagedError``, or with
    ``skip`` is handed to it and left out."""
    est = ClockEstimator(window_bins=RECORDING_WINDOW_BINS) if estimator is None else estimator
    ours = [ch for ch, c in checked.summary.channels.items() if stream_id_of(c.topic) is not None]
    if not ours:
        return est
    group_log, group_ts = None, 0
    for batch in iter_message_batches(f, checked, ours, skip=skip):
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


def stored_segments(f: BinaryIO, checked: Checked) -> list[Segment] | None:
    """The clock segments the recorder kept in ``f``'s session metadata;
    None when it kept none. Raises ``DamagedError``."""
    try:
        for record in read_metadata(f, checked, SESSION_METADATA):
            return segments_of(record.metadata)
    except ClockJsonError as e:
        raise DamagedError(f"the session metadata: {e}") from None
    return None


def aligned_time(f: BinaryIO, checked: Checked, skip: Callable[[DamagedError], None] | None = None) -> AlignedTime:
    """The aligned times of ``f``: by its kept segments, else estimated from
    its frames (damaged chunks left out through ``skip``, as
    ``clock_of_recording``). Raises ``DamagedError``."""
    segments = stored_segments(f, checked)
    if segments is None:
        segments = clock_of_recording(f, checked, skip=skip).segments()
    return AlignedTime(segments)


def time_of(time: str, f: BinaryIO, checked: Checked,
            skip: Callable[[DamagedError], None] | None = None) -> Callable[[int, int], int | None]:
    """A frame's time as ``time`` (one of ``TIMES``) from its (ts_ns,
    log_time_ns); None when it has none (a frame the device did not stamp,
    or one no segment's estimate maps). Raises ``DamagedError``."""
    if time == "device":
        return lambda ts, log: ts or None
    if time == "host":
        return lambda ts, log: log
    if time != "aligned":
        raise ValueError(f"time must be one of {', '.join(TIMES)}, got {time!r}")
    return aligned_time(f, checked, skip).of
