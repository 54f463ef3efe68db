"""A split run (run-0001.mcap, run-0002.mcap, ...) read as one recording by
info, export, plot and replay: the same output as the run recorded whole,
the breaks of a stream's numbering named with the two parts, and a damaged
part refused in one line naming it."""

from __future__ import annotations

import io
import os
import shutil

import pytest

from creader import export, info, plot
from creader.recording import SESSION_METADATA, FrameWriter, Recording
from creader.recording_set import RecordingSet, expand_paths, part_break
from support.recordings import cli, frames_of, write_recording
from support.waiting import wait_for

T0 = 1_700_000_000_000_000_000
STARTED = "2026-12-18T08:00:00.000+00:00"
# Two streams, a frame each every 10 ms for 3 s, the device's clock 2 ms late.
BATCHES = [(T0 + i * 10_000_000, [(1, i, T0 + i * 10_000_000 - 2_000_000, b"a%d" % i),
                                  (7, 1000 + i, T0 + i * 10_000_000 - 2_000_000, bytes(i % 50))])
           for i in range(300)]
# Where the run is cut into parts: at 1 s and at 2 s.
CUTS = (100, 200)


def write_part(path: str, batches, n: int, started: str = STARTED) -> None:
    """Part ``n`` of a run, with the session metadata ``record`` gives it."""
    with open(path, "wb") as f:
        writer = FrameWriter(f, chunk_bytes=2048)
        for log_time_ns, rows in batches:
            writer.add(frames_of(rows), log_time_ns)
        writer.finish(metadata={SESSION_METADATA: {"device": "/dev/ttyACM0", "started": started, "part": str(n)}})


def write_parts(directory, batches=BATCHES, cuts=CUTS) -> list[str]:
    bounds = [0, *cuts, len(batches)]
    paths = []
    for n, (a, b) in enumerate(zip(bounds, bounds[1:]), 1):
        path = str(directory / f"run-{n:04d}.mcap")
        write_part(path, batches[a:b], n)
        paths.append(path)
    return paths


@pytest.fixture
def run(tmp_path):
    """(the run recorded whole, its parts)."""
    whole = str(tmp_path / "whole.mcap")
    write_recording(whole, BATCHES, chunk_bytes=2048)
    parts_dir = tmp_path / "parts"
    parts_dir.mkdir()
    return whole, write_parts(parts_dir)


def export_text(file, **kwargs) -> str:
    out, err = io.StringIO(), io.StringIO()
    assert export.run(file, out=out, err=err, **kwargs) == 0, err.getvalue()
    return out.getvalue()


@pytest.mark.parametrize("given", ["files", "directory", "glob"])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"format": "jsonl"},
        {"time": "device"},
        # Ranges across a boundary, relative to the run's start, not the part's.
        {"start_s": 0.55, "end_s": 2.505},
        {"start_s": 1.0, "streams": {7}},
        {"end_s": 0.999, "time": "host"},
    ],
)
def test_export_of_the_parts_equals_export_of_the_whole(run, given, options):
    whole, parts = run
    directory = os.path.dirname(parts[0])
    arg = {"files": parts, "directory": [directory], "glob": [os.path.join(directory, "run-*.mcap")]}[given]
    want = export_text(whole, **options)
    assert export_text(arg, **options) == want
    assert len(want.splitlines()) > 10


def test_export_to_a_file_counts_every_part(run, tmp_path):
    _, parts = run
    out = io.StringIO()
    assert export.run(parts, out_path=str(tmp_path / "rows.csv"), out=out, err=io.StringIO()) == 0
    assert out.getvalue() == f"{tmp_path / 'rows.csv'}: 600 frames of 2 streams\n"


@pytest.mark.parametrize("options", [{}, {"start_s": 0.5, "end_s": 2.5}, {"streams": {1}}])
def test_plot_of_the_parts_equals_plot_of_the_whole(run, options):
    whole, parts = run
    with Recording(whole) as r:
        want = plot.overview(r, **options)
    with RecordingSet(parts) as s:
        got = plot.overview(s, **options)
    assert (got.duration_s, got.start_wall_ns, got.link_silences) == (want.duration_s, want.start_wall_ns,
                                                                       want.link_silences)
    assert got.tracks.keys() == want.tracks.keys()
    for sid, track in want.tracks.items():
        mine = got.tracks[sid]
        assert (mine.times, mine.missing, mine.restarts, mine.gaps) == (track.times, track.missing,
                                                                          track.restarts, track.gaps)


def broken(batches=BATCHES):
    """Stream 1 restarts in part 2; stream 7 loses 5 frames between parts 2 and 3."""
    return [(t, [(1, q if i < 100 else q - 100, ts, p), (7, q7 + (5 if i >= 200 else 0), ts7, p7)])
            for i, (t, [(_, q, ts, p), (_, q7, ts7, p7)]) in enumerate(batches)]


