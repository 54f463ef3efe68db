"""``--start``/``--end``: seconds from a recording's first message, turned
into the half-open range of log times [lo, hi) that export, plot and
replay select by.

A start past the recording's last message leaves nothing to select: a
failure of its own, said in one line, rather than an empty result. An end
at or past the last message means "to the end". Both are checked here,
where they meet the recording, so that no value (1e300 included) reaches
an integer conversion that overflows.
"""

from __future__ import annotations

import math

from mcap.summary import Summary

from creader._command import CommandFailed


def span(summary: Summary) -> tuple[int, int]:
    """First and last log time, from the statistics or else the chunk indexes."""
    stats = summary.statistics
    if stats is not None and stats.message_count:
        return stats.message_start_time, stats.message_end_time
    indexes = summary.chunk_indexes
    if indexes:
        return min(c.message_start_time for c in indexes), max(c.message_end_time for c in indexes)
    return 0, 0


def time_range(summary: Summary, start_s: float | None, end_s: float | None) -> tuple[int | None, int | None]:
    """[lo, hi) in log time, None where unbounded; CommandFailed when the
    range holds nothing of the recording."""
    first, last = span(summary)
    length_s = (last - first) / 1e9
    for name, value in (("--start", start_s), ("--end", end_s)):
        if value is not None and not (math.isfinite(value) and value >= 0):
            raise CommandFailed(f"{name} must be a finite number of seconds, 0 or more, got {value!r}")
    if start_s is not None and end_s is not None and start_s >= end_s:
        raise CommandFailed(f"--start {start_s:g} is not before --end {end_s:g}")
    if start_s is not None and start_s > length_s:
        raise CommandFailed(f"--start {start_s:g} s is past the recording's end ({length_s:.3f} s after its start)")
    lo = None if not start_s else first + round(start_s * 1e9)
    hi = None if end_s is None or end_s > length_s else first + round(end_s * 1e9)
    if hi is not None and hi > last:
        hi = None
    return lo, hi
