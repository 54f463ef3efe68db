"""What was sent before a stop reaches the peer, and what cannot is counted.

The device is a pseudo-terminal: what the Reader's tty has taken is in the
peer's unread input, which a close must leave alone.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time

import pytest

import _creader
import creader
from support import wire_peer
from support.waiting import wait_for

N = 50


def _send_all(send) -> None:
    for seq in range(N):
        send(7, seq, seq, b"command %d" % seq)


def _ends_with_block(path: str) -> dict:
    with creader.open(path) as s:
        _send_all(s.send)
    return s.native.stats()


def _ends_with_stop(path: str) -> dict:
    r = _creader.Reader(path)
    r.start()
    _send_all(r.send)
    r.stop()
    return r.stats()


def _ends_with_the_last_reference(path: str) -> None:
    r = _creader.Reader(path)
    r.start()
    _send_all(r.send)
    del r


def _ends_after_writing_without_linger(path: str) -> dict:
    # Written completely (counted in frames_out), then closed at once: the
    # close must not take back what the peer has not read yet.
    r = _creader.Reader(path)
    r.start()
    _send_all(r.send)
    assert wait_for(lambda: r.stats()["frames_out"] == N)
    r.stop(linger_ms=0)
    return r.stats()


def _ends_with_the_process(path: str) -> None:
    code = textwrap.dedent(
        f"""
        import _creader
        r = _creader.Reader({path!r})
        r.start()
        for seq in range({N}):
            r.send(7, seq, seq, b"command %d" % seq)
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


@pytest.mark.parametrize(
    "program",
    [
        _ends_with_block,
        _ends_with_stop,
        _ends_with_the_last_reference,
        _ends_after_writing_without_linger,
        _ends_with_the_process,
    ],
)
def test_a_program_that_sends_and_ends_at_once_delivers_everything(device, program):
    stats = program(device.path)
    got = device.read_frames(N, timeout=10)
    assert [(f.stream_id, f.seq, f.payload) for f in got] == [(7, seq, b"command %d" % seq) for seq in range(N)]
    if stats is not None:
        assert stats["outbound_dropped"] == 0


def test_a_peer_that_does_not_read_costs_the_linger_and_every_frame_is_accounted(tmp_path):
    # A blocking-free peer that reads nothing until the Reader has stopped:
    # the tty fills, the rest waits in the outbox.
    from support.pty_device import PtyDevice

    device = PtyDevice(str(tmp_path / "ttyGS0"), blocking=False)
    try:
        r = _creader.Reader(device.path)
        r.start()
        sent = 300
        payload = b"x" * 4000
        for seq in range(sent):
            r.send(3, seq, 0, payload)
        assert wait_for(lambda: r.stats()["bytes_out"] > 0)
        started = time.monotonic()
        r.stop(linger_ms=300)
        took = time.monotonic() - started
        stats = r.stats()
        assert 0.25 <= took < 10, took
        delivered = device.read_frames(sent, timeout=2)
        assert [f.seq for f in delivered] == list(range(len(delivered)))
        assert len(delivered) < sent, "the peer's buffer took everything; the test needs more"
        assert len(delivered) + stats["outbound_dropped"] == sent
        # A batch of queued frames counts as written only once it is whole.
        assert stats["frames_out"] <= len(delivered)
    finally:
        device.close()


def test_stop_without_linger_keeps_unwritten_output_for_the_next_start(device, reader_factory):
    r = reader_factory(device.path)
    # Not started: nothing is written before the stop.
    r.start()
    r.stop(linger_ms=0)
    for seq in range(3):
        r.send(1, seq, 0, b"queued while stopped")
    r.start()
    assert [f.seq for f in device.read_frames(3)] == [0, 1, 2]


def test_inbound_frames_read_before_a_stop_stay_pollable_and_come_first_after_a_start(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    burst = b"".join(wire_peer.encode(2, seq, 0, b"in %d" % seq) for seq in range(200))
    device.write(burst)
    # Every byte has reached the Reader's side; none polled yet.
    assert wait_for(lambda: r.stats()["bytes_in"] >= len(burst))
    r.stop()
    r.start()
    device.send(2, 200, 0, b"after the restart")
    got = []
    assert wait_for(lambda: got.extend(r.poll_batch(0)) or len(got) >= 201)
    assert [f.seq for f in got] == list(range(201))
    assert r.dropped() == 0


def test_input_waiting_in_the_tty_at_a_stop_is_read_before_the_close(device, reader_factory):
    r = reader_factory(device.path, linger_ms=0)
    r.start()
    assert wait_for(lambda: r.stats()["link_up"])
    # The I/O thread reads in 4 KiB steps; a stop right after a large write
    # finds most of it still in the tty, and must read it before closing.
    burst = b"".join(wire_peer.encode(4, seq, 0, b"p" * 100) for seq in range(500))
    device.write(burst)
    deadline = time.monotonic() + 10
    # Wait until the tty holds everything (its unread count), not the Reader.
    import fcntl
    import termios
    import struct

    slave = os.open(os.path.realpath(device.path), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        def in_tty_or_read() -> int:
            queued = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0]
            return queued + r.stats()["bytes_in"]

        while in_tty_or_read() < len(burst) and time.monotonic() < deadline:
            time.sleep(0.001)
        r.stop()
    finally:
        os.close(slave)
    got = r.poll_batch(0)
    assert [f.seq for f in got] == list(range(500))
