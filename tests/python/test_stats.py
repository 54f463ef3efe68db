"""StreamStats definitions, fed with real Frames decoded from peer-encoded bytes."""

from __future__ import annotations

import copy
import dataclasses
import math

import pytest

import _creader
from support import wire_peer
from creader.sequence import DEFAULT_REORDER_WINDOW
from creader.stats import StreamStats

WRAP = 1 << 32


def make_frames(*items: tuple[int, int] | tuple[int, int, bytes]) -> list[_creader.Frame]:
    """Frames for (stream_id, seq[, payload]) items, in order."""
    data = b"".join(wire_peer.encode(i[0], i[1], 0, i[2] if len(i) > 2 else b"") for i in items)
    frames, consumed = _creader.deframe(data)
    assert consumed == len(data) and len(frames) == len(items)
    return frames


class FakeClock:
    def __init__(self) -> None:
        self.now_s = 0.0

    def __call__(self) -> float:
        return self.now_s


@pytest.mark.parametrize(
    "seqs, gaps, duplicates, reordered, restarts",
    [
        ([7], 0, 0, 0, 0),
        ([0, 1, 2, 3], 0, 0, 0, 0),
        ([0, 1, 4], 2, 0, 0, 0),
        ([0, 1, 4, 2], 1, 0, 1, 0),  # a late frame fills a hole
        ([0, 3, 2, 1], 0, 0, 2, 0),
        ([0, 1, 1], 0, 1, 0, 0),  # the highest again
        ([0, 1, 2, 1], 0, 1, 0, 0),  # an older one again
        ([0, 2, 1, 1], 0, 1, 1, 0),  # a late frame, then its copy
        ([WRAP - 2, WRAP - 1, 0, 1], 0, 0, 0, 0),  # numbering wraps
        ([WRAP - 1, 1], 1, 0, 0, 0),  # a hole across the wrap
        ([WRAP - 1, 1, 0], 0, 0, 1, 0),  # filled across the wrap
        ([0, 100_000], 99_999, 0, 0, 0),  # a long outage
        ([5000, 0, 1, 2], 0, 0, 0, 1),  # the peer restarted its numbering
        ([0, 2000, 1], 1999, 1, 0, 0),  # too far behind to place, and nothing follows it
        ([0, 2000, 1, 2, 3], 1999, 0, 0, 1),  # ... and numbers follow it: starts over at 1
        ([0, 1023, 1], 1021, 0, 1, 0),  # still inside the window
        ([10, 5, 5, 11], 0, 1, 1, 0),  # late from before the first: never missing
        ([5000, 10, 11, 12, 5, 5, 13], 0, 1, 1, 1),  # after a restart, the new first counts
    ],
)
def test_sequence_definitions(seqs, gaps, duplicates, reordered, restarts):
    stats = StreamStats(reorder_window=1024)
    stats.update(make_frames(*[(5, s) for s in seqs]))
    s = stats.snapshot()[5]
    assert (s.frames, s.gaps, s.duplicates, s.reordered, s.restarts) == (len(seqs), gaps, duplicates, reordered, restarts)


def test_streams_are_counted_apart_and_in_any_batching():
    frames = make_frames((1, 0, b"ab"), (2, 10, b"xyz"), (1, 2, b""), (2, 11, b"q"), (1, 1, b"c"))
    whole, split = StreamStats(), StreamStats()
    whole.update(frames)
    for f in frames:
        split.update([f])
    for stats in (whole, split):
        snap = stats.snapshot()
        assert list(snap) == [1, 2]
        assert (snap[1].frames, snap[1].bytes, snap[1].gaps, snap[1].reordered) == (3, 3, 0, 1)
        assert (snap[2].frames, snap[2].bytes, snap[2].gaps, snap[2].highest_seq) == (2, 4, 0, 11)
        assert (snap.frames, snap.bytes) == (5, 7)


