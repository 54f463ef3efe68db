"""Both ends of a real USB CDC-ACM link, and the two peers the tests run on it.

The device side, /dev/ttyGS0, is where the Reader runs; the USB host side,
/dev/ttyACM*, is the peer, opened with pyserial and spoken to with the
independent encoder and decoder in tests/support/wire_peer.py. The gadget is
unplugged and plugged in again through its configfs UDC file; the device
controller's state is read from sysfs, and every open and close of the
device tty is watched with inotify, which is how the tests see the Reader's
endpoint close and reopen it.
"""

from __future__ import annotations

import ctypes
import dataclasses
import glob
import itertools
import os
import select
import struct
import threading
import time

import serial

from support import wire_peer
from support.flow_check import FlowCheck  # noqa: F401  (the tests import it from here)
from support.flow_check import encode, payload_for, ts_for
from support.waiting import wait_for  # noqa: F401  (the tests import it from here)

GADGET_TTY = "/dev/ttyGS0"
HOST_TTY_GLOB = "/dev/ttyACM*"

# Stream ids of the two directions, so that a frame that comes back the way
# it went (a host tty still echoing) is told apart from the peer's frames.
# Each test takes a fresh pair: bytes one test left in the link (the host
# tty drains its output on close, into whoever opens the device next) then
# show up as another stream instead of as frames out of order.
DEVICE_STREAM = 0xD0
HOST_STREAM = 0x40
_stream_pairs = itertools.count(1)


def fresh_streams() -> tuple[int, int]:
    """A (device, host) pair of stream ids that no earlier test used."""
    n = next(_stream_pairs) << 8
    return n | DEVICE_STREAM, n | HOST_STREAM

# Lines the native library writes when it discards a damaged inbound frame.
DAMAGED_FRAME_LINES = ("quelm-schema: COBS decode failed (", "quelm-schema: frame decode dropped: ")
STALL_LINE = "quelm-schema: link stalled (no reader for 3000 ms) \u2014 shedding bulk/decimatable"
RECOVERY_LINE_START = "quelm-schema: link recovered ("


def link_missing_reason() -> str | None:
    """Why this machine has no usable USB link, or None when it has one."""
    if not os.path.exists(GADGET_TTY):
        return f"{GADGET_TTY} does not exist: this tier runs inside the USB VM (tools/run-usb-tier)"
    for var in ("USBVM_GADGET", "USBVM_UDC"):
        if not os.environ.get(var):
            return f"${var} is not set: this tier runs inside the USB VM (tools/run-usb-tier)"
    return None


class Gadget:
    """The USB device: plug state through configfs, controller state from sysfs."""

    def __init__(self) -> None:
        self.udc = os.environ["USBVM_UDC"]
        self.udc_file = os.path.join(os.environ["USBVM_GADGET"], "UDC")
        self.state_file = f"/sys/class/udc/{self.udc}/state"

    def _write_udc(self, text: str) -> float:
        with open(self.udc_file, "w") as f:
            f.write(text)
        return time.monotonic()

    def unplug(self) -> float:
        """Unbinds the gadget from its controller; returns the time it took effect."""
        return self._write_udc("\n")

    def replug(self) -> float:
        """Binds it again, so that the host enumerates it; returns the time."""
        return self._write_udc(self.udc + "\n")

    def plugged(self) -> bool:
        with open(self.udc_file) as f:
            return f.read().strip() == self.udc

    def state(self) -> str:
        with open(self.state_file) as f:
            return f.read().strip()


# --- inotify, for the opens and closes of the device tty -------------------

_IN_OPEN = 0x20
_IN_CLOSE_WRITE = 0x08
_IN_CLOSE_NOWRITE = 0x10
_IN_NONBLOCK = 0o4000
_IN_CLOEXEC = 0o2000000
_EVENT_HEADER = struct.Struct("iIII")


