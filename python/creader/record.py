"""The record command: every frame of a link into an MCAP file.

The file's layout and its writer are in ``creader.recording``. A
``PollLoop`` on the main thread feeds two listeners: the file writer and,
on a terminal, the status line. Ctrl-C, SIGTERM or the duration end the
loop; the Reader is stopped, the frames it still holds are written and the
file gets its summary and footer.
"""

from __future__ import annotations

import contextlib
import sys
import threading
import time
from collections.abc import Callable, Container, Mapping
from typing import TextIO

from creader import _command
from creader._command import losses_line
from creader._recording_file import RecordingFile, session_description
from creader.listener import Listener
from creader.poll_loop import MAX_WAIT_S, PollLoop
from creader.recording import RecordingListener
from creader.recording_parts import RecordingParts
from creader.schema import TypedSchema
from creader.session import DEFAULT_REOPEN_INTERVAL_S
from creader.simulator import DeviceClock

_STATUS_PERIOD_S = 0.5


def run(
    path: str | None,
    out_path: str,
    *,
    duration_s: float | None = None,
    max_depth: int = _command.RECORD_MAX_DEPTH,
    compression: str = _command.COMPRESSIONS[0],
    typed: Mapping[int, TypedSchema] | None = None,
    names: Mapping[int, str] | None = None,
    streams: Container[int] | None = None,
    force: bool = False,
    split_bytes: int | None = None,
    split_s: float | None = None,
    reopen_interval_s: float = DEFAULT_REOPEN_INTERVAL_S,
    wait: bool = False,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
    sim_clock: DeviceClock | None = None,
) -> int:
    """Records ``path``, or a simulated device when it is None, into
    ``out_path`` until interrupted or for ``duration_s``. ``names`` names
    streams; ``streams`` records only those (None: all); an existing file is
    replaced only with ``force``. ``split_bytes`` or ``split_s``: a series of
    files, each started once the one before holds that many bytes or lasted
    that long (see ``creader.recording_parts``). Returns the exit status."""
    if split_bytes is not None or split_s is not None:
        return _run_split(
            path, out_path, duration_s=duration_s, max_depth=max_depth, compression=compression, typed=typed,
            names=names, streams=streams, force=force, split_bytes=split_bytes, split_s=split_s,
            reopen_interval_s=reopen_interval_s, wait=wait, out=out, err=err, stop=stop, sim_clock=sim_clock,
        )
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        if path is not None:
            path = _command.checked_device(path, wait=wait)
        status = _StatusLine(out, live=out.isatty())
        with contextlib.ExitStack() as stack:
            file = RecordingFile(stack, out_path, compression=compression, typed=typed, names=names, force=force)
            writer = file.writer
            # Ticks as often as the loop wakes anyway, so that a quiet link's
            # chunk is closed soon after it comes of age.
            loop = stack.enter_context(PollLoop(refresh_s=MAX_WAIT_S, duration_s=duration_s, stop=stop))
            device, _ = _command.device_or_simulation(stack, path, sim_clock)
            with file.removed_if_unused():
                if wait and path is not None:
                    _command.wait_for_device(loop, path, err=err, command="record")
                session = _command.open_device(stack, device, max_depth, reopen_interval_s=reopen_interval_s)
            describe = session_description(
                session, path or "simulated device", max_depth=max_depth, reopen_interval_s=reopen_interval_s,
                compression=compression, names=names, streams=streams,
            )
            recorder = RecordingListener(writer, describe=describe, streams=streams, link=session.native.stats)
            started_s = time.monotonic()
            status.watch(recorder, session.dropped, started_s)
            try:
                loop.run(session, [recorder, status])
            except OSError as e:  # the disk is full, the file system went away
                status.done()
                raise _command.CommandFailed(f"{out_path}: write failed: {e.strerror or e}") from None
            link = session.native.stats()
            elapsed_s = time.monotonic() - started_s
    except _command.CommandFailed as e:
        _command.complain(err, "record", e)
        return _command.EXIT_FAILURE
    status.done()
    print(f"recorded {recorder.frames} frames ({writer.payload_bytes} payload bytes) in {elapsed_s:.1f} s "
          f"to {out_path} ({writer.bytes_written} bytes); {losses_line(link)}"
          f"{unrecorded_note(writer.unrecorded.frames)}; {recorder.link_summary()}",
          file=out, flush=True)
    return _command.EXIT_OK


