"""The device clock in recordings: two simulated devices whose clocks are
ahead and behind the host's, drifting both ways, recorded at once (and one
as a split run); what the files keep of the clock, what the readers and
info make of it, and that ``export --time aligned`` puts every frame of
either device where the host's clock saw its stamp, so recordings and the
parts of a split run line up on one host timeline."""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import os
import threading
import time

import pytest

from creader import export, info, record, recover
from creader.clock_channel import CLOCK_TOPIC, segments_of
from creader.recording import INTERNAL_TOPICS, SESSION_METADATA, Recording
from creader.recording_parts import part_path
from creader.simulator import DeviceClock, SimulatedDevice, StreamPlan
from support.recordings import read_clock_updates

PLAN = (StreamPlan(1, "imu", 200.0, 24, 24),)
# The least link delay over a recording, which the estimate holds as part
# of the offset, stays well within this on a loaded 2-core machine.
WITHIN_NS = 20_000_000
RECORD_S = 4.0


@dataclasses.dataclass(frozen=True)
class Run:
    """A recording of one simulated device and what its clock truly was."""

    paths: list[str]
    clock: DeviceClock
    wall0_ns: int  # the host's wall time as the device started, to well under a second

    def truth_ns(self, ts_ns: int) -> float:
        """When, on the host's timeline, the device stamped ``ts_ns``. An
        error of e in ``wall0_ns`` moves it by e * drift: nanoseconds."""
        c = self.clock
        return self.wall0_ns + (ts_ns - self.wall0_ns - c.offset_s * 1e9) / (1 + c.drift_ppm * 1e-6)


AHEAD = DeviceClock(offset_s=3.2, drift_ppm=150, jitter_s=0.001, min_delay_s=0.0001)
BEHIND = DeviceClock(offset_s=-1.5, drift_ppm=-80, jitter_s=0.002, min_delay_s=0.0002)


def _record(out: str, clock: DeviceClock, runs: dict[str, Run], **kwargs: object) -> None:
    wall0_ns = time.time_ns()
    with SimulatedDevice(PLAN, clock=clock) as sim:
        status = record.run(sim.path, out, duration_s=RECORD_S, out=io.StringIO(), err=io.StringIO(), **kwargs)
    assert status == 0
    paths = [part_path(out, i) for i in range(1, 10)] if "split_s" in kwargs else [out]
    runs[out] = Run([p for p in paths if os.path.exists(p)], clock, wall0_ns)


@pytest.fixture(scope="module")
def runs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Run]:
    """Device AHEAD recorded whole, BEHIND recorded at the same time in
    parts of 1.5 s: keyed "ahead" and "behind"."""
    d = tmp_path_factory.mktemp("clock")
    found: dict[str, Run] = {}
    behind = threading.Thread(target=_record, args=(str(d / "behind.mcap"), BEHIND, found),
                              kwargs={"split_s": 1.5})
    behind.start()
    try:
        _record(str(d / "ahead.mcap"), AHEAD, found)
    finally:
        behind.join()
    return {"ahead": found[str(d / "ahead.mcap")], "behind": found[str(d / "behind.mcap")]}


def _session(path: str) -> dict[str, str]:
    with Recording(path) as rec:
        session = rec.metadata(SESSION_METADATA)
    assert session is not None, "no session metadata"
    return session


def _aligned(path: str) -> list[tuple[int, int | None]]:
    out = io.StringIO()
    assert export.run(path, time="aligned", out=out) == 0
    return [(int(r["ts_ns"]), int(r["time_ns"]) if r["time_ns"] else None) for r in csv.DictReader(io.StringIO(out.getvalue()))]


@pytest.mark.parametrize("name", ["ahead", "behind"])
def test_the_file_keeps_the_clock_segments_in_its_metadata(runs: dict[str, Run], name: str) -> None:
    run = runs[name]
    assert len(run.paths) == (1 if name == "ahead" else 3)
    for path in run.paths:
        segments = segments_of(_session(path))
        assert [s.reason for s in segments] == ["first"]
        est = segments[-1].estimate
        assert est is not None
        assert abs(est.offset_ns - run.clock.offset_s * 1e9) < WITHIN_NS
        # Each part carries the run's segment, which began in the first.
        with Recording(run.paths[0]) as first:
            assert segments[0].start_host_ns <= first.summary.statistics.message_end_time