@pytest.mark.parametrize("seed", range(4))
def test_batches_as_arrays_count_as_the_same_frames_as_objects(seed):
    # Runs of streams in order, with losses, repeats, restarts and the wrap
    # among them; every batch arrives at its own time, some at the same.
    import random

    from support.frame_arrays import arrays_of

    rng = random.Random(seed)
    clock = FakeClock()
    objects = StreamStats(rate_window_s=1.0, reorder_window=16, clock=clock)
    arrays = StreamStats(rate_window_s=1.0, reorder_window=16, clock=clock)
    seqs = {1: WRAP - 50, 2: 0, 3: rng.randrange(WRAP)}
    now_s = 0.0
    for _ in range(300):
        batch = []
        for _ in range(rng.choice([1, 1, 2, 3])):
            sid = rng.choice([1, 2, 3])
            seqs[sid] = (seqs[sid] + rng.choice([1, 1, 1, 3, 0, -2, -30, 1 << 31])) % WRAP
            for _ in range(rng.choice([1, 2, 5, 40])):
                batch.append((sid, seqs[sid], 0, bytes(rng.choice([0, 3, 16]))))
                seqs[sid] = (seqs[sid] + 1) % WRAP
        now_s += rng.choice([0.0, 0.001, 0.03, 0.2])
        objects.update(make_frames(*[(sid, seq, p) for sid, seq, _, p in batch]), now_s)
        arrays.update_arrays(arrays_of(batch, first_offset=rng.choice([0, 7])), now_s)
        clock.now_s = now_s
        assert _plain(arrays.snapshot()) == _plain(objects.snapshot())


def _plain(snapshot) -> list[tuple]:
    """A snapshot's fields, NaN as None so that equal snapshots compare equal."""
    return [tuple(None if isinstance(v, float) and math.isnan(v) else v for v in dataclasses.astuple(s))
            for s in snapshot.streams]


class _SequenceModel:
    """The sequence definitions written plainly, with sets and copies: slow,
    and easy to check against the module's docstring."""

    RUN = 3

    def __init__(self, window: int) -> None:
        self.window = window
        self.highest = None
        self.advance = 0  # how far the highest moved since the first number
        self.seen: set[int] = set()
        self.missing: set[int] = set()
        self.gaps = self.duplicates = self.reordered = self.restarts = 0
        self.run: list[tuple[int, bool]] = []  # (seq, was reordered) since a run started
        self.run_highest = None
        self.before_restart = None  # the whole model as it was, while a restart can be undone
        self.new_frames = 0

    def classify_behind(self, seq: int) -> str:
        behind = (self.highest - seq) % WRAP
        if behind < self.window and seq in self.missing:
            self.missing.remove(seq)
            self.seen.add(seq)
            self.reordered += 1
            self.gaps -= 1
            return "filled"
        if behind < self.window and seq not in self.seen and behind > self.advance:
            self.seen.add(seq)
            self.reordered += 1
            return "early"
        self.duplicates += 1
        return "duplicate"

    def count(self, seq: int) -> None:
        if self.highest is None:
            self.highest = seq
            self.seen = {seq}
            return
        ahead = (seq - self.highest) % WRAP
        if self.before_restart is not None:
            old = self.before_restart
            if ahead == 1 and seq != old.highest and self.advance + 1 < self.window:
                self.new_frames += 1
            else:
                self.before_restart = None
                if ahead != 1 and 0 < (seq - old.highest) % WRAP <= self.window:
                    burst = [(self.highest - k) % WRAP for k in range(self.new_frames - 1, -1, -1)]
                    self.__dict__.update(old.__dict__)
                    for s in burst:
                        self.classify_behind(s)
                    self.count(seq)
                    return
        if 0 < ahead < WRAP // 2:
            self.gaps += ahead - 1
            self.advance += ahead
            self.missing |= {(seq - k) % WRAP for k in range(1, min(ahead, self.window))}
            self.highest = seq
            self.seen.add(seq)
            self.missing = {h for h in self.missing if (seq - h) % WRAP < self.window}
            self.run = []
            return
        kind = self.classify_behind(seq)
        if kind == "filled":
            self.run = []
            return
        early = kind == "early"
        if self.run and self.run_highest == self.highest and seq == (self.run[-1][0] + 1) % WRAP:
            self.run.append((seq, early))
        else:
            self.run, self.run_highest = [(seq, early)], self.highest
        if len(self.run) == self.RUN:  # a restart
            self.reordered -= sum(e for _, e in self.run)
            self.duplicates -= sum(not e for _, e in self.run)
            self.seen -= {s for s, e in self.run if e}
            self.run = []
            old = copy.deepcopy(self)
            self.restarts += 1
            self.highest, self.advance = seq, self.RUN - 1
            self.seen, self.missing = {(seq - k) % WRAP for k in range(self.RUN)}, set()
            self.before_restart, self.new_frames = (old, self.RUN) if self.advance < self.window else (None, 0)


