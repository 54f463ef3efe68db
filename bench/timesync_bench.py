"""The clock estimator's accuracy and cost on a fake link (run by hand).

Accuracy: the stated target (offset 3.2 s, drift +150 ppm, one-sided delay
0.1 ms + exponential tail of mean 1 ms capped at 5 ms, 10 s at 100 Hz) over
50 seeds: the worst and median offset error, drift error and bound. Cost:
microseconds per ``observe`` at 100 Hz and 10 kHz, and per ``estimate()``;
what a recorder's ``ClockTrack`` adds per batch to its estimator (one fed
sample a batch, 10 minutes at 1000 batches/s, whole-segment window), and
its metadata at the finish.

    PYTHONPATH=python:tests .venv/bin/python bench/timesync_bench.py
"""

from __future__ import annotations

import dataclasses
import os
import statistics
import time

from python.test_timesync import FakeLink

from creader.clock_channel import RECORDING_WINDOW_BINS, ClockTrack
from creader.timesync import ClockEstimator


def accuracy(seeds: int = 50) -> None:
    offset_us, drift_ppm, bound_us = [], [], []
    for seed in range(1, seeds + 1):
        link = FakeLink(drift_ppm=150, seed=seed)
        est = ClockEstimator()
        est.observe_all(link.samples())
        now = est.estimate()
        assert now is not None
        true_offset_ns, _ = link.truth_at_end()
        offset_us.append(abs(now.offset_ns - true_offset_ns) / 1e3)
        drift_ppm.append(abs(now.drift_ppm - 150))
        bound_us.append(now.bound_ns / 1e3)
    for name, v in (("offset error us", offset_us), ("drift error ppm", drift_ppm), ("bound us", bound_us)):
        print(f"{name:16} median {statistics.median(v):8.2f}  worst {max(v):8.2f}")


def cost() -> None:
    for rate_hz in (100, 10_000):
        samples = FakeLink(rate_hz=rate_hz, seconds=max(60, 600_000 / rate_hz), drift_ppm=150).samples()
        est = ClockEstimator()
        t0 = time.perf_counter()
        est.observe_all(samples)
        per_sample_us = (time.perf_counter() - t0) / len(samples) * 1e6
        t0 = time.perf_counter()
        est.estimate()
        print(f"{rate_hz:6} Hz: {per_sample_us:5.2f} us per sample, estimate() {(time.perf_counter() - t0) * 1e6:.0f} us")


@dataclasses.dataclass(frozen=True, slots=True)
class _Stamp:
    ts_ns: int


def recorder_cost() -> None:
    samples = FakeLink(rate_hz=1000, seconds=600, drift_ppm=150).samples()
    batches = [([_Stamp(d)], h) for d, h in samples]
    est = ClockEstimator(window_bins=RECORDING_WINDOW_BINS)
    t0 = time.perf_counter()
    for frames, host_ns in batches:
        est.observe_batch(frames, host_ns)
    alone_us = (time.perf_counter() - t0) / len(batches) * 1e6
    track = ClockTrack()
    messages = 0
    t0 = time.perf_counter()
    for frames, host_ns in batches:
        messages += track.observe(frames, host_ns) is not None
    tracked_us = (time.perf_counter() - t0) / len(batches) * 1e6
    t0 = time.perf_counter()
    track.metadata()
    print(f"recorder: estimator {alone_us:.2f} us per batch, with its channel {tracked_us:.2f} us "
          f"({messages} messages); metadata at the finish {(time.perf_counter() - t0) * 1e3:.1f} ms")


if __name__ == "__main__":
    print(f"load average {os.getloadavg()[0]:.1f}")
    accuracy()
    cost()
    recorder_cost()
