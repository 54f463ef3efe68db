"""A Reader in a child interpreter, for faults that belong to a whole process:
an unread standard error, closed standard streams, an address-space limit.

The child reports through a pipe, one JSON value per line; the parent reads
those lines with a deadline. Shared by the Python and the soak suites.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import textwrap
from collections.abc import Callable

from support import wire_peer


class Child:
    """A child interpreter running `code` with the device path as argv[1]."""

    def __init__(self, code: str, path: str, **popen) -> None:
        popen.setdefault("stdout", subprocess.PIPE)
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), path], **popen)
        self._buf = b""

    def line(self, timeout: float = 30.0):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            r, _, _ = select.select([fd], [], [], timeout)
            if not r:
                raise AssertionError("no report from the child within the deadline")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError(f"child ended early, status {self.proc.wait()}")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return json.loads(line)

    def finish(self, timeout: float = 60.0) -> int:
        return self.proc.wait(timeout)

    def __enter__(self) -> Child:
        return self

    def __exit__(self, *exc) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe is not None:
                pipe.close()


def junk_segments(count: int) -> bytes:
    """`count` segments that fail COBS decoding, of many lengths."""
    out = bytearray()
    for i in range(count):
        out += bytes([0xFF]) + bytes([0x41]) * (1 + i % 97) + b"\0"
    return bytes(out)


UNREAD_STDERR = """
    import json, os, sys, time
    import _creader
    # Standard error is a pipe nobody reads: fill it to the brim first, so
    # every diagnostic write would block.
    os.set_blocking(2, False)
    try:
        while True:
            os.write(2, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(2, True)
    r = _creader.Reader(sys.argv[1])
    r.start()
    print(json.dumps("ready"), flush=True)
    last = int(sys.stdin.readline())
    deadline = time.monotonic() + 30
    seqs = []
    while last not in seqs and time.monotonic() < deadline:
        seqs += [f.seq for f in r.poll_batch(100)]
    t0 = time.monotonic()
    r.stop()
    print(json.dumps({"seqs": seqs, "stop_s": time.monotonic() - t0, **r.stats()}), flush=True)
"""


def run_unread_stderr(path: str, write: Callable[[bytes], None], junk: int, good: int) -> dict:
    """A child whose standard error nobody reads gets `junk` bad segments and then
    `good` frames (seq 1..good); returns its report (seqs delivered, stop time, stats)."""
    with Child(UNREAD_STDERR, path, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        assert child.line() == "ready"
        child.proc.stdin.write(f"{good}\n".encode())
        child.proc.stdin.flush()
        data = junk_segments(junk) + b"".join(wire_peer.encode(1, s, 0, b"good") for s in range(1, good + 1))
        write(data)
        report = child.line()
        assert child.finish() == 0
        return report


MEMORY_LIMIT = """
    import json, resource, sys, time
    import _creader
    r = _creader.Reader(sys.argv[1])
    r.start()
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (160 << 20), resource.RLIM_INFINITY))
    print(json.dumps("ready"), flush=True)
    expected = int(sys.stdin.readline())
    deadline = time.monotonic() + 60
    while r.stats()["bytes_in"] < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    polled = 0
    while True:
        batch = r.poll_batch(200, 16)
        if not batch:
            break
        polled += len(batch)
        del batch
    print(json.dumps({"polled": polled, **r.stats()}), flush=True)
    r.stop()
"""


def run_memory_limit(path: str, write: Callable[[bytes], None], frames: int, size: int) -> dict:
    """A child limited to 160 MiB of address space above its started Reader gets
    `frames` frames of `size` bytes while it does not poll; returns its report
    after it polled what it kept. Its exit status must be 0."""
    with Child(MEMORY_LIMIT, path, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL) as child:
        assert child.line() == "ready"
        body = b"\x07" * size
        total = 0
        for i in range(frames):
            data = wire_peer.encode(1, i, 0, body)
            write(data)
            total += len(data)
        child.proc.stdin.write(f"{total}\n".encode())
        child.proc.stdin.flush()
        report = child.line(timeout=90)
        assert child.finish() == 0
        return report


def losses_accounted(report: dict) -> int:
    """Frames delivered or counted lost, from a child's report."""
    return (
        report["polled"]
        + report["inbox_dropped"]
        + report["inbound_alloc_failed"]
        + report["damaged"]
        + report["oversized"]
    )
