"""A stand-in for ``_creader.FrameArrays`` (which only a Reader makes): the
same five arrays, as memoryviews with the same format codes, over frames
a test names."""

from __future__ import annotations

import array
import dataclasses
import itertools


@dataclasses.dataclass(frozen=True)
class Arrays:
    stream_id: memoryview
    seq: memoryview
    ts_ns: memoryview
    offsets: memoryview
    payload: memoryview

    def __len__(self) -> int:
        return len(self.seq)


def arrays_of(frames: list[tuple[int, int, int, bytes]], first_offset: int = 0) -> Arrays:
    """(stream id, seq, ts_ns, payload) of each frame; the offsets start at
    ``first_offset``, as a Reader's may when a batch is sliced."""
    payloads = [f[3] for f in frames]
    offsets = list(itertools.accumulate((len(p) for p in payloads), initial=first_offset))
    return Arrays(memoryview(array.array("I", [f[0] for f in frames])), memoryview(array.array("I", [f[1] for f in frames])),
                  memoryview(array.array("q", [f[2] for f in frames])), memoryview(array.array("Q", offsets)),
                  memoryview(bytes(first_offset) + b"".join(payloads)))