@pytest.mark.parametrize(
    "batches, last_lines",
    [
        (BATCHES, []),
        (broken(), ["  stream 1 restarts between run-0001.mcap (last seq 99) and run-0002.mcap (first seq 0)",
                    "  stream 7 misses 5 frames between run-0002.mcap (last seq 1199) and run-0003.mcap "
                    "(first seq 1205)"]),
    ],
)
def test_replay_of_the_parts_gives_the_frames_of_the_whole(tmp_path, reader_factory, batches, last_lines):
    parts = write_parts(tmp_path, batches)
    want = [(s, q, t, p) for _, rows in batches for s, q, t, p in rows]
    link = str(tmp_path / "ttyREPLAY")
    proc = cli("replay", *parts, "--speed", "0", "--link", link)
    try:
        assert wait_for(lambda: os.path.lexists(link), timeout=30)
        reader = reader_factory(link)
        reader.start()
        got = []

        def take() -> bool:
            for f in reader.poll_batch(100):
                got.append((f.stream_id, f.seq, f.ts_ns, bytes(f.payload)))
            return len(got) >= len(want)

        assert wait_for(take, timeout=30)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert got == want
    assert proc.returncode == 0, err
    assert out.splitlines()[-1 - len(last_lines):] == [f"replayed {len(want)} frames", *last_lines]


def info_text(files, **kwargs) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    status = info.run(files, out=out, err=err, **kwargs)
    return status, out.getvalue(), err.getvalue()


def test_info_adds_one_block_for_the_parts_of_a_run(run):
    _, parts = run
    status, out, err = info_text(parts)
    assert (status, err) == (0, "")
    blocks = out.split("\n\n")
    assert len(blocks) == 4  # a block per part, then the run
    combined = blocks[-1]
    assert combined.startswith(f"run of 3 parts: {parts[0]} .. run-0003.mcap (3 parts)\n")
    assert "  duration:    2.990 s\n" in combined
    assert "  frames:      600\n" in combined
    assert "    1: 300 frames\n    7: 300 frames\n" in combined
    assert "  continuity:  every stream goes on across the 2 part boundaries\n" in combined


@pytest.mark.parametrize("as_one, combined", [(False, False), (True, True)])
def test_info_of_unrelated_files_keeps_a_block_each(tmp_path, as_one, combined):
    a, b = str(tmp_path / "a.mcap"), str(tmp_path / "b.mcap")
    write_recording(a, BATCHES[:50])
    write_recording(b, BATCHES[100:150])
    status, out, _ = info_text([a, b], as_one=as_one)
    assert status == 0
    assert len(out.split("\n\n")) == (3 if combined else 2)
    # Frames 50..99 of each stream are missing between the two.
    assert ("  break:       stream 1 misses 50 frames between a.mcap (last seq 49) and b.mcap (first seq 100)"
            in out) == combined


@pytest.mark.parametrize(
    "last, first, missing, restart",
    [
        (5, 6, None, None),  # goes on
        (4294967295, 0, None, None),  # wraps, goes on
        (5, 9, 3, False),  # frames lost at the boundary
        (4294967290, 3, 8, False),  # lost across the wrap
        (500, 0, 0, True),  # the device started over
        (5, 5, 0, True),  # the same number again
    ],
)
def test_a_break_at_a_boundary(last, first, missing, restart):
    b = part_break(1, "run-0001.mcap", "run-0002.mcap", last, first)
    if missing is None:
        assert b is None
    else:
        assert (b.missing, b.restart) == (missing, restart)


def test_breaks_are_named_with_the_two_parts(tmp_path):
    parts = write_parts(tmp_path, broken())
    status, out, _ = info_text(parts)
    assert status == 0
    assert out.split("\n\n")[-1].splitlines()[-2:] == [
        "  break:       stream 1 restarts between run-0001.mcap (last seq 99) and run-0002.mcap (first seq 0)",
        "  break:       stream 7 misses 5 frames between run-0002.mcap (last seq 1199) and run-0003.mcap "
        "(first seq 1205)",
    ]
    # plot and export --out say the same after their last line, of the streams they show.
    seven = "  stream 7 misses 5 frames between run-0002.mcap (last seq 1199) and run-0003.mcap (first seq 1205)\n"
    for command, streams, want in [
        (lambda out, **kw: plot.run(parts, str(tmp_path / "p.png"), out=out, err=io.StringIO(), **kw), {7}, seven),
        (lambda out, **kw: export.run(parts, out_path=str(tmp_path / "r.csv"), out=out, err=io.StringIO(), **kw),
         {7}, seven),
        (lambda out, **kw: export.run(parts, out_path=str(tmp_path / "r.csv"), out=out, err=io.StringIO(), **kw),
         {1}, "  stream 1 restarts"),
    ]:
        out = io.StringIO()
        assert command(out, streams=streams) == 0
        lines = out.getvalue().splitlines(keepends=True)
        assert len(lines) == 2 and lines[1].startswith(want), lines


def damage_chunk(path: str) -> None:
    """Flips a byte inside a chunk's data: its CRC no longer holds."""
    with Recording(path) as r:
        index = r.summary.chunk_indexes[len(r.summary.chunk_indexes) // 2]
    with open(path, "r+b") as f:
        f.seek(index.chunk_start_offset + index.chunk_length - 3)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))


