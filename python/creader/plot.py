"""One picture of a recording: where the link flowed, dropped or stalled.

Top: frames/s of every stream over time; under it, payload bytes/s. Then one
row per stream with its missing sequence numbers (red; the count in the
margin), its sequence restarts (blue) and its silences (grey). A silence of
the whole link is shaded across all of them, and the link's outages that
the file's link channel holds are hatched red. At the bottom, a table of
totals per stream. Time is the host's receive time, from the first frame
plotted, whose wall-clock time the axis names; with ``--time device`` the
device's own time, with ``--time aligned`` the device's mapped onto the
host's timeline as ``export --time aligned`` maps it
(``creader.recording_clock.time_of``), from the earliest frame. Frames
without such a time are left out and counted. ``--start``/``--end`` select
by receive time whatever the axis; the link's outages are drawn on the
host's timeline, so not on a device-time axis. Beyond ``MAX_STREAM_ROWS``
streams, those with the least to show are folded into one line and one
table row, so that the picture stays within matplotlib's size limit.

The parts of a split run are drawn as one recording
(``creader.recording_set``), the picture named after the run; the breaks
of a stream's numbering between two parts follow the summary line.

matplotlib is an optional dependency (``pip install 'creader[plot]'``).
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import math
import os
import sys
from collections.abc import Callable, Container, Iterable, Iterator, Sequence
from typing import Any, TextIO

from creader import _command
from creader._checked_mcap import DamagedError
from creader._time_range import time_range
from creader.recording_reader import Recording, RecordingError
from creader.recording_clock import TIMES, time_of
from creader.recording_set import PARTS_HELP, RecordingSet, expand_paths, files_of, run_path, shown_name
from creader.sequence import DEFAULT_REORDER_WINDOW, RESTART_RUN, SEQ_MODULUS, SequenceTracker
from creader.silences import silences

INSTALL_HINT = "creader plot: needs matplotlib, which is not installed: pip install 'creader[plot]'"

@dataclasses.dataclass
class _GapMark:
    """Where a run of sequence numbers went missing, and how many of them
    are still missing (a late frame fills one)."""

    time_s: float
    first_seq: int
    span: int
    missing: int


@dataclasses.dataclass
class StreamTrack:
    """One stream's arrivals, counted by the rules the live statistics use
    (``creader.sequence``), so a plot and the monitor agree on a link."""

    stream_id: int
    name: str = ""
    times: list[float] = dataclasses.field(default_factory=list)
    sizes: list[int] = dataclasses.field(default_factory=list)
    restart_times: list[float] = dataclasses.field(default_factory=list)
    bytes: int = 0
    silences: list[tuple[float, float]] = dataclasses.field(default_factory=list)
    reorder_window: int = DEFAULT_REORDER_WINDOW
    _seq: SequenceTracker = dataclasses.field(default_factory=SequenceTracker)
    _marks: list[_GapMark] = dataclasses.field(default_factory=list)

    def add(self, t: float, seq: int, size: int) -> None:
        restarts = self._seq.restarts
        newly_missing = self._seq.count_seq(seq, self.reorder_window)
        if self._seq.restarts > restarts:
            # Known at the run's last frame; it began RESTART_RUN frames ago.
            self.restart_times.append(self.times[-(RESTART_RUN - 1)])
        elif self._seq.restarts < restarts:
            # Undone: that was a burst sent again.
            self.restart_times.pop()
            for filled in self._seq.refilled:
                self._fill(filled)
        if newly_missing > 0:
            self._marks.append(_GapMark(t, (seq - newly_missing) % SEQ_MODULUS, newly_missing, newly_missing))
        elif newly_missing < 0:
            self._fill(seq)
        self.times.append(t)
        self.sizes.append(size)
        self.bytes += size

    def _fill(self, seq: int) -> None:
        # A hole lies within the reorder window of the highest number, and
        # every mark covers one number at least: the newest marks suffice.
        for mark in reversed(self._marks[-self.reorder_window:]):
            if (seq - mark.first_seq) % SEQ_MODULUS < mark.span:
                mark.missing -= 1
                return
        raise AssertionError(f"seq {seq} filled a hole that no mark covers")

    @property
    def gaps(self) -> list[tuple[float, int]]:
        """(time, frames still missing) of each run that went missing."""
        return [(m.time_s, m.missing) for m in self._marks if m.missing]

    @property
    def label(self) -> str:
        return f"stream {self.stream_id}" + (f" {self.name}" if self.name else "")

    @property
    def missing(self) -> int:
        return self._seq.gaps

    @property
    def restarts(self) -> int:
        return self._seq.restarts

    @property
    def reordered(self) -> int:
        return self._seq.reordered

    @property
    def duplicates(self) -> int:
        return self._seq.duplicates


@dataclasses.dataclass
class Overview:
    name: str
    tracks: dict[int, StreamTrack]
    duration_s: float
    link_silences: list[tuple[float, float]]
    start_wall_ns: int = 0
    """Wall-clock receive time of the first frame plotted (ns since the epoch)."""
    outages: list[tuple[float, float]] = dataclasses.field(default_factory=list)
    """The link's outages (from the file's link channel), in the plot's seconds."""
    time: str = "host"
    """Whose time the axis is: one of ``creader.recording_clock.TIMES``."""
    untimed: int = 0
    """Frames left out for want of a time on that axis."""


