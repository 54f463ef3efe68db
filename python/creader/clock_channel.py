"""The device clock in a recording: the channel ``/creader/clock`` and the
segments in the session metadata.

The recorder keeps its own ``ClockEstimator`` (``ClockTrack``), fed with
each batch at the log time the file gives it, so what the file says of the
clock is what ``info --scan`` would estimate again from its frames, on the
same timeline as the log times. It is fitted over a whole segment
(``RECORDING_WINDOW_BINS``), so one line maps a segment's early frames as
well as its late ones.

The channel (JSON, with a JSON schema, so viewers plot it) gets one message
once a second of log time, one at once when a new segment begins, and one
at the end (those in between tell the line last fitted, refitted after
each sixteenth of the window, so a long segment costs no fit per batch);
each is the estimate of ``creader.clock_json`` with the
segment's ``reason`` and ``"known": true``, or, while the segment is too
short to tell, only ``segment``, ``segment_start_ns``, ``reason`` and
``"known": false``.

At the finish, the session metadata gets ``clock.segments`` (how many the
run had, those let go included) and per kept segment ``clock.segment.N``,
the segment as a JSON object. A part of a split run carries every segment
up to its own end, so each part maps its frames with all that the run knew.
"""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from typing import Any

from creader import clock_json
from creader.timesync import ClockEstimator, Segment, Stamped

CLOCK_TOPIC = "/creader/clock"
CLOCK_SCHEMA_NAME = "creader.ClockEstimate"
# A recording is fitted whole, per segment, up to this many bins (about
# 4.5 hours at the default 0.25 s), then over the latest ones.
RECORDING_WINDOW_BINS = 65536
CLOCK_PERIOD_NS = 1_000_000_000

SEGMENTS_KEY = "clock.segments"
SEGMENT_PREFIX = "clock.segment."

_NS = {"type": "integer"}
CLOCK_SCHEMA = json.dumps(
    {
        "title": CLOCK_SCHEMA_NAME,
        "description": "The device clock against the host's receive time: offset (device ahead of host), "
                       "drift and error bound, per clock segment (a new one after a reboot or a step)",
        "type": "object",
        "properties": {
            "segment": {"type": "integer", "minimum": 0},
            "segment_start_ns": _NS,
            "reason": {"type": "string"},
            "known": {"type": "boolean"},
            "offset_ns": _NS,
            "offset_s": {"type": "number"},
            "drift_ppm": {"type": "number"},
            "bound_ns": {"type": "integer", "minimum": 0},
            "device_ns": _NS,
            "host_ns": _NS,
            "line": {
                "type": "object",
                "description": "host - device = gap_ns + slope * (device - device_ref_ns)",
                "properties": {"device_ref_ns": _NS, "gap_ns": {"type": "number"}, "slope": {"type": "number"}},
            },
        },
        "required": ["segment", "segment_start_ns", "reason", "known"],
    },
    separators=(",", ":"),
).encode()


def encode(segment: Segment) -> bytes:
    """The channel's message for the state of ``segment``."""
    fields: dict[str, Any] = {"segment": segment.index, "segment_start_ns": segment.start_host_ns,
                              "reason": segment.reason, "known": segment.estimate is not None}
    if segment.estimate is not None:
        fields.update(clock_json.estimate_fields(segment.estimate))
    return json.dumps(fields, separators=(",", ":")).encode()


def metadata(segments: Sequence[Segment]) -> dict[str, str]:
    """The session metadata's ``clock.*`` entries; none before any sample."""
    if not segments:
        return {}
    out = {SEGMENTS_KEY: str(segments[-1].index + 1)}
    for seg in segments:
        out[f"{SEGMENT_PREFIX}{seg.index}"] = json.dumps(clock_json.segment_fields(seg), separators=(",", ":"))
    return out


def segments_of(session: Mapping[str, str]) -> list[Segment] | None:
    """The segments a recording's session metadata keeps, oldest first;
    None when it keeps none (a file from before, or from a recorder that
    was killed). Raises ``clock_json.ClockJsonError`` for an entry that is
    not a segment."""
    if SEGMENTS_KEY not in session:
        return None
    found = []
    for key, value in session.items():
        if key.startswith(SEGMENT_PREFIX):
            try:
                fields = json.loads(value)
            except ValueError as e:
                raise clock_json.ClockJsonError(f"{key}: {e}") from None
            found.append(clock_json.segment_of(fields))
    found.sort(key=lambda s: s.index)
    return found


class ClockTrack:
    """The recorder's estimator and when the channel is due a message.

    Not thread-safe: the recorder's thread feeds and asks it."""

    def __init__(self, period_ns: int = CLOCK_PERIOD_NS) -> None:
        self.estimator = ClockEstimator(window_bins=RECORDING_WINDOW_BINS)
        self._period_ns = period_ns
        self._told = -1  # the index of the segment last told
        self._next_ns = 0

    def observe(self, frames: Sequence[Stamped], log_time_ns: int) -> bytes | None:
        """Feeds a batch written at ``log_time_ns``; returns the message due
        (a new segment), if any."""
        self.estimator.observe_batch(frames, log_time_ns)
        return self.due(log_time_ns)

    def due(self, now_ns: int) -> bytes | None:
        """The message due at ``now_ns``: a new segment, or a second since
        the last one; None when none is. Asked per batch, so it tells the
        line last fitted rather than fitting one."""
        index = self.estimator.segment_index
        if index is None or (index == self._told and now_ns < self._next_ns):
            return None
        seg = self.estimator.current(refit=False)
        assert seg is not None
        return self._told_now(seg, now_ns)

    def state(self, now_ns: int) -> bytes | None:
        """The message that starts a new file, or ends one: the estimate as
        it is (None before any sample)."""
        seg = self.estimator.current()
        return None if seg is None else self._told_now(seg, now_ns)

    def _told_now(self, seg: Segment, now_ns: int) -> bytes:
        self._told = seg.index
        self._next_ns = now_ns + self._period_ns
        return encode(seg)

    def metadata(self) -> dict[str, str]:
        return metadata(self.estimator.segments())


__all__ = ["CLOCK_SCHEMA", "CLOCK_SCHEMA_NAME", "CLOCK_TOPIC", "ClockTrack", "RECORDING_WINDOW_BINS",
           "encode", "metadata", "segments_of"]
