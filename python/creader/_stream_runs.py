"""The runs of one stream in a batch of frames as arrays: how a consumer of
``FrameArrays`` works per run rather than per frame (a device that sends
one stream gives one run per batch)."""

from __future__ import annotations

import itertools

SEQ_MODULUS = 1 << 32


def stream_runs(stream_id: memoryview) -> list[tuple[int, int, int]]:
    """(stream id, first index, past-last index) of each run of equal ids
    in ``stream_id`` (a FrameArrays's, format 'I'), in order."""
    n = len(stream_id)
    if n == 0:
        return []
    raw = stream_id.tobytes()
    if raw == raw[:4] * n:  # one stream: the usual case, no work per frame
        return [(stream_id[0], 0, n)]
    runs = []
    start = 0
    for sid, group in itertools.groupby(stream_id.tolist()):
        end = start + len(list(group))
        runs.append((sid, start, end))
        start = end
    return runs


def in_order(seq: memoryview, start: int, end: int) -> bool:
    """Whether ``seq[start:end]`` numbers each frame one after the one
    before, without a wrap past 2**32 - 1."""
    first = seq[start]
    return first + (end - start) <= SEQ_MODULUS and seq[start:end].tolist() == list(range(first, first + end - start))