@pytest.mark.parametrize("name", ["ahead", "behind"])
def test_the_clock_channel_has_an_update_a_second_and_one_per_new_segment(runs: dict[str, Run], name: str) -> None:
    run = runs[name]
    updates = [u for path in run.paths for u in read_clock_updates(path)]
    # The run's first sample starts segment 0: told at once, before it is known.
    assert updates[0][1] == {"segment": 0, "segment_start_ns": updates[0][1]["segment_start_ns"],
                             "reason": "first", "known": False}
    known = [fields for _, fields in updates if fields["known"]]
    assert known and all(abs(k["offset_ns"] - run.clock.offset_s * 1e9) < WITHIN_NS for k in known[-2:])
    assert abs(known[-1]["offset_s"] - run.clock.offset_s) < WITHIN_NS / 1e9
    times = [t for t, _ in updates]
    assert times == sorted(times)
    # Once a second (a loaded machine's late tick aside), and more at the
    # ends of parts: never only the first and the last.
    assert len(updates) >= RECORD_S - 1
    assert max(b - a for a, b in zip(times, times[1:])) < 2.5e9
    for path in run.paths:
        with Recording(path) as rec:
            channel = next(c for c in rec.summary.channels.values() if c.topic == CLOCK_TOPIC)
            schema = rec.summary.schemas[channel.schema_id]
            assert (channel.message_encoding, schema.encoding) == ("json", "jsonschema")
            assert json.loads(schema.data)["required"] == ["segment", "segment_start_ns", "reason", "known"]


def test_readers_leave_the_clock_channel_out_of_the_streams(runs: dict[str, Run], tmp_path) -> None:
    path = runs["ahead"].paths[0]
    with Recording(path) as rec:
        assert set(rec.stream_of_channel.values()) == {1}
        counts = rec.summary.statistics.channel_message_counts
        frames = sum(counts[ch] for ch in rec.stream_of_channel)
        assert sum(1 for _ in rec.frames()) == frames
        internal = sum(counts[c.id] for c in rec.summary.channels.values() if c.topic in INTERNAL_TOPICS)
    out = io.StringIO()
    assert recover.run(path, out_path=str(tmp_path / "copy.mcap"), out=out) == 0
    assert out.getvalue().startswith(f"recovered {frames} messages of 1 stream (and {internal} of the link's "
                                      f"events and the device clock) into ")


def test_info_shows_the_kept_clock_and_scan_estimates_it_again(runs: dict[str, Run]) -> None:
    path = runs["ahead"].paths[0]
    plain, scanned = io.StringIO(), io.StringIO()
    assert info.run([path], out=plain) == 0
    assert info.run([path], scan=True, out=scanned) == 0
    for text in (plain.getvalue(), scanned.getvalue()):
        assert "clock.segment" not in text and "  streams:     1\n" in text
        line = next(ln for ln in text.splitlines() if ln.startswith("  device clock: offset "))
        assert abs(float(line.split()[3]) - AHEAD.offset_s) < WITHIN_NS / 1e9
    # The kept estimate is the one the frames give.
    assert [ln for ln in plain.getvalue().splitlines() if "device clock" in ln] == [
        ln for ln in scanned.getvalue().splitlines() if "device clock" in ln]


def test_aligned_export_puts_both_devices_and_every_part_on_the_hosts_timeline(runs: dict[str, Run]) -> None:
    last: dict[str, tuple[float, int]] = {}
    for name, run in runs.items():
        # The last part of the split run lasts too little for its own frames
        # to give an estimate: it maps by the segment the run kept.
        for path in run.paths:
            rows = _aligned(path)
            assert rows and all(t is not None for _, t in rows), path
            worst = max(abs(t - run.truth_ns(ts)) for ts, t in rows)
            assert worst < WITHIN_NS, (path, worst)
        ts, t = rows[-1]
        last[name] = (run.truth_ns(ts), t)
    # The devices' own stamps are 4.7 s apart for one instant; aligned, the
    # frames' times differ as much as the instants they were stamped.
    (truth_a, a), (truth_b, b) = last["ahead"], last["behind"]
    assert abs((a - b) - (truth_a - truth_b)) < 2 * WITHIN_NS
