"""Instructions per frame of a whole consuming process, counted by callgrind.

A Python process with a Reader polls a pseudo-terminal with poll_batch
until it has N frames (reader), or with poll_arrays (arrays: a batch as
arrays, no object per frame), or reads it with os.read until it has the
bytes of N frames (raw: the plain read loop, the limit). This process, not
counted, is the writer: it floods the terminal's other side with frames as
a live sender writes them (stream 1, seq from 100000, timestamps about
1.7e18 ns, random payload bytes). Every instruction of the consuming
process in user space, all its threads, is counted, once with N frames and
once with 2N; the difference over N leaves out the interpreter's start and
everything else done once. The writer is always ahead (callgrind runs the
consumer dozens of times slower), so reads come full, as under a flood.

    PYTHONPATH=tests .venv/bin/python bench/process_instr_count.py [--json] [--consumers reader,arrays,raw]

Needs valgrind. Targets: the Reader with poll_batch at most 600
instructions per frame at 16 B and 2000 at 1 KiB; with poll_arrays at most
250 and 1100.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import tty

from support import wire_peer  # the test helpers: PYTHONPATH=tests, as bench/run sets

# (consumer, payload size, frames N): the run with 2N follows each.
RUNS = tuple((consumer, size, frames) for consumer in ("reader", "arrays", "raw")
             for size, frames in ((16, 20000), (1024, 4000)))
TARGETS = {"reader": {16: 600, 1024: 2000}, "arrays": {16: 250, 1024: 1100}}
WHAT = {"reader": "Reader + poll_batch loop, whole process",
        "arrays": "Reader + poll_arrays loop, whole process",
        "raw": "plain os.read loop, whole process"}

_CONSUMER = r"""
import os, sys
path, consumer, frames, stream_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if consumer in ("reader", "arrays"):
    import _creader
    r = _creader.Reader(path, 1 << 20)
    r.start()
    poll = r.poll_batch if consumer == "reader" else r.poll_arrays
    print("ready", flush=True)
    got = 0
    while got < frames:
        got += len(poll(1000))
    dropped = r.dropped()
    r.stop(linger_ms=0)
else:
    import tty
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY)
    tty.setraw(fd)
    print("ready", flush=True)
    want, got, dropped = stream_bytes, 0, 0
    while got < want:
        got += len(os.read(fd, 65536))
print("done", dropped, flush=True)
"""


def stream_bytes(size: int, frames: int) -> bytes:
    """`frames` encoded frames of `size`-byte payloads, one after another."""
    rng = random.Random(size)
    return b"".join(wire_peer.encode(1, 100000 + i, 1_700_000_000_000_000_000 + i * 997, rng.randbytes(size))
                    for i in range(frames))


def count(consumer: str, size: int, frames: int) -> tuple[int, int]:
    """User-space instructions of the consuming process, and its count of
    frames dropped."""
    data = stream_bytes(size, frames)
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    path = os.ttyname(slave)
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        proc = subprocess.Popen(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", _CONSUMER,
             path, consumer, str(frames), str(len(data))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            assert proc.stdout is not None
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError(f"consumer did not start:\n{proc.stderr.read()[-2000:]}")
            writer = threading.Thread(target=_write_all, args=(master, data), daemon=True)
            writer.start()
            line = proc.stdout.readline().split()
            proc.wait(timeout=600)
            if proc.returncode != 0 or not line or line[0] != "done":
                raise RuntimeError(f"consumer failed ({proc.returncode}):\n{proc.stderr.read()[-2000:]}")
            with open(out) as f:
                m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
            assert m is not None
            return int(m.group(1)), int(line[1])
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
            os.close(slave)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view[:65536]):]
    except OSError:
        pass  # the consumer is gone


def measure(consumers: list[str]) -> list[dict]:
    rows = []
    for consumer, size, n in RUNS:
        if consumer not in consumers:
            continue
        once, d1 = count(consumer, size, n)
        twice, d2 = count(consumer, size, 2 * n)
        per_frame = (twice - once) / n
        target = TARGETS.get(consumer, {}).get(size)
        rows.append({"work": f"process-{consumer}", "what": WHAT[consumer], "size": size, "frames": n,
                     "instr_per_frame": per_frame, "dropped": d1 + d2,
                     "target": f"<= {target}/frame" if target else "-",
                     "met": (per_frame <= target) if target else None})
    return rows


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", action="store_true", help="one JSON line per row instead of the table")
    ap.add_argument("--consumers", default=",".join(WHAT),
                    help="which consumers to count, comma-separated (default: all of %(default)s)")
    a = ap.parse_args()
    consumers = a.consumers.split(",")
    unknown = sorted(set(consumers) - set(WHAT))
    if unknown:
        ap.error(f"unknown consumer(s): {', '.join(unknown)}")
    rows = measure(consumers)
    for r in rows:
        if a.json:
            print(json.dumps(r))
        else:
            verdict = "-" if r["met"] is None else ("met" if r["met"] else "missed")
            print(f"{r['what']:<42} {r['size']:>5} B  {r['instr_per_frame']:>8.0f}/frame  "
                  f"target {r['target']:<12} {verdict}  dropped {r['dropped']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
