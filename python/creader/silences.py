"""Silences of a finished list of arrivals: the spans in which nothing came
for much longer than the usual spacing. ``plot`` and ``info --scan`` judge
a recording's streams and its link by this one rule.

A span is a silence when it lasts more than ``SILENCE_INTERVALS`` times the
median spacing of the arrivals, and at least ``MIN_SILENCE_S``. The median,
not the mean: a few long silences do not make the usual spacing look long.
(A recorder, which cannot wait for the median, counts its own with a running
mean: ``creader.stream_tally``.)
"""

from __future__ import annotations

import statistics

SILENCE_INTERVALS = 10
MIN_SILENCE_S = 0.2


def silences(times: list[float]) -> list[tuple[float, float]]:
    """The (start, end) spans without any arrival in ``times`` (seconds,
    in order), judged against their usual spacing."""
    if len(times) < 3:
        return []
    spacing = [b - a for a, b in zip(times, times[1:]) if b > a]
    usual = statistics.median(spacing) if spacing else 0.0
    limit = max(MIN_SILENCE_S, SILENCE_INTERVALS * usual)
    return [(a, b) for a, b in zip(times, times[1:]) if b - a > limit]