def overview(
    recording: Recording | RecordingSet,
    *,
    streams: Container[int] | None = None,
    start_s: float = 0.0,
    end_s: float | None = None,
    time: str = "host",
) -> Overview:
    """The tracks of ``streams`` (None: all), over the frames received from
    ``start_s`` to ``end_s`` seconds after the recording's start, on the
    time axis ``time`` (one of ``TIMES``). Raises RecordingError, and
    CommandFailed when the range is outside the recording."""
    tracks: dict[int, StreamTrack] = {}
    names = recording.stream_names
    lo, until_ns = time_range(recording.summary, start_s, end_s)  # CommandFailed: nothing in range
    from_ns = -1 if lo is None else lo
    t0: int | None = None
    arrivals: list[float] = []
    timed: Iterable[tuple[int, int, int, int]]
    timed, untimed = _timed_frames(recording, time, streams, from_ns, until_ns)
    if time != "host":  # device times may run back: the axis starts at the earliest
        timed = list(timed)
        t0 = min((t for t, _, _, _ in timed), default=None)
    for t_ns, stream_id, seq, size in timed:
        if t0 is None:
            t0 = t_ns
        t = (t_ns - t0) / 1e9
        track = tracks.get(stream_id)
        if track is None:
            track = tracks[stream_id] = StreamTrack(stream_id, names.get(stream_id, ""))
        track.add(t, seq, size)
        if not arrivals or arrivals[-1] != t:
            arrivals.append(t)
    if time != "host":
        arrivals = sorted(set(arrivals))
    for track in tracks.values():
        track.silences = silences(track.times)
    duration = arrivals[-1] if arrivals else 0.0
    down = [] if time == "device" else outages_in(recording, t0 if t0 is not None else from_ns, from_ns, until_ns)
    duration = max([duration, *(b for _, b in down)])
    title = recording.name if isinstance(recording, RecordingSet) else recording.path
    return Overview(os.path.basename(title), dict(sorted(tracks.items())), duration, silences(arrivals),
                    t0 or 0, down, time, untimed[0])


def _timed_frames(recording: Recording | RecordingSet, time: str, streams: Container[int] | None, from_ns: int,
                  until_ns: int | None) -> tuple[Iterator[tuple[int, int, int, int]], list[int]]:
    """(time on the axis, stream, seq, size) of each frame received from
    ``from_ns`` to ``until_ns``, in receive order, and the count of those
    without a time (complete once the rows are all taken)."""
    # The last part's clock holds every segment of a split run
    # (``creader.recording_parts``): it maps the frames of each part.
    last = recording.parts[-1] if isinstance(recording, RecordingSet) else recording
    of = None if time == "host" else _time_of_part(last, time)
    untimed = [0]

    def rows() -> Iterator[tuple[int, int, int, int]]:
        for f in recording.frames():
            if f.log_time_ns < from_ns or (streams is not None and f.stream_id not in streams):
                continue
            if until_ns is not None and f.log_time_ns >= until_ns:
                break
            t_ns = f.log_time_ns if of is None else of(f.ts_ns, f.log_time_ns)
            if t_ns is None:
                untimed[0] += 1
            else:
                yield t_ns, f.stream_id, f.seq, len(f.payload)

    return rows(), untimed


