"""Does the recorder keep up with the link? Side by side with the Reader alone.

A writer process feeds frames into a pseudo-terminal, either as fast as the
terminal takes them (flood) or paced at a given rate; the consumer, in its
own process, opens the terminal side with a Reader and either only counts
the frames it polls (reader) or also writes them into an MCAP file the way
`python -m creader record` does (record: the same FrameWriter, zstd chunks,
on the disk under the system's temporary folder). Each run prints one JSON
object: frames sent and received, the Reader's drop counter, frames/s and
MB/s of payload from the first frame polled to the last (so a consumer that
falls behind and drains its inbox after the writer stopped shows its own
rate, not the writer's), and CPU time.

    PYTHONPATH=tests python bench/record_bench.py CONSUMER --size N (--flood | --rate R) [--seconds S]
    PYTHONPATH=tests python bench/record_bench.py all [--quick]        # every row, one table
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import tty

WRITE_BYTES = 64 * 1024


# ---------------------------------------------------------------- writer side


def writer(fd: int, size: int, rate: float, seconds: float) -> None:
    """Writes whole frames for `seconds` (rate 0: flood); prints the count."""
    from pty_writer import flood_block

    block, frames = flood_block(size)
    # Frame boundaries in the block, to write whole frames only.
    ends = []
    pos = 0
    while True:
        pos = block.find(b"\0", pos) + 1
        if pos == 0:
            break
        ends.append(pos)
    assert len(ends) == frames
    view = memoryview(block)
    sent = 0
    index = 0  # next frame in the block
    t0 = time.monotonic()
    end_t = t0 + seconds
    while (now := time.monotonic()) < end_t:
        due = frames * 1000 if rate <= 0 else int((now - t0) * rate) - sent
        if due <= 0:
            time.sleep(0.0005)
            continue
        start = ends[index - 1] if index else 0
        last = min(index + due, frames) - 1
        # At most WRITE_BYTES, but at least one frame.
        while last > index and ends[last] - start > WRITE_BYTES:
            last = index + (last - index) // 2
        chunk = view[start : ends[last]]
        while chunk:
            chunk = chunk[os.write(fd, chunk) :]
        sent += last - index + 1
        index = (last + 1) % frames
    print(sent, flush=True)


# -------------------------------------------------------------- consumer side


def consume(kind: str, size: int, rate: float, seconds: float) -> dict:
    import _creader

    from creader.recording import FrameWriter

    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    path = os.ttyname(slave)
    reader = _creader.Reader(path, 1 << 18)
    reader.start()
    out_dir = tempfile.mkdtemp(prefix="record-bench-")
    out_path = os.path.join(out_dir, "bench.mcap")
    stream = open(out_path, "wb", buffering=0) if kind == "record" else None
    fw = FrameWriter(stream) if stream is not None else None
    proc = subprocess.Popen([sys.executable, __file__, "_writer", str(master), str(size), str(rate), str(seconds)],
                            pass_fds=(master,), stdout=subprocess.PIPE, text=True)
    os.close(master)
    got = 0
    first = last = 0.0
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    wall0 = time.time_ns()
    mono0 = time.monotonic_ns()
    done_writing = False
    while True:
        batch = reader.poll_batch(100)
        now = time.monotonic()
        if batch:
            if not got:
                first = now
            got += len(batch)
            last = now
            if fw is not None:
                fw.add(batch, wall0 + time.monotonic_ns() - mono0)
        if not done_writing and proc.poll() is not None:
            done_writing = True
        if done_writing and not batch:
            break
    reader.stop()
    while batch := reader.poll_batch(0):
        got += len(batch)
        if fw is not None:
            fw.add(batch, wall0 + time.monotonic_ns() - mono0)
    if fw is not None:
        fw.finish()
        stream.close()
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    sent = int(proc.stdout.read().strip() or 0)
    proc.stdout.close()
    file_bytes = os.path.getsize(out_path) if stream is not None else 0
    if stream is not None:
        os.unlink(out_path)
    os.rmdir(out_dir)
    os.close(slave)
    window = max(last - first, 1e-9)
    return {
        "consumer": kind, "size": size, "mode": "flood" if rate <= 0 else "paced", "rate": rate,
        "sent": sent, "received": got, "dropped": reader.dropped(),
        "frames_per_s": got / window, "payload_mb_per_s": got * size / window / 1e6,
        "cpu_s": (cpu1.ru_utime + cpu1.ru_stime) - (cpu0.ru_utime + cpu0.ru_stime),
        "file_bytes": file_bytes, "seconds": seconds,
    }


# -------------------------------------------------------------------- table

# (payload size, the rate the recorder must keep up with)
TARGETS = ((16, 200_000), (1024, 50e6 / 1024))


def run_one(kind: str, size: int, rate: float, seconds: float) -> dict:
    out = subprocess.run([sys.executable, __file__, kind, "--size", str(size), "--rate", str(rate),
                          "--seconds", str(seconds), "--json"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def all_rows(quick: bool) -> list[dict]:
    """Every row; rounds interleave the two consumers so that a burst of load
    from elsewhere hits both alike, and each row keeps its best round (the
    largest share of the offered frames received, then the highest rate)."""
    seconds = 1.5 if quick else 4.0
    rounds = 1 if quick else 3
    runs: dict[tuple[str, int, float], list[dict]] = {}
    for rnd in range(rounds):
        for size, target in TARGETS:
            for rate in (0.0, target):
                for kind in ("reader", "record"):
                    print(f"[bench] record_bench round {rnd + 1}/{rounds}: {kind} {size} B "
                          f"{'flood' if rate <= 0 else f'{rate:.0f}/s'}", file=sys.stderr, flush=True)
                    runs.setdefault((kind, size, rate), []).append(run_one(kind, size, rate, seconds))
    rows = []
    for rs in runs.values():
        best = dict(max(rs, key=lambda r: (r["received"] / max(1, r["sent"]), r["frames_per_s"])))
        best["rounds"] = [(r["sent"], r["received"], r["dropped"]) for r in rs]
        rows.append(best)
    return rows


def render(rows: list[dict]) -> str:
    lines = [f"{'consumer':<8} {'size':>5} {'offered':>12} {'sent':>9} {'received':>9} {'dropped':>8} "
             f"{'frames/s':>10} {'MB/s':>7} {'CPU s':>6}"]
    for r in rows:
        offered = "flood" if r["mode"] == "flood" else f"{r['rate']:.0f}/s"
        lines.append(f"{r['consumer']:<8} {r['size']:>5} {offered:>12} {r['sent']:>9} {r['received']:>9} "
                     f"{r['dropped']:>8} {r['frames_per_s']:>10.0f} {r['payload_mb_per_s']:>7.1f} {r['cpu_s']:>6.2f}")
    return "\n".join(lines)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "_writer":
        fd, size, rate, seconds = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
        writer(fd, size, rate, seconds)
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("consumer", choices=("reader", "record", "all"))
    ap.add_argument("--size", type=int, default=16)
    ap.add_argument("--rate", type=float, default=0.0, help="frames/s; 0 floods")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    if a.consumer == "all":
        rows = all_rows(a.quick)
        print(json.dumps(rows) if a.json else render(rows))
        return 0
    r = consume(a.consumer, a.size, a.rate, a.seconds)
    print(json.dumps(r) if a.json else render([r]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
