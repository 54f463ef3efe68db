"""Fixtures: a pseudo-terminal standing in for the USB device, behind a link."""

from __future__ import annotations

import dis
import os
import select
import sys
import threading
import time
import tty

import pytest

import wire_peer
from waiting import io_threads, wait_for  # noqa: F401  (tests import them from here)


class BackgroundPoll:
    """One poll_batch call on another thread, started before the constructor returns."""

    def __init__(self, reader, timeout_ms: int, max_frames: int = 0) -> None:
        self.result: list | None = None
        entered = threading.Event()

        def run() -> None:
            entered.set()
            self.result = reader.poll_batch(timeout_ms, max_frames)

        self.thread = threading.Thread(target=run)
        self.thread.start()
        entered.wait()

    def inside_the_call(self) -> bool:
        """Whether the thread is inside poll_batch with the GIL released.

        Seen from a thread that holds the GIL, a frame whose current
        instruction is the call to poll_batch is inside it, and the only
        place the call lets the GIL go is its wait."""
        frame = sys._current_frames().get(self.thread.ident)
        return frame is not None and frame.f_lasti == _poll_call_offset(frame.f_code)

    def join(self, timeout: float = 10.0) -> list | None:
        """The batch, or None when the poll is still waiting after `timeout`."""
        self.thread.join(timeout)
        return None if self.thread.is_alive() else self.result


def _poll_call_offset(code) -> int:
    instructions = list(dis.get_instructions(code))
    start = next((i for i, ins in enumerate(instructions) if ins.argval == "poll_batch"), None)
    if start is None:
        return -1
    return next(ins.offset for ins in instructions[start:] if ins.opname == "CALL")


class PtyDevice:
    """The controlling side of a pseudo-terminal; the Reader opens `path`.

    `path` is a symbolic link, as a USB device node behind udev would be, so
    that `replace` can make a new device appear behind the same name.
    """

    def __init__(self, link: str) -> None:
        self.path = link
        self.master = -1
        self.decoder = wire_peer.StreamDecoder()
        self._open()

    def _open(self) -> None:
        master, slave = os.openpty()
        tty.setraw(master)
        name = os.ttyname(slave)
        os.close(slave)  # the Reader opens its own descriptor of the slave
        tmp = self.path + ".new"
        os.symlink(name, tmp)
        os.replace(tmp, self.path)
        self.master = master

    def replace(self) -> None:
        """A new device appears behind the link; then the old one vanishes."""
        old = self.master
        self._open()
        self.decoder = wire_peer.StreamDecoder()
        os.close(old)

    def vanish(self) -> None:
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            _, w, _ = select.select([], [self.master], [], 10)
            assert w, "device not writable for 10 s"
            n = os.write(self.master, view)
            view = view[n:]

    def send(self, stream_id: int, seq: int, ts_ns: int = 0, payload: bytes = b"") -> None:
        self.write(wire_peer.encode(stream_id, seq, ts_ns, payload))

    def read_frames(self, count: int, timeout: float = 10.0) -> list[wire_peer.PeerFrame]:
        """Reads until `count` frames have been decoded or the deadline passes."""
        out: list[wire_peer.PeerFrame] = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.master], [], [], left)
            if not r:
                break
            try:
                data = os.read(self.master, 65536)
            except OSError:
                break
            out += self.decoder.feed(data)
        return out

    def close(self) -> None:
        self.vanish()


@pytest.fixture
def device(tmp_path):
    dev = PtyDevice(str(tmp_path / "ttyGS0"))
    yield dev
    dev.close()


@pytest.fixture
def reader_factory():
    """Makes Readers and makes sure each is stopped when the test ends."""
    import _creader

    made = []

    def make(path, **kwargs):
        r = _creader.Reader(path, **kwargs)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()


@pytest.fixture
def poll_until():
    """Polls a reader until `count` frames were collected or the deadline passes."""

    def poll(reader, count: int, timeout: float = 10.0):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            got += reader.poll_batch(100)
        return got

    return poll
