"""Does the bridge keep up with the link? Side by side with the Reader alone.

A writer process feeds frames of one stream into a pseudo-terminal, as fast
as the terminal takes them (flood) or paced at a given rate. The consumer
is either a process with a Reader that only counts what it polls (reader),
or a `creader bridge` process on the terminal, publishing every frame on
the bus to a subscriber in this process: the frames of a stream taken in
one poll as one sample (bridge, its default), or one sample per frame
(bridge-each, `--no-batch`). Every bus session uses
tcp/127.0.0.1 endpoints with scouting off. Each run prints one JSON object:
frames sent, consumed by the Reader or the bridge, received by the
subscriber, lost (sent - received), frames/s and MB/s from the first frame
received to the last, and the consumer process's CPU time per frame.

    PYTHONPATH=tests python bench/bridge_bench.py CONSUMER --size N (--flood | --rate R) [--seconds S]
    PYTHONPATH=tests python bench/bridge_bench.py all [--quick]        # every row, one table
"""

from __future__ import annotations

import argparse
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
WRITE_BYTES = 64 * 1024
STREAM = 1
PROBE_STREAM = 2
_BRIDGED = re.compile(r"^bridged (\d+) frames", re.M)

_BRIDGE = """
import argparse, sys
from creader import bridge
p = argparse.ArgumentParser(prog="creader")
bridge.add_parser(p.add_subparsers(required=True))
a = p.parse_args(sys.argv[1:])
sys.exit(a.func(a))
"""

# The Reader alone, counting: prints "<frames> <cpu seconds>" when its
# standard input closes after the writer is done.
_READER = """
import os, resource, sys, select, _creader
path = sys.argv[1]
r = _creader.Reader(path.encode(), 1 << 18)
r.start()
got = 0
done = False
cpu0 = None
while True:
    batch = r.poll_batch(100)
    if batch and cpu0 is None:
        u = resource.getrusage(resource.RUSAGE_SELF); cpu0 = u.ru_utime + u.ru_stime
    got += len(batch)
    if not done and select.select([sys.stdin], [], [], 0)[0]:
        done = sys.stdin.readline() == ""
    if done and not batch:
        break
u = resource.getrusage(resource.RUSAGE_SELF)
r.stop()
print(got, (u.ru_utime + u.ru_stime) - (cpu0 or 0), r.dropped(), flush=True)
"""


def writer(fd: int, size: int, rate: float, seconds: float) -> None:
    """Writes whole frames of STREAM for `seconds` (rate 0: flood); prints the count."""
    from pty_writer import flood_block

    block, frames = flood_block(size)
    ends = []
    pos = 0
    while True:
        pos = block.find(b"\0", pos) + 1
        if pos == 0:
            break
        ends.append(pos)
    view = memoryview(block)
    sent = index = 0
    t0 = time.monotonic()
    end_t = t0 + seconds
    while (now := time.monotonic()) < end_t:
        due = frames * 1000 if rate <= 0 else int((now - t0) * rate) - sent
        if due <= 0:
            time.sleep(0.0005)
            continue
        start = ends[index - 1] if index else 0
        last = min(index + due, frames) - 1
        while last > index and ends[last] - start > WRITE_BYTES:
            last = index + (last - index) // 2
        chunk = view[start : ends[last]]
        while chunk:
            chunk = chunk[os.write(fd, chunk) :]
        sent += last - index + 1
        index = (last + 1) % frames
    print(sent, flush=True)


def _cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_writer(master: int, size: int, rate: float, seconds: float) -> subprocess.Popen[str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.path.join(HERE, "..", "tests"), HERE,
                                                                     os.environ.get("PYTHONPATH")])))
    return subprocess.Popen([sys.executable, __file__, "_writer", str(master), str(size), str(rate), str(seconds)],
                            pass_fds=(master,), stdout=subprocess.PIPE, text=True, env=env)


