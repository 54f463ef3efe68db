"""The device clock of a recording, estimated from what the file kept:
each frame's ``ts_ns`` (its publish time) against its log time (the host's
receive time, Unix-epoch nanoseconds), so a mapped device time lands on the
recording's log-time timeline.

Frames received in one batch share one log time; of each such group only
the last frame with a device time is used, as a live session does.
"""

from __future__ import annotations

from typing import BinaryIO

from mcap.summary import Summary

from creader._messages import iter_message_batches
from creader.recording import stream_id_of, ts_ns_of
from creader.timesync import ClockEstimator

# A recording is fitted whole, per segment, up to this many bins (about
# 4.5 hours at the default 0.25 s), then over the latest ones: one line
# over a segment maps its early frames as well as its late ones.
RECORDING_WINDOW_BINS = 65536


def clock_of_recording(f: BinaryIO, summary: Summary, estimator: ClockEstimator | None = None) -> ClockEstimator:
    """Feeds every frame of ``f`` (the file whose summary is ``summary``)
    to ``estimator`` (a new one when None) and returns it. Channels of other
    programs are left out. Raises ``creader._messages.DamagedError``."""
    est = ClockEstimator(window_bins=RECORDING_WINDOW_BINS) if estimator is None else estimator
    ours = [ch for ch, c in summary.channels.items() if stream_id_of(c.topic) is not None]
    if not ours:
        return est
    group_log, group_ts = -1, 0
    for batch in iter_message_batches(f, summary, ours):
        for _, _, log_time, publish_time, _ in batch:
            if log_time != group_log:
                if group_ts:
                    est.observe(group_ts, group_log)
                group_log, group_ts = log_time, 0
            ts = ts_ns_of(publish_time)
            if ts:
                group_ts = ts
            else:
                est.unstamped += 1
    if group_ts:
        est.observe(group_ts, group_log)
    return est