def _time_of_part(part: Recording, time: str) -> Callable[[int, int], int | None]:
    try:
        with open(part.path, "rb") as f:
            return time_of(time, f, part.checked)
    except OSError as e:
        raise RecordingError(f"{part.path}: cannot open: {e.strerror}") from None
    except DamagedError as e:
        raise RecordingError(f"{part.path}: damaged: {e}") from None


def outages_in(recording: Recording | RecordingSet, t0_ns: int, from_ns: int, until_ns: int | None) -> list[tuple[float, float]]:
    """The link's outages that overlap ``from_ns`` to ``until_ns``, cut to
    that span, in seconds after ``t0_ns``."""
    spans = []
    for o in recording.link_outages():
        a = max(o.start_ns, from_ns)
        b = o.end_ns if until_ns is None else min(o.end_ns, until_ns)
        if b >= a and (until_ns is None or a < until_ns) and o.end_ns >= from_ns:
            spans.append(((a - t0_ns) / 1e9, (b - t0_ns) / 1e9))
    return spans


def _shade_outages(axes: list[Any], ax: Any, outages: list[tuple[float, float]]) -> None:
    """The link's outages across every time axis, hatched red; one too
    short to have a length is a line."""
    for a, b in outages:
        for axis in axes:
            if b > a:
                axis.axvspan(a, b, facecolor="none", edgecolor="tab:red", hatch="//", alpha=0.6, linewidth=0)
            else:
                axis.axvline(a, color="tab:red", linestyle="--", linewidth=1)
        label = f"link down\n{b - a:.2f} s" if b > a else "reopened"
        ax.text((a + b) / 2, 0.9, label, transform=ax.get_xaxis_transform(),
                ha="center", va="center", fontsize=9, color="tab:red", fontweight="bold")


def _bin_width(duration_s: float) -> float:
    """A round bin width giving about 200 bins."""
    return _bin_width_at_least(0.01, duration_s / 200)


def _bin_width_at_least(*limits: float) -> float:
    target = max(limits)
    for step in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600):
        if step >= target:
            return float(step)
    return 600.0 * math.ceil(target / 600)


