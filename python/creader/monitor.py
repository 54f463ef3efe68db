"""The live monitor: per-stream rates, gaps and drops of one device.

A ``PollLoop`` on the main thread feeds two listeners: the statistics and
the view, which redraws the table once per refresh period. Ctrl-C or
SIGTERM end the loop within one wait, so the reader and the simulated
device are always stopped in order and the summary is printed.
"""

from __future__ import annotations

import contextlib
import sys
import threading
import time
from collections.abc import Mapping
from typing import TextIO

from creader import _command
from creader.listener import Listener
from creader.poll_loop import PollLoop
from creader.session import ReaderSession
from creader.stats import StatsSnapshot, StreamStats

# A stream (or the device) counts as flowing if a frame came this recently.
_FLOWING_S = 1.0


def run(
    path: str | None,
    *,
    duration_s: float | None = None,
    max_depth: int = _command.MONITOR_MAX_DEPTH,
    refresh_s: float = 1.0,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
) -> int:
    """Monitors ``path``, or a simulated device when ``path`` is None, until
    interrupted (SIGINT, SIGTERM, or ``stop`` set from another thread) or for
    ``duration_s`` seconds. Returns the exit status."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    stats = StreamStats()
    try:
        if out is None:  # the process was started with descriptor 1 closed
            raise _command.CommandFailed("standard output is closed")
        if path is not None:
            path = _command.checked_device(path)
        with contextlib.ExitStack() as stack:
            loop = stack.enter_context(PollLoop(refresh_s=refresh_s, duration_s=duration_s, stop=stop))
            device, label = _command.device_or_simulation(stack, path)
            session = _command.open_device(stack, device, max_depth)
            view = _TableView(out, label, stats, session)
            loop.run(session, [stats, view])
    except _command.CommandFailed as e:
        _command.complain(err, "monitor", e)
        return _command.EXIT_FAILURE
    # The reader and the simulated device are stopped and joined by now.
    print("\n".join(view.final_summary), file=out, flush=True)
    return _command.EXIT_OK


class _TableView(Listener):
    """The table, redrawn on every tick; the summary's figures on stop."""

    def __init__(self, out: TextIO, label: str, stats: StreamStats, session: ReaderSession) -> None:
        self._screen = _Screen(out, live=out.isatty())
        self._label = label
        self._stats = stats
        self._session = session
        self._started_s = time.monotonic()
        self.final_summary: list[str] = []

    def on_tick(self, now_s: float) -> None:
        self._screen.draw(
            render(
                self._label,
                self._stats.snapshot(now_s),
                self._session.dropped(),
                now_s - self._started_s,
                link=self._session.native.stats(),
            )
        )

    def on_stop(self, now_s: float) -> None:
        self.final_summary = summary(
            self._stats.snapshot(),
            self._session.dropped(),
            now_s - self._started_s,
            link=self._session.native.stats(),
        )


def render(
    label: str, snap: StatsSnapshot, dropped: int, elapsed_s: float, *, link: Mapping[str, object] | None = None
) -> list[str]:
    """The table of one refresh; `link` is the Reader's stats(), when known."""
    now_s = snap.taken_at_s
    if not snap:
        state = "waiting for the first frame"
    else:
        idle_s = now_s - max(s.last_seen_s for s in snap.streams)
        state = "frames flowing" if idle_s < _FLOWING_S else f"no frames for {idle_s:.1f} s"
    lines = [
        f"creader monitor  {label}  {elapsed_s:6.1f} s  {state}",
        f"{'stream':>10} {'frames/s':>10} {'bytes/s':>11} {'frames':>10} {'bytes':>12} "
        f"{'gaps':>7} {'dups':>6} {'reord':>6}  state",
    ]
    for s in snap.streams:
        stream_state = "flowing" if now_s - s.last_seen_s < _FLOWING_S else "idle"
        lines.append(
            f"{s.stream_id:>10} {s.frame_rate:>10.1f} {_command.format_rate(s.byte_rate):>11} {s.frames:>10} {s.bytes:>12} "
            f"{s.gaps:>7} {s.duplicates:>6} {s.reordered:>6}  {stream_state}"
        )
    lines.append(
        f"{'total':>10} {snap.frame_rate:>10.1f} {_command.format_rate(snap.byte_rate):>11} {snap.frames:>10} {snap.bytes:>12} "
        f"{snap.gaps:>7} {snap.duplicates:>6} {snap.reordered:>6}"
    )
    lines.append(f"dropped (inbox full): {dropped}")
    if link is not None:
        lines += _link_lines(link)
    return lines


def _link_lines(link: Mapping[str, object]) -> list[str]:
    """Link state, reopens and every count of lost frames or lines."""
    return [
        f"link: {'up' if link['link_up'] else 'DOWN'}  reopens: {link['reopens']}  "
        f"in: {link['frames_in']} frames {link['bytes_in']} bytes  "
        f"out: {link['frames_out']} frames {link['bytes_out']} bytes",
        f"lost: damaged={link['damaged']} oversized={link['oversized']} "
        f"inbox_dropped={link['inbox_dropped']} inbound_alloc_failed={link['inbound_alloc_failed']} "
        f"outbound_dropped={link['outbound_dropped']} diagnostics_suppressed={link['diagnostics_suppressed']}",
    ]


def summary(
    snap: StatsSnapshot, dropped: int, elapsed_s: float, *, link: Mapping[str, object] | None = None
) -> list[str]:
    lines = [
        f"summary: {elapsed_s:.1f} s, {len(snap)} streams, frames={snap.frames} bytes={snap.bytes} "
        f"gaps={snap.gaps} duplicates={snap.duplicates} reordered={snap.reordered} dropped={dropped}"
    ]
    if link is not None:
        lines += ["  " + line for line in _link_lines(link)]
    for s in snap.streams:
        lines.append(
            f"  stream {s.stream_id}: frames={s.frames} bytes={s.bytes} gaps={s.gaps} "
            f"duplicates={s.duplicates} reordered={s.reordered} restarts={s.restarts}"
        )
    return lines


class _Screen:
    """Redraws in place on a terminal; prints plain blocks otherwise."""

    def __init__(self, out: TextIO, *, live: bool) -> None:
        self._out = out
        self._live = live
        self._drawn = 0

    def draw(self, lines: list[str]) -> None:
        if self._live:
            # Back to the first line of the last table, then clear below it.
            prefix = f"\x1b[{self._drawn}F\x1b[J" if self._drawn else ""
            self._out.write(prefix + "\n".join(lines) + "\n")
            self._drawn = len(lines)
        else:
            self._out.write("\n".join(lines) + "\n\n")
        self._out.flush()
