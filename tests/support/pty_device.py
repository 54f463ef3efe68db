"""A pseudo-terminal standing in for the USB device, behind a symbolic link."""

from __future__ import annotations

import os
import select
import time
import tty

from support import wire_peer


class PtyDevice:
    """The controlling side of a pseudo-terminal; the Reader opens `path`.

    `path` is a symbolic link, as a USB device node behind udev would be, so
    that `replace` can make a new device appear behind the same name. Both
    changes keep the link from ever naming a terminal that is gone: a new
    device is linked before the old one closes, and a vanishing device
    removes its link before it closes. A dangling link could otherwise name
    a pts number that another test's new pseudo-terminal has just taken.
    """

    def __init__(self, link: str, *, blocking: bool = True, write_timeout: float = 10.0) -> None:
        self.path = link
        self.blocking = blocking
        self.write_timeout = write_timeout
        self.master = -1
        self.decoder = wire_peer.StreamDecoder()
        self.appeared = 0  # terminals created behind the link
        self.replace()

    def replace(self) -> None:
        """A new device appears behind the link; then the old one, if any, vanishes."""
        master, slave = os.openpty()
        tty.setraw(master)
        name = os.ttyname(slave)
        os.close(slave)  # the Reader opens its own descriptor of the slave
        os.set_blocking(master, self.blocking)
        tmp = self.path + ".new"
        os.symlink(name, tmp)
        os.replace(tmp, self.path)
        old, self.master = self.master, master
        if old >= 0:
            os.close(old)
        self.decoder = wire_peer.StreamDecoder()
        self.appeared += 1

    def vanish(self) -> None:
        """The device goes away: first its link, then its terminal."""
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            _, w, _ = select.select([], [self.master], [], self.write_timeout)
            assert w, f"device not writable for {self.write_timeout:g} s"
            try:
                view = view[os.write(self.master, view) :]
            except BlockingIOError:
                pass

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
