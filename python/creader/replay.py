"""Replay: a recording served on a pseudo-terminal as the device served it.

The frames are encoded by the same code a device build uses
(``_creader.encode``, the Reader's own encoder) and written to the served
terminal with the recorded spacing (``log_time``, divided by
the speed), or, at speed 0, as fast as the reader on the other end takes
them. Whatever that reader sends is read and discarded, as a device that
ignores commands would.

The main thread does everything; Ctrl-C or SIGTERM end it, and the link
made with ``--link`` is removed on the way out.

The parts of a split run are served as one recording, part after part
(``creader.recording_set``), with the spacing across each cut kept; the
breaks of a stream's numbering between two parts follow the last line.
"""

from __future__ import annotations

import argparse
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
from collections.abc import Container, Sequence
from typing import TextIO

import _creader

from creader import _command, _signals
from creader._time_range import time_range
from creader.recording_reader import RecordedFrame, RecordingError
from creader.recording_set import PARTS_HELP, RecordingSet, files_of

# Frames encoded and written at a time when they are due together.
_ENCODE_BATCH = 256
_WAIT_S = 0.2
# How long the terminal's unread count must stay at zero before the consumer
# counts as having taken everything. Bytes reach that count through a kernel
# worker, which a loaded machine can hold up for a good part of a second.
_DRAINED_QUIET_S = 1.0


