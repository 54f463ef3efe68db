"""Where the latency tail comes from: the latency task of pty_side_by_side.py
run under the scheduler tracer, each consumer in its own process, rounds
interleaved.

For every frame the consumer keeps its send stamp and the time it reached
Python (CLOCK_MONOTONIC, like the trace: `perf sched record -k
CLOCK_MONOTONIC`). `perf sched timehist` gives, for every thread, each time it
was runnable but waiting for a CPU (woken, not yet running). For the frames
at or above the run's p99 it prints how much of that waiting fell inside the
frame's send-to-Python interval, per stage of the frame's path:

  writer     the simulated device (the stamp is taken just before its write)
  kworker    the kernel workers; a pty hands written bytes to the reading
             side from a work item, so every frame passes through one
  io_thread  the Reader's I/O thread (qs_ep_io)
  consumer   the thread that takes the frame into Python (the main thread)

Needs `perf` and the rights to trace scheduler events (root, or
kernel.perf_event_paranoid <= -1).

    PYTHONPATH=tests python bench/latency_stages.py [--size 1024] [--rounds 2]
"""

from __future__ import annotations

import argparse
import bisect
import collections
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

STAGES = ("writer", "kworker", "io_thread", "consumer")
LONG_WAIT_S = 1e-3
MAX_WAIT_S = 0.5  # longer than any run-queue wait seen on the loaded machine


def child(consumer: str, size: int, seconds: float, rate: float, out_path: str) -> None:
    """Runs the latency measurement and writes what the parent needs to
    attribute the waits: every frame's (send, arrival) and the thread ids."""
    import pty_side_by_side as sbs  # beside this script, which is first on the path

    dev = sbs.Device()
    c = sbs.CONSUMERS[consumer](dev, True, 0)
    pairs: list[tuple[int, int]] = []

    def record(stamps) -> None:
        now, sent = stamps
        pairs.extend((s, now) for s in sent)

    try:
        dev.start_writer("paced", str(size), str(rate))
        while c.step()[0] == 0:  # until the writer has started
            pass
        sbs.run_for(c.step, 0.5)
        sbs.run_for(c.step, seconds, record)
        writer = dev.writer.pid
    finally:
        c.close()
        dev.close()
    with open(out_path, "w") as f:
        json.dump({"pairs": pairs, "writer": writer, "consumer": threading.get_native_id()}, f)


def run_waits(timehist: str, writer: int, consumer: int) -> tuple[dict, dict]:
    """Intervals in which each stage's threads were runnable but not running,
    and per stage (wake-ups, wake-ups that waited more than LONG_WAIT_S)."""
    waits: dict[str, list[tuple[float, float]]] = collections.defaultdict(list)
    counts = {s: [0, 0] for s in STAGES}
    for line in timehist.splitlines():
        p = line.split()
        # time  [cpu]  comm[tid(/pid)]  wait  sch-delay  run (milliseconds)
        if len(p) != 6 or not p[0][0].isdigit() or "[" not in p[2]:
            continue
        try:
            t, delay, run = float(p[0]), float(p[4]) / 1e3, float(p[5]) / 1e3
            comm, _, ids = p[2].rpartition("[")
            tid = int(ids.rstrip("]").split("/")[0])
        except ValueError:
            continue
        if tid == writer:
            stage = "writer"
        elif comm.startswith("kworker"):
            stage = "kworker"
        elif comm == "qs_ep_io" and ids.rstrip("]").endswith(f"/{consumer}"):
            stage = "io_thread"
        elif tid == consumer:
            stage = "consumer"
        else:
            continue
        counts[stage][0] += 1
        counts[stage][1] += delay > LONG_WAIT_S
        if delay > 0:
            start = t - run - delay  # the line is written when the thread leaves the CPU
            waits[stage].append((start, start + delay))
    for v in waits.values():
        v.sort()
    return waits, counts


def overlap(intervals: list[tuple[float, float]], a: float, b: float) -> float:
    """Seconds of `intervals` (sorted, none longer than MAX_WAIT_S) inside [a, b]."""
    total = 0.0
    i = bisect.bisect_left(intervals, (a - MAX_WAIT_S,))
    while i < len(intervals) and intervals[i][0] < b:
        s, e = intervals[i]
        total += max(0.0, min(e, b) - max(s, a))
        i += 1
    return total


def measure(consumer: str, a: argparse.Namespace) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        if a.keep:
            tmp = os.path.join(a.keep, f"{consumer}-{time.monotonic_ns()}")
            os.makedirs(tmp)
        data, frames = os.path.join(tmp, "sched.data"), os.path.join(tmp, "frames.json")
        subprocess.run(
            ["perf", "sched", "record", "-k", "CLOCK_MONOTONIC", "-o", data, "--",
             sys.executable, os.path.abspath(__file__), "--child", consumer, "--size", str(a.size),
             "--seconds", str(a.seconds), "--rate", str(a.rate), "--out", frames],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timehist = subprocess.run(["perf", "sched", "timehist", "-i", data], check=True,
                                  capture_output=True, text=True).stdout
        with open(frames) as f:
            got = json.load(f)
    waits, counts = run_waits(timehist, got["writer"], got["consumer"])
    lat = sorted(((n - s) / 1e3, s / 1e9, n / 1e9) for s, n in got["pairs"])
    p99 = lat[int(len(lat) * 0.99)][0]
    tail = [x for x in lat if x[0] >= p99]
    in_tail = {s: 0.0 for s in STAGES}
    for _, start, end in tail:
        for s in STAGES:
            in_tail[s] += overlap(waits[s], start, end) * 1e6
    return {
        "consumer": consumer, "frames": len(lat), "median_us": lat[len(lat) // 2][0], "p99_us": p99,
        "tail_mean_us": sum(x[0] for x in tail) / len(tail),
        "tail_wait_us": {s: v / len(tail) for s, v in in_tail.items()},
        "wakeups": counts,
    }


def show(r: dict, raw_p99: float | None) -> str:
    ratio = f" ({r['p99_us'] / raw_p99:.2f}x raw)" if raw_p99 else ""
    waits = "  ".join(f"{s} {r['tail_wait_us'][s]:.0f}" for s in STAGES if r["wakeups"][s][0])
    long = "  ".join(f"{s} {n_long}/{n}" for s, (n, n_long) in r["wakeups"].items() if n)
    return (f"{r['consumer']:<7} median {r['median_us']:6.0f} us  p99 {r['p99_us']:6.0f} us{ratio}  "
            f"tail mean {r['tail_mean_us']:6.0f} us\n"
            f"        run-queue wait inside a tail frame's interval, mean us: {waits}\n"
            f"        wake-ups waiting > {LONG_WAIT_S * 1e3:.0f} ms / all: {long}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rate", type=float, default=10_000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--consumers", default="raw,reader")
    ap.add_argument("--keep", help="keep each run's trace and frames in this folder")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child, a.size, a.seconds, a.rate, a.out)
        return 0
    with open("/proc/loadavg") as f:
        print(f"{a.size} B at {a.rate:.0f} frames/s, {a.seconds} s per run; load average {f.read().split()[0]}")
    for rnd in range(a.rounds):
        raw_p99 = None
        for consumer in a.consumers.split(","):
            r = measure(consumer, a)
            if consumer == "raw":
                raw_p99 = r["p99_us"]
            print(f"round {rnd + 1}: " + show(r, raw_p99 if consumer != "raw" else None), flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
