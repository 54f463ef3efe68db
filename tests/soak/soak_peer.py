"""The device side of the soak suite and the bookkeeping that proves delivery.

`PeerSim` plays the USB device: one thread owns a `PtyDevice` (a
pseudo-terminal behind a symbolic link), writes self-checking frames at a paced rate (or as
fast as the link takes them), decodes what the Reader sends back with the
independent codec in wire_peer, and carries out faults (vanish, reappear,
stop reading, junk) inside that same thread, so that no descriptor is ever
closed while another thread waits on it.

`SeqChecker` follows one direction of one link: every frame must carry a
payload whose checksum, stream id and sequence number agree with its header,
arrive in order and at most once. Missing sequence numbers are kept as gaps
and must later fall inside a fault window or be covered by `dropped()`.
"""

from __future__ import annotations

import errno
import hashlib
import os
import queue
import random
import select
import struct
import threading
import time

from support import wire_peer
from support.pty_device import PtyDevice

# Payload: stream id, seq (both little-endian u32), random body, then an
# 8-byte BLAKE2b digest of everything before it.
_HEAD = struct.Struct("<II")
_DIGEST = 8


def make_payload(stream_id: int, seq: int, body: bytes) -> bytes:
    head = _HEAD.pack(stream_id, seq) + body
    return head + hashlib.blake2b(head, digest_size=_DIGEST).digest()


def payload_ok(stream_id: int, seq: int, payload: bytes) -> bool:
    if len(payload) < _HEAD.size + _DIGEST:
        return False
    head, digest = payload[:-_DIGEST], payload[-_DIGEST:]
    return (
        _HEAD.unpack_from(head) == (stream_id, seq)
        and hashlib.blake2b(head, digest_size=_DIGEST).digest() == digest
    )


def ts_for(seq: int) -> int:
    return seq * 1000 + 7


class SeqChecker:
    """One direction of one link: checks frames and records gaps and windows.

    Thread-safe: the receiving thread calls `feed`; fault code opens and
    closes windows from other threads.
    """

    def __init__(self, stream_id: int) -> None:
        self.stream_id = stream_id
        self._lock = threading.Lock()
        self.expect = 0  # next sequence number not yet seen
        self.frames = 0  # intact frames checked
        self.gaps: list[tuple[int, int]] = []  # [lo, hi) never delivered
        self.bad: list[str] = []  # kept short: the first few faults only
        self.bad_count = 0
        self.windows: list[list] = []  # [lo, hi); hi None while open
        self._close_on_next: list[list] = []

    def feed(self, stream_id: int, seq: int, ts_ns: int | None, payload: bytes) -> None:
        with self._lock:
            problem = None
            if stream_id != self.stream_id:
                problem = f"stream {stream_id} on link of stream {self.stream_id}"
            elif not payload_ok(stream_id, seq, payload):
                problem = f"seq {seq}: payload fails its checksum"
            elif ts_ns is not None and ts_ns != ts_for(seq):
                problem = f"seq {seq}: ts_ns {ts_ns}"
            elif seq < self.expect:
                problem = f"seq {seq} after {self.expect - 1}: duplicate or reordered"
            if problem is not None:
                self.bad_count += 1
                if len(self.bad) < 10:
                    self.bad.append(problem)
                return
            if seq > self.expect:
                self.gaps.append((self.expect, seq))
            self.expect = seq + 1
            self.frames += 1
            for w in self._close_on_next:
                w[1] = seq
            self._close_on_next.clear()

    def next_expected(self) -> int:
        with self._lock:
            return self.expect

    def open_window(self) -> list:
        """A fault starts: anything not yet seen may be lost from here on."""
        with self._lock:
            w = [self.expect, None]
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

    def lost(self) -> tuple[int, int, list]:
        """(frames lost inside fault windows, lost outside, open windows)."""
        with self._lock:
            windows = sorted((w[0], w[1]) for w in self.windows if w[1] is not None)
            still_open = [w for w in self.windows if w[1] is None]
            inside = outside = 0
            for lo, hi in self.gaps:
                covered = sum(b - a for a, b in _split(lo, hi, windows))
                inside += covered
                outside += (hi - lo) - covered
            return inside, outside, still_open