class TtyOpenWatch:
    """Records, with their times, every open and close of one device node.

    The Reader's endpoint is the only opener of the device tty in these tests,
    so an "open" after the first is a reopen decision carried out and a
    "close" is the endpoint dropping the link. A background thread reads the
    inotify descriptor; `events` is appended to only by that thread.
    """

    def __init__(self, path: str) -> None:
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = _IN_OPEN | _IN_CLOSE_WRITE | _IN_CLOSE_NOWRITE
        if libc.inotify_add_watch(self._fd, path.encode(), mask) < 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, "inotify_add_watch", path)
        self.events: list[tuple[float, str]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="tty-watch", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        while not self._stop.is_set():
            if not poller.poll(20):
                continue
            now = time.monotonic()
            try:
                data = os.read(self._fd, 4096)
            except BlockingIOError:
                continue
            pos = 0
            while pos < len(data):
                _, mask, _, name_len = _EVENT_HEADER.unpack_from(data, pos)
                pos += _EVENT_HEADER.size + name_len
                if mask & _IN_OPEN:
                    self.events.append((now, "open"))
                if mask & (_IN_CLOSE_WRITE | _IN_CLOSE_NOWRITE):
                    self.events.append((now, "close"))

    def times(self, kind: str, since: float = 0.0) -> list[float]:
        return [t for t, k in list(self.events) if k == kind and t >= since]

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        os.close(self._fd)


# --- the host-side peer ----------------------------------------------------


@dataclasses.dataclass
class SendPlan:
    """What a peer sends: payload size per sequence number, and how fast.

    `rate_hz` None means as fast as the link takes it (the host) or as the
    window allows (the device).
    """

    size_of: object  # callable: seq -> payload size
    rate_hz: float | None = None


class HostPeer(threading.Thread):
    """The USB host end: opens /dev/ttyACM* with pyserial, reads and writes.

    One thread does both directions with poll, so a hang-up is seen by
    whichever side hits it first; the port is then closed at once (an old
    open descriptor would make the re-enumerated device come back under a
    new name) and reopened as soon as a /dev/ttyACM* node can be opened.
    """

    def __init__(self, check: FlowCheck, plan: SendPlan | None, stream_id: int = HOST_STREAM) -> None:
        super().__init__(name="usb-host-peer", daemon=True)
        self.check = check
        self.stream_id = stream_id
        self.plan = plan
        self.reading = threading.Event()
        self.reading.set()
        self.sending = threading.Event()
        self.sending.set()
        self.connected = threading.Event()
        self.hold_request = threading.Event()  # write half a frame, then nothing
        self.held = threading.Event()
        self.hangups: list[float] = []
        self.partial_at_hangup: list[int] = []  # undecoded bytes held at each hang-up
        self.opens: list[tuple[float, str]] = []
        self.damaged = 0  # damaged segments discarded by the decoder, all ports
        self.next_seq = 0
        self.error: BaseException | None = None
        self._stop_event = threading.Event()
        self._ser: serial.Serial | None = None
        self._decoder = wire_peer.StreamDecoder()
        self._pending = bytearray()
        self._t0 = 0.0
        self._sent_by_rate = 0

    def stop(self) -> None:
        self._stop_event.set()
        self.join(timeout=10)

    # The port --------------------------------------------------------------

    def _try_open(self) -> bool:
        for path in sorted(glob.glob(HOST_TTY_GLOB)):
            try:
                # pyserial opens non-blocking and puts the port in raw mode
                # (no echo) before anything is read from it.
                ser = serial.Serial(path, timeout=0)
            except (serial.SerialException, OSError):
                continue
            self._ser = ser
            self._decoder = wire_peer.StreamDecoder()
            self._pending.clear()
            self.opens.append((time.monotonic(), path))
            self.connected.set()
            return True
        return False

    def _hang_up(self) -> None:
        self.hangups.append(time.monotonic())
        self.partial_at_hangup.append(len(self._decoder.buf))
        self.damaged += self._decoder.damaged
        self._decoder = wire_peer.StreamDecoder()
        self.connected.clear()
        try:
            self._ser.close()
        except (serial.SerialException, OSError):
            pass
        self._ser = None
        self._pending.clear()
        self.held.clear()

    def damaged_total(self) -> int:
        return self.damaged + self._decoder.damaged

    # Sending ---------------------------------------------------------------

    def _refill(self) -> None:
        if self._pending or self.plan is None or not self.sending.is_set():
            return
        if self.hold_request.is_set():
            return
        if self.plan.rate_hz is None:
            while len(self._pending) < 65536:
                self._pending += encode(self.stream_id, self.next_seq, self.plan.size_of(self.next_seq))
                self.next_seq += 1
            return
        due = int((time.monotonic() - self._t0) * self.plan.rate_hz)
        if due > self._sent_by_rate:
            self._pending += encode(self.stream_id, self.next_seq, self.plan.size_of(self.next_seq))
            self.next_seq += 1
            self._sent_by_rate = due  # late frames are skipped, not bunched

    def _hold_mid_frame(self, fd: int) -> None:
        """Writes the first half of the next frame and lets it leave the host."""
        frame = encode(self.stream_id, self.next_seq, self.plan.size_of(self.next_seq))
        self.next_seq += 1
        half = memoryview(frame)[: len(frame) // 2]
        deadline = time.monotonic() + 5
        while half and time.monotonic() < deadline:
            select.select([], [fd], [], 0.05)
            try:
                half = half[os.write(fd, half) :]
            except BlockingIOError:
                continue
        if wait_for(lambda: self._ser.out_waiting == 0, 5):
            self.held.set()

    # The loop --------------------------------------------------------------

    def run(self) -> None:
        try:
            self._loop()
        except BaseException as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def _loop(self) -> None:
        self._t0 = time.monotonic()
        poller = None
        while not self._stop_event.is_set():
            if self._ser is None:
                if not self._try_open():
                    self._stop_event.wait(0.01)
                    continue
                poller = select.poll()
                poller.register(self._ser.fileno(), 0)
            fd = self._ser.fileno()
            if self.hold_request.is_set() and not self._pending and not self.held.is_set():
                try:
                    self._hold_mid_frame(fd)
                except OSError:
                    self._hang_up()
                    continue
            self._refill()
            mask = (select.POLLIN if self.reading.is_set() else 0) | (select.POLLOUT if self._pending else 0)
            poller.modify(fd, mask)
            events = poller.poll(20)
            if not events:
                continue
            revents = events[0][1]
            if revents & (select.POLLHUP | select.POLLERR | select.POLLNVAL):
                self._hang_up()
                continue
            try:
                if revents & select.POLLIN:
                    data = os.read(fd, 65536)
                    if not data:
                        self._hang_up()
                        continue
                    now = time.monotonic()
                    for f in self._decoder.feed(data):
                        self.check.accept(f.stream_id, f.seq, f.ts_ns, f.payload, now)
                if revents & select.POLLOUT and self._pending:
                    n = os.write(fd, self._pending)
                    del self._pending[:n]
            except BlockingIOError:
                pass
            except OSError:
                self._hang_up()
        if self._ser is not None:
            self._ser.close()


# --- the device-side peer: the application using the Reader -----------------


class DevicePeer(threading.Thread):
    """The device application: sends through the Reader and polls it.

    With `window`, at most that many frames are sent beyond the last one the
    host has received, so the Reader's bounded outbound queue never has to
    evict and every gap the host sees is the link's. While the host has
    received nothing new for `window_stale_s` (the link is down), the window
    opens again from the current frame.
    """

    def __init__(self, reader, check: FlowCheck, plan: SendPlan | None, *, acked=None,
                 window: int | None = None, window_stale_s: float = 0.3, stream_id: int = DEVICE_STREAM) -> None:
        super().__init__(name="usb-device-peer", daemon=True)
        self.reader = reader
        self.stream_id = stream_id
        self.check = check
        self.plan = plan
        self.acked = acked
        self.window = window
        self.window_stale_s = window_stale_s
        self.sending = threading.Event()
        self.sending.set()
        self.send_paused = threading.Event()
        self.next_seq = 0
        self.error: BaseException | None = None
        self._stop_event = threading.Event()

    def stop(self) -> None:
        self._stop_event.set()
        self.join(timeout=10)

    def _send(self, count: int) -> None:
        for _ in range(count):
            seq = self.next_seq
            self.reader.send(self.stream_id, seq, ts_for(self.stream_id, seq),
                             payload_for(self.stream_id, seq, self.plan.size_of(seq)))
            self.next_seq += 1

    def run(self) -> None:
        try:
            self._loop()
        except BaseException as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def _loop(self) -> None:
        t0 = time.monotonic()
        sent_by_rate = 0
        base, last_acked, acked_moved = -1, -1, t0
        while not self._stop_event.is_set():
            now = time.monotonic()
            if self.plan is not None and self.sending.is_set():
                self.send_paused.clear()
                if self.window is not None:
                    acked = self.acked()
                    if acked != last_acked:
                        last_acked, acked_moved = acked, now
                    elif now - acked_moved > self.window_stale_s:
                        base, acked_moved = self.next_seq - 1, now
                    self._send(max(0, min(64, max(acked, base) + self.window - self.next_seq + 1)))
                elif self.plan.rate_hz is not None:
                    due = int((now - t0) * self.plan.rate_hz)
                    count = min(64, due - sent_by_rate)
                    self._send(count)
                    sent_by_rate += count
                    if due - sent_by_rate > 1000:  # far behind: skip, do not bunch
                        sent_by_rate = due
            elif not self.sending.is_set():
                self.send_paused.set()
                t0, sent_by_rate = now, 0
            for f in self.reader.poll_batch(2):
                self.check.accept(f.stream_id, f.seq, f.ts_ns, bytes(f.payload), time.monotonic())


class StderrLines:
    """The process's standard error, as captured by pytest's capfd, line by line."""

    def __init__(self, capfd) -> None:
        self._capfd = capfd
        self.lines: list[str] = []
        self._tail = ""

    def refresh(self) -> list[str]:
        text = self._tail + self._capfd.readouterr().err
        *complete, self._tail = text.split("\n")
        self.lines += complete
        return self.lines

    def count(self, start: str) -> int:
        return sum(line.startswith(start) for line in self.refresh())

    def damaged_frames(self) -> int:
        return sum(self.count(s) for s in DAMAGED_FRAME_LINES)