def draw(ov: Overview, out_path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.transforms import blended_transform_factory

    streams, folded = _fold(list(ov.tracks.values()))
    rows = max(1, len(streams))
    fig = plt.figure(figsize=(12, 7.9 + 0.75 * rows), dpi=110)
    # The last gap leaves room for the time axis' label above the table.
    grid = fig.add_gridspec(5, 1, height_ratios=[4.2, 2.2, 0.35 * rows + 0.4, 0.55, 0.3 * rows + 0.8], hspace=0.2)
    ax = fig.add_subplot(grid[0])
    bx = fig.add_subplot(grid[1], sharex=ax)
    ev = fig.add_subplot(grid[2], sharex=ax)
    tab = fig.add_subplot(grid[4])
    tab.axis("off")
    # Red is kept for missing frames, blue for restarts.
    colors = ["tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:pink", "tab:olive", "tab:cyan",
              "tab:gray", "gold"]
    width = _bin_width(ov.duration_s)
    rates_seen: list[float] = []
    byte_rates_seen: list[float] = []
    for i, tr in enumerate(streams):
        # A slow stream gets wider bins, about five frames each, so that its
        # line shows its rate rather than the luck of each bin. The legend
        # names every stream's bin width.
        mean_rate = len(tr.times) / ov.duration_s if ov.duration_s > 0 else 0.0
        w = _bin_width_at_least(width, 5 / mean_rate if mean_rate > 0 else width)
        nbins = max(1, math.ceil(ov.duration_s / w + 1e-9))
        counts = [0] * nbins
        sizes = [0] * nbins
        for t, size in zip(tr.times, tr.sizes):
            k = min(nbins - 1, int(t / w))
            counts[k] += 1
            sizes[k] += size
        rates = [c / w for c in counts]
        byte_rates = [b / w for b in sizes]
        rates_seen += [r for r in rates if r > 0]
        byte_rates_seen += [r for r in byte_rates if r > 0]
        edges = [k * w for k in range(nbins + 1)]
        color = colors[i % len(colors)]
        ax.stairs(rates, edges, color=color, linewidth=1.6, label=f"{tr.label} ({w:g} s bins)")
        bx.stairs(byte_rates, edges, color=color, linewidth=1.4)
    if folded:
        # The streams without a row of their own: one line of their summed rates.
        w = width
        nbins = max(1, math.ceil(ov.duration_s / w + 1e-9))
        counts, sizes = [0] * nbins, [0] * nbins
        for tr in folded:
            for t, size in zip(tr.times, tr.sizes):
                k = min(nbins - 1, int(t / w))
                counts[k] += 1
                sizes[k] += size
        edges = [k * w for k in range(nbins + 1)]
        ax.stairs([c / w for c in counts], edges, color="black", linewidth=1.0,
                  label=f"{len(folded)} other streams, summed ({w:g} s bins)")
        bx.stairs([b / w for b in sizes], edges, color="black", linewidth=1.0)
    for a, b in ov.link_silences:
        for axis in (ax, bx, ev):
            axis.axvspan(a, b, color="0.55", alpha=0.3, linewidth=0)
        ax.text((a + b) / 2, 0.5, f"no frames\n{b - a:.2f} s", transform=ax.get_xaxis_transform(),
                ha="center", va="center", fontsize=10, color="0.15", fontweight="bold")
    _shade_outages([ax, bx, ev], ax, ov.outages)
    for axis, seen in ((ax, rates_seen), (bx, byte_rates_seen)):
        if seen and max(seen) / min(seen) > 20:
            axis.set_yscale("log")
        axis.grid(True, which="major", alpha=0.3)
        axis.tick_params(labelbottom=False)
    ax.set_ylabel("frames/s")
    bx.set_ylabel("payload bytes/s")
    every = [*streams, *folded]
    ax.set_title(f"{ov.name}: {len(every)} streams, {ov.duration_s:.1f} s, "
                 f"{sum(len(t.times) for t in every)} frames, {sum(t.missing for t in every)} missing, "
                 f"{_count(sum(t.duplicates for t in every), 'duplicate')}, "
                 f"{_count(sum(t.restarts for t in every), 'restart')}, "
                 f"{_count(len(ov.link_silences), 'link silence')}"
                 f"{', ' + _count(len(ov.outages), 'link outage') if ov.outages else ''}", fontsize=11)
    if streams:
        ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=9, frameon=False)
    # One row per stream: silences in grey, missing frames in red, restarts
    # in blue; the count of missing frames in the right margin, clear of
    # every mark.
    margin = blended_transform_factory(ev.transAxes, ev.transData)
    for row, tr in enumerate(streams):
        y = rows - 1 - row
        for a, b in tr.silences:
            ev.broken_barh([(a, b - a)], (y - 0.35, 0.7), color="0.45")
        for t, _ in tr.gaps:
            ev.plot([t, t], [y - 0.42, y + 0.42], color="red", linewidth=2.2)
        for t in tr.restart_times:
            ev.plot([t], [y], marker="v", markersize=8, color="tab:blue", linestyle="none")
        notes = [f"{tr.missing} missing"] if tr.missing else []
        if tr.duplicates:
            notes.append(_count(tr.duplicates, "duplicate"))
        if tr.restarts:
            notes.append(_count(tr.restarts, "restart"))
        if notes:
            ev.text(1.005, y, ", ".join(notes), transform=margin, va="center", fontsize=8,
                    color="red" if tr.missing else "tab:blue")
    ev.set_yticks(range(rows), [t.label for t in reversed(streams)] or [""], fontsize=8)
    ev.set_ylim(-0.6, rows - 0.4)
    ev.set_xlim(0, max(ov.duration_s, width))
    ev.set_xlabel(_axis_label(ov))
    ev.set_title("red: missing sequence numbers   blue: sequence restarted   grey: silent stream   "
                 "shaded: no frames at all   red hatch: link down", fontsize=8, loc="left", color="0.3")
    cells = [[t.label, str(len(t.times)), _command.format_size(t.bytes), f"{len(t.times) / ov.duration_s:.1f}"
              if ov.duration_s else "-", str(t.missing), str(len(t.silences)),
              f"{max((b - a for a, b in t.silences), default=0):.2f}", str(t.duplicates), str(t.restarts)]
             for t in streams]
    if folded:
        frames = sum(len(t.times) for t in folded)
        cells.append([f"{len(folded)} other streams", str(frames),
                      _command.format_size(sum(t.bytes for t in folded)),
                      f"{frames / ov.duration_s:.1f}" if ov.duration_s else "-", str(sum(t.missing for t in folded)),
                      str(sum(len(t.silences) for t in folded)),
                      f"{max((b - a for t in folded for a, b in t.silences), default=0):.2f}",
                      str(sum(t.duplicates for t in folded)), str(sum(t.restarts for t in folded))])
    if cells:
        table = tab.table(cellText=cells, colLabels=["stream", "frames", "bytes", "mean frames/s", "missing",
                                                     "silences", "longest silence s", "duplicates",
                                                     "restarts"],
                          loc="upper center", cellLoc="right")
        table.auto_set_font_size(False)
        table.set_fontsize(9)
        table.scale(1, 1.25)
    fig.savefig(out_path, bbox_inches="tight")
    plt.close(fig)


