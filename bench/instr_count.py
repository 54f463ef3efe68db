"""Instructions per frame of the codec, counted by callgrind.

Runs instr_count (bench/instr_count.cc) under callgrind with N and 2N
frames, counting only its Measured* functions, and divides the difference
by N: one-time costs (first calls, buffers growing) cancel out, and the
count is the same on every run, whatever the load of the machine.

    .venv/bin/python bench/instr_count.py [--bin build/bench/bench/instr_count] [--json]

Needs valgrind. Targets: ExtractFrames at most 350 instructions per frame at
16 B and 1.2 per byte of frame at 1 KiB; EncodeFramed, and the send path's
EncodeFramedShared, at most 300 at 16 B and 1.0 per byte of frame at 1 KiB.
A byte of frame is one of the length byte, header, payload and CRC, before
stuffing.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# (work, payload size, frames N): the run with 2N follows each.
RUNS = (
    ("extract", 16, 2000), ("extract", 1024, 500),
    ("encode", 16, 2000), ("encode", 1024, 500),
    ("shared", 16, 2000), ("shared", 1024, 500),
)
WHAT = {"extract": "ExtractFrames, 4096-byte reads",
        "encode": "EncodeFramed",
        "shared": "EncodeFramedShared (Send)"}
# work -> (at most this per frame at 16 B, at most this per byte of frame at 1 KiB)
TARGETS = {"extract": (350, 1.2), "encode": (300, 1.0), "shared": (300, 1.0)}


def count(binary: str, work: str, size: int, frames: int) -> tuple[int, dict]:
    """Instructions executed inside the Measured* functions, and the
    program's own report of the work."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--toggle-collect=*Measured*", binary, work, str(size), str(frames)],
            capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"instr_count {work} {size} {frames} failed:\n{run.stderr[-2000:]}")
        with open(out) as f:
            m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
    report = next(json.loads(line) for line in run.stdout.splitlines() if line.startswith("{"))
    return int(m.group(1)), report


def measure(binary: str) -> list[dict]:
    rows = []
    for work, size, n in RUNS:
        once, rep = count(binary, work, size, n)
        twice, rep2 = count(binary, work, size, 2 * n)
        per_frame = (twice - once) / n
        frame_bytes = (rep2["frame_bytes"] - rep["frame_bytes"]) / n
        per_byte = per_frame / frame_bytes
        small, large = TARGETS[work]
        if size <= 16:
            target, met = f"<= {small}/frame", per_frame <= small
        else:
            target, met = f"<= {large}/byte", per_byte <= large
        rows.append({"work": work, "what": WHAT[work], "size": size, "frames": n,
                     "instr_per_frame": per_frame, "frame_bytes": frame_bytes,
                     "instr_per_byte": per_byte, "target": target, "met": met})
    return rows


def render(rows: list[dict]) -> str:
    head = f"{'work':<32} {'payload':>7} {'instr/frame':>11} {'frame B':>7} {'instr/B':>7}  {'target':<14} verdict"
    lines = [head, "-" * len(head)]
    for r in rows:
        lines.append(f"{r['what']:<32} {r['size']:>7} {r['instr_per_frame']:>11.1f} {r['frame_bytes']:>7.0f} "
                     f"{r['instr_per_byte']:>7.2f}  {r['target']:<14} {'met' if r['met'] else 'missed'}")
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bench", "bench", "instr_count"))
    ap.add_argument("--json", action="store_true", help="one JSON line per row instead of the table")
    a = ap.parse_args()
    rows = measure(a.bin)
    if a.json:
        for r in rows:
            print(json.dumps(r))
    else:
        print(render(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
