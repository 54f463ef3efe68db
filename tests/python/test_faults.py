"""Faults a new user meets: an unread standard error, closed standard streams,
restarts, large and oversized frames, memory pressure, and the counters that
make every loss visible.

The process-level cases run a child interpreter, since what they change
(standard error, descriptors 0 to 2, the address-space limit) belongs to the
whole process.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import textwrap

import pytest

import wire_peer
from waiting import wait_for

STATS_KEYS = {
    "link_up",
    "reopens",
    "frames_in",
    "bytes_in",
    "frames_out",
    "bytes_out",
    "damaged",
    "oversized",
    "inbox_dropped",
    "inbound_alloc_failed",
    "outbound_dropped",
    "diagnostics_suppressed",
}


class Child:
    """A child interpreter running `code` with the device path as argv[1].

    It reports through its standard output, one JSON value per line; the
    parent reads those lines with a deadline.
    """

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
    """`count` segments that fail COBS decoding, of many lengths (so many line texts)."""
    out = bytearray()
    for i in range(count):
        out += bytes([0xFF]) + bytes([0x41]) * (1 + i % 97) + b"\0"
    return bytes(out)


def test_unread_stderr_pipe_never_holds_up_the_io_thread(device):
    # The child's standard error is a pipe nobody reads, filled to the brim
    # before the flood, so every diagnostic write would block.
    code = """
        import json, os, sys, time
        import _creader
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
        deadline = time.monotonic() + 30
        seqs = []
        while 42 not in seqs and time.monotonic() < deadline:
            seqs += [f.seq for f in r.poll_batch(100)]
        print(json.dumps(seqs), flush=True)
        t0 = time.monotonic()
        r.stop()
        print(json.dumps({"stop_s": time.monotonic() - t0, **r.stats()}), flush=True)
    """
    with Child(code, device.path, stderr=subprocess.PIPE) as child:
        assert child.line() == "ready"
        device.write(junk_segments(20000) + wire_peer.encode(1, 42, 0, b"good"))
        assert child.line() == [42]
        report = child.line()
        assert report["damaged"] == 20000
        assert report["diagnostics_suppressed"] > 0
        assert report["stop_s"] < 5
        assert child.finish() == 0


def test_closed_standard_streams_never_get_a_link_descriptor(device):
    # Descriptors 0 to 2 closed, as daemons do: the tty and the wake
    # descriptor must land above them, so the diagnostics the junk causes
    # never reach the peer.
    report_r, report_w = os.pipe()
    code = f"""
        import json, os, sys, time
        import _creader
        out = os.fdopen({report_w}, "w")
        for fd in (0, 1, 2):
            os.close(fd)
        r = _creader.Reader(sys.argv[1])
        r.start()
        taken = [fd for fd in (0, 1, 2) if os.path.exists(f"/proc/self/fd/{{fd}}")]
        print(json.dumps(taken), file=out, flush=True)
        deadline = time.monotonic() + 30
        while 7 not in [f.seq for f in r.poll_batch(100)] and time.monotonic() < deadline:
            pass
        r.send(1, 8, 0, b"reply")
        while r.stats()["frames_out"] < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        r.stop()
        print(json.dumps("done"), file=out, flush=True)
    """
    with Child(code, device.path, stdout=subprocess.DEVNULL, pass_fds=[report_w]) as child, os.fdopen(
        report_r
    ) as reports:
        os.close(report_w)
        assert json.loads(reports.readline()) == []
        device.write(junk_segments(50) + wire_peer.encode(1, 7, 0, b"go"))
        assert json.loads(reports.readline()) == "done"
        raw = b""
        while select.select([device.master], [], [], 0.5)[0]:
            try:
                chunk = os.read(device.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            raw += chunk
        assert b"quelm-schema" not in raw
        decoder = wire_peer.StreamDecoder()
        assert [f.seq for f in decoder.feed(raw)] == [8]
        assert decoder.damaged == 0
        assert child.finish() == 0


def test_restart_serves_the_device_at_once_and_keeps_what_was_sent_while_stopped(
    device, reader_factory, poll_until
):
    r = reader_factory(device.path)
    for cycle in range(3):
        r.start()
        # Well inside the watchdog's 10 s spacing: the restart opened the tty.
        device.send(2, 100 + cycle)
        assert [f.seq for f in poll_until(r, 1, timeout=5.0)] == [100 + cycle]
        got = device.read_frames(cycle, timeout=5.0)  # what was sent while stopped
        assert [f.seq for f in got] == list(range(cycle * 10, cycle * 10 + cycle))
        r.stop()
        for i in range(cycle + 1):
            r.send(1, (cycle + 1) * 10 + i, 0, b"while stopped")
    stats = r.stats()
    assert stats["reopens"] == 2 and stats["outbound_dropped"] == 0


@pytest.mark.parametrize(
    "max_frame_bytes, payload_len, delivered, oversized",
    [
        (None, 4 * 1024 * 1024, True, 0),  # the size that used to vanish
        (64 * 1024, 60 * 1024, True, 0),
        (64 * 1024, 100 * 1024, False, 1),
    ],
)
def test_frame_size_bound(device, reader_factory, poll_until, max_frame_bytes, payload_len, delivered, oversized):
    kwargs = {} if max_frame_bytes is None else {"max_frame_bytes": max_frame_bytes}
    r = reader_factory(device.path, **kwargs)
    r.start()
    payload = bytes(range(256)) * (payload_len // 256)
    device.write(wire_peer.encode(1, 1, 0, payload) + wire_peer.encode(1, 2, 0, b"next"))
    got = poll_until(r, 1 + delivered, timeout=30.0)
    assert [f.seq for f in got] == ([1, 2] if delivered else [2])
    if delivered:
        assert bytes(got[0].payload) == payload
    stats = r.stats()
    assert stats["oversized"] == oversized
    assert stats["damaged"] == 0


def test_stats_count_traffic_and_damage(device, reader_factory, poll_until):
    r = reader_factory(device.path)
    assert set(r.stats()) == STATS_KEYS
    r.start()
    device.write(wire_peer.encode(1, 1, 0, b"a") + b"\x05\x11\x22\0" + wire_peer.encode(1, 2, 0, b"b"))
    assert len(poll_until(r, 2)) == 2
    r.send(3, 1, 0, b"out")
    assert [f.seq for f in device.read_frames(1)] == [1]
    assert wait_for(lambda: r.stats()["frames_out"] == 1)
    stats = r.stats()
    assert stats["link_up"] is True
    assert (stats["frames_in"], stats["damaged"], stats["inbox_dropped"]) == (2, 1, 0)
    assert stats["bytes_in"] == len(wire_peer.encode(1, 1, 0, b"a")) * 2 + 4
    assert stats["bytes_out"] == 1 + len(wire_peer.encode(3, 1, 0, b"out"))  # the leading zero, then the frame


def test_peer_that_never_reads_cannot_grow_the_outbound_queue(device, reader_factory):
    # 100 sends of 8 MiB to a peer that reads nothing: the control outbox
    # keeps at most 64 MiB and counts what it evicts.
    r = reader_factory(device.path)
    r.start()
    for i in range(100):
        r.send(1, i, 0, b"\x01" * (8 << 20))
    assert r.stats()["outbound_dropped"] >= 100 - 64 // 8 - 1
    with open("/proc/self/status") as f:
        rss_kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    assert rss_kib < 400 * 1024


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit and ASan's shadow memory exclude each other")
def test_memory_pressure_costs_frames_not_the_process(device):
    # 160 MiB of address space above what the started reader uses, 1 MiB
    # frames arriving, and Python not polling until the peer is done.
    frames, size = 400, 1 << 20
    code = """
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
    with Child(code, device.path, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL) as child:
        assert child.line() == "ready"
        frame = wire_peer.encode(1, 0, 0, b"\x07" * size)
        total = 0
        for i in range(frames):
            data = wire_peer.encode(1, i, 0, b"\x07" * size) if i else frame
            device.write(data)
            total += len(data)
        child.proc.stdin.write(f"{total}\n".encode())
        child.proc.stdin.flush()
        report = child.line(timeout=90)
        assert child.finish() == 0
        accounted = (
            report["polled"]
            + report["inbox_dropped"]
            + report["inbound_alloc_failed"]
            + report["damaged"]
            + report["oversized"]
        )
        assert accounted >= frames, report
