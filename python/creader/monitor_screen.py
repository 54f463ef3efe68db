"""The monitor's screen on a terminal: what one refresh shows, laid out to
fit the terminal's width without wrapping.

Columns have priorities: on a narrow terminal the least important go first
(a terminal of 80 columns keeps rates, totals and the sequence counts), and
every other line is cut at the right edge rather than wrapped. Colour marks
what needs attention: red for gaps, damage and a down link, yellow for
drops. Whether colour is sent at all is the console's choice (a terminal,
and NO_COLOR unset).

A second view shows the latest payload of each stream instead of the
rates: its protobuf fields when the stream is mapped to a type, else
printable text, else hex, one line each. Only a reference to each stream's
latest frame is kept as frames arrive; it is decoded at a redraw, and only
for the rows the terminal has room for. Its age is the statistics' last
sight of the stream, so a reset (r) empties both views alike.
"""

from __future__ import annotations

import collections
import dataclasses
import math
import time
from collections.abc import Mapping, Sequence
from typing import Any

from rich.console import Group, RenderableType
from rich.text import Text

from _creader import Frame

from creader import _command, payloads
from creader.link_events import LinkEvent, Severity
from creader.stats import StatsSnapshot, StreamSnapshot

# A stream (or the device) counts as flowing if a frame came this recently.
FLOWING_S = 1.0

KEYS_LINE = "q quit  r reset  p pause  d payloads  ? help"
PAYLOAD_KEYS_LINE = "q quit  r reset  p pause  s rates  ? help"
HELP_LINES = (
    "q  quit: stop, print the summary and exit",
    "r  reset: start every count and rate again from now",
    "p  pause: freeze the screen; counting goes on",
    "d  payloads: the latest payload of each stream, with its age",
    "s  rates: back to the rates and counts (d again does the same)",
    "?  this help (any key closes it)",
    "Rates are over the last 2 s; payload bytes exclude the framing,",
    "wire bytes include it. Gaps: frames numbered but never seen.",
)

_SPARK = "▁▂▃▄▅▆▇█"
HISTORY_LEN = 12


@dataclasses.dataclass
class ScreenState:
    """Everything one refresh shows."""

    label: str
    elapsed_s: float
    snapshot: StatsSnapshot
    link: Mapping[str, object] | None
    events: Sequence[LinkEvent]
    history: Mapping[int, Sequence[float]]
    paused: bool = False
    help_shown: bool = False
    recording: str | None = None  # "FILE.mcap 12.3 MB" while recording
    clock: str | None = None  # the device clock's line (creader.clock_text)
    payloads_shown: bool = False  # the payload view instead of the rates
    latest: LatestFrames | None = None  # each stream's latest frame, for the payload view
    types: Mapping[int, Any] = dataclasses.field(default_factory=dict)  # protobuf class per mapped stream


@dataclasses.dataclass(frozen=True)
class _Column:
    header: str
    width: int
    priority: int  # lower: kept longer
    justify: str = "right"


# Widths are the cell widths the values need at ordinary rates.
_COLUMNS = (
    _Column("stream", 6, 0),
    _Column("frames/s", 9, 0),
    _Column("payload/s", 10, 1),
    _Column("frames", 10, 0),
    _Column("gaps", 6, 0),
    _Column("dups", 5, 2),
    _Column("reord", 5, 2),
    _Column("restarts", 8, 3),
    _Column("payload", 9, 4),
    _Column("spacing p50/p99", 15, 3),
    _Column("history", HISTORY_LEN, 5, "left"),
    _Column("state", 7, 1, "left"),
)


def columns_for(width: int) -> list[_Column]:
    """The columns that fit ``width`` cells, one space between two."""
    kept = list(_COLUMNS)
    while len(kept) > 1 and sum(c.width + 1 for c in kept) - 1 > width:
        drop = max(kept, key=lambda c: (c.priority, _COLUMNS.index(c)))
        kept.remove(drop)
    return kept


def sparkline(values: Sequence[float]) -> str:
    """Rates as bars, scaled to the largest; empty for no history."""
    top = max(values, default=0.0)
    if top <= 0:
        return _SPARK[0] * len(values)
    return "".join(_SPARK[min(len(_SPARK) - 1, int(v / top * (len(_SPARK) - 1) + 0.5))] for v in values)


