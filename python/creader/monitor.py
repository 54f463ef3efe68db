"""The live monitor: per-stream rates, gaps and drops of one device.

A ``PollLoop`` on the main thread feeds two listeners: the statistics and
the view. On a terminal the view is a full screen with keys (q quit, r
reset, p pause, d payloads, s rates, ? help), redrawn once per refresh
period; to a pipe or a file it writes plain tables. Ctrl-C, SIGTERM or
``q`` end the loop within one wait, so the reader and the simulated device
are always stopped in order, the terminal is restored, and the summary is
printed.
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import threading
import time
from collections.abc import Mapping
from typing import Any, TextIO

from _creader import Frame

from creader import _command, _stream_options, payloads
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command, write_failed
from creader._recording_file import RecordingFile, session_description
from creader.clock_text import clock_line
from creader.link_events import LinkEvents
from creader.listener import Listener
from creader.poll_loop import MAX_WAIT_S, PollLoop
from creader.recording_listener import RecordingListener
from creader.schema import TypedSchema
from creader.session import DEFAULT_REOPEN_INTERVAL_S, ReaderSession
from creader.stats import StatsSnapshot, StreamStats
from creader.terminal_keys import TerminalKeys
from creader.simulator import DeviceClock

# The screen and rich are imported by a monitor that runs, not by the command
# line that registers it: every other command starts without them.

# How often a terminal's keys are looked at.
_KEY_POLL_S = 0.2


def run(
    path: str | None,
    *,
    duration_s: float | None = None,
    max_depth: int = _command.MONITOR_MAX_DEPTH,
    refresh_s: float = 1.0,
    reopen_interval_s: float = DEFAULT_REOPEN_INTERVAL_S,
    wait: bool = False,
    record_path: str | None = None,
    force: bool = False,
    typed: Mapping[int, TypedSchema] | None = None,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
    sim_clock: DeviceClock | None = None,
) -> int:
    """Monitors ``path``, or a simulated device when ``path`` is None, until
    interrupted (SIGINT, SIGTERM, ``q`` on a terminal, or ``stop`` set from
    another thread) or for ``duration_s`` seconds. ``wait``: a device that is
    not there yet is waited for instead of refused. ``record_path``: every
    frame also goes into that MCAP file, as ``record`` writes it. ``typed``:
    the protobuf type of each mapped stream, for the payload view and the
    recording. Returns the exit status."""
    out = sys.stdout if out is None else out
    if out is None:  # the process was started with descriptor 1 closed
        _command.complain(sys.stderr if err is None else err, "monitor", "standard output is closed")
        return _command.EXIT_FAILURE
    options = DeviceOptions(path, sim_clock=sim_clock, wait=wait, reopen_interval_s=reopen_interval_s,
                            max_depth=max_depth, duration_s=duration_s)
    monitoring = _Monitoring(refresh_s, interactive=_is_terminal(out), record_path=record_path, force=force,
                             typed=typed)
    return run_device_command(monitoring, options, out=out, err=err, stop=stop)


class _Monitoring(DeviceCommand):
    """The monitor's own parts: the statistics, the view (a full screen on a
    terminal, tables otherwise) and, with ``--record``, the recording."""

    name = "monitor"

    def __init__(self, refresh_s: float, *, interactive: bool, record_path: str | None, force: bool,
                 typed: Mapping[int, TypedSchema] | None) -> None:
        self._view_refresh_s = refresh_s
        self._interactive = interactive
        self.recording_path = record_path
        self._force = force
        self._typed = typed
        self._stats = StreamStats()
        self._file: RecordingFile | None = None
        self._recorder: RecordingListener | None = None
        self._view: _TableView | _LiveView | None = None
        self.refresh_s = min(refresh_s, _KEY_POLL_S) if interactive else refresh_s
        if record_path is not None:
            # A quiet link's chunk is closed soon after it comes of age.
            self.refresh_s = min(self.refresh_s, MAX_WAIT_S)

    def prepare(self, run: DeviceRun) -> contextlib.AbstractContextManager[object]:
        if self.recording_path is None:
            return contextlib.nullcontext()
        self._file = RecordingFile(run.stack, self.recording_path, typed=self._typed, force=self._force)
        return self._file.removed_if_unused()

    def listeners(self, run: DeviceRun) -> list[Listener]:
        session = run.opened
        listeners: list[Listener] = [self._stats]
        if self._file is not None:
            options = run.options
            describe = session_description(
                session, run.label, max_depth=options.max_depth, reopen_interval_s=options.reopen_interval_s,
                compression=_command.COMPRESSIONS[0],
            )
            self._recorder = RecordingListener(self._file.writer, describe=describe, link=session.native.stats)
            listeners.append(self._recorder)
        if self._interactive:
            keys = run.stack.enter_context(TerminalKeys())
            types = payloads.message_classes(self._typed) if self._typed else {}
            view = _LiveView(run.out, run.label, self._stats, session, run.loop, keys, self._view_refresh_s,
                             self._recorder, self.recording_path, types)
            run.stack.callback(view.close)
            self._view = view
        else:
            self._view = _TableView(run.out, run.label, self._stats, session, self._view_refresh_s, self._recorder,
                                    self.recording_path)
        listeners.append(self._view)
        return listeners

    def drive(self, run: DeviceRun) -> None:
        try:
            run.loop.run(run.opened, self.listeners(run))
        except BrokenPipeError:  # standard output went away: the caller's to handle
            raise
        except OSError as e:  # the recording's disk is full, its file system went away
            if self.recording_path is None:
                raise
            raise write_failed(self.recording_path, e) from None

    def summary(self, run: DeviceRun) -> str:
        # The reader and the simulated device are stopped and joined by now,
        # and the screen is back to what it was.
        assert self._view is not None
        lines = self._view.final_summary
        if self._recorder is not None:
            writer = self._recorder.writer
            lines.append(f"recorded {self._recorder.frames} frames ({writer.payload_bytes} payload bytes) to "
                         f"{self.recording_path} ({writer.bytes_written} bytes); {self._recorder.link_summary()}")
        return "\n".join(lines)


def _session_summary(
    stats: StreamStats, session: ReaderSession, elapsed_s: float, baseline: Mapping[str, object] | None = None
) -> list[str]:
    """The summary of the whole run, or, after a reset, of everything since
    ``baseline`` (the link's counts read at the reset), and it says so."""
    link = session.native.stats()
    dropped = session.dropped()
    if baseline is None:
        lines = summary(stats.snapshot(), dropped, elapsed_s, link=link)
    else:
        since = _since(link, baseline)
        dropped_before = baseline["inbox_dropped"]
        assert isinstance(dropped_before, int)
        lines = summary(stats.snapshot(), dropped - dropped_before, elapsed_s, link=since)
        lines[0] = lines[0].replace("summary:", "summary since the reset (r):", 1)
    return [*lines[:1], "  " + _clock_line(session), *lines[1:]]


def _clock_line(session: ReaderSession) -> str:
    return clock_line(session.time_estimate(), session.clock.segments())


def _recording_line(path: str | None, recorder: RecordingListener) -> str:
    return f"{path} {_command.format_size(recorder.writer.bytes_written)}"


def _since(link: Mapping[str, object], baseline: Mapping[str, object] | None) -> Mapping[str, object]:
    """The link's counts since ``baseline`` was read (states as they are)."""
    if baseline is None:
        return link
    return {
        k: v - baseline[k] if isinstance(v, int) and not isinstance(v, bool) and k in baseline else v  # type: ignore[operator]
        for k, v in link.items()
    }


def _is_terminal(out: TextIO) -> bool:
    try:
        return out.isatty()
    except (AttributeError, ValueError):
        return False


class _TableView(Listener):
    """Plain tables for a pipe or a file, one per tick; the summary's
    figures on stop."""

    def __init__(
        self,
        out: TextIO,
        label: str,
        stats: StreamStats,
        session: ReaderSession,
        refresh_s: float,
        recorder: RecordingListener | None,
        record_path: str | None,
    ) -> None:
        self._out = out
        self._record_path = record_path
        self._label = label
        self._stats = stats
        self._session = session
        self._refresh_s = refresh_s
        self._recorder = recorder
        self._started_s = time.monotonic()
        self._next_draw_s = self._started_s + refresh_s
        self.final_summary: list[str] = []

    def on_tick(self, now_s: float) -> None:
        if now_s < self._next_draw_s:
            return
        self._next_draw_s = max(self._next_draw_s + self._refresh_s, now_s)
        lines = render(
            self._label,
            self._stats.snapshot(now_s),
            now_s - self._started_s,
            link=self._session.native.stats(),
        )
        lines.append(_clock_line(self._session))
        if self._recorder is not None:
            lines.append(f"recording: {_recording_line(self._record_path, self._recorder)}")
        self._out.write("\n".join(lines) + "\n\n")
        self._out.flush()

    def on_stop(self, now_s: float) -> None:
        self.final_summary = _session_summary(self._stats, self._session, now_s - self._started_s)


class _LiveView(Listener):
    """The full screen on a terminal: redrawn once per refresh period and
    at once after a key; link events followed on every tick. Each stream's
    latest frame is kept for the payload view."""

    def __init__(
        self,
        out: TextIO,
        label: str,
        stats: StreamStats,
        session: ReaderSession,
        loop: PollLoop,
        keys: TerminalKeys,
        refresh_s: float,
        recorder: RecordingListener | None,
        record_path: str | None,
        types: Mapping[int, Any],
    ) -> None:
        from rich.console import Console
        from rich.live import Live

        from creader.monitor_screen import LatestFrames, RateHistory

        self._recorder = recorder
        self._types = types
        self._latest = LatestFrames()
        self._payloads_shown = False
        self._record_path = record_path
        self._label = label
        self._stats = stats
        self._session = session
        self._loop = loop
        self._keys = keys
        self._refresh_s = refresh_s
        self._started_s = time.monotonic()
        self._next_draw_s = 0.0
        self._paused = False
        self._help = False
        self._baseline: Mapping[str, object] | None = None  # link counts at the last reset
        self._events = LinkEvents()
        self._history = RateHistory()
        self._console = Console(file=out, highlight=False, soft_wrap=False)
        # The alternate screen, as full-screen programs use: nothing piles
        # up in the scrollback, and leaving it restores what was there.
        self._live = Live(
            console=self._console,
            screen=True,
            auto_refresh=False,
            redirect_stdout=False,
            redirect_stderr=False,
            vertical_overflow="crop",
        )
        self._live.start()
        self.final_summary: list[str] = []

    def close(self) -> None:
        self._live.stop()

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        self._latest.add(frames)

    def on_tick(self, now_s: float) -> None:
        link = self._session.native.stats()
        self._events.update(link, time.time())
        changed = self._handle_keys(now_s)
        if now_s >= self._next_draw_s:
            self._history.add(self._stats.snapshot(now_s))
            self._next_draw_s = now_s + self._refresh_s
            # Paused: the screen stays as it is until a key.
            changed = changed or not self._paused
        if changed:
            self._draw(now_s, link)

    def _handle_keys(self, now_s: float) -> bool:
        changed = False
        for key in self._keys.pressed():
            changed = True
            if self._help:
                self._help = False  # any key closes the help
                if key != "q":
                    continue
            if key in "qQ":
                self._loop.request_stop()
            elif key in "rR":
                self._baseline = dict(self._session.native.stats())
                self._stats.reset()
                self._history.clear()
                self._latest.clear()
                self._events.clear()
                self._started_s = now_s
            elif key in "pP":
                self._paused = not self._paused
            elif key in "dD":
                self._payloads_shown = not self._payloads_shown
            elif key in "sS":
                self._payloads_shown = False
            elif key == "?":
                self._help = True
        return changed

    def _draw(self, now_s: float, link: Mapping[str, object]) -> None:
        from creader.monitor_screen import ScreenState
        from creader.monitor_screen import render as render_screen

        state = ScreenState(
            label=self._label,
            elapsed_s=now_s - self._started_s,
            snapshot=self._stats.snapshot(now_s),
            link=_since(link, self._baseline),
            events=self._events.events,
            history=self._history.rates,
            paused=self._paused,
            help_shown=self._help,
            recording=None if self._recorder is None else _recording_line(self._record_path, self._recorder),
            clock=_clock_line(self._session),
            payloads_shown=self._payloads_shown,
            latest=self._latest,
            types=self._types,
        )
        self._live.update(render_screen(state, self._console.width, self._console.height), refresh=True)

    def on_stop(self, now_s: float) -> None:
        self.final_summary = _session_summary(self._stats, self._session, now_s - self._started_s, self._baseline)


def render(
    label: str, snap: StatsSnapshot, elapsed_s: float, *, link: Mapping[str, object] | None = None
) -> list[str]:
    """The table of one refresh; `link` is the Reader's stats(), when known."""
    from creader.monitor_screen import FLOWING_S

    now_s = snap.taken_at_s
    if not snap and link is not None and not link["link_up"]:
        state = "waiting for the device"
    elif not snap:
        state = "waiting for the first frame"
    else:
        idle_s = now_s - max(s.last_seen_s for s in snap.streams)
        state = "frames flowing" if idle_s < FLOWING_S else f"no frames for {idle_s:.1f} s"
    lines = [
        f"creader monitor  {label}  {elapsed_s:6.1f} s  {state}",
        f"{'stream':>10} {'frames/s':>10} {'payload/s':>11} {'frames':>10} {'payload':>12} "
        f"{'gaps':>7} {'dups':>6} {'reord':>6}  state",
    ]
    for s in snap.streams:
        stream_state = "flowing" if now_s - s.last_seen_s < FLOWING_S else "idle"
        lines.append(
            f"{s.stream_id:>10} {s.frame_rate:>10.1f} {_command.format_rate(s.byte_rate):>11} {s.frames:>10} {s.bytes:>12} "
            f"{s.gaps:>7} {s.duplicates:>6} {s.reordered:>6}  {stream_state}"
        )
    lines.append(
        f"{'total':>10} {snap.frame_rate:>10.1f} {_command.format_rate(snap.byte_rate):>11} {snap.frames:>10} {snap.bytes:>12} "
        f"{snap.gaps:>7} {snap.duplicates:>6} {snap.reordered:>6}"
    )
    if link is not None:
        lines += _link_lines(link)
    return lines


def _link_lines(link: Mapping[str, object], *, state: bool = True) -> list[str]:
    """Link state (unless not ``state``), reopens and every count of lost
    frames or lines."""
    up = f"{'up' if link['link_up'] else 'DOWN'}  " if state else ""
    return [
        f"link: {up}reopens: {link['reopens']}  "
        f"wire in: {link['frames_in']} frames {link['bytes_in']} bytes  "
        f"wire out: {_wire_out(link)}",
        f"lost: damaged={link['damaged']} oversized={link['oversized']} "
        f"inbox_dropped={link['inbox_dropped']} inbound_alloc_failed={link['inbound_alloc_failed']} "
        f"outbound_dropped={link['outbound_dropped']} diagnostics_suppressed={link['diagnostics_suppressed']}",
    ]


def _wire_out(link: Mapping[str, object]) -> str:
    # Opening the device writes one zero byte, which is no output of the
    # user's: bytes are shown only once a frame went out.
    if not link["frames_out"]:
        return "0 frames"
    return f"{link['frames_out']} frames {link['bytes_out']} bytes"


def summary(
    snap: StatsSnapshot, dropped: int, elapsed_s: float, *, link: Mapping[str, object] | None = None
) -> list[str]:
    lines = [
        f"summary: {elapsed_s:.1f} s, {len(snap)} streams, frames={snap.frames} bytes={snap.bytes} "
        f"gaps={snap.gaps} duplicates={snap.duplicates} reordered={snap.reordered} dropped={dropped}"
    ]
    if link is not None:
        # Read after the stop: the link is down by then, which says nothing.
        lines += ["  " + line for line in _link_lines(link, state=False)]
    for s in snap.streams:
        lines.append(
            f"  stream {s.stream_id}: frames={s.frames} bytes={s.bytes} gaps={s.gaps} "
            f"duplicates={s.duplicates} reordered={s.reordered} restarts={s.restarts}"
        )
    return lines


# -- command line ------------------------------------------------------------


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``monitor`` on an argparse subparsers object."""
    m = sub.add_parser(
        "monitor",
        help="show live per-stream rates, gaps and drops of a device",
        description="Shows per-stream frame and payload rates, sequence gaps, link events and every "
        "loss of a device, refreshed once per second. With --simulate, a built-in simulated device "
        "streams a mix of telemetry and bulk frames. On a terminal: q quits, r resets the counts, "
        "p pauses the screen, d shows the latest payload of each stream (decoded with --proto/--map, else "
        "text or hex) and s goes back to the rates, ? shows help; Ctrl-C also ends it. To a pipe or a file "
        "it writes plain tables. A summary is printed at the end.",
    )
    _stream_options.add_device(m, "monitor")
    m.add_argument("--record", metavar="FILE.mcap",
                   help="also write every frame into FILE.mcap, as the record command does")
    m.add_argument("--force", action="store_true", help="replace the --record file if it exists")
    _stream_options.add(m, names=False)
    m.add_argument("--duration", type=_command.positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    m.add_argument("--max-depth", type=_command.depth, default=_command.MONITOR_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.MONITOR_MAX_DEPTH})")
    m.set_defaults(func=_main, parser=m)
    return m


def _main(args: argparse.Namespace) -> int:
    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "monitor", sys.stderr, with_names=False)
    if isinstance(loaded, int):
        return loaded
    return run(args.path, sim_clock=args.sim_clock, duration_s=args.duration, max_depth=args.max_depth,
               reopen_interval_s=args.reopen_interval, wait=args.wait, record_path=args.record,
               force=args.force, typed=loaded[0])
