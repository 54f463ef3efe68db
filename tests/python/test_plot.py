"""The plot command: a picture of a recording with an outage, its figures,
and what happens without matplotlib."""

from __future__ import annotations

import io
import json
import os
import pathlib
import subprocess
import sys

import pytest

from creader import plot
from creader.recording import FrameWriter, Recording
from creader.stats import StreamStats
from support.recordings import frames_of, run_cli, write_recording

T0 = 1_700_000_000 * 10**9


def outage_recording(path: str) -> None:
    """Streams 1 (100 Hz) and 2 (10 Hz) for 3 s in 10 ms batches; nothing
    arrives from 1.0 s to 1.8 s while the device goes on numbering, and
    stream 2 loses the two frames of 2.5 s and 2.6 s."""
    batches = []
    for tick in range(300):
        if 100 <= tick < 180:
            continue
        frames = [(1, tick, T0 + tick * 10**7, b"x" * 8)]
        if tick % 10 == 0 and tick not in (250, 260):
            frames.append((2, tick // 10, T0 + tick * 10**7, b"y" * 8))
        batches.append((T0 + tick * 10**7, frames))
    write_recording(path, batches)


def test_plot_marks_the_outage_and_the_missing_frames(tmp_path):
    rec, png = str(tmp_path / "out.mcap"), str(tmp_path / "out.png")
    outage_recording(rec)
    with Recording(rec) as r:
        ov = plot.overview(r)
    s1, s2 = ov.tracks[1], ov.tracks[2]
    assert (s1.missing, s2.missing) == (80, 10)
    assert s2.gaps == [(1.8, 8), (2.7, 2)]
    assert len(ov.link_silences) == 1
    a, b = ov.link_silences[0]
    assert (round(a, 2), round(b, 2)) == (0.99, 1.8)
    proc = run_cli("plot", rec, "--out", png)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout == f"{png}: 2 streams, 3.0 s, 90 missing frames, 1 link silences\n"
    assert ov.start_wall_ns == T0
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_plot_shades_the_links_outages_from_the_file(tmp_path):
    rec, png = str(tmp_path / "down.mcap"), str(tmp_path / "down.png")
    with open(rec, "wb") as f:
        writer = FrameWriter(f)
        writer.add_link_event(T0, json.dumps({"event": "up", "count": 1}).encode())
        for tick in range(100):
            writer.add(frames_of([(1, tick, 0, b"x")]), T0 + tick * 10**7)
        writer.add_link_event(T0 + 10**9, json.dumps({"event": "down", "count": 1}).encode())
        writer.add_link_event(T0 + 3 * 10**9, json.dumps({"event": "up", "count": 1}).encode())
        writer.add(frames_of([(1, 100, 0, b"x")]), T0 + 3 * 10**9)
        writer.add_link_event(T0 + 4 * 10**9, json.dumps({"event": "down", "count": 1}).encode())
        writer.finish()
    with Recording(rec) as r:
        assert plot.overview(r).outages == [(1.0, 3.0), (4.0, 4.0)]
        # Cut to the span asked for, in its seconds.
        assert plot.overview(r, start_s=2.0).outages == [(-1.0, 0.0), (1.0, 1.0)]
    proc = run_cli("plot", rec, "--out", png)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == f"{png}: 1 streams, 4.0 s, 0 missing frames, 1 link silences, 2 link outages\n"


@pytest.mark.parametrize(
    "selection, streams, frames, missing",
    [
        ({}, [1, 2], 220 + 20, 90),
        ({"streams": {2}}, [2], 20, 10),
        # From 2 s on: stream 1 from tick 200, stream 2 loses 25 and 26.
        ({"start_s": 2.0}, [1, 2], 100 + 8, 2),
        # Up to 1 s: before the outage, nothing missing.
        ({"end_s": 1.0}, [1, 2], 100 + 10, 0),
    ],
)
def test_plot_draws_the_streams_and_the_time_span_asked_for(tmp_path, selection, streams, frames, missing):
    rec = str(tmp_path / "out.mcap")
    outage_recording(rec)
    with Recording(rec) as r:
        ov = plot.overview(r, **selection)
    assert list(ov.tracks) == streams
    assert sum(len(t.times) for t in ov.tracks.values()) == frames
    assert sum(t.missing for t in ov.tracks.values()) == missing


def test_plot_puts_restarts_on_the_timeline_and_names_streams(tmp_path):
    rec = str(tmp_path / "restart.mcap")
    rows = [(T0 + i * 10**7, [(4, seq, 0, b"r")]) for i, seq in enumerate([5000, 5001, 5002, 0, 1, 2])]
    write_recording(rec, rows, names={4: "gps"})
    with Recording(rec) as r:
        track = plot.overview(r).tracks[4]
    assert (track.label, track.restarts, track.restart_times) == ("stream 4 gps", 1, [pytest.approx(0.03)])


WRAP = 1 << 32


@pytest.mark.parametrize("seqs, missing, reordered, restarts, marks", [
    ([1, 3, 2, 4], 0, 1, 0, []),  # a late frame: nothing is missing
    ([0, 1, 4, 2], 1, 1, 0, [(0.002, 1)]),  # one of two holes filled
    ([0, 4, 3, 1, 2], 0, 3, 0, []),  # one run, filled backwards
    ([WRAP - 1, 1, 0], 0, 1, 0, []),  # filled across the wrap
    ([0, 2000, 1, 2, 3], 1999, 0, 1, [(0.001, 1999)]),  # numbered anew from far behind: a restart
    ([0, 1, 2, 3, 5, 6, 7, 1, 2, 3, 4, 5, 8], 0, 1, 0, []),  # a burst sent again fills the hole
    ([0, 1, 1, 2], 0, 0, 0, []),  # a duplicate is not a gap
])
def test_plot_and_live_statistics_count_a_link_alike(tmp_path, seqs, missing, reordered, restarts, marks):
    rec = str(tmp_path / "seq.mcap")
    rows = [(9, seq, 0, b"p") for seq in seqs]
    write_recording(rec, [(T0 + i * 10**6, [row]) for i, row in enumerate(rows)])
    with Recording(rec) as r:
        track = plot.overview(r).tracks[9]
    stats = StreamStats()
    stats.update(frames_of(rows))
    live = stats.snapshot()[9]
    assert (track.missing, track.reordered, track.restarts, track.duplicates) == (
        live.gaps, live.reordered, live.restarts, live.duplicates)
    assert (track.missing, track.reordered, track.restarts) == (missing, reordered, restarts)
    assert track.gaps == marks
    assert sum(n for _, n in track.gaps) == track.missing


def skewed_recording(path: str) -> None:
    """Stream 1 at 100 Hz for 3 s from a device 5 s ahead of the host, over
    a link whose delay is 0 to 9 ms (0 every seventh frame); one frame of
    stream 2 the device did not stamp."""
    batches = [(T0 + k * 10**7 + (k % 7) * 15 * 10**5, [(1, k, T0 + 5 * 10**9 + k * 10**7, b"x")])
               for k in range(300)]
    batches.insert(150, (batches[149][0], [(2, 0, 0, b"unstamped")]))
    write_recording(path, batches)


@pytest.mark.parametrize(
    ("time", "jitter_s", "streams", "untimed"),
    [
        ("host", 0.009, [1, 2], 0),  # receive times: the link's delay shows
        ("device", 0.0, [1], 1),  # the device's spacing; the unstamped frame left out
        ("aligned", 0.0, [1], 1),  # the device's spacing, on the host's timeline
    ],
)
def test_plot_time_axis(tmp_path, time, jitter_s, streams, untimed):
    rec, png = str(tmp_path / "skew.mcap"), str(tmp_path / "skew.png")
    skewed_recording(rec)
    with Recording(rec) as r:
        ov = plot.overview(r, time=time)
    assert (sorted(ov.tracks), ov.untimed) == (streams, untimed)
    off = [t - k * 0.01 for k, t in enumerate(ov.tracks[1].times)]
    assert max(off) == pytest.approx(jitter_s, abs=1e-6) and min(off) == pytest.approx(0, abs=1e-6)
    # Host and aligned times are both the host's: the same origin.
    assert ov.start_wall_ns == (T0 + 5 * 10**9 if time == "device" else T0)
    proc = run_cli("plot", rec, "--out", png, "--time", time)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.endswith(f", 1 frames left out (no {time} time)\n" if untimed else "link silences\n")


def test_without_matplotlib_it_says_how_to_install(tmp_path):
    # A matplotlib that cannot be imported, found before the real one.
    fake = tmp_path / "fake" / "matplotlib"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('No module named matplotlib')\n")
    rec = str(tmp_path / "out.mcap")
    outage_recording(rec)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fake.parent), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-m", "creader", "plot", rec, "--out", str(tmp_path / "p.png")],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 2
    assert proc.stderr == plot.INSTALL_HINT + "\n"
    assert not os.path.exists(tmp_path / "p.png")


def small_recording(path: str) -> None:
    write_recording(path, [(T0 + i * 10**7, [(1, i, i, b"x")]) for i in range(20)])


@pytest.mark.parametrize("out, status, wrote, line", [
    ("p.svg", 0, "p.svg", "{d}/p.svg: 1 streams"),
    ("pictures", 0, "pictures/run.png", "{d}/pictures/run.png: 1 streams"),  # a directory: a named file in it
    ("report.txt", 2, None, "creader plot: --out {d}/report.txt: .txt is no picture format: name a file ending "
                            "in one of "),
    ("report", 2, None, "creader plot: --out {d}/report: no extension: "),
    ("run.mcap", 2, None, "creader plot: --out {d}/run.mcap: "),  # its input: refused before the format
    ("link.png", 2, None, "creader plot: --out {d}/link.png: is the input file {d}/run.mcap; not writing over it"),
])
def test_out_names_a_picture_or_a_directory_never_the_input(tmp_path, out, status, wrote, line):
    rec = str(tmp_path / "run.mcap")
    small_recording(rec)
    os.mkdir(tmp_path / "pictures")
    os.symlink(rec, tmp_path / "link.png")
    before = pathlib.Path(rec).read_bytes()
    text, err = io.StringIO(), io.StringIO()
    assert plot.run(rec, str(tmp_path / out), out=text, err=err) == status
    message = (text if status == 0 else err).getvalue()
    assert message.startswith(line.format(d=tmp_path)) and message.count("\n") == 1, message
    if wrote is not None:
        assert os.path.getsize(tmp_path / wrote) > 0  # the path it reports is the one it wrote
        assert not os.path.exists(tmp_path / "pictures.png")
    assert pathlib.Path(rec).read_bytes() == before


@pytest.mark.parametrize("start, end, line", [
    (1e300, None, "creader plot: {rec}: --start 1e+300 s is past the recording's end (0.190 s after its start)"),
    (0.5, 1e300, "creader plot: {rec}: --start 0.5 s is past the recording's end"),
])
def test_a_start_past_the_end_is_one_line(tmp_path, start, end, line):
    rec = str(tmp_path / "run.mcap")
    small_recording(rec)
    err = io.StringIO()
    assert plot.run(rec, str(tmp_path / "p.png"), start_s=start, end_s=end, out=io.StringIO(), err=err) == 1
    assert err.getvalue().startswith(line.format(rec=rec)) and err.getvalue().count("\n") == 1
    assert not os.path.exists(tmp_path / "p.png")


def test_eight_hundred_streams_fold_into_a_picture_of_bounded_size(tmp_path):
    """Beyond MAX_STREAM_ROWS the quietest streams share one row: the
    picture stays within matplotlib's limit and every frame is counted."""
    from PIL import Image

    rec = str(tmp_path / "many.mcap")
    write_recording(rec, [(T0 + k * 10**8, [(s, k, 0, b"x") for s in range(800) if k != 3 or s != 7])
                          for k in range(5)])
    out = io.StringIO()
    assert plot.run(rec, str(tmp_path / "many.png"), out=out, err=io.StringIO()) == 0
    assert out.getvalue().startswith(f"{tmp_path}/many.png: 800 streams, 0.4 s, 1 missing frames")
    with Image.open(tmp_path / "many.png") as picture:
        assert max(picture.size) < 110 * (7.9 + 1.05 * (plot.MAX_STREAM_ROWS + 1) + 2)
    with Recording(rec) as r:
        shown, folded = plot._fold(list(plot.overview(r).tracks.values()))
    assert len(shown) == plot.MAX_STREAM_ROWS and len(folded) == 800 - plot.MAX_STREAM_ROWS
    assert 7 in {t.stream_id for t in shown}  # the stream that lost a frame keeps its row