# Streams given a row of their own; the rest are folded into one. Each row
# adds about 1.05 inches at 110 dpi, and a side of a picture may not pass
# 65 535 pixels: some 580 rows. Forty stay readable.
MAX_STREAM_ROWS = 40


def _fold(tracks: list[StreamTrack]) -> tuple[list[StreamTrack], list[StreamTrack]]:
    """The streams shown one a row (those with most missing frames and
    restarts, then most frames; in stream order) and the rest."""
    if len(tracks) <= MAX_STREAM_ROWS:
        return tracks, []
    ranked = sorted(tracks, key=lambda t: (-t.missing, -t.restarts, -len(t.times), t.stream_id))
    shown = {t.stream_id for t in ranked[:MAX_STREAM_ROWS]}
    return [t for t in tracks if t.stream_id in shown], [t for t in tracks if t.stream_id not in shown]


def picture_path(out_path: str, recording_path: str) -> str:
    """Where ``--out`` puts the picture: into a directory, as the
    recording's name with ``.png``; else the path itself, whose extension
    must be a format matplotlib writes. CommandFailed (a usage error) says
    why not."""
    from matplotlib.backend_bases import FigureCanvasBase

    if os.path.isdir(out_path):
        stem = os.path.splitext(os.path.basename(recording_path))[0] or "plot"
        return os.path.join(out_path, f"{stem}.png")
    ext = os.path.splitext(out_path)[1].lower().lstrip(".")
    formats = FigureCanvasBase.get_supported_filetypes()
    if ext not in formats:
        raise _command.UsageError(
            f"--out {out_path}: {'no extension' if not ext else f'.{ext} is no picture format'}: name a file "
            f"ending in one of {', '.join('.' + f for f in sorted(formats))}, or a directory")
    return out_path


def _axis_label(ov: Overview) -> str:
    if ov.time == "device":
        return f"seconds of device time since the earliest frame (device clock {ov.start_wall_ns} ns)"
    if ov.time == "aligned":
        return (f"seconds since {_wall_clock(ov.start_wall_ns)} (the earliest frame, device time aligned "
                f"onto the host's)")
    return f"seconds since {_wall_clock(ov.start_wall_ns)} (the first frame, host receive time)"


def _count(n: int, what: str) -> str:
    return f"{n} {what}" + ("" if n == 1 else "s")


def _wall_clock(ns: int) -> str:
    """Local date and time, with the zone: ``2026-12-17 06:58:14.455 UTC``."""
    when = datetime.datetime.fromtimestamp(ns / 1e9).astimezone()
    return when.strftime("%Y-%m-%d %H:%M:%S.") + f"{when.microsecond // 1000:03d} {when.strftime('%Z')}"


