"""The clock estimator against a fake device whose clock and link are known.

A ``FakeLink`` sends at a fixed rate on the host's (fake) timeline; the
device stamps each frame with its own clock (offset, drift, steps, a
reboot) and the frame arrives after a one-sided delay: a floor plus an
exponential tail, with a few very late outliers. Every random draw comes
from a seeded RNG, so each case gives the same samples on every run.
"""

from __future__ import annotations

import dataclasses
import random
import types

import pytest

from creader import timesync

MS = 1_000_000
S = 1_000_000_000
# An arbitrary host origin: nothing may depend on where the clock starts.
HOST0 = 123 * S + 456_789


@dataclasses.dataclass(frozen=True)
class FakeLink:
    rate_hz: float = 100.0
    seconds: float = 10.0
    offset_s: float = 3.2  # device − host at the start
    drift_ppm: float = 0.0
    floor_ns: int = 100_000  # the link's least delay
    tail_mean_ns: float = 1 * MS  # exponential part of the delay
    tail_cap_ns: int = 5 * MS - 100_000
    outliers: float = 0.0  # share of frames delayed 20..300 ms more
    step_at_s: float | None = None
    step_s: float = 0.0  # added to the device clock from step_at_s on
    reboot_at_s: float | None = None  # device clock restarts at 1 ms
    pause: tuple[float, float] | None = None  # (from_s, length_s) without frames
    busy: tuple[float, float] | None = None  # (from_s, length_s): the host reads nothing, then all at once
    lagging_ns: int = 0  # every other frame is stamped this much before it is sent (another stream)
    seed: int = 7

    def device_ns(self, host_ns: int) -> int:
        """The device clock at host time ``host_ns``."""
        t = host_ns - HOST0
        if self.reboot_at_s is not None and t >= self.reboot_at_s * S:
            since = t - round(self.reboot_at_s * S)
            return 1 * MS + round(since * (1 + self.drift_ppm * 1e-6))
        dev = host_ns + round(self.offset_s * S) + round(t * self.drift_ppm * 1e-6)
        if self.step_at_s is not None and t >= self.step_at_s * S:
            dev += round(self.step_s * S)
        return dev

    def samples(self) -> list[tuple[int, int]]:
        rng = random.Random(self.seed)
        period_ns = S / self.rate_hz
        out = []
        for i in range(int(self.seconds * self.rate_hz)):
            sent = HOST0 + round(i * period_ns)
            if self.pause is not None and self.pause[0] * S <= sent - HOST0 < sum(self.pause) * S:
                continue
            delay = self.floor_ns + min(rng.expovariate(1 / self.tail_mean_ns), self.tail_cap_ns)
            if rng.random() < self.outliers:
                delay += rng.uniform(20, 300) * MS
            stamped = sent - self.lagging_ns if i % 2 else sent
            arrived = sent + round(delay)
            if self.busy is not None and self.busy[0] * S <= sent - HOST0 < sum(self.busy) * S:
                arrived = HOST0 + round(sum(self.busy) * S) + i  # in order, as one late batch
            out.append((self.device_ns(stamped), arrived))
        return out

    def truth_at_end(self) -> tuple[int, float]:
        """(offset_ns, drift_ppm) of the device clock at the last sample."""
        last_sent = HOST0 + round((int(self.seconds * self.rate_hz) - 1) * S / self.rate_hz)
        return self.device_ns(last_sent) - last_sent, self.drift_ppm


# Each case: the link, then the segments expected (reason, host second at
# which the event happened: the new segment must start within 1 s of it),
# and how close the drift must come (ppm; 5 unless given).
CASES = {
    "constant offset": (FakeLink(), [(timesync.FIRST, 0.0)]),
    "drift +200 ppm": (FakeLink(drift_ppm=200), [(timesync.FIRST, 0.0)]),
    "drift -200 ppm": (FakeLink(drift_ppm=-200), [(timesync.FIRST, 0.0)]),
    "target: 3.2 s, +150 ppm, 0.1-5 ms tail": (FakeLink(drift_ppm=150), [(timesync.FIRST, 0.0)]),
    "long tail: 2% of frames 20-300 ms late": (
        FakeLink(drift_ppm=150, outliers=0.02, seconds=20),
        [(timesync.FIRST, 0.0)],
    ),
    "step forward 1 s": (
        FakeLink(drift_ppm=150, seconds=20, step_at_s=8.0, step_s=1.0),
        [(timesync.FIRST, 0.0), (timesync.STEP_FORWARD, 8.0)],
    ),
    "step back 1 s": (
        FakeLink(drift_ppm=150, seconds=20, step_at_s=8.0, step_s=-1.0),
        [(timesync.FIRST, 0.0), (timesync.STEP_BACK, 8.0)],
    ),
    # At 10 Hz the device time still advances across a 20 ms step back:
    # seen only as frames that keep arriving too late.
    "step back 20 ms at 10 Hz": (
        FakeLink(rate_hz=10, drift_ppm=150, seconds=30, step_at_s=8.0, step_s=-0.02),
        [(timesync.FIRST, 0.0), (timesync.LATE_STEP_BACK, 8.0)],
        20.0,  # a few frames per bin: a noisier envelope
    ),
    "reboot": (
        FakeLink(drift_ppm=-80, seconds=20, reboot_at_s=8.0),
        [(timesync.FIRST, 0.0), (timesync.STEP_BACK, 8.0)],
    ),
    # Device time goes back 10 ms at every other frame: no step.
    "two streams stamped 20 ms apart": (
        FakeLink(drift_ppm=150, lagging_ns=20 * MS),
        [(timesync.FIRST, 0.0)],
    ),
    "host busy for 1.5 s": (FakeLink(drift_ppm=150, seconds=20, busy=(8.0, 1.5)), [(timesync.FIRST, 0.0)]),
    "stop 60 s and resume": (
        FakeLink(drift_ppm=150, seconds=80, pause=(10.0, 60.0)),
        [(timesync.FIRST, 0.0)],
    ),
    "1 Hz for 2 minutes": (FakeLink(rate_hz=1, seconds=120, drift_ppm=-150), [(timesync.FIRST, 0.0)]),
    "10 kHz": (FakeLink(rate_hz=10_000, seconds=10, drift_ppm=150), [(timesync.FIRST, 0.0)]),
}