@pytest.mark.parametrize("seed", range(8))
def test_sequence_accounting_matches_the_plain_model(seed):
    import random

    from creader.sequence import SequenceTracker

    rng = random.Random(seed)
    window = 16
    tracker, model = SequenceTracker(), _SequenceModel(window)
    seq = rng.randrange(WRAP)
    for _ in range(3000):
        step = rng.choice([1, 1, 1, 1, 2, 3, 5, 20, 0, -1, -2, -7, -15, -16, -40, 1 << 31])
        seq = (seq + step) % WRAP
        tracker.count_seq(seq, window)
        model.count(seq)
        got = (tracker.gaps, tracker.duplicates, tracker.reordered, tracker.restarts, tracker.highest)
        assert got == (model.gaps, model.duplicates, model.reordered, model.restarts, model.highest)


@pytest.mark.parametrize("seed", range(4))
def test_a_recording_counts_sequences_as_the_tracker_does(seed):
    # The writer skips the accounting for frames in order; the counts must
    # not change for it. Two streams interleave in runs, as links send them.
    import io
    import random

    from creader.recording import FrameWriter
    from creader.sequence import SequenceTracker

    rng = random.Random(seed)
    writer = FrameWriter(io.BytesIO(), compression="none")
    trackers = {4: SequenceTracker(), 9: SequenceTracker()}
    seqs = {4: rng.randrange(WRAP), 9: 0}
    rows = []
    for _ in range(4000):
        sid = 4 if rng.random() < 0.7 else 9
        seqs[sid] = (seqs[sid] + rng.choice([1] * 30 + [2, 9, 0, -1, -3, -20, 1 << 31])) % WRAP
        rows.append((sid, seqs[sid]))
        trackers[sid].count_seq(seqs[sid], DEFAULT_REORDER_WINDOW)
    for start in range(0, len(rows), 100):
        writer.add(make_frames(*rows[start : start + 100]), 10**18 + start)
    meta = writer.tally.metadata()
    for sid, tracker in trackers.items():
        got = tuple(int(meta[f"stream.{sid}.{k}"]) for k in ("gaps", "duplicates", "reordered", "restarts"))
        assert got == (tracker.gaps, tracker.duplicates, tracker.reordered, tracker.restarts)


@pytest.mark.parametrize(
    "arrivals, silences, longest",
    [
        ([0.0, 0.01, 0.02, 0.03], 0, 0.0),
        ([0.0, 0.01, 0.02, 0.5, 0.51], 1, 0.48),  # 0.48 s after 10 ms spacing
        ([0.0, 0.01, 0.15], 0, 0.0),  # under the 0.2 s floor
        ([0.0, 1.0, 2.0, 3.0, 4.5], 0, 0.0),  # a slow stream: within ten spacings
        ([0.0, 0.01, 0.3, 0.31, 1.31], 2, 1.0),  # silences do not stretch the spacing
    ],
)
def test_a_recording_finds_silences(arrivals, silences, longest):
    from creader.stream_tally import StreamTally

    tally = StreamTally()
    for t in arrivals:
        tally.arrived(2, t)
    meta = tally.metadata()
    assert (int(meta["stream.2.silences"]), float(meta["stream.2.longest_silence_s"])) == (silences, pytest.approx(longest, abs=1e-3))


def test_rates_use_the_sliding_window_and_counters_never_decay():
    clock = FakeClock()
    stats = StreamStats(rate_window_s=1.0, clock=clock)
    for i in range(10):
        stats.update(make_frames((3, i, b"x" * 100)), now_s=0.1 * i + 0.05)
        if i == 4:
            # Younger than the window: the rate is over the time since start.
            half = stats.snapshot(now_s=0.5)[3]
            assert half.frame_rate == pytest.approx(10.0)
    # The buckets from 0.05 s on cover the window: 10 frames in 0.95 s.
    full = stats.snapshot(now_s=1.0)[3]
    assert (full.frame_rate, full.byte_rate) == (pytest.approx(10 / 0.95), pytest.approx(1000 / 0.95))
    # The buckets before 0.55 s have left the window: 5 frames in 0.97 s.
    later = stats.snapshot(now_s=1.52)[3]
    assert later.frame_rate == pytest.approx(5 / 0.97)
    quiet = stats.snapshot(now_s=60.0)[3]
    assert (quiet.frame_rate, quiet.byte_rate) == (0.0, 0.0)
    assert (quiet.frames, quiet.bytes, quiet.last_seen_s) == (10, 1000, pytest.approx(0.95))


