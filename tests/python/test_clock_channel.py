"""What a recording keeps of the device clock, fed with a fake clock: the
channel's messages (once a second, at once for a new segment), the
segments in the metadata read back exactly, and metadata that is no clock."""

from __future__ import annotations

import io
import json
from typing import NamedTuple

import pytest

from creader import export, info
from creader.clock_channel import ClockTrack, metadata, segments_of
from creader.clock_json import ClockJsonError
from creader.recording import SESSION_METADATA, FrameWriter
from support.recordings import frames_of

T0 = 1_700_000_000 * 10**9
MS = 10**6


class Stamp(NamedTuple):
    ts_ns: int


def _feed(track: ClockTrack, seconds: float, *, reboot_at_s: float) -> list[tuple[int, dict]]:
    """100 Hz from a device 3.2 s ahead that reboots (its clock back to 1 s)
    at ``reboot_at_s``; the messages due, with their log times."""
    told = []
    for k in range(round(seconds * 100)):
        host = T0 + k * 10 * MS + (k % 5) * MS
        dev = T0 + 3_200 * MS + k * 10 * MS if k < reboot_at_s * 100 else 10**9 + k * 10 * MS
        update = track.observe([Stamp(dev)], host)
        if update is not None:
            told.append((host, json.loads(update)))
    return told


def test_messages_come_once_a_second_and_at_once_for_a_new_segment() -> None:
    told = _feed(ClockTrack(), 6.0, reboot_at_s=3.5)
    segments = [(m["segment"], m["known"]) for _, m in told]
    assert segments[0] == (0, False) and segments.index((1, False)) > 0
    reboot = next(t for t, m in told if m["segment"] == 1)
    assert reboot == T0 + 350 * 10 * MS  # the first frame after it
    known0 = [m for _, m in told if m["segment"] == 0 and m["known"]]
    assert known0 and all(abs(m["offset_ns"] - 3_200 * MS) < MS for m in known0)
    # A second apart within a segment.
    times0 = [t for t, m in told if m["segment"] == 0]
    assert all(b - a >= 10**9 for a, b in zip(times0, times0[1:]))
    assert len(told) == len(times0) + sum(1 for _, m in told if m["segment"] == 1)


def test_the_metadata_gives_back_the_segments_exactly() -> None:
    track = ClockTrack()
    _feed(track, 6.0, reboot_at_s=3.5)
    kept = track.estimator.segments()
    assert [s.reason for s in kept] == ["first", "device time went back"]
    meta = track.metadata()
    assert meta["clock.segments"] == "2"
    assert segments_of(meta) == kept
    assert segments_of({}) is None and metadata([]) == {}


@pytest.mark.parametrize("entry", ["nope", "[1]", json.dumps({"index": 0, "reason": "first"}),
                                   json.dumps({"index": True, "reason": "first", "start_device_ns": 1,
                                               "start_host_ns": 1, "end_device_ns": 1, "end_host_ns": 1,
                                               "samples": 1, "estimate": None})])
def test_a_clock_entry_that_is_no_segment_is_one_line_of_damage(tmp_path, entry: str) -> None:
    with pytest.raises(ClockJsonError):
        segments_of({"clock.segments": "1", "clock.segment.0": entry})
    path = str(tmp_path / "bad.mcap")
    with open(path, "wb") as f:
        writer = FrameWriter(f)
        writer.add(frames_of([(1, 0, T0, b"x")]), T0)
        writer.finish(metadata={SESSION_METADATA: {"clock.segments": "1", "clock.segment.0": entry}})
    for run in (lambda err: info.run([path], out=io.StringIO(), err=err),
                lambda err: export.run(path, time="aligned", out=io.StringIO(), err=err)):
        err = io.StringIO()
        assert run(err) == 1
        line = err.getvalue()
        assert line.count("\n") == 1 and "damaged" in line and "clock" in line, line