def _pty() -> tuple[int, int, str]:
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def consume_reader(size: int, rate: float, seconds: float) -> dict:
    master, slave, path = _pty()
    proc = subprocess.Popen([sys.executable, "-c", _READER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    t0 = time.monotonic()
    w = _start_writer(master, size, rate, seconds)
    sent = int(w.communicate()[0].strip() or 0)
    wall = time.monotonic() - t0
    out, _ = proc.communicate("", timeout=60)
    got, cpu, dropped = out.split()
    os.close(master)
    os.close(slave)
    got_i = int(got)
    return {"consumer": "reader", "size": size, "rate": rate, "sent": sent, "consumed": got_i, "received": got_i,
            "lost": sent - got_i, "dropped": int(dropped), "frames_per_s": got_i / wall,
            "payload_mb_per_s": got_i * size / wall / 1e6, "cpu_us_per_frame": float(cpu) / max(1, got_i) * 1e6}


class _SampleCounter:
    """(stream id, frames) of each sample on the bench device's stream keys,
    read from its attachment as the bus layout documents it: a subscriber
    that makes no object per frame, so that it keeps up with the bridge on
    the same two cores (creader.fleet's subscription makes one per frame)."""

    def __init__(self, session: object, capacity: int) -> None:
        import zenoh

        from creader import _bus

        self._sub = session.declare_subscriber(_bus.stream_key("bench", "*"), zenoh.handlers.FifoChannel(capacity))

    def next(self, timeout_s: float) -> tuple[int, int]:
        from creader import _bus, _bus_batch

        deadline = time.monotonic() + timeout_s
        while (sample := self._sub.try_recv()) is None:
            if time.monotonic() >= deadline:
                raise TimeoutError
            time.sleep(0.0005)
        stream_id = _bus.parse_key(str(sample.key_expr))[2]
        raw = sample.attachment.to_bytes()
        if len(raw) == _bus.ATTACHMENT.size:
            return stream_id, 1
        return stream_id, len(_bus_batch.unpack(raw, len(sample.payload.to_bytes()), stream_id).seq)


def consume_bridge(size: int, rate: float, seconds: float, batch: bool = True) -> dict:
    from creader import fleet

    from support import wire_peer  # the test helpers: PYTHONPATH=tests, as bench/run sets

    master, slave, path = _pty()
    port = _free_port()
    bus = fleet.Fleet(listen=[f"tcp/127.0.0.1:{port}"], scouting=False)
    sub = _SampleCounter(bus.session, 1 << 20)
    proc = subprocess.Popen([sys.executable, "-c", _BRIDGE, "bridge", path, "--name", "bench", "--no-scouting",
                             "--connect", f"tcp/127.0.0.1:{port}", "--listen", "tcp/127.0.0.1:0",
                             "--batch" if batch else "--no-batch"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    select.select([proc.stdout], [], [], 30)
    proc.stdout.readline()
    # The route stands once a probe frame gets through.
    seq = 0
    while True:
        os.write(master, wire_peer.encode(PROBE_STREAM, seq, 0, b"probe"))
        seq += 1
        try:
            if sub.next(0.02)[0] == PROBE_STREAM:
                break
        except TimeoutError:
            pass
    cpu0 = _cpu_s(proc.pid)
    w = _start_writer(master, size, rate, seconds)
    got = 0
    first = last = 0.0
    writing = True
    while True:
        try:
            stream_id, frames = sub.next(0.02)
        except TimeoutError:
            if writing and w.poll() is not None:
                writing = False
                quiet_from = time.monotonic()
            if not writing and time.monotonic() - quiet_from > 1.0:
                break
            continue
        if stream_id != STREAM:
            continue
        now = time.monotonic()
        if not got:
            first = now
        got += frames
        last = now
        if not writing:
            quiet_from = now
    cpu = _cpu_s(proc.pid) - cpu0
    sent = int(w.communicate()[0].strip() or 0)
    proc.terminate()
    out, err = proc.communicate(timeout=30)
    m = _BRIDGED.search(out)
    bridged = int(m.group(1)) - seq if m else -1  # less the probes
    bus.close()
    os.close(master)
    os.close(slave)
    window = max(last - first, 1e-9)
    dropped = re.search(r"dropped=(\d+)$", out.strip())
    return {"consumer": "bridge" if batch else "bridge-each", "size": size, "rate": rate, "sent": sent,
            "consumed": bridged, "received": got,
            "lost": sent - got, "dropped": int(dropped.group(1)) if dropped else -1,
            "frames_per_s": got / window, "payload_mb_per_s": got * size / window / 1e6,
            "cpu_us_per_frame": cpu / max(1, bridged) * 1e6}


CONSUMERS = ("reader", "bridge", "bridge-each")
# (payload size, a rate the bridge must keep up with)
TARGETS = ((16, 0.0), (1024, 0.0), (1024, 50e6 / 1024))


def run_one(kind: str, size: int, rate: float, seconds: float) -> dict:
    out = subprocess.run([sys.executable, __file__, kind, "--size", str(size), "--rate", str(rate),
                          "--seconds", str(seconds), "--json"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def all_rows(quick: bool) -> list[dict]:
    """Rounds interleave the two consumers so that load from elsewhere hits
    both alike; each row keeps its best round (most received, then fastest)."""
    seconds = 1.5 if quick else 3.0
    rounds = 1 if quick else 2
    runs: dict[tuple[str, int, float], list[dict]] = {}
    for rnd in range(rounds):
        for size, rate in TARGETS:
            for kind in CONSUMERS:
                print(f"[bench] bridge_bench round {rnd + 1}/{rounds}: {kind} {size} B "
                      f"{'flood' if rate <= 0 else f'{rate:.0f}/s'}", file=sys.stderr, flush=True)
                runs.setdefault((kind, size, rate), []).append(run_one(kind, size, rate, seconds))
    return [max(rs, key=lambda r: (r["received"] / max(1, r["sent"]), r["frames_per_s"])) for rs in runs.values()]


def render(rows: list[dict]) -> str:
    lines = [f"{'consumer':<11} {'size':>5} {'offered':>9} {'sent':>9} {'consumed':>9} {'received':>9} {'lost':>8} "
             f"{'frames/s':>10} {'MB/s':>7} {'CPU us/frame':>13}"]
    for r in rows:
        offered = "flood" if r["rate"] <= 0 else f"{r['rate']:.0f}/s"
        lines.append(f"{r['consumer']:<11} {r['size']:>5} {offered:>9} {r['sent']:>9} {r['consumed']:>9} "
                     f"{r['received']:>9} {r['lost']:>8} {r['frames_per_s']:>10.0f} {r['payload_mb_per_s']:>7.1f} "
                     f"{r['cpu_us_per_frame']:>13.2f}")
    return "\n".join(lines)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "_writer":
        writer(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("consumer", choices=(*CONSUMERS, "all"))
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
    if a.consumer == "reader":
        row = consume_reader(a.size, a.rate, a.seconds)
    else:
        row = consume_bridge(a.size, a.rate, a.seconds, batch=a.consumer == "bridge")
    print(json.dumps(row) if a.json else render([row]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
