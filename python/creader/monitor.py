"""The live monitor: per-stream rates, gaps and drops of one device.

The main thread does everything: it polls the reader in short waits, feeds
the statistics and redraws the table once per refresh period. Ctrl-C or
SIGTERM set a flag that the loop sees within one wait, so the reader and the
simulated device are always stopped in order and the summary is printed.
"""

from __future__ import annotations

import contextlib
import math
import sys
import threading
import time
from collections.abc import Mapping
from typing import TextIO

from creader import _signals
from creader.device import DeviceBusyError, NotADeviceError, check_device, device_error_line
from creader.session import open as open_session
from creader.simulator import SimulatedDevice
from creader.stats import StatsSnapshot, StreamStats

EXIT_OK = 0
# The path cannot be a device, or there is nowhere to write the tables.
EXIT_NO_DEVICE = 1

# Longest single wait, so that the deadline, the refresh and a signal are
# noticed promptly.
_MAX_WAIT_S = 0.2
# A stream (or the device) counts as flowing if a frame came this recently.
_FLOWING_S = 1.0


def run(
    path: str | None,
    *,
    duration_s: float | None = None,
    max_depth: int = 4096,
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
    if out is None:  # the process was started with descriptor 1 closed
        _complain(err, "standard output is closed")
        return EXIT_NO_DEVICE
    if path is not None:
        try:
            path = check_device(path)
        except NotADeviceError as e:
            _complain(err, device_error_line(e))
            return EXIT_NO_DEVICE
        except (TypeError, ValueError) as e:  # an empty path, or one with a NUL byte
            _complain(err, str(e))
            return EXIT_NO_DEVICE
    view = _View(out, live=out.isatty())
    stats = StreamStats()
    with contextlib.ExitStack() as stack:
        interrupted = stack.enter_context(_signals.interrupt_flag(stop if stop is not None else threading.Event()))
        label = path or ""
        if path is None:
            sim = stack.enter_context(SimulatedDevice())
            path, label = sim.path, f"{sim.path} (simulated device)"
        try:
            session = stack.enter_context(open_session(path, max_depth))
        except (DeviceBusyError, NotADeviceError) as e:
            _complain(err, device_error_line(e))
            return EXIT_NO_DEVICE
        started_s = time.monotonic()
        end_s = math.inf if duration_s is None else started_s + duration_s
        next_draw_s = started_s + refresh_s
        while not interrupted.is_set():
            now_s = time.monotonic()
            if now_s >= end_s:
                break
            wait_s = max(0.0, min(_MAX_WAIT_S, next_draw_s - now_s, end_s - now_s))
            batch = session.poll(wait_s)
            now_s = time.monotonic()
            if batch:
                stats.update(batch, now_s)
            if now_s >= next_draw_s:
                view.draw(
                    render(
                        label,
                        stats.snapshot(now_s),
                        session.dropped(),
                        now_s - started_s,
                        link=session.native.stats(),
                    )
                )
                next_draw_s = max(next_draw_s + refresh_s, now_s)
        elapsed_s = time.monotonic() - started_s
        dropped = session.dropped()
        link = session.native.stats()
    # The reader and the simulated device are stopped and joined by now.
    print("\n".join(summary(stats.snapshot(), dropped, elapsed_s, link=link)), file=out, flush=True)
    return EXIT_OK


def _complain(err: TextIO | None, message: str) -> None:
    if err is not None:
        print(f"creader monitor: {message}", file=err)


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
            f"{s.stream_id:>10} {s.frame_rate:>10.1f} {_si(s.byte_rate):>11} {s.frames:>10} {s.bytes:>12} "
            f"{s.gaps:>7} {s.duplicates:>6} {s.reordered:>6}  {stream_state}"
        )
    lines.append(
        f"{'total':>10} {snap.frame_rate:>10.1f} {_si(snap.byte_rate):>11} {snap.frames:>10} {snap.bytes:>12} "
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


def _si(rate: float) -> str:
    for unit in ("B/s", "kB/s", "MB/s"):
        if rate < 1000:
            return f"{rate:.1f} {unit}"
        rate /= 1000
    return f"{rate:.1f} GB/s"


class _View:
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
