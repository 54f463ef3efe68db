"""deframe against the pipeline a Python user would otherwise write.

Decodes the same large in-memory buffer with _creader.deframe and with
cobs + crcmod + Google's protobuf, checks that both agree on every frame,
then prints frames/s for each and their ratio, per payload size.

    PYTHONPATH=tests python bench/deframe_vs_pypi.py [--frames N] [--sizes 16,1024] [--json]

--json prints one JSON object per payload size instead of the table.
"""

from __future__ import annotations

import argparse
import json
import random
import time

import _creader
from support import wire_peer


def build_stream(n: int, size: int) -> bytes:
    rng = random.Random(size)
    parts = []
    for seq in range(n):
        payload = rng.randbytes(size)
        parts.append(wire_peer.encode(seq % 7, seq, 1_700_000_000_000_000_000 + seq, payload))
    return b"".join(parts)


def pypi_decode(stream: bytes) -> list[wire_peer.PeerFrame]:
    dec = wire_peer.StreamDecoder()
    return dec.feed(stream)


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=200_000)
    ap.add_argument("--sizes", default="16,256,1024,4096")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args()

    if not args.json:
        print(f"{'payload':>8} {'frames':>8} {'deframe f/s':>14} {'pypi f/s':>12} {'ratio':>7} {'deframe MB/s':>13}")
    for size in (int(s) for s in args.sizes.split(",")):
        n = max(1000, min(args.frames, 200_000_000 // (size + 40)))
        stream = build_stream(n, size)
        ours, consumed = _creader.deframe(stream)
        theirs = pypi_decode(stream)
        assert consumed == len(stream) and len(ours) == len(theirs) == n
        for a, b in zip(ours, theirs):
            assert (a.stream_id, a.seq, a.ts_ns, bytes(a.payload)) == (b.stream_id, b.seq, b.ts_ns, b.payload)
        t_ours = best_of(lambda: _creader.deframe(stream), args.repeat)
        t_theirs = best_of(lambda: pypi_decode(stream), max(1, args.repeat - 1))
        if args.json:
            print(json.dumps({
                "task": "deframe", "size": size, "frames": n,
                "deframe_frames_per_s": n / t_ours, "pypi_frames_per_s": n / t_theirs,
                "deframe_mb_per_s": len(stream) / t_ours / 1e6,
            }))
            continue
        print(
            f"{size:>8} {n:>8} {n / t_ours:>14,.0f} {n / t_theirs:>12,.0f} {t_theirs / t_ours:>7.1f}"
            f" {len(stream) / t_ours / 1e6:>13,.0f}"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