@pytest.mark.parametrize("phase_s", [0.0, 0.0004, 0.013, 0.05, 0.0999])
def test_a_steady_stream_reads_its_rate_at_any_phase_of_a_bucket(phase_s):
    # 1000 frames/s for 10 s, then a snapshot at several points within one
    # 0.1 s bucket. Dividing by the whole window read up to 5% low.
    clock = FakeClock()
    stats = StreamStats(rate_window_s=2.0, clock=clock)
    end_s = 10.0 + phase_s
    for k in range(int(end_s * 1000) + 1):
        stats.update(make_frames((1, k, b"x" * 16)), now_s=k / 1000)
    snap = stats.snapshot(now_s=end_s)[1]
    assert snap.frame_rate == pytest.approx(1000, rel=0.005)
    assert snap.byte_rate == pytest.approx(16_000, rel=0.005)


@pytest.mark.parametrize(
    "batch_size, period_s, p50, p99",
    [
        (1, 0.010, 0.010, 0.010),  # one frame per arrival: every spacing is the period
        (5, 0.050, 0.0, 0.050),  # bursts of five: four arrive with the one before
        (2, 0.020, 0.0, 0.020),  # half together: the median is the lower one
    ],
)
def test_arrival_spacing_percentiles(batch_size, period_s, p50, p99):
    stats = StreamStats(rate_window_s=1.0, clock=FakeClock())
    seq = 0
    for k in range(200):
        stats.update(make_frames(*[(1, seq + i) for i in range(batch_size)]), now_s=k * period_s)
        seq += batch_size
    snap = stats.snapshot(now_s=199 * period_s)[1]
    assert (snap.spacing_p50_s, snap.spacing_p99_s) == (pytest.approx(p50), pytest.approx(p99))


def test_arrival_spacing_follows_the_window():
    stats = StreamStats(rate_window_s=1.0, clock=FakeClock())
    stats.update(make_frames((1, 0)), now_s=0.0)
    assert math.isnan(stats.snapshot(now_s=0.0)[1].spacing_p50_s)  # no spacing yet
    stats.update(make_frames((1, 1)), now_s=0.5)  # a slow start, then 10 ms
    for k in range(1, 150):
        stats.update(make_frames((1, 1 + k)), now_s=0.5 + k * 0.01)
    late = stats.snapshot(now_s=0.5 + 149 * 0.01)[1]
    assert late.spacing_p99_s == pytest.approx(0.01)  # the 0.5 s spacing left the window


def test_snapshots_are_immutable_and_only_reset_clears():
    clock = FakeClock()
    stats = StreamStats(clock=clock)
    stats.update(make_frames((1, 0), (1, 5)))
    before = stats.snapshot()
    with pytest.raises(dataclasses.FrozenInstanceError):
        before[1].gaps = 0  # type: ignore[misc]
    with pytest.raises(dataclasses.FrozenInstanceError):
        before.streams = ()  # type: ignore[misc]
    assert stats.snapshot()[1].gaps == 4
    stats.update(make_frames((1, 6)))
    assert before[1].frames == 2  # a snapshot does not follow later updates
    clock.now_s = 10.0
    stats.reset()
    assert len(stats.snapshot()) == 0
    stats.update(make_frames((1, 100)))
    assert (stats.snapshot()[1].frames, stats.snapshot()[1].gaps) == (1, 0)
    with pytest.raises(KeyError):
        stats.snapshot()[2]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"rate_window_s": 0}, ValueError),
        ({"rate_window_s": float("nan")}, ValueError),
        ({"rate_window_s": "1"}, TypeError),
        ({"reorder_window": 0}, ValueError),
        ({"reorder_window": 1.5}, TypeError),
        ({"reorder_window": 1 << 31}, ValueError),
        ({"clock": 3}, TypeError),
    ],
)
def test_bad_arguments(kwargs, error):
    with pytest.raises(error, match=next(iter(kwargs))):
        StreamStats(**kwargs)