@pytest.mark.parametrize(("link", "expected", "drift_within_ppm"), [(*c, 5.0)[:3] for c in CASES.values()], ids=CASES.keys())
def test_estimate_matches_the_device_clock(
    link: FakeLink, expected: list[tuple[str, float]], drift_within_ppm: float
) -> None:
    est = timesync.ClockEstimator()
    est.observe_all(link.samples())

    segments = est.segments()
    assert [s.reason for s in segments] == [reason for reason, _ in expected]
    for seg, (_, event_s) in zip(segments, expected):
        started_s = (seg.start_host_ns - HOST0) / S
        assert event_s <= started_s < event_s + 1.0

    now = est.estimate()
    assert now is not None and now.segment == len(segments) - 1
    true_offset_ns, true_drift_ppm = link.truth_at_end()
    # The one-way view sees the link's least delay as part of the offset.
    assert abs(now.offset_ns - true_offset_ns) <= 0.5 * MS
    assert abs(now.offset_ns + link.floor_ns - true_offset_ns) <= max(now.bound_ns, 20_000)
    assert abs(now.drift_ppm - true_drift_ppm) <= drift_within_ppm


def test_target_figures() -> None:
    """The stated target, with the figures reached (see bench/README.md)."""
    link = FakeLink(drift_ppm=150)
    est = timesync.ClockEstimator()
    est.observe_all(link.samples())
    now = est.estimate()
    assert now is not None
    true_offset_ns, _ = link.truth_at_end()
    assert abs(now.offset_ns - true_offset_ns) <= 0.5 * MS
    assert abs(now.drift_ppm - 150) <= 5.0
    assert 0 < now.bound_ns <= 0.5 * MS


def test_mapping_puts_device_times_on_the_host_timeline() -> None:
    link = FakeLink(drift_ppm=150, seconds=20)
    est = timesync.ClockEstimator()
    est.observe_all(link.samples())
    now = est.estimate()
    assert now is not None
    for sent_s in (0.5, 10.0, 19.9):
        sent = HOST0 + round(sent_s * S)
        mapped = now.to_host(link.device_ns(sent))
        # Mapped onto the moment it would arrive over the fastest path.
        assert abs(mapped - (sent + link.floor_ns)) <= 50_000
        assert abs(now.to_device(mapped) - link.device_ns(sent)) <= 1
    assert est.to_host(now.device_ns) == now.to_host(now.device_ns)


def test_closed_segments_keep_their_own_mapping() -> None:
    link = FakeLink(seconds=20, reboot_at_s=10.0)
    est = timesync.ClockEstimator()
    est.observe_all(link.samples())
    before, after = est.segments()
    assert before.estimate is not None and after.estimate is not None
    sent = HOST0 + 5 * S
    assert abs(before.to_host(link.device_ns(sent)) - sent) <= 0.5 * MS  # type: ignore[operator]
    assert before.end_host_ns < after.start_host_ns
    assert before.samples + after.samples == len(link.samples())


def test_unknown_until_enough_span() -> None:
    est = timesync.ClockEstimator()
    assert est.estimate() is None and est.to_host(5) is None and est.segments() == []
    samples = FakeLink(seconds=3).samples()
    est.observe_all(s for s in samples if s[1] - HOST0 < 0.9 * S)
    assert est.estimate() is None  # under a second of device time
    est.observe_all(s for s in samples if s[1] - HOST0 >= 0.9 * S)
    assert est.estimate() is not None


@pytest.mark.parametrize("order", [(-3 * MS, 0, None), (0, -3 * MS, None), (None, 0, -3 * MS)])
def test_batch_uses_its_latest_stamped_frame_and_counts_unstamped(order) -> None:
    """Each batch: a frame stamped now, one stamped 3 ms before, one with no
    time (None), in the order given."""
    est = timesync.ClockEstimator()
    link = FakeLink(seconds=3, tail_mean_ns=1, tail_cap_ns=0)  # no jitter: every sample on the line
    for device_ns, host_ns in link.samples():
        batch = [types.SimpleNamespace(ts_ns=0 if lag is None else device_ns + lag) for lag in order]
        est.observe_batch(batch, host_ns)
    est.observe_batch([types.SimpleNamespace(ts_ns=0)] * 3, HOST0 + 10 * S)
    est.observe_batch([], HOST0 + 10 * S)
    assert est.unstamped == 1
    now = est.estimate()
    assert now is not None
    assert abs(now.offset_ns + link.floor_ns - link.truth_at_end()[0]) <= 1_000


def test_stamps_that_are_noise_keep_a_bounded_count_of_segments() -> None:
    rng = random.Random(5)
    est = timesync.ClockEstimator(max_segments=10)
    for i in range(1000):
        est.observe(rng.randrange(1, 10**12), HOST0 + i * MS)
    kept = est.segments()
    assert len(kept) == 10 and kept[-1].index == len(kept) - 1 + est.segments_dropped
    assert [s.index for s in kept] == list(range(kept[0].index, kept[-1].index + 1))


def test_rejects_nonsense_settings() -> None:
    with pytest.raises(ValueError):
        timesync.ClockEstimator(bin_s=0)