def run(
    file: str | Sequence[str],
    out_path: str,
    *,
    streams: Container[int] | None = None,
    start_s: float = 0.0,
    end_s: float | None = None,
    err: TextIO | None = None,
    out: TextIO | None = None,
    time: str = "host",
) -> int:
    err = sys.stderr if err is None else err
    out = sys.stdout if out is None else out
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print(INSTALL_HINT, file=err)
        return _command.EXIT_USAGE
    if time not in TIMES:
        print(f"creader plot: --time must be one of {', '.join(TIMES)}, got {time!r}", file=err)
        return _command.EXIT_USAGE
    try:
        paths = expand_paths(files_of(file))
    except RecordingError as e:
        print(f"creader plot: {e}", file=err)
        return _command.EXIT_FAILURE
    try:
        out_path = picture_path(out_path, run_path(paths) if paths else "")
        _command.check_not_an_input(out_path, paths)
    except _command.UsageError as e:
        print(f"creader plot: {e}", file=err)
        return _command.EXIT_USAGE
    try:
        with RecordingSet(paths) as recording:
            ov = overview(recording, streams=streams, start_s=start_s, end_s=end_s, time=time)
            breaks = [b for b in recording.breaks() if streams is None or b.stream_id in streams]
    except RecordingError as e:
        print(f"creader plot: {e}", file=err)
        return _command.EXIT_FAILURE
    except _command.CommandFailed as e:
        print(f"creader plot: {shown_name(paths)}: {e}", file=err)
        return _command.EXIT_FAILURE
    try:
        draw(ov, out_path)
    except OSError as e:
        print(f"creader plot: {out_path}: cannot write: {e.strerror or e}", file=err)
        return _command.EXIT_FAILURE
    except (ValueError, MemoryError) as e:  # a picture matplotlib refuses to make
        print(f"creader plot: {out_path}: cannot draw: {str(e).splitlines()[0] if str(e) else type(e).__name__}",
              file=err)
        return _command.EXIT_FAILURE
    print(f"{out_path}: {len(ov.tracks)} streams, {ov.duration_s:.1f} s, "
          f"{sum(t.missing for t in ov.tracks.values())} missing frames, {len(ov.link_silences)} link silences"
          f"{f', {len(ov.outages)} link outages' if ov.outages else ''}"
          f"{f', {ov.untimed} frames left out (no {time} time)' if ov.untimed else ''}", file=out)
    for b in breaks:
        print(f"  {b.describe()}", file=out)
    return _command.EXIT_OK


__all__ = ["Overview", "StreamTrack", "draw", "overview", "run", "silences"]


# -- command line ------------------------------------------------------------


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``plot`` on an argparse subparsers object."""
    g = sub.add_parser(
        "plot",
        help="draw frames/s per stream, gaps and silences of a recording into a PNG",
        description="Draws one picture of FILE.mcap: frames/s per stream over time, missing sequence "
        "numbers and silences marked on the time axis, and a table of totals. Needs matplotlib "
        "(pip install 'creader[plot]').",
    )
    g.add_argument("file", nargs="+", metavar="FILE.mcap", help=PARTS_HELP)
    g.add_argument("--out", required=True, metavar="FILE.png",
                   help="the picture to write: a file whose extension names the format (.png, .svg, .pdf, ...), "
                   "or a directory, into which it writes RECORDING.png")
    g.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="draw only these streams, e.g. 1,3-5 (default: all)")
    g.add_argument("--start", type=_command.offset_seconds, default=0.0, metavar="S",
                   help="from the frames received S seconds after the recording's start")
    g.add_argument("--end", type=_command.offset_seconds, metavar="S",
                   help="up to the frames received S seconds after the recording's start")
    g.add_argument("--time", choices=("device", "host", "aligned"), default="host",
                   help="the time axis: the host's receive time (default), the device's own, or the device's "
                   "aligned onto the host's timeline as export --time aligned maps it")
    g.set_defaults(func=_main, parser=g)
    return g


def _main(args: argparse.Namespace) -> int:
    if args.end is not None and args.end <= args.start:
        args.parser.error("--end must be after --start")
    return run(args.file, args.out, streams=args.streams, start_s=args.start, end_s=args.end, time=args.time)