class _ServedTerminal:
    """The pseudo-terminal a consumer opens at ``path``.

    Nothing is written before a consumer has opened it: until then the
    terminal side is open nowhere, and the controlling side sees a hang-up.
    From then on the terminal side stays open here as well, so that the
    controlling side never reads EIO while the consumer reopens it, and so
    that bytes written meanwhile wait in the terminal for it.
    """

    def __init__(self) -> None:
        self._master, slave = os.openpty()
        try:
            tty.setraw(slave)  # the settings stay with the terminal
            self.path = os.ttyname(slave)
        finally:
            os.close(slave)
        os.set_blocking(self._master, False)
        self._slave = -1

    def wait_for_consumer(self, interrupted: threading.Event) -> bool:
        """Returns True once a consumer has opened the terminal; False if
        interrupted first."""
        poll = select.poll()
        poll.register(self._master, select.POLLOUT)
        while not interrupted.is_set():
            events = poll.poll(_WAIT_S * 1000)
            if events and not events[0][1] & select.POLLHUP:
                self._slave = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
                return True
            if not events or events[0][1] & select.POLLHUP:
                interrupted.wait(0.02)  # a hang-up polls at once: do not spin
        return False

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
        if self._slave < 0:
            return 0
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
            if fd >= 0:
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
    file: str | Sequence[str],
    *,
    link: str | None = None,
    speed: float = 1.0,
    loop: bool = False,
    streams: Container[int] | None = None,
    start_s: float = 0.0,
    end_s: float | None = None,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
) -> int:
    """Serves ``file`` until its end (every loop, with ``loop``) or an
    interrupt: only ``streams`` (None: all), and only the frames received
    from ``start_s`` to ``end_s`` seconds after the recording's start.
    Nothing is sent before a consumer has opened the terminal. Returns the
    exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    if link is not None and (problem := check_link_path(link)) is not None:
        print(f"creader replay: {problem}", file=err)
        return _command.EXIT_USAGE
    try:
        recording = RecordingSet(files_of(file))
    except RecordingError as e:
        print(f"creader replay: {e}", file=err)
        return _command.EXIT_FAILURE
    with contextlib.ExitStack() as stack:
        stack.callback(recording.close)
        try:
            selection = _Selection(recording, streams, start_s, end_s)
        except _command.CommandFailed as e:
            print(f"creader replay: {recording.name}: {e}", file=err)
            return _command.EXIT_FAILURE
        try:
            # A split run: where a stream's numbering breaks between two parts.
            breaks = [b for b in recording.breaks() if streams is None or b.stream_id in streams]
        except RecordingError as e:
            print(f"creader replay: {e}", file=err)
            return _command.EXIT_FAILURE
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
        progress = _Progress(out, recording, start_s, end_s)
        try:
            progress.waiting(device.path)
            if device.wait_for_consumer(interrupted):
                while not interrupted.is_set():
                    served = _serve_once(recording, device, speed, interrupted, selection, progress)
                    if not served and not interrupted.is_set():
                        # Another pass would serve nothing again: a loop would spin.
                        progress.done()
                        print(f"creader replay: {recording.name}: no frame in the selection to serve", file=err)
                        return _command.EXIT_FAILURE
                    if not loop:
                        break
                device.wait_drained(interrupted)
            progress.done()
            for b in breaks:
                print(f"  {b.describe()}", file=out)
        except RecordingError as e:
            progress.done()
            print(f"creader replay: {e}", file=err)
            return _command.EXIT_FAILURE
    return _command.EXIT_OK


class _Selection:
    """Which frames are served: by stream, and by receive time relative to
    the recording's start. CommandFailed when it holds nothing that the
    summary can tell of: an empty recording, streams it has none of, a
    start past its end."""

    def __init__(self, recording: RecordingSet, streams: Container[int] | None, start_s: float, end_s: float | None):
        if not recording.message_count:
            raise _command.CommandFailed("holds no frame to serve")
        if streams is not None and not any(sid in streams for sid in recording.stream_ids):
            have = ", ".join(str(s) for s in sorted(recording.stream_ids))
            raise _command.CommandFailed(f"has none of the streams asked for (its streams: {have})")
        lo, hi = time_range(recording.summary, start_s, end_s)
        self.streams = streams
        self.from_ns = -1 if lo is None else lo
        self.until_ns = hi

    def wants(self, f: RecordedFrame) -> bool:
        if f.log_time_ns < self.from_ns:
            return False
        return self.streams is None or f.stream_id in self.streams

    def past_end(self, f: RecordedFrame) -> bool:
        return self.until_ns is not None and f.log_time_ns >= self.until_ns


class _Progress:
    """One line rewritten in place on a terminal: where the replay is, of
    how long; nothing otherwise."""

    def __init__(self, out: TextIO, recording: RecordingSet, start_s: float, end_s: float | None) -> None:
        try:
            self._live = out.isatty()
        except (AttributeError, ValueError):
            self._live = False
        self._out = out
        stats = recording.summary.statistics
        span_s = (stats.message_end_time - stats.message_start_time) / 1e9 if stats is not None else 0.0
        self._origin_ns = stats.message_start_time if stats is not None else 0
        self._total_s = max(0.0, (span_s if end_s is None else min(end_s, span_s)) - start_s)
        self._start_s = start_s
        self._frames = 0
        self._next_s = 0.0
        self._shown = False

    def waiting(self, path: str) -> None:
        self._show(f"waiting for a reader to open {path}")

    def sent(self, f: RecordedFrame, count: int) -> None:
        self._frames += count
        now = time.monotonic()
        if self._live and now >= self._next_s:
            self._next_s = now + 0.25
            at_s = (f.log_time_ns - self._origin_ns) / 1e9 - self._start_s
            self._show(f"replaying {at_s:7.1f} s of {self._total_s:.1f} s  {self._frames} frames")

    def _show(self, text: str) -> None:
        if self._live:
            self._out.write(f"\r\x1b[K{text}")
            self._out.flush()
            self._shown = True

    def done(self) -> None:
        """The last line, on a terminal or not: how many frames were served."""
        rewrite = "\r\x1b[K" if self._shown else ""
        self._out.write(f"{rewrite}replayed {self._frames} frames\n")
        self._out.flush()


def _serve_once(
    recording: RecordingSet,
    device: _ServedTerminal,
    speed: float,
    interrupted: threading.Event,
    selection: _Selection,
    progress: _Progress,
) -> int:
    """Serves the selection once; the number of frames served (as far as
    an interrupt let it go)."""
    t0 = time.monotonic()
    first_ns: int | None = None
    pending: list[RecordedFrame] = []

    def send() -> bool:
        ok = device.write(b"".join(_creader.encode(f.stream_id, f.seq, f.ts_ns, f.payload) for f in pending),
                          interrupted)
        progress.sent(pending[-1], len(pending))
        pending.clear()
        return ok

    served = 0
    frames = recording.frames()
    try:
        for f in frames:
            if selection.past_end(f):
                break
            if not selection.wants(f):
                continue
            served += 1
            if speed > 0:
                if first_ns is None:
                    first_ns = f.log_time_ns
                due = t0 + (f.log_time_ns - first_ns) / 1e9 / speed
                if due > time.monotonic():
                    if pending and not send():
                        return served
                    while (left := due - time.monotonic()) > 0:
                        if interrupted.wait(min(_WAIT_S, left)):
                            return served
            pending.append(f)
            if len(pending) >= _ENCODE_BATCH and not send():
                return served
            if interrupted.is_set():
                return served
        if pending:
            send()
    finally:
        frames.close()
    return served


# -- command line ------------------------------------------------------------


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``replay`` on an argparse subparsers object."""
    p = sub.add_parser(
        "replay",
        help="serve a recording on a pseudo-terminal as the device would",
        description="Serves FILE.mcap on a new pseudo-terminal, frame by frame with the recorded "
        "spacing, and prints its path on the first line. It sends the first frame once a reader has "
        "opened the terminal; on a terminal a progress line follows. Ctrl-C ends it.",
    )
    p.add_argument("file", nargs="+", metavar="FILE.mcap", help=PARTS_HELP)
    p.add_argument("--link", metavar="PATH", help="keep a symbolic link at PATH to the device while serving")
    p.add_argument("--speed", type=_command.speed, default=1.0, metavar="X",
                   help="play X times as fast (default 1; 0: as fast as the reader takes it)")
    p.add_argument("--loop", action="store_true",
                   help="start over at the end, until Ctrl-C (with nothing to serve: one line, status 1)")
    p.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="serve only these streams, e.g. 1,3-5 (default: all)")
    p.add_argument("--start", type=_command.offset_seconds, default=0.0, metavar="S",
                   help="begin with the frames received S seconds after the recording's start")
    p.add_argument("--end", type=_command.offset_seconds, metavar="S",
                   help="stop before the frames received S seconds after the recording's start")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    if args.end is not None and args.end <= args.start:
        args.parser.error("--end must be after --start")
    return run(args.file, link=args.link, speed=args.speed, loop=args.loop, streams=args.streams,
               start_s=args.start, end_s=args.end)
