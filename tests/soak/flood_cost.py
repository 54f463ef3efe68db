"""What a flood costs the reading process: a Reader in a child interpreter
that polls every frame of a round as it comes and reports the process CPU
time the round took (all its threads: the interpreter, the I/O thread, the
diagnostics writer), with its counters.

The device side, in the parent, writes each round at full rate: as fast as
the pseudo-terminal takes the bytes.
"""

from __future__ import annotations

import subprocess

from support import wire_peer
from support.child_reader import Child
from support.pty_device import PtyDevice

STREAM = 9
PAYLOAD = b"p" * 16
# Lines of one shape written before the library suppresses that shape.
BURST_LINES = 10
# A bad segment of the floods: the code byte, two data bytes and the delimiter.
BAD_SEGMENT_BYTES = 4

# One round per line on stdin: "<first seq> <count>". The child answers "go"
# once it has read its clock, then its report once the last frame of the
# round has been polled (or the deadline passed).
READER = """
    import json, resource, sys, time
    import _creader

    def cpu_s():
        ru = resource.getrusage(resource.RUSAGE_SELF)
        return ru.ru_utime + ru.ru_stime

    r = _creader.Reader(sys.argv[1], max_depth=1 << 20)
    r.start()
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        first, count = map(int, line.split())
        before = r.stats()
        t0 = cpu_s()
        print(json.dumps("go"), flush=True)
        expected, disorder, foreign = first, 0, 0
        deadline = time.monotonic() + 60
        while expected < first + count and time.monotonic() < deadline:
            for f in r.poll_batch(500):
                if f.stream_id != %(stream)d or len(f.payload) != %(size)d:
                    foreign += 1
                elif f.seq != expected:
                    disorder += 1
                expected = f.seq + 1
        cpu = cpu_s() - t0
        after = r.stats()
        delta = {k: after[k] - before[k] for k in ("damaged", "inbox_dropped", "oversized")}
        print(json.dumps({"next": expected, "disorder": disorder, "foreign": foreign,
                          "cpu_s": cpu, **delta,
                          "diagnostics_suppressed": after["diagnostics_suppressed"]}), flush=True)
    r.stop()
""" % {"stream": STREAM, "size": len(PAYLOAD)}


def bad_segment(length: int) -> bytes:
    """A segment of `length` bytes (delimiter included) that fails COBS decoding:
    its first code byte points past its end."""
    return b"\xff" + b"A" * (length - 2) + b"\0"


def round_bytes(first: int, count: int, *, bad_between: bool) -> bytes:
    """`count` valid frames from seq `first`; with `bad_between`, each followed
    by a short bad segment. Short, so that the two floods differ in segments
    and hardly in bytes: what a byte costs the pseudo-terminal and the read
    path is the same for good and bad bytes, and is not what is measured."""
    out = bytearray()
    for seq in range(first, first + count):
        frame = wire_peer.encode(STREAM, seq, 0, PAYLOAD)
        out += frame
        if bad_between:
            out += bad_segment(BAD_SEGMENT_BYTES)
    return bytes(out)


class FloodChild:
    """A child Reader on `dev`, its standard error going to `stderr_path`."""

    def __init__(self, dev: PtyDevice, stderr_path: str) -> None:
        self.dev = dev
        self._stderr = open(stderr_path, "wb")  # noqa: SIM115 - closed in close()
        self.child = Child(READER, dev.path, stdin=subprocess.PIPE, stderr=self._stderr)
        assert self.child.line() == "ready"
        self.next_seq = 0

    def run_round(self, count: int, *, bad_between: bool) -> dict:
        """Writes one round at full rate; returns the child's report, with
        "first" and "count" added."""
        first = self.next_seq
        data = round_bytes(first, count, bad_between=bad_between)
        self.child.proc.stdin.write(f"{first} {count}\n".encode())
        self.child.proc.stdin.flush()
        assert self.child.line() == "go"
        self.dev.write(data)
        report = self.child.line(timeout=90)
        self.next_seq = first + count
        return {**report, "first": first, "count": count}

    def close(self) -> int:
        """Ends the child (its stdin ends its loop); returns its exit status."""
        self.child.proc.stdin.close()
        try:
            return self.child.finish()
        finally:
            self.kill()

    def kill(self) -> None:
        """Kills the child if it still runs and releases its pipes; idempotent."""
        self.child.__exit__(None, None, None)
        self._stderr.close()
