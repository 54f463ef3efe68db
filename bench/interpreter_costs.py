"""What the interpreter thread pays per frame handed over and per message sent.

hand-over: a Reader that is never started gets `batch` decoded frames back
into its inbox with `requeue` (untimed), then `poll_batch(0)` takes them
and the list is dropped (timed, thread CPU): the inbox pop, one Frame per
message, the list, and their deallocation. Beside it, in the same process:
the same number of `object()` made in a list comprehension and dropped,
the cost of a small Python object, which the Frame's is measured against.

send: `Reader.send` of a 16-byte control message on a Reader that is never
started (argument conversion, encoding, the control outbox; its bound
evicts the oldest, as a stalled link would), against the pure-Python
encoder of tests/support/wire_peer.py (protobuf + crcmod + cobs) making the
same frame's bytes.

    python bench/interpreter_costs.py [--quick] [--json]
"""

from __future__ import annotations

import argparse
import json
import time

import _creader
from support import wire_peer


def best_per_item(fn, items: int, repeats: int) -> float:
    """Best thread CPU time of fn() over the repeats, per item, in ns."""
    best = float("inf")
    for _ in range(repeats):
        t = time.thread_time_ns()
        fn()
        best = min(best, time.thread_time_ns() - t)
    return best / items


def hand_over(size: int, batch: int, repeats: int) -> dict:
    frames, _ = _creader.deframe(b"".join(wire_peer.encode(1, i, i, bytes([i % 255 + 1]) * size)
                                          for i in range(batch)))
    reader = _creader.Reader("/nonexistent", max(batch, 4096))
    best = float("inf")
    for _ in range(repeats):
        reader.requeue(frames)
        t = time.thread_time_ns()
        got = reader.poll_batch(0)
        n = len(got)
        del got
        best = min(best, time.thread_time_ns() - t)
        assert n == batch, n
    objects = best_per_item(lambda: [object() for _ in range(batch)], batch, repeats)
    return {"part": "hand_over", "size": size, "frame_ns": best / batch, "object_ns": objects}


def send(size: int, count: int, repeats: int) -> dict:
    reader = _creader.Reader("/nonexistent")
    payload = bytes(range(1, size + 1))
    r_send = reader.send

    def ours() -> None:
        for i in range(count):
            r_send(7, i, 1_700_000_000_000_000_000, payload)

    def alternative() -> None:
        encode = wire_peer.encode
        for i in range(count):
            encode(7, i, 1_700_000_000_000_000_000, payload)

    return {"part": "send", "size": size, "send_ns": best_per_item(ours, count, repeats),
            "pypi_encode_ns": best_per_item(alternative, count, repeats)}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    repeats = 5 if a.quick else 15
    results = [hand_over(s, 1000, repeats) for s in (16, 256, 1024, 4096)]
    results.append(send(16, 20_000 if a.quick else 100_000, repeats))
    for r in results:
        if a.json:
            print(json.dumps(r))
        elif r["part"] == "hand_over":
            print(f"hand-over {r['size']:>5} B: {r['frame_ns']:6.0f} ns/Frame, object() {r['object_ns']:4.0f} ns, "
                  f"{r['frame_ns'] / r['object_ns']:.2f}x")
        else:
            print(f"send {r['size']} B: {r['send_ns']:.0f} ns/call, pure-Python encode {r['pypi_encode_ns']:.0f} ns, "
                  f"{r['pypi_encode_ns'] / r['send_ns']:.2f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
