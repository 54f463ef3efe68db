"""The device side of the soak suite.

`PeerSim` plays the USB device: one thread owns a `PtyDevice` (a
pseudo-terminal behind a symbolic link), writes self-checking frames at a
paced rate (or as fast as the link takes them), decodes what the Reader
sends back with the independent codec in wire_peer, and carries out faults
(vanish, reappear, stop reading, junk) inside that same thread, so that no
descriptor is ever closed while another thread waits on it.

A `FlowCheck` follows each direction: every frame must carry the payload and
timestamp made for its stream and sequence number, arrive in order and at
most once. Missing sequence numbers are kept as gaps and must later fall
inside a fault window or be covered by `dropped()`."""

from __future__ import annotations

import errno
import os
import queue
import random
import select
import threading
import time

from support.flow_check import FlowCheck, encode
from support.pty_device import PtyDevice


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
        self.down = FlowCheck(stream_down)  # filled by the Python poller
        self.up = FlowCheck(stream_up)  # filled here, from the Reader's frames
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
        return encode(self.stream_down, seq, body_len)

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
                        self.up.accept(f.stream_id, f.seq, f.ts_ns, f.payload)
                    self.damaged += decoder.damaged - before
        except BaseException as e:  # noqa: BLE001 - reported by close()
            self.error = e
