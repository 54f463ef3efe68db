"""Replay: a recording served on a pseudo-terminal as the device served it.

The frames are encoded by the same code a device build uses
(``_creader.encode``, the Reader's own encoder) and written to the served
terminal with the recorded spacing (``log_time``, divided by
the speed), or, at speed 0, as fast as the reader on the other end takes
them. Whatever that reader sends is read and discarded, as a device that
ignores commands would.

The main thread does everything; Ctrl-C or SIGTERM end it, and the link
made with ``--link`` is removed on the way out.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import select
import struct
import sys
import termios
import threading
import time
import tty
from typing import TextIO

import _creader

from creader import _command, _signals
from creader.recording import RecordedFrame, Recording, RecordingError

# Frames encoded and written at a time when they are due together.
_ENCODE_BATCH = 256
_WAIT_S = 0.2
# How long the terminal's unread count must stay at zero before the consumer
# counts as having taken everything. Bytes reach that count through a kernel
# worker, which a loaded machine can hold up for a good part of a second.
_DRAINED_QUIET_S = 1.0


class _ServedTerminal:
    """The pseudo-terminal a consumer opens at ``path``.

    The terminal side stays open here as well, so that the controlling side
    never reads EIO while no consumer has it open, and so that bytes written
    before a consumer arrives wait in the terminal for it.
    """

    def __init__(self) -> None:
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self._master, False)
        self.path = os.ttyname(self._slave)

    def write(self, data: bytes, interrupted: threading.Event) -> bool:
        """Writes all of ``data``; False if interrupted first."""
        view = memoryview(data)
        while view:
            if interrupted.is_set():
                return False
            readable, writable, _ = select.select([self._master], [self._master] if view else [], [], _WAIT_S)
            if readable:
                self._discard_input()
            if writable:
                with contextlib.suppress(BlockingIOError):
                    view = view[os.write(self._master, view):]
        return True

    def _discard_input(self) -> None:
        with contextlib.suppress(BlockingIOError, OSError):
            os.read(self._master, 1 << 16)

    def unread(self) -> int:
        """Bytes written that no consumer has read yet."""
        buf = fcntl.ioctl(self._slave, termios.FIONREAD, b"\0\0\0\0")
        return int(struct.unpack("i", buf)[0])

    def wait_drained(self, interrupted: threading.Event) -> None:
        """Returns once the consumer has read everything written (or on an
        interrupt). Bytes written to the controlling side pass through the
        kernel's flip buffer before the terminal counts them as unread, so
        the count must stay at zero for a while before it means "taken"."""
        quiet_since = None
        while not interrupted.is_set():
            now = time.monotonic()
            if self.unread():
                quiet_since = None
            elif quiet_since is None:
                quiet_since = now
            elif now - quiet_since >= _DRAINED_QUIET_S:
                return
            if select.select([self._master], [], [], 0.02)[0]:
                self._discard_input()

    def close(self) -> None:
        for fd in (self._master, self._slave):
            with contextlib.suppress(OSError):
                os.close(fd)


class _Link:
    """A symbolic link to the served terminal, made in one step and removed
    on close if it still points there."""

    def __init__(self, path: str, target: str) -> None:
        self.path = path
        self.target = target
        tmp = os.path.join(os.path.dirname(os.path.abspath(path)), f".{os.path.basename(path)}.{os.getpid()}.tmp")
        os.symlink(target, tmp)
        try:
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise

    def close(self) -> None:
        with contextlib.suppress(OSError):
            if os.readlink(self.path) == self.target:
                os.unlink(self.path)


def check_link_path(path: str) -> str | None:
    """Why ``path`` cannot take the link, or None when it can."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"--link {path}: folder {folder} does not exist"
    if os.path.lexists(path) and not os.path.islink(path):
        return f"--link {path}: exists and is not a symbolic link; not replacing it"
    return None


def run(
    file: str,
    *,
    link: str | None = None,
    speed: float = 1.0,
    loop: bool = False,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
) -> int:
    """Serves ``file`` until its end (every loop, with ``loop``) or an
    interrupt. Returns the exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    if link is not None and (problem := check_link_path(link)) is not None:
        print(f"creader replay: {problem}", file=err)
        return _command.EXIT_USAGE
    try:
        recording = Recording(file)
    except RecordingError as e:
        print(f"creader replay: {e}", file=err)
        return _command.EXIT_FAILURE
    with contextlib.ExitStack() as stack:
        stack.callback(recording.close)
        interrupted = stack.enter_context(_signals.interrupt_flag(stop if stop is not None else threading.Event()))
        device = _ServedTerminal()
        stack.callback(device.close)
        if link is not None:
            try:
                stack.enter_context(contextlib.closing(_Link(link, device.path)))
            except OSError as e:
                print(f"creader replay: --link {link}: cannot make the link: {e.strerror}", file=err)
                return _command.EXIT_FAILURE
        print(device.path, file=out, flush=True)
        try:
            while not interrupted.is_set():
                _serve_once(recording, device, speed, interrupted)
                if not loop:
                    break
            device.wait_drained(interrupted)
        except RecordingError as e:
            print(f"creader replay: {e}", file=err)
            return _command.EXIT_FAILURE
    return _command.EXIT_OK


def _serve_once(recording: Recording, device: _ServedTerminal, speed: float, interrupted: threading.Event) -> None:
    t0 = time.monotonic()
    first_ns: int | None = None
    pending: list[RecordedFrame] = []

    def send() -> bool:
        ok = device.write(b"".join(_creader.encode(f.stream_id, f.seq, f.ts_ns, f.payload) for f in pending),
                          interrupted)
        pending.clear()
        return ok

    frames = recording.frames()
    try:
        for f in frames:
            if speed > 0:
                if first_ns is None:
                    first_ns = f.log_time_ns
                due = t0 + (f.log_time_ns - first_ns) / 1e9 / speed
                if due > time.monotonic():
                    if pending and not send():
                        return
                    while (left := due - time.monotonic()) > 0:
                        if interrupted.wait(min(_WAIT_S, left)):
                            return
            pending.append(f)
            if len(pending) >= _ENCODE_BATCH and not send():
                return
            if interrupted.is_set():
                return
        if pending:
            send()
    finally:
        frames.close()
