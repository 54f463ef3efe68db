"""One picture of a recording: where the link flowed, dropped or stalled.

Top: frames/s of every stream over time. Under it, one row per stream with
its missing sequence numbers (red, with the count) and its silences (grey).
A silence of the whole link is shaded across both. At the bottom, a table of
totals per stream. Time is the host's receive time, from the first frame.

matplotlib is an optional dependency (``pip install 'creader[plot]'``).
"""

from __future__ import annotations

import dataclasses
import math
import os
import statistics
import sys
from typing import TextIO

from creader import _command
from creader.recording import Recording, RecordingError
from creader.sequence import DEFAULT_REORDER_WINDOW, SEQ_MODULUS, SequenceTracker

INSTALL_HINT = "creader plot: needs matplotlib, which is not installed: pip install 'creader[plot]'"

# A stream (or the link) is silent when nothing came for this many of its
# usual intervals, and at least _MIN_SILENCE_S.
_SILENCE_INTERVALS = 10
_MIN_SILENCE_S = 0.2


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
    times: list[float] = dataclasses.field(default_factory=list)
    bytes: int = 0
    silences: list[tuple[float, float]] = dataclasses.field(default_factory=list)
    reorder_window: int = DEFAULT_REORDER_WINDOW
    _seq: SequenceTracker = dataclasses.field(default_factory=SequenceTracker)
    _marks: list[_GapMark] = dataclasses.field(default_factory=list)

    def add(self, t: float, seq: int, size: int) -> None:
        newly_missing = self._seq.count_seq(seq, self.reorder_window)
        if newly_missing > 0:
            self._marks.append(_GapMark(t, (seq - newly_missing) % SEQ_MODULUS, newly_missing, newly_missing))
        elif newly_missing < 0:
            self._fill(seq)
        self.times.append(t)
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


def silences(times: list[float]) -> list[tuple[float, float]]:
    """Spans without any arrival, judged against the usual spacing."""
    if len(times) < 3:
        return []
    spacing = [b - a for a, b in zip(times, times[1:]) if b > a]
    usual = statistics.median(spacing) if spacing else 0.0
    limit = max(_MIN_SILENCE_S, _SILENCE_INTERVALS * usual)
    return [(a, b) for a, b in zip(times, times[1:]) if b - a > limit]