def render(state: ScreenState, width: int, height: int | None = None) -> RenderableType:
    """One refresh, ``width`` cells wide and, when ``height`` is given, at
    most that many lines (None: a line for every stream)."""
    snap = state.snapshot
    now_s = snap.taken_at_s
    parts: list[RenderableType] = [_line(_header(state, now_s))]
    keys_line = PAYLOAD_KEYS_LINE if state.payloads_shown else KEYS_LINE
    if state.help_shown:
        parts += [_line(Text(h)) for h in HELP_LINES]
        parts.append(_line(Text(keys_line, style="dim")))
        return Group(*parts)
    if state.payloads_shown:
        rows = None if height is None else height - 3  # the header, the column heads, the keys
        parts += _payload_lines(state.latest, state.types, snap, rows)
        parts.append(_line(Text(keys_line, style="dim")))
        return Group(*parts)
    # Rows are laid out here rather than by a table widget: the widths are
    # known, and that costs a fraction of the CPU per refresh.
    columns = columns_for(width)
    parts.append(_line(_row(columns, {c.header: Text(c.header) for c in columns}, style="bold")))
    below: list[Text] = []
    if len(snap) > 1:
        below.append(_line(_row(columns, _total_cells(snap), style="bold")))
    if state.link is not None:
        below += [_line(_link_text(state.link)), _line(_losses_text(state.link))]
    if state.clock is not None:
        below.append(_line(Text(state.clock)))
    for event in list(state.events)[-3:]:
        below.append(_line(_event_text(event)))
    below.append(_line(Text(KEYS_LINE, style="dim")))
    # On a short terminal the streams give way, so the totals, the link and
    # the keys stay in sight.
    streams = list(snap.streams)
    shown, left_out = _fit_rows(len(streams), None if height is None else height - len(parts) - len(below))
    for s in streams[:shown]:
        parts.append(_line(_row(columns, _cells(s, state.history.get(s.stream_id, ()), now_s))))
    if left_out:
        parts.append(_more_streams(left_out))
    return Group(*parts, *below)


def _fit_rows(count: int, rows: int | None) -> tuple[int, int]:
    """(rows shown, rows left out) of ``count`` in ``rows`` lines (None: no
    limit), one line kept to say how many were left out."""
    if rows is None or count <= max(1, rows):
        return count, 0
    shown = max(0, rows - 1)
    return shown, count - shown


def _more_streams(left_out: int) -> Text:
    return _line(Text(f"… {left_out} more streams: a taller terminal shows them", style="dim"))


_PAYLOAD_HEADS = f"{'stream':>10} {'seq':>10} {'bytes':>6} {'age':>7}  payload"


def _payload_lines(
    latest: LatestFrames | None, types: Mapping[int, Any], snap: StatsSnapshot, rows: int | None
) -> list[Text]:
    """The column heads and one line per stream, in stream order, aged by
    the statistics' last sight of it; when the terminal is too short, the
    last line says how many streams are left out."""
    frames = {} if latest is None else latest.frames
    seen_s = {s.stream_id: s.last_seen_s for s in snap.streams}
    stream_ids = sorted(sid for sid in frames if sid in seen_s)
    lines = [_line(Text(_PAYLOAD_HEADS, style="bold"))]
    if not stream_ids:
        return [*lines, _line(Text("no frames yet", style="yellow"))]
    shown, left_out = _fit_rows(len(stream_ids), rows)
    for stream_id in stream_ids[:shown]:
        frame = frames[stream_id]
        payload = bytes(frame)
        age = format_age(snap.taken_at_s - seen_s[stream_id])
        line = Text(f"{stream_id:>10} {frame.seq:>10} {len(payload):>6} {age:>7}  ")
        line.append(payloads.describe(payload, types.get(stream_id)))
        lines.append(_line(line))
    if left_out:
        lines.append(_more_streams(left_out))
    return lines


def format_age(age_s: float) -> str:
    """How long ago, in the unit that keeps it short: ``0.4 s``, ``12 s``,
    ``5 min``, ``3 h``."""
    age_s = max(0.0, age_s)
    if age_s < 10:
        return f"{age_s:.1f} s"
    if age_s < 120:
        return f"{age_s:.0f} s"
    if age_s < 2 * 3600:
        return f"{age_s / 60:.0f} min"
    return f"{age_s / 3600:.0f} h"


def _line(text: Text) -> Text:
    text.no_wrap = True
    text.overflow = "ellipsis"
    return text


def _header(state: ScreenState, now_s: float) -> Text:
    snap = state.snapshot
    if not snap and state.link is not None and not state.link["link_up"]:
        flow = Text("waiting for the device", style="yellow")
    elif not snap:
        flow = Text("waiting for the first frame", style="yellow")
    else:
        idle_s = now_s - max(s.last_seen_s for s in snap.streams)
        flow = Text("frames flowing") if idle_s < FLOWING_S else Text(f"no frames for {idle_s:.1f} s", style="red")
    # The label last: a long device path is what gets cut on a narrow terminal.
    text = Text("creader monitor  ", style="bold")
    if state.paused:
        text.append("PAUSED", style="reverse")
        text.append("  ")
    text.append_text(flow)
    text.append(f"  {state.elapsed_s:.0f} s  ")
    if state.recording:
        text.append(f"recording {state.recording}  ")
    text.append(state.label)
    return text


def _count(n: int, style: str) -> Text:
    return Text(str(n), style=style if n else "")


