"""Resident memory of a process holding a started Reader that nobody polls.

A writer process floods a fresh pty with frames; this process starts a
_creader.Reader on it with the given max_depth and never calls poll_batch,
so the inbox stays full and drops its oldest frames. VmRSS is read from
/proc/self/status at two moments (and sampled every half second between
them, to show the noise). Prints one JSON object.

    PYTHONPATH=tests python bench/reader_memory.py --depth 4096 --size 1024 --t1 10 --t2 60
"""

from __future__ import annotations

import argparse
import json
import os
import time

from pty_side_by_side import Device


def vm_rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--depth", type=int, default=4096)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--t1", type=float, default=10)
    ap.add_argument("--t2", type=float, default=60)
    a = ap.parse_args()

    import _creader

    dev = Device()
    before = vm_rss_kib()
    r = _creader.Reader(dev.path, max_depth=a.depth)
    r.start()
    dev.start_writer("flood", str(a.size))
    t0 = time.monotonic()
    samples = []
    rss1 = dropped1 = None
    try:
        while True:
            now = time.monotonic() - t0
            if rss1 is None and now >= a.t1:
                rss1, dropped1 = vm_rss_kib(), r.dropped()
            if now >= a.t2:
                break
            if rss1 is not None:
                samples.append(vm_rss_kib())
            time.sleep(min(0.5, max(0.0, (a.t1 if rss1 is None else a.t2) - now)))
        rss2, dropped2 = vm_rss_kib(), r.dropped()
    finally:
        r.stop()
        dev.close()
    queued = len(r.poll_batch(0))
    print(json.dumps({
        "task": "memory", "depth": a.depth, "size": a.size, "t1": a.t1, "t2": a.t2,
        "rss_before_kib": before, "rss_t1_kib": rss1, "rss_t2_kib": rss2,
        "rss_min_kib": min(samples + [rss1, rss2]), "rss_max_kib": max(samples + [rss1, rss2]),
        "growth_kib": rss2 - rss1, "dropped_t1": dropped1, "dropped_t2": dropped2,
        "queued_at_end": queued,
    }))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
