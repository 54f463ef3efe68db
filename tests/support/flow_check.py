"""Frames that carry their own check, and the receiving end's account of one
direction of a link: what was delivered, what was lost, what came wrong.

A frame of stream S with sequence number N carries the timestamp
`ts_for(S, N)` and a payload made by `payload_for(S, N, size)`: bytes that
only this frame carries, so that damage or a mix-up of frames shows.
tests/usb/host_reader.py keeps a copy of both functions.
"""

from __future__ import annotations

import hashlib
import math
import struct
import threading
import time

from support import wire_peer


def ts_for(stream_id: int, seq: int) -> int:
    return seq * 1_000_003 + stream_id


def payload_for(stream_id: int, seq: int, size: int) -> bytes:
    """Bytes that only this frame carries, so a mix-up or damage shows; the
    size is part of them, so a payload cut short or grown shows too."""
    block = hashlib.blake2b(struct.pack("<III", stream_id, seq, size)).digest()
    return (block * (size // len(block) + 1))[:size]


def encode(stream_id: int, seq: int, size: int) -> bytes:
    """Stream bytes of the frame `seq` of `stream_id` with a payload of `size` bytes."""
    return wire_peer.encode(stream_id, seq, ts_for(stream_id, seq), payload_for(stream_id, seq, size))


class FlowCheck:
    """The receiving end's account of one direction.

    Every frame is checked against what the sender made for its sequence
    number (timestamp, payload bytes) and must come after the one before; a
    jump in sequence numbers counts the frames in between as lost and keeps
    the gap. Frames of another stream are only counted (echoes of the
    receiver's own stream apart from the rest).

    Fault windows say where losses are expected: a window opens at the next
    sequence number not yet seen and closes at a given one, or at the next
    frame that arrives. `window_losses` splits the lost frames into those
    inside a window and those outside.

    Thread-safe: a receiving thread calls `accept` while others open and
    close windows or read the counters.
    """

    BAD_KEPT = 10  # the first few faults only; `bad_count` has them all

    def __init__(self, stream_id: int, echo_stream: int | None = None) -> None:
        self.stream_id = stream_id
        self.echo_stream = echo_stream
        self.echoed = 0  # frames of `echo_stream`: our own, come back
        self.foreign = 0  # frames of any other stream
        self.last_seq = -1
        self.last_t = -math.inf  # before any time: 0 is the boot, maybe a second ago
        self.frames = 0  # intact frames in order
        self.payload_bytes = 0
        self.lost = 0
        self.gaps: list[tuple[int, int, float]] = []  # (last seq before, frames missing, time)
        self.bad: list[tuple[str, int]] = []  # (what was wrong, seq)
        self.bad_count = 0
        self.arrivals: list[tuple[float, int]] = []  # (time, seq), when `record` is on
        self.record = False
        self.windows: list[list] = []  # [lo, hi) of sequence numbers; hi None while open
        self._close_on_next: list[list] = []
        self._lock = threading.Lock()

    def accept(self, stream_id: int, seq: int, ts_ns: int, payload: bytes, now: float | None = None) -> None:
        if now is None:
            now = time.monotonic()
        with self._lock:
            if stream_id != self.stream_id:
                if stream_id == self.echo_stream:
                    self.echoed += 1
                else:
                    self.foreign += 1
                return
            if seq <= self.last_seq:
                self._bad("out of order", seq)
                return
            if ts_ns != ts_for(stream_id, seq) or payload != payload_for(stream_id, seq, len(payload)):
                self._bad("damaged", seq)
                return
            missing = seq - self.last_seq - 1
            if missing:
                self.lost += missing
                self.gaps.append((self.last_seq, missing, now))
            self.last_seq = seq
            self.last_t = now
            self.frames += 1
            self.payload_bytes += len(payload)
            if self.record:
                self.arrivals.append((now, seq))
            for w in self._close_on_next:
                w[1] = seq
            self._close_on_next.clear()

    def _bad(self, what: str, seq: int) -> None:
        self.bad_count += 1
        if len(self.bad) < self.BAD_KEPT:
            self.bad.append((what, seq))

    def next_expected(self) -> int:
        with self._lock:
            return self.last_seq + 1

    def first_arrival_after(self, t: float) -> float | None:
        for when, _ in list(self.arrivals):
            if when >= t:
                return when
        return None

    def open_window(self) -> list:
        """A fault starts: anything not yet seen may be lost from here on."""
        with self._lock:
            w = [self.last_seq + 1, None]
            self.windows.append(w)
            return w

    def close_window(self, w: list, hi: int) -> None:
        with self._lock:
            w[1] = hi

    def close_window_on_next_frame(self, w: list) -> None:
        """The window ends at the next frame that arrives (the first after recovery)."""
        with self._lock:
            self._close_on_next.append(w)

    def window_closed(self, w: list) -> bool:
        with self._lock:
            return w[1] is not None

    def window_losses(self) -> tuple[int, int, list]:
        """(frames lost inside fault windows, lost outside, windows still open)."""
        with self._lock:
            windows = sorted((w[0], w[1]) for w in self.windows if w[1] is not None)
            still_open = [w for w in self.windows if w[1] is None]
            inside = outside = 0
            for before, missing, _ in self.gaps:
                lo, hi = before + 1, before + 1 + missing
                covered = sum(b - a for a, b in _covered(lo, hi, windows))
                inside += covered
                outside += missing - covered
            return inside, outside, still_open


def _covered(lo: int, hi: int, windows: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Parts of [lo, hi) that lie inside the union of `windows` (sorted)."""
    out = []
    for a, b in windows:
        a, b = max(a, lo), min(b, hi)
        if a < b:
            if out and a <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], b))
            else:
                out.append((a, b))
    return out
