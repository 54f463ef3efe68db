"""The record command: every frame of a link into an MCAP file.

The file's layout and its writer are in ``creader.recording``; the run
around them (the device, the signals, the loop) is every device command's
(``creader._device_command``). The poll loop feeds two listeners: the file
writer and, on a terminal, the status line. Ctrl-C, SIGTERM or the
duration end the loop; the Reader is stopped, the frames it still holds are
written and the file gets its summary and footer.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import sys
import threading
from collections.abc import Callable, Container, Mapping
from typing import TextIO

from creader import _command, _stream_options
from creader._command import losses_line
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command, write_failed
from creader._recording_file import RecordingFile, session_description
from creader.listener import Listener
from creader.poll_loop import MAX_WAIT_S
from creader.recording_listener import RecordingListener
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
    options = DeviceOptions(path, sim_clock=sim_clock, wait=wait, reopen_interval_s=reopen_interval_s,
                            max_depth=max_depth, duration_s=duration_s)
    target = _Target(out_path, compression=compression, typed=typed, names=names, streams=streams, force=force)
    command: DeviceCommand
    if split_bytes is not None or split_s is not None:
        command = _SplitRecording(target, split_bytes, split_s)
    else:
        command = _Recording(target)
    return run_device_command(command, options, out=out, err=err, stop=stop)


@dataclasses.dataclass(frozen=True)
class _Target:
    """Where and how a run records."""

    path: str
    compression: str
    typed: Mapping[int, TypedSchema] | None
    names: Mapping[int, str] | None
    streams: Container[int] | None
    force: bool

    def describe(self, run: DeviceRun) -> Callable[[], dict[str, str]]:
        options = run.options
        return session_description(
            run.opened, run.path or "simulated device", max_depth=options.max_depth,
            reopen_interval_s=options.reopen_interval_s, compression=self.compression, names=self.names,
            streams=self.streams,
        )


class _Recording(DeviceCommand):
    """One file. Its head is written before the device is opened, and the
    file is removed again when the opening fails."""

    name = "record"
    # Ticks as often as the loop wakes anyway, so that a quiet link's chunk
    # is closed soon after it comes of age.
    refresh_s = MAX_WAIT_S

    def __init__(self, target: _Target) -> None:
        self._target = target
        self.recording_path = target.path
        self._file: RecordingFile | None = None
        self._recorder: RecordingListener | None = None
        self._status: _StatusLine | None = None

    def prepare(self, run: DeviceRun) -> contextlib.AbstractContextManager[object]:
        t = self._target
        self._status = _StatusLine(run.out, live=run.out.isatty())
        self._file = RecordingFile(run.stack, t.path, compression=t.compression, typed=t.typed, names=t.names,
                                   force=t.force)
        return self._file.removed_if_unused()

    def listeners(self, run: DeviceRun) -> list[Listener]:
        assert self._file is not None and self._status is not None
        session = run.opened
        self._recorder = RecordingListener(self._file.writer, describe=self._target.describe(run),
                                           streams=self._target.streams, link=session.native.stats)
        self._status.watch(self._recorder, session.dropped, run.started_s)
        return [self._recorder, self._status]

    def drive(self, run: DeviceRun) -> None:
        assert self._status is not None
        try:
            super().drive(run)
        except _command.CommandFailed:
            self._status.done()
            raise

    def summary(self, run: DeviceRun) -> str:
        assert self._recorder is not None and self._status is not None
        self._status.done()
        writer = self._recorder.writer
        return (f"recorded {self._recorder.frames} frames ({writer.payload_bytes} payload bytes) in "
                f"{run.elapsed_s:.1f} s to {self._target.path} ({writer.bytes_written} bytes); {losses_line(run.link)}"
                f"{unrecorded_note(writer.unrecorded.frames)}; {self._recorder.link_summary()}")


class _SplitRecording(DeviceCommand):
    """A series of complete files (``creader.recording_parts``), the first
    made once the device is open."""

    name = "record"
    refresh_s = MAX_WAIT_S

    def __init__(self, target: _Target, split_bytes: int | None, split_s: float | None) -> None:
        self._target = target
        self._split_bytes = split_bytes
        self._split_s = split_s
        self._parts: RecordingParts | None = None

    def drive(self, run: DeviceRun) -> None:
        t = self._target
        try:
            self._parts = RecordingParts(
                t.path, max_bytes=self._split_bytes, max_s=self._split_s, compression=t.compression, typed=t.typed,
                names=t.names, streams=t.streams, force=t.force, describe=t.describe(run),
                link=run.opened.native.stats,
            )
            run.stack.callback(self._parts.abandon)  # after an error only: on_stop leaves nothing open
            run.loop.run(run.opened, [self._parts])
        except FileExistsError as e:
            raise _command.CommandFailed(str(e)) from None
        except OSError as e:  # the disk is full, the file system went away
            if e.filename:  # the next part could not be made
                raise _command.CommandFailed(f"{e.filename}: cannot create: {e.strerror}") from None
            parts = self._parts
            raise write_failed(parts.paths[-1] if parts is not None and parts.paths else t.path, e) from None

    def summary(self, run: DeviceRun) -> str:
        parts = self._parts
        assert parts is not None
        return (f"recorded {parts.frames} frames ({parts.payload_bytes} payload bytes) in {run.elapsed_s:.1f} s "
                f"to {len(parts.paths)} files {parts.paths[0]} to {parts.paths[-1]} ({parts.bytes_written} bytes); "
                f"{losses_line(run.link)}{unrecorded_note(parts.unrecorded_frames)}; {parts.link_summary()}")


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


# -- command line ------------------------------------------------------------


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``record`` on an argparse subparsers object."""
    r = sub.add_parser(
        "record",
        help="record every frame of a device into an MCAP file",
        description="Records every frame into FILE.mcap: one channel per stream (topic /stream/<id>), "
        "one message per frame. Ends with a complete, indexed file on Ctrl-C, SIGTERM or after "
        "--duration.",
    )
    _stream_options.add_device(r, "record")
    r.add_argument("--out", required=True, metavar="FILE.mcap", help="the file to write")
    r.add_argument("--force", action="store_true", help="replace FILE.mcap if it exists")
    r.add_argument("--name", type=_command.stream_name, action="append", metavar="ID=NAME",
                   help="name a stream: kept in the file and shown by every command (repeatable)")
    r.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="record only these streams, e.g. 1,3-5 (default: all)")
    r.add_argument("--split-size", type=_command.split_size, metavar="SIZE",
                   help="write a series of complete files (FILE-0001.mcap, ...), each started once the one "
                   "before holds SIZE, e.g. 500M (at least 1M)")
    r.add_argument("--split-duration", type=_command.split_duration, metavar="DURATION",
                   help="the same, each file lasting DURATION, e.g. 600, 10m or 1h "
                   f"(at least {_command.MIN_SPLIT_S:g} s)")
    r.add_argument("--duration", type=_command.positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    r.add_argument("--compression", choices=_command.COMPRESSIONS, default=_command.COMPRESSIONS[0],
                   help=f"chunk compression (default {_command.COMPRESSIONS[0]})")
    r.add_argument("--max-depth", type=_command.depth, default=_command.RECORD_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.RECORD_MAX_DEPTH})")
    r.add_argument("--proto", metavar="DESCRIPTOR_SET",
                   help="a FileDescriptorSet (protoc --include_imports --descriptor_set_out) for --map")
    r.add_argument("--map", type=_command.stream_map, action="append", metavar="STREAM_ID=package.Message",
                   help="write that stream with protobuf encoding and the type's schema (repeatable)")
    r.set_defaults(func=_main, parser=r)
    return r


def _main(args: argparse.Namespace) -> int:
    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "record", sys.stderr)
    if isinstance(loaded, int):
        return loaded
    typed, names = loaded
    return run(args.path, args.out, sim_clock=args.sim_clock, duration_s=args.duration, max_depth=args.max_depth,
               compression=args.compression, typed=typed, names=names, streams=args.streams,
               force=args.force, split_bytes=args.split_size, split_s=args.split_duration,
               reopen_interval_s=args.reopen_interval, wait=args.wait)
