"""The Reader on the USB host side, in a process of its own.

    host_reader.py LINK REOPEN_INTERVAL_MS RX_STREAM TX_STREAM TX_RATE_HZ TX_SIZE

A machine on the host side of a CDC-ACM link has no USB device controller,
so its Reader reads no controller state: in the VM both ends share one
kernel, and this process first hides /sys/class/udc from itself (a private
mount namespace with an empty folder over it), so that its Reader sees what
a real host's would. Then it opens LINK (a /dev/serial/by-id style link to
the current /dev/ttyACM*), sends TX_RATE_HZ frames/s on TX_STREAM and
prints, flushed, one line per event, with CLOCK_MONOTONIC seconds (shared
with the test's process):

    ready HIDDEN                 HIDDEN: 1 if the controller state is hidden
    rx SEQ OK T                  a frame of RX_STREAM; OK 1 if intact
    other STREAM SEQ T           a frame of another stream
    sent N                       at the end: frames handed to the Reader

It runs until its standard input closes.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import struct
import sys
import threading
import time


# The same frames as support.flow_check's (importing it would pull in
# protobuf, slow to start on the VM's one emulated CPU).
def ts_for(stream_id: int, seq: int) -> int:
    return seq * 1_000_003 + stream_id


def payload_for(stream_id: int, seq: int, size: int) -> bytes:
    block = hashlib.blake2b(struct.pack("<III", stream_id, seq, size)).digest()
    return (block * (size // len(block) + 1))[:size]


_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def hide_usb_controller_state() -> bool:
    try:
        os.unshare(os.CLONE_NEWNS)
    except OSError:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    # Private first, so the mount below stays in this process.
    if libc.mount(None, b"/sys", None, _MS_REC | _MS_PRIVATE, None) != 0:
        return False
    if libc.mount(b"none", b"/sys/class/udc", b"tmpfs", 0, None) != 0:
        return False
    return not os.listdir("/sys/class/udc")


def main() -> int:
    link, interval_ms, rx_stream, tx_stream, rate_hz, size = sys.argv[1:7]
    rx_stream, tx_stream, size = int(rx_stream), int(tx_stream), int(size)
    hidden = hide_usb_controller_state()
    import _creader

    reader = _creader.Reader(link, reopen_interval_ms=int(interval_ms))
    reader.start()
    print(f"ready {int(hidden)}", flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    period = 1.0 / float(rate_hz)
    next_send = time.monotonic()
    seq = 0
    lines = []
    while not stop.is_set():
        now = time.monotonic()
        if now >= next_send:
            reader.send(tx_stream, seq, ts_for(tx_stream, seq), payload_for(tx_stream, seq, size))
            seq += 1
            next_send = max(next_send + period, now - 1.0)
        for f in reader.poll_batch(max(1, int((next_send - time.monotonic()) * 1000))):
            t = time.monotonic()
            if f.stream_id == rx_stream:
                payload = bytes(f.payload)
                ok = f.ts_ns == ts_for(rx_stream, f.seq) and payload == payload_for(rx_stream, f.seq, len(payload))
                lines.append(f"rx {f.seq} {int(ok)} {t:.6f}")
            else:
                lines.append(f"other {f.stream_id} {f.seq} {t:.6f}")
        if lines:
            print("\n".join(lines), flush=True)
            lines.clear()
    reader.stop()
    print(f"sent {seq}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
