"""User code mixing creader and _creader; type-checked with mypy --strict.

Run as a script it monitors a simulated device for a moment.
"""

from __future__ import annotations

import asyncio
import contextlib

import _creader
import creader
from creader.simulator import SimulatedDevice
from creader.stats import StatsSnapshot, StreamSnapshot


def payload_sizes(frames: list[_creader.Frame]) -> list[int]:
    return [len(f.payload) for f in frames]


def count_frames(path: str, seconds: float) -> StatsSnapshot:
    stats = creader.StreamStats(rate_window_s=1.0)
    with creader.open(path, max_depth=1024) as session:
        batches = 0
        for batch in session.batches(timeout=0.1):
            stats.update(batch)
            batches += 1
            if batches * 0.1 >= seconds:
                break
        session.send(1, 0, 0, b"bye")
        dropped: int = session.dropped()
        assert dropped >= 0
    return stats.snapshot()


async def first_frame(path: str) -> tuple[int, int, bytes]:
    with creader.open(path) as session:
        async with contextlib.aclosing(session.aframes(timeout=5.0)) as frames:
            async for f in frames:
                await session.asend(f.stream_id, f.seq, f.ts_ns, f)
                return f.stream_id, f.seq, bytes(f.payload)
    raise LookupError("stopped before any frame")


def native_too(path: bytes) -> int:
    reader = _creader.Reader(path, max_depth=8)
    reader.start()
    try:
        frames: list[_creader.Frame] = reader.poll_batch(10, max_frames=2)
        decoded, consumed = _creader.deframe(b"")
        return len(frames) + len(decoded) + consumed
    finally:
        reader.stop()


def describe(s: StreamSnapshot) -> str:
    return f"{s.stream_id}: {s.frames} frames, {s.gaps} gaps, {s.frame_rate:.0f}/s"


if __name__ == "__main__":
    with SimulatedDevice() as sim:
        snap = count_frames(sim.path, 1.0)
        print(*(describe(s) for s in snap.streams), sep="\n")
        print(asyncio.run(first_frame(sim.path))[:2])