def _run_split(
    path: str | None,
    out_path: str,
    *,
    duration_s: float | None,
    max_depth: int,
    compression: str,
    typed: Mapping[int, TypedSchema] | None,
    names: Mapping[int, str] | None,
    streams: Container[int] | None,
    force: bool,
    split_bytes: int | None,
    split_s: float | None,
    reopen_interval_s: float,
    wait: bool,
    out: TextIO | None,
    err: TextIO | None,
    stop: threading.Event | None,
    sim_clock: DeviceClock | None,
) -> int:
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    parts: RecordingParts | None = None
    try:
        if path is not None:
            path = _command.checked_device(path, wait=wait)
        with contextlib.ExitStack() as stack:
            loop = stack.enter_context(PollLoop(refresh_s=MAX_WAIT_S, duration_s=duration_s, stop=stop))
            device, _ = _command.device_or_simulation(stack, path, sim_clock)
            if wait and path is not None:
                _command.wait_for_device(loop, path, err=err, command="record")
            session = _command.open_device(stack, device, max_depth, reopen_interval_s=reopen_interval_s)
            describe = session_description(
                session, path or "simulated device", max_depth=max_depth, reopen_interval_s=reopen_interval_s,
                compression=compression, names=names, streams=streams,
            )
            try:
                parts = RecordingParts(
                    out_path, max_bytes=split_bytes, max_s=split_s, compression=compression, typed=typed,
                    names=names, streams=streams, force=force, describe=describe, link=session.native.stats,
                )
                stack.callback(parts.abandon)  # after an error only: on_stop leaves nothing open
                started_s = time.monotonic()
                loop.run(session, [parts])
            except FileExistsError as e:
                raise _command.CommandFailed(str(e)) from None
            except OSError as e:  # the disk is full, the file system went away
                if e.filename:  # the next part could not be made
                    raise _command.CommandFailed(f"{e.filename}: cannot create: {e.strerror}") from None
                where = parts.paths[-1] if parts is not None and parts.paths else out_path
                raise _command.CommandFailed(f"{where}: write failed: {e.strerror or e}") from None
            link = session.native.stats()
            elapsed_s = time.monotonic() - started_s
    except _command.CommandFailed as e:
        _command.complain(err, "record", e)
        return _command.EXIT_FAILURE
    assert parts is not None
    print(f"recorded {parts.frames} frames ({parts.payload_bytes} payload bytes) in {elapsed_s:.1f} s "
          f"to {len(parts.paths)} files {parts.paths[0]} to {parts.paths[-1]} ({parts.bytes_written} bytes); "
          f"{losses_line(link)}{unrecorded_note(parts.unrecorded_frames)}; {parts.link_summary()}",
          file=out, flush=True)
    return _command.EXIT_OK


def unrecorded_note(frames: int) -> str:
    """`` unrecorded=N`` (frames of streams the file had no channel left
    for, each stream's count in the metadata), or nothing."""
    if not frames:
        return ""
    return f" unrecorded={frames} (streams beyond the file's 65533 channels)"


class _StatusLine(Listener):
    """One status line, rewritten in place on a terminal every
    ``_STATUS_PERIOD_S``; nothing otherwise."""

    def __init__(self, out: TextIO, *, live: bool) -> None:
        self._out = out
        self._live = live
        self._shown = False
        self._started_s = self._next_s = 0.0
        self._recorder: RecordingListener | None = None
        self._dropped: Callable[[], int] = lambda: 0

    def watch(self, recorder: RecordingListener, dropped: Callable[[], int], started_s: float) -> None:
        """Shows the figures of ``recorder`` from ``started_s`` on, the first
        line at once."""
        self._recorder, self._dropped = recorder, dropped
        self._started_s = self._next_s = started_s
        self.on_tick(started_s)

    def on_tick(self, now_s: float) -> None:
        if not self._live or self._recorder is None or now_s < self._next_s:
            return
        writer = self._recorder.writer
        down_s = self._recorder.link_down_for_s()
        if down_s is not None:
            link = f"  LINK DOWN {down_s:.1f} s"
        else:
            link = "" if self._recorder.link_log.was_up else "  waiting for the device"
        outages = f"  {self._recorder.link_summary()}" if self._recorder.link_log.count else ""
        self._out.write(f"\r\x1b[Krecording {now_s - self._started_s:7.1f} s  frames {self._recorder.frames}  "
                        f"bytes {_command.format_size(writer.payload_bytes)}  "
                        f"file {_command.format_size(writer.bytes_written)}  dropped {self._dropped()}"
                        f"{link}{outages}")
        self._out.flush()
        self._shown = True
        self._next_s = now_s + _STATUS_PERIOD_S

    def done(self) -> None:
        """Ends the line, if one was shown, so that what follows starts on its own."""
        if self._shown:
            self._out.write("\n")
            self._out.flush()
            self._shown = False
