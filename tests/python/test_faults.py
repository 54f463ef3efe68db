"""Faults a new user meets: an unread standard error, closed standard streams,
restarts, large and oversized frames, memory pressure, and the counters that
make every loss visible.

The process-level cases run a child interpreter (child_reader), since what
they change (standard error, descriptors 0 to 2, the address-space limit)
belongs to the whole process.
"""

from __future__ import annotations

import json
import os
import select
import subprocess

import _creader
import pytest

from support import wire_peer
from support.child_reader import Child, junk_segments, losses_accounted, run_memory_limit, run_unread_stderr
from support.waiting import wait_for


def test_unread_stderr_pipe_never_holds_up_the_io_thread(device):
    # 20 000 bad segments, then a good frame: it arrives, stop() returns.
    report = run_unread_stderr(device.path, device.write, junk=20000, good=1)
    assert report["seqs"] == [1]
    assert report["stop_s"] < 5
    assert report["damaged"] == 20000
    assert report["diagnostics_suppressed"] > 0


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
    assert tuple(r.stats()) == _creader.STATS_KEYS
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
    # 200 sends of 8 MiB (1.6 GiB) to a peer that reads nothing: the control
    # outbox keeps at most 64 MiB and counts what it evicts. The memory limit
    # leaves room for an allocator's caches (ASan's quarantine among them).
    def rss_kib() -> int:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    r = reader_factory(device.path)
    r.start()
    before = rss_kib()
    for i in range(200):
        r.send(1, i, 0, b"\x01" * (8 << 20))
    assert r.stats()["outbound_dropped"] >= 200 - 64 // 8 - 1
    assert rss_kib() - before < 600 * 1024


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit and ASan's shadow memory exclude each other")
def test_memory_pressure_costs_frames_not_the_process(device):
    # 160 MiB of address space above what the started reader uses, 400 frames
    # of 1 MiB arriving, and Python not polling until the peer is done: the
    # child lives (status 0) and every frame is delivered or counted.
    report = run_memory_limit(device.path, device.write, frames=400, size=1 << 20)
    assert losses_accounted(report) >= 400, report
