"""A device clock's estimate and segments as JSON objects: what a recording
keeps of them (``creader.clock_channel``) and what a bridge publishes with
its statistics, read back into the ``creader.timesync`` types so that the
reader maps device times exactly as the writer would have.

An estimate::

    {"segment": 0, "segment_start_ns": ..., "offset_ns": 3199900000, "offset_s": 3.1999,
     "drift_ppm": 150.2, "bound_ns": 110000, "device_ns": ..., "host_ns": ...,
     "line": {"device_ref_ns": ..., "gap_ns": -3199901234.5, "slope": -0.00015}}

``offset_s`` is there for viewers that plot numbers as doubles (a device
clock counting from its boot is some 1.7e18 ns behind the host's epoch,
beyond a double's integers); readers use the integers and the line. A
segment is ``{"index", "reason", "start_device_ns", "start_host_ns",
"end_device_ns", "end_host_ns", "samples", "estimate"}``, its estimate null
while the segment was too short to tell.
"""

from __future__ import annotations

from typing import Any

from creader.timesync import ClockEstimate, ClockLine, Segment


class ClockJsonError(ValueError):
    """An object that is not an estimate or a segment of this layout."""


def estimate_fields(est: ClockEstimate) -> dict[str, Any]:
    return {
        "segment": est.segment,
        "segment_start_ns": est.segment_start_host_ns,
        "offset_ns": est.offset_ns,
        "offset_s": est.offset_ns / 1e9,
        "drift_ppm": est.drift_ppm,
        "bound_ns": est.bound_ns,
        "device_ns": est.device_ns,
        "host_ns": est.host_ns,
        "line": {"device_ref_ns": est.line.device_ref_ns, "gap_ns": est.line.gap_ns, "slope": est.line.slope},
    }


def estimate_of(fields: Any) -> ClockEstimate:
    """Raises ClockJsonError."""
    try:
        line = fields["line"]
        return ClockEstimate(
            offset_ns=_int(fields["offset_ns"]), drift_ppm=float(fields["drift_ppm"]),
            bound_ns=_int(fields["bound_ns"]), device_ns=_int(fields["device_ns"]),
            host_ns=_int(fields["host_ns"]), segment=_int(fields["segment"]),
            segment_start_host_ns=_int(fields["segment_start_ns"]),
            line=ClockLine(_int(line["device_ref_ns"]), float(line["gap_ns"]), float(line["slope"])),
        )
    except (KeyError, TypeError, ValueError) as e:
        raise ClockJsonError(f"not a clock estimate: {e}") from None


def segment_fields(seg: Segment) -> dict[str, Any]:
    return {
        "index": seg.index,
        "reason": seg.reason,
        "start_device_ns": seg.start_device_ns,
        "start_host_ns": seg.start_host_ns,
        "end_device_ns": seg.end_device_ns,
        "end_host_ns": seg.end_host_ns,
        "samples": seg.samples,
        "estimate": None if seg.estimate is None else estimate_fields(seg.estimate),
    }


def segment_of(fields: Any) -> Segment:
    """Raises ClockJsonError."""
    try:
        known = fields["estimate"]
        return Segment(
            index=_int(fields["index"]), reason=str(fields["reason"]),
            start_device_ns=_int(fields["start_device_ns"]), start_host_ns=_int(fields["start_host_ns"]),
            end_device_ns=_int(fields["end_device_ns"]), end_host_ns=_int(fields["end_host_ns"]),
            samples=_int(fields["samples"]), estimate=None if known is None else estimate_of(known),
        )
    except (KeyError, TypeError, ValueError) as e:
        raise ClockJsonError(f"not a clock segment: {e}") from None


def _int(value: Any) -> int:
    # bool is an int to Python, never to this layout
    if isinstance(value, bool) or not isinstance(value, int):
        raise ClockJsonError(f"{value!r} is not an integer")
    return value


__all__ = ["ClockJsonError", "estimate_fields", "estimate_of", "segment_fields", "segment_of"]