def _split(lo: int, hi: int, windows: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Parts of [lo, hi) that lie inside the union of `windows`."""
    out = []
    for a, b in windows:
        a, b = max(a, lo), min(b, hi)
        if a < b:
            if out and a <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], b))
            else:
                out.append((a, b))
    return out


class PeerSim:
    """A simulated device on a pseudo-terminal behind `link`.

    Frames it writes use `stream_down` and frames it expects back from the
    Reader use `stream_up`. Every operation on the master runs on the peer's
    own thread; other threads ask for them through `call`.
    """

    OUT_HIGH_WATER = 64 * 1024

    def __init__(self, link: str, stream_down: int, stream_up: int, *, rate_hz: float | None = 200,
                 body_max: int = 600, seed: int = 0) -> None:
        self.stream_down = stream_down
        self.rate_hz = rate_hz  # None: as fast as the link takes them
        self.body_max = body_max
        self.rng = random.Random(seed)
        self.down = SeqChecker(stream_down)  # filled by the Python poller
        self.up = SeqChecker(stream_up)  # filled here, from the Reader's frames
        self.out = bytearray()
        self.next_seq = 0
        self.limit: int | None = None  # stop generating at this seq
        self.generating = False
        self.reading = True
        self.damaged = 0  # damaged segments from the Reader, over all masters
        self.error: BaseException | None = None
        self._tokens = 0.0
        self._last_gen = time.monotonic()
        self._quiet_until = 0.0
        self._calls: queue.SimpleQueue = queue.SimpleQueue()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"peer-{stream_down}", daemon=True)
        self.device = PtyDevice(link, blocking=False)
        self._thread.start()

    # --- called from other threads -------------------------------------

    def call(self, fn, timeout: float = 30.0):
        """Runs fn(self) on the peer thread and returns its result."""
        done = threading.Event()
        box: list = []

        def run():
            try:
                box.append((True, fn(self)))
            except BaseException as e:  # noqa: BLE001 - handed back to the caller
                box.append((False, e))
            done.set()

        self._calls.put(run)
        assert done.wait(timeout), "peer thread did not answer"
        ok, value = box[0]
        if not ok:
            raise value
        return value

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=30)
        assert not self._thread.is_alive()
        self._vanish()
        if self.error is not None:
            raise self.error

    # --- device operations (peer thread, or before the thread starts) --

    @property
    def master(self) -> int:
        return self.device.master

    def _appear(self) -> None:
        self.device.replace()
        self.out.clear()

    def _vanish(self) -> None:
        self.device.vanish()
        self.out.clear()

    def fault_begin(self, *, cut_frame: bool) -> tuple[list, list]:
        """Opens a window in both directions; optionally leaves half a frame on the wire."""
        wd = self.down.open_window()
        wu = self.up.open_window()
        if cut_frame and self.master >= 0:
            frame = self._next_frame()
            try:
                os.write(self.master, frame[: max(1, len(frame) // 2)])
            except OSError:
                pass
        return wd, wu

    def fault_end(self, windows: tuple[list, list]) -> int:
        """The device is back: frames written from now on must arrive."""
        wd, wu = windows
        self.down.close_window(wd, self.next_seq)
        self.up.close_window_on_next_frame(wu)
        return self.next_seq

    def replace(self, *, cut_frame: bool = False) -> tuple[list, list, int]:
        """A new device appears behind the link, then the old one vanishes."""
        w = self.fault_begin(cut_frame=cut_frame)
        self._appear()
        self.reading = True
        return (*w, self.fault_end(w))

    def vanish(self, *, cut_frame: bool = False) -> tuple[list, list]:
        w = self.fault_begin(cut_frame=cut_frame)
        self._vanish()
        return w

    def reappear(self, windows: tuple[list, list]) -> int:
        self._appear()
        self.reading = True
        return self.fault_end(windows)

    def write_raw(self, data: bytes) -> None:
        """Queues raw bytes behind whatever is pending (junk injection)."""
        self.out += data

    def queue_frames(self, count: int, body_len: int | None = None) -> None:
        for _ in range(count):
            self.out += self._next_frame(body_len)

    def idle(self) -> bool:
        return not self.out

    # --- the thread ------------------------------------------------------

    def _next_frame(self, body_len: int | None = None) -> bytes:
        seq = self.next_seq
        self.next_seq += 1
        if body_len is None:
            body_len = self.rng.randrange(self.body_max + 1)
        body = self.rng.randbytes(body_len)
        payload = make_payload(self.stream_down, seq, body)
        return wire_peer.encode(self.stream_down, seq, ts_for(seq), payload)

    def _generate(self, now: float) -> None:
        if self.rate_hz is None:
            self._tokens = float("inf")
        else:
            self._tokens = min(self._tokens + (now - self._last_gen) * self.rate_hz, 50.0)
        self._last_gen = now
        if not self.generating or self.master < 0:
            self._tokens = min(self._tokens, 0.0)
            return
        while self._tokens >= 1 and len(self.out) < self.OUT_HIGH_WATER:
            if self.limit is not None and self.next_seq >= self.limit:
                break
            self.out += self._next_frame()
            self._tokens -= 1
        if self.rate_hz is None:
            self._tokens = 0.0

    def _run(self) -> None:
        try:
            while not self._stop.is_set():
                while True:
                    try:
                        self._calls.get_nowait()()
                    except queue.Empty:
                        break
                now = time.monotonic()
                self._generate(now)
                m = self.master
                rlist = [m] if m >= 0 and self.reading and now >= self._quiet_until else []
                wlist = [m] if m >= 0 and self.out else []
                timeout = 0.005 if self.generating or not self._calls.empty() else 0.02
                r, w, _ = select.select(rlist, wlist, [], timeout)
                if w:
                    try:
                        n = os.write(m, self.out[:65536])
                        del self.out[:n]
                    except BlockingIOError:
                        pass
                if r:
                    try:
                        data = os.read(m, 65536)
                    except OSError as e:
                        # EIO: no slave descriptor is open (the Reader is
                        # stopped or between links). Look again shortly.
                        if e.errno not in (errno.EIO, errno.EAGAIN):
                            raise
                        self._quiet_until = now + 0.02
                        continue
                    decoder = self.device.decoder
                    before = decoder.damaged
                    for f in decoder.feed(data):
                        self.up.feed(f.stream_id, f.seq, f.ts_ns, f.payload)
                    self.damaged += decoder.damaged - before
        except BaseException as e:  # noqa: BLE001 - reported by close()
            self.error = e