def _row(columns: Sequence[_Column], cells: Mapping[str, Text], style: str = "") -> Text:
    """One line of cells, each padded or cut to its column's width."""
    line = Text(style=style)
    for i, c in enumerate(columns):
        cell = cells.get(c.header, Text(""))
        if len(cell) > c.width:
            cell = cell[: c.width - 1] + Text("…")
        pad = " " * (c.width - len(cell))
        if i:
            line.append(" ")
        if c.justify == "right":
            line.append(pad)
            line.append_text(cell)
        else:
            line.append_text(cell)
            line.append(pad)
    line.rstrip()
    return line


def _cells(s: StreamSnapshot, history: Sequence[float], now_s: float) -> dict[str, Text]:
    flowing = now_s - s.last_seen_s < FLOWING_S
    values = {
        "stream": Text(str(s.stream_id)),
        "frames/s": Text(f"{s.frame_rate:.1f}"),
        "payload/s": Text(_command.format_rate(s.byte_rate)),
        "frames": Text(str(s.frames)),
        "gaps": _count(s.gaps, "red"),
        "dups": _count(s.duplicates, "yellow"),
        "reord": _count(s.reordered, "yellow"),
        "restarts": _count(s.restarts, "yellow"),
        "payload": Text(_command.format_size(s.bytes)),
        "spacing p50/p99": Text(_spacing(s.spacing_p50_s, s.spacing_p99_s)),
        "history": Text(sparkline(history), style="cyan"),
        "state": Text("flowing") if flowing else Text("idle", style="yellow"),
    }
    return values


def _spacing(p50_s: float, p99_s: float) -> str:
    """Both in the unit that suits the larger: ``1.0/3.2 ms``."""
    if math.isnan(p99_s):
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e3), ("µs", 1e6)):
        if p99_s * scale >= 1 or unit == "µs":
            return f"{p50_s * scale:.1f}/{p99_s * scale:.1f} {unit}"
    raise AssertionError("unreachable")


def _total_cells(snap: StatsSnapshot) -> dict[str, Text]:
    values = {
        "stream": Text("total"),
        "frames/s": Text(f"{snap.frame_rate:.1f}"),
        "payload/s": Text(_command.format_rate(snap.byte_rate)),
        "frames": Text(str(snap.frames)),
        "gaps": _count(snap.gaps, "red"),
        "dups": _count(snap.duplicates, "yellow"),
        "reord": _count(snap.reordered, "yellow"),
        "restarts": _count(sum(s.restarts for s in snap.streams), "yellow"),
        "payload": Text(_command.format_size(snap.bytes)),
    }
    return values


def _link_text(link: Mapping[str, object]) -> Text:
    up = bool(link["link_up"])
    out = f"{link['frames_out']} frames"
    if link["frames_out"]:
        out += f" {_command.format_size(int(link['bytes_out']))}"  # type: ignore[call-overload]
    return Text.assemble(
        "link ",
        ("up", "green") if up else ("DOWN", "bold red"),
        f"  reopens {link['reopens']}  wire in {link['frames_in']} frames "
        f"{_command.format_size(int(link['bytes_in']))}  wire out {out}",  # type: ignore[call-overload]
    )


# (stats key, label, style when not zero)
_LOSSES = (
    ("damaged", "damaged", "red"),
    ("oversized", "oversized", "red"),
    ("inbox_dropped", "dropped", "yellow"),
    ("inbound_alloc_failed", "no-memory", "red"),
    ("outbound_dropped", "not-sent", "yellow"),
    ("diagnostics_suppressed", "quiet-diag", ""),
)


def _losses_text(link: Mapping[str, object]) -> Text:
    text = Text("losses ")
    for key, label, style in _LOSSES:
        n = link.get(key, 0)
        text.append(f" {label} ")
        text.append(str(n), style=style if n else "")
    return text


def _event_text(event: LinkEvent) -> Text:
    style = {Severity.BAD: "red", Severity.WARN: "yellow", Severity.INFO: ""}[event.severity]
    clock = time.strftime("%H:%M:%S", time.localtime(event.wall_s))
    return Text.assemble((clock, "dim"), "  ", (event.text, style))


class RateHistory:
    """The last ``HISTORY_LEN`` frame rates of each stream, one per redraw."""

    def __init__(self) -> None:
        self._rates: dict[int, collections.deque[float]] = {}

    def add(self, snap: StatsSnapshot) -> None:
        for s in snap.streams:
            self._rates.setdefault(s.stream_id, collections.deque(maxlen=HISTORY_LEN)).append(s.frame_rate)

    def clear(self) -> None:
        self._rates.clear()

    @property
    def rates(self) -> Mapping[int, Sequence[float]]:
        return self._rates


class LatestFrames:
    """Each stream's latest frame. Only a reference is kept as frames
    arrive (one dictionary store per frame); decoding waits for a redraw."""

    def __init__(self) -> None:
        self.frames: dict[int, Frame] = {}

    def add(self, frames: Sequence[Frame]) -> None:
        """``frames``, oldest first: a later frame of a stream replaces an earlier one."""
        latest = self.frames
        for f in frames:
            latest[f.stream_id] = f

    def clear(self) -> None:
        self.frames.clear()