def truncate(path: str) -> None:
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def run_export(parts, tmp_path):
    err = io.StringIO()
    return export.run(parts, out=io.BytesIO(), err=err), err.getvalue()


def run_plot(parts, tmp_path):
    err = io.StringIO()
    return plot.run(parts, str(tmp_path / "p.png"), out=io.StringIO(), err=err), err.getvalue()


def run_info(parts, tmp_path):
    status, _, err = info_text(parts, scan=True)
    return status, err


@pytest.mark.parametrize("damage", [damage_chunk, truncate])
@pytest.mark.parametrize("command", [run_export, run_plot, run_info])
def test_a_damaged_part_fails_in_one_line_naming_it(run, tmp_path, damage, command):
    _, parts = run
    damage(parts[1])
    status, err = command(parts, tmp_path)
    assert status == 1
    assert len(err.splitlines()) == 1 and parts[1] in err, err


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda d: [str(d)], "a directory without .mcap files"),
        (lambda d: [str(d / "run-*.mcap")], "no file matches"),
    ],
)
@pytest.mark.parametrize("command", ["export", "info", "plot", "replay"])
def test_an_argument_naming_no_recording_fails_in_one_line(tmp_path, make, reason, command):
    empty = tmp_path / "empty"
    empty.mkdir()
    args = make(empty)
    extra = ["--out", str(tmp_path / "p.png")] if command == "plot" else []
    proc = cli(command, *args, *extra)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert err.splitlines() == [f"creader {command}: {args[0]}: {reason}"]


def test_expand_paths_keeps_the_order_given_and_sorts_each_pattern(tmp_path):
    for name in ("b-2.mcap", "b-1.mcap", "a.mcap", "notes.txt"):
        (tmp_path / name).write_bytes(b"")
    got = expand_paths([str(tmp_path / "b-*.mcap"), str(tmp_path / "a.mcap")])
    assert got == [str(tmp_path / "b-1.mcap"), str(tmp_path / "b-2.mcap"), str(tmp_path / "a.mcap")]
    assert expand_paths([str(tmp_path)]) == [str(tmp_path / n) for n in ("a.mcap", "b-1.mcap", "b-2.mcap")]


def test_the_name_a_run_was_recorded_as_names_its_parts(run, tmp_path):
    whole, parts = run
    recorded_as = os.path.join(os.path.dirname(parts[0]), "run.mcap")
    assert expand_paths([recorded_as]) == parts
    assert export_text(recorded_as) == export_text(whole)
    # A file of that name is the file, whatever parts lie beside it.
    shutil.copyfile(whole, recorded_as)
    assert expand_paths([recorded_as]) == [recorded_as]


def test_plot_into_a_directory_names_the_picture_after_the_run(run, tmp_path):
    _, parts = run
    out = io.StringIO()
    assert plot.run(parts, str(tmp_path), out=out, err=io.StringIO()) == 0
    assert out.getvalue().startswith(f"{tmp_path / 'run.png'}: 2 streams, 3.0 s, 0 missing frames")


def write_with_link(path: str, batches, events, n: int) -> None:
    with open(path, "wb") as f:
        writer = FrameWriter(f)
        for t, data in events:
            writer.add_link_event(T0 + t, data)
        for log_time_ns, rows in batches:
            writer.add(frames_of(rows), log_time_ns)
        writer.finish(metadata={SESSION_METADATA: {"device": "/dev/ttyACM0", "started": STARTED, "part": str(n)}})


UP, DOWN = b'{"event":"up"}', b'{"event":"down"}'
STILL_DOWN = b'{"event":"down","ongoing":true}'


@pytest.mark.parametrize(
    "first, second, want",
    [
        # Down from 0.5 s to 1.5 s: each part starts with the link's state,
        # and the outage open at the cut at 1 s goes on as one.
        ([(0, UP), (500_000_000, DOWN)], [(1_000_000_000, STILL_DOWN), (1_500_000_000, UP)],
         [(500_000_000, 1_500_000_000, True)]),
        # Still down at the end of the run.
        ([(0, UP), (500_000_000, DOWN)], [(1_000_000_000, STILL_DOWN)], [(500_000_000, 2_990_000_000, False)]),
        # An outage within a part, up again at the cut.
        ([(0, UP), (200_000_000, DOWN), (300_000_000, UP)], [(1_000_000_000, UP)],
         [(200_000_000, 300_000_000, True)]),
    ],
)
def test_an_outage_across_a_cut_is_one_outage(tmp_path, first, second, want):
    a, b = str(tmp_path / "run-0001.mcap"), str(tmp_path / "run-0002.mcap")
    write_with_link(a, BATCHES[:100], first, 1)
    write_with_link(b, BATCHES[100:], second, 2)
    with RecordingSet([a, b]) as s:
        got = [(o.start_ns - T0, o.end_ns - T0, o.ended) for o in s.link_outages()]
    assert got == want