def overview(recording: Recording) -> Overview:
    tracks: dict[int, StreamTrack] = {}
    t0: int | None = None
    arrivals: list[float] = []
    for f in recording.frames():
        if t0 is None:
            t0 = f.log_time_ns
        t = (f.log_time_ns - t0) / 1e9
        track = tracks.get(f.stream_id)
        if track is None:
            track = tracks[f.stream_id] = StreamTrack(f.stream_id)
        track.add(t, f.seq, len(f.payload))
        if not arrivals or arrivals[-1] != t:
            arrivals.append(t)
    for track in tracks.values():
        track.silences = silences(track.times)
    duration = arrivals[-1] if arrivals else 0.0
    return Overview(os.path.basename(recording.path), dict(sorted(tracks.items())), duration, silences(arrivals))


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

    streams = list(ov.tracks.values())
    rows = max(1, len(streams))
    fig = plt.figure(figsize=(12, 5.2 + 0.45 * rows + 0.3 * rows), dpi=110)
    grid = fig.add_gridspec(3, 1, height_ratios=[5, 0.35 * rows + 0.4, 0.3 * rows + 0.8], hspace=0.12)
    ax = fig.add_subplot(grid[0])
    ev = fig.add_subplot(grid[1], sharex=ax)
    tab = fig.add_subplot(grid[2])
    tab.axis("off")
    # Red is kept for missing frames.
    colors = ["tab:blue", "tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:pink", "tab:olive",
              "tab:cyan", "tab:gray"]
    width = _bin_width(ov.duration_s)
    rates_seen: list[float] = []
    for i, tr in enumerate(streams):
        # A slow stream gets wider bins, about five frames each, so that its
        # line shows its rate rather than the luck of each bin.
        mean_rate = len(tr.times) / ov.duration_s if ov.duration_s > 0 else 0.0
        w = _bin_width_at_least(width, 5 / mean_rate if mean_rate > 0 else width)
        nbins = max(1, math.ceil(ov.duration_s / w + 1e-9))
        counts = [0] * nbins
        for t in tr.times:
            counts[min(nbins - 1, int(t / w))] += 1
        rates = [c / w for c in counts]
        rates_seen += [r for r in rates if r > 0]
        ax.stairs(rates, [k * w for k in range(nbins + 1)], color=colors[i % len(colors)], linewidth=1.6,
                  label=f"stream {tr.stream_id}" + (f" ({w:g} s bins)" if w != width else ""))
    for a, b in ov.link_silences:
        for axis in (ax, ev):
            axis.axvspan(a, b, color="0.55", alpha=0.3, linewidth=0)
        ax.text((a + b) / 2, 0.5, f"no frames\n{b - a:.2f} s", transform=ax.get_xaxis_transform(),
                ha="center", va="center", fontsize=10, color="0.15", fontweight="bold")
    if rates_seen and max(rates_seen) / min(rates_seen) > 20:
        ax.set_yscale("log")
    ax.set_ylabel(f"frames/s (bins of {width:g} s)")
    ax.set_title(f"{ov.name}: {len(streams)} streams, {ov.duration_s:.1f} s, "
                 f"{sum(len(t.times) for t in streams)} frames, {sum(t.missing for t in streams)} missing, "
                 f"{len(ov.link_silences)} link silences", fontsize=11)
    ax.grid(True, which="major", alpha=0.3)
    if streams:
        ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=9, frameon=False)
    ax.tick_params(labelbottom=False)
    # One row per stream: its silences in grey, its missing frames in red.
    for row, tr in enumerate(streams):
        y = rows - 1 - row
        for a, b in tr.silences:
            ev.broken_barh([(a, b - a)], (y - 0.35, 0.7), color="0.45")
        for t, n in tr.gaps:
            ev.plot([t, t], [y - 0.42, y + 0.42], color="red", linewidth=2.2)
        if tr.gaps:
            t, _ = max(tr.gaps, key=lambda g: g[1])
            ev.annotate(f"{tr.missing} missing", xy=(t, y), xytext=(4, 0), textcoords="offset points",
                        va="center", fontsize=8, color="red")
    ev.set_yticks(range(rows), [f"stream {t.stream_id}" for t in reversed(streams)] or [""], fontsize=8)
    ev.set_ylim(-0.6, rows - 0.4)
    ev.set_xlim(0, max(ov.duration_s, width))
    ev.set_xlabel("seconds since the first frame (host receive time)")
    ev.set_title("red: missing sequence numbers   grey: silent stream   shaded: no frames at all",
                 fontsize=8, loc="left", color="0.3")
    cells = [[str(t.stream_id), str(len(t.times)), _command.format_size(t.bytes), f"{len(t.times) / ov.duration_s:.1f}"
              if ov.duration_s else "-", str(t.missing), str(len(t.silences)),
              f"{max((b - a for a, b in t.silences), default=0):.2f}", str(t.restarts)] for t in streams]
    if cells:
        table = tab.table(cellText=cells, colLabels=["stream", "frames", "bytes", "mean frames/s", "missing",
                                                     "silences", "longest silence s", "restarts"],
                          loc="upper center", cellLoc="right")
        table.auto_set_font_size(False)
        table.set_fontsize(9)
        table.scale(1, 1.25)
    fig.savefig(out_path, bbox_inches="tight")
    plt.close(fig)


def run(file: str, out_path: str, *, err: TextIO | None = None, out: TextIO | None = None) -> int:
    err = sys.stderr if err is None else err
    out = sys.stdout if out is None else out
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print(INSTALL_HINT, file=err)
        return _command.EXIT_USAGE
    try:
        with Recording(file) as recording:
            ov = overview(recording)
    except RecordingError as e:
        print(f"creader plot: {e}", file=err)
        return _command.EXIT_FAILURE
    try:
        draw(ov, out_path)
    except OSError as e:
        print(f"creader plot: {out_path}: cannot write: {e.strerror or e}", file=err)
        return _command.EXIT_FAILURE
    print(f"{out_path}: {len(ov.tracks)} streams, {ov.duration_s:.1f} s, "
          f"{sum(t.missing for t in ov.tracks.values())} missing frames, {len(ov.link_silences)} link silences",
          file=out)
    return _command.EXIT_OK


__all__ = ["Overview", "StreamTrack", "draw", "overview", "run", "silences"]
