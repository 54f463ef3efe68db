"""The simulated device: writes frames into the controlling side of a pty.

Runs as its own process so that it never competes with the consumer for the
consumer's interpreter lock. Frames come from the independent encoder in
tests/support/wire_peer.py (cobs, crcmod, protobuf).

    pty_writer.py FD flood SIZE          # as fast as the pty takes them
    pty_writer.py FD paced SIZE RATE     # RATE frames/s, send time in payload

flood: a block of pre-encoded frames written over and over in 64 KiB writes.
paced: each frame's payload starts with the CLOCK_MONOTONIC time (ns, little
endian) just before its write; the monotonic clock is shared by all
processes, so the consumer subtracts it from its own clock reading. Frames
that fall due together (the sleep overshot) go out in one write, each
stamped with that write's time.

SIGSTOP/SIGCONT pause it; after a pause of more than 20 ms it goes on at
RATE without sending the frames it missed.

Runs until killed or until the pty's other side has gone (EIO).
"""

from __future__ import annotations

import ctypes
import os
import random
import signal
import struct
import sys
import time

from support import wire_peer

FLOOD_BLOCK_BYTES = 1 << 20
WRITE_BYTES = 64 * 1024
PR_SET_TIMERSLACK = 29


def flood_block(size: int) -> tuple[bytes, int]:
    """Concatenated frames filling about 1 MiB, ending on a frame boundary."""
    rng = random.Random(size)
    frames = max(64, FLOOD_BLOCK_BYTES // (size + 16))
    parts = [wire_peer.encode(1, seq, 1_700_000_000_000_000_000 + seq, rng.randbytes(size))
             for seq in range(frames)]
    return b"".join(parts), frames


class StampedEncoder:
    """Encodes frames whose payload starts with a send time; headers are cached."""

    def __init__(self, size: int) -> None:
        assert size >= 8
        self.filler = bytes((i % 255) + 1 for i in range(size - 8))
        self.headers = []
        for seq in range(4096):
            hdr = wire_peer.Header(stream_id=1, seq=seq).SerializeToString()
            self.headers.append(bytes([len(hdr)]) + hdr)
        self.seq = 0

    def encode(self, now_ns: int) -> bytes:
        body = self.headers[self.seq & 4095] + struct.pack("<q", now_ns) + self.filler
        self.seq += 1
        frame = body + wire_peer.crc16(body).to_bytes(2, "little")
        return wire_peer.cobs.encode(frame) + b"\0"


def write_all(fd: int, data) -> None:
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def flood(fd: int, size: int) -> None:
    block, _ = flood_block(size)
    chunks = [block[i:i + WRITE_BYTES] for i in range(0, len(block), WRITE_BYTES)]
    while True:
        for chunk in chunks:
            write_all(fd, chunk)


def paced(fd: int, size: int, rate: float) -> None:
    # Sleep with microsecond precision rather than the default 50 us slack.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1000, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    enc = StampedEncoder(size)
    interval_ns = int(1e9 / rate)
    next_ns = time.monotonic_ns()
    while True:
        now = time.monotonic_ns()
        if now < next_ns:
            time.sleep((next_ns - now) / 1e9)
            continue
        if now - next_ns > 20_000_000:
            # Paused (SIGSTOP) or starved for a while: start afresh rather
            # than send the missed frames in one burst.
            next_ns = now
        due = 1 + (now - next_ns) // interval_ns
        next_ns += due * interval_ns
        now = time.monotonic_ns()
        if due == 1:
            write_all(fd, enc.encode(now))
        else:
            write_all(fd, b"".join(enc.encode(now) for _ in range(due)))


def main() -> int:
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    fd, mode, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    try:
        if mode == "flood":
            flood(fd, size)
        elif mode == "paced":
            paced(fd, size, float(sys.argv[4]))
        else:
            raise SystemExit(f"unknown mode {mode}")
    except OSError:  # the reader side has gone
        return 0
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
