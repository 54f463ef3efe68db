"""The replay command: a recording served on a pseudo-terminal into a Reader,
its spacing, looping, Ctrl-C, and every command's answer to bad input."""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time

import pytest
from mcap.writer import Writer

from support.recordings import cli, run_cli, write_recording
from support.waiting import wait_for

EDGE_FRAMES = [
    (3, 0, -1, b"a"),
    (9, 7, 1_700_000_000_123_456_789, b"\0\0\0"),
    (3, 1, -5_000_000_001, b""),
    (9, 8, 0, bytes(range(256)) * 40),
    (3, 2, (1 << 63) - 1, b"z" * 40),
]


def collect(reader, count: int, timeout: float = 20.0) -> list[tuple[int, int, int, bytes, float]]:
    got: list[tuple[int, int, int, bytes, float]] = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        for f in reader.poll_batch(100):
            got.append((f.stream_id, f.seq, f.ts_ns, bytes(f.payload), time.monotonic()))
    return got


def first_line(proc) -> str:
    line = proc.stdout.readline()
    assert line, proc.stderr.read()
    return line.rstrip("\n")


def finish(proc, timeout: float = 30) -> tuple[str, str]:
    try:
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def test_replay_into_a_reader_gives_identical_frames(tmp_path, reader_factory):
    rec = str(tmp_path / "r.mcap")
    batches = [(1_000_000 * i, [(s, q + 3 * i, t, p) for s, q, t, p in EDGE_FRAMES]) for i in range(200)]
    write_recording(rec, batches, chunk_bytes=4096)
    want = [(s, q, t, p) for _, rows in batches for s, q, t, p in rows]
    link = str(tmp_path / "ttyREPLAY")
    proc = cli("replay", rec, "--speed", "0", "--link", link)
    try:
        path = first_line(proc)
        assert path.startswith("/dev/pts/") and os.readlink(link) == path
        reader = reader_factory(link)
        reader.start()
        got = collect(reader, len(want))
        out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert [g[:4] for g in got] == want
    # It ends by itself once the reader has taken everything, and takes its link along.
    assert proc.returncode == 0, err
    # Not on a terminal, the last line still says what was served.
    assert (out, err) == (f"replayed {len(want)} frames\n", "")
    assert not os.path.lexists(link)


@pytest.mark.parametrize(
    "args, want",
    [
        # Two streams, a frame each every 0.1 s for 2 s; log times from 1 s.
        (["--streams", "2"], lambda s, t: s == 2),
        (["--start", "0.5", "--end", "1.5"], lambda s, t: 0.5 <= t < 1.5),
        (["--streams", "1,5-9", "--start", "1.45"], lambda s, t: s == 1 and t >= 1.45),
        (["--end", "0.05"], lambda s, t: t < 0.05),
    ],
)
def test_replay_serves_the_streams_and_the_time_span_asked_for(tmp_path, reader_factory, args, want):
    rec = str(tmp_path / "r.mcap")
    frames = [(1_000_000_000 + i * 100_000_000, s, i) for i in range(20) for s in (1, 2)]
    write_recording(rec, [(t, [(s, i, 0, b"p")]) for t, s, i in frames])
    expected = [(s, i) for t, s, i in frames if want(s, (t - 1_000_000_000) / 1e9)]
    proc = cli("replay", rec, "--speed", "0", *args)
    try:
        reader = reader_factory(first_line(proc))
        reader.start()
        got = collect(reader, len(expected))
        out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert [g[:2] for g in got] == expected
    assert proc.returncode == 0, err


def test_replay_sends_nothing_before_a_reader_opens_the_terminal(tmp_path, reader_factory):
    # A recording at 20 frames/s. A reader that opens the terminal late must
    # still see that spacing from the first frame, not a burst of the frames
    # that would have waited in the terminal.
    import pty

    rec = str(tmp_path / "r.mcap")
    write_recording(rec, [(1_000_000_000 + i * 50_000_000, [(1, i, 0, b"x")]) for i in range(12)])
    master, slave = pty.openpty()  # replay's standard output: a terminal, so it shows its progress
    proc = subprocess.Popen([sys.executable, "-m", "creader", "replay", rec], stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    shown = b""
    try:
        def progress(text: bytes) -> bool:
            nonlocal shown
            while select.select([master], [], [], 0)[0]:
                shown += os.read(master, 4096)
            return text in shown

        assert wait_for(lambda: progress(b"waiting for a reader to open"), timeout=30), shown
        path = shown.split(b"\r")[0].split(b"\n")[0].decode().strip()
        time.sleep(0.5)  # the reader comes late: ten frames' worth
        reader = reader_factory(path)
        reader.start()
        got = collect(reader, 12)
        assert wait_for(lambda: progress(b"replayed 12 frames"), timeout=30), shown
        finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        os.close(master)
    assert [g[1] for g in got] == list(range(12))
    assert got[4][4] - got[0][4] > 0.1  # four spacings of 50 ms, not a burst
    assert proc.returncode == 0


def test_replay_keeps_the_recorded_spacing_scaled_by_speed(tmp_path, reader_factory):
    rec = str(tmp_path / "r.mcap")
    # Three frames 0.4 s apart; at speed 2 they are due 0.2 s apart.
    write_recording(rec, [(10**18 + i * 400_000_000, [(1, i, i, b"x")]) for i in range(3)])
    started = time.monotonic()
    proc = cli("replay", rec, "--speed", "2")
    try:
        reader = reader_factory(first_line(proc))
        reader.start()
        got = collect(reader, 3)
        finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert [g[1] for g in got] == [0, 1, 2]
    # Never early: frame i cannot arrive before the replay started plus its due time.
    for i, g in enumerate(got):
        assert g[4] >= started + 0.2 * i, (i, g[4] - started)
    assert proc.returncode == 0


def test_the_last_frame_reaches_the_reader_before_replay_ends(tmp_path, reader_factory):
    # The last frame comes alone, after a pause: replay must not close the
    # device while that frame is still on its way to the reader.
    rec = str(tmp_path / "r.mcap")
    write_recording(rec, [(0, [(1, i, i, b"x" * 2000) for i in range(5)]), (300_000_000, [(1, 5, 5, b"last")])])
    proc = cli("replay", rec)
    try:
        reader = reader_factory(first_line(proc))
        reader.start()
        assert proc.wait(30) == 0
        got = collect(reader, 6, timeout=5)
        finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert [(g[1], g[3][:4]) for g in got] == [(i, b"xxxx") for i in range(5)] + [(5, b"last")]


def test_loop_until_ctrl_c_removes_the_link(tmp_path, reader_factory):
    rec = str(tmp_path / "r.mcap")
    write_recording(rec, [(5, [(2, i, i, b"p%d" % i) for i in range(5)])])
    link = str(tmp_path / "dev")
    os.symlink("/nonexistent", link)  # a stale link from an earlier run is replaced
    proc = cli("replay", rec, "--loop", "--speed", "0", "--link", link)
    try:
        path = first_line(proc)
        assert os.readlink(link) == path
        reader = reader_factory(link)
        reader.start()
        got = collect(reader, 15)
        proc.send_signal(signal.SIGINT)
        out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert [g[1] for g in got[:15]] == [0, 1, 2, 3, 4] * 3
    assert proc.returncode == 0, err
    served = int(out.removeprefix("replayed ").removesuffix(" frames\n"))
    assert served >= 15 and err == "", (out, err)
    assert not os.path.lexists(link)


# ------------------------------------------------------------------ bad input


def not_mcap(d):
    (d / "notes.mcap").write_text("just some text\n")
    return str(d / "notes.mcap")


def tiny(d):
    (d / "tiny.mcap").write_bytes(b"\x89MC")  # shorter than the magic
    return str(d / "tiny.mcap")


def truncated(d):
    path = d / "cut.mcap"
    write_recording(str(path), [(i, [(1, i, i, b"x" * 100)]) for i in range(100)], chunk_bytes=1000)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    return str(path)


def bad_topic(d):
    path = d / "other.mcap"
    with open(path, "wb") as f:
        w = Writer(f)
        w.start()
        ch = w.register_channel("/imu", "", 0)
        w.add_message(ch, log_time=1, data=b"x", publish_time=1)
        w.finish()
    return str(path)


def proto_set(d):
    from google.protobuf import descriptor_pb2

    fds = descriptor_pb2.FileDescriptorSet()
    fd = fds.file.add(name="a.proto", package="demo", syntax="proto3")
    fd.message_type.add(name="Other")
    (d / "a.pb").write_bytes(fds.SerializeToString())
    return str(d / "a.pb")


BAD_INPUT = [
    # (command line, made from tmp_path, exit status, start of the one stderr line)
    (lambda d: ["replay", not_mcap(d)], 1, "creader replay: {d}/notes.mcap: not an MCAP file"),
    (lambda d: ["replay", tiny(d)], 1, "creader replay: {d}/tiny.mcap: not an MCAP file"),
    (lambda d: ["plot", tiny(d), "--out", str(d / "p.png")], 1, "creader plot: {d}/tiny.mcap: not an MCAP file"),
    (lambda d: ["replay", truncated(d)], 1, "creader replay: {d}/cut.mcap: truncated or damaged"),
    (lambda d: ["replay", bad_topic(d)], 1,
     "creader replay: {d}/other.mcap: channel 1 has topic '/imu', not /stream/<stream id>"),
    (lambda d: ["replay", str(d / "missing.mcap")], 1, "creader replay: {d}/missing.mcap: cannot open"),
    (lambda d: ["plot", not_mcap(d), "--out", str(d / "p.png")], 1, "creader plot: {d}/notes.mcap: not an MCAP file"),
    (lambda d: ["plot", truncated(d), "--out", str(d / "p.png")], 1, "creader plot: {d}/cut.mcap: truncated"),
    (lambda d: ["plot", bad_topic(d), "--out", str(d / "p.png")], 1, "creader plot: {d}/other.mcap: channel 1"),
    (lambda d: ["record", "--simulate", "--out", str(d / "o.mcap"), "--proto", proto_set(d), "--map", "5=demo.Imu"],
     2, "creader record: {d}/a.pb: has no message type demo.Imu (mapped to stream 5)"),
    (lambda d: ["record", "--simulate", "--out", str(d / "o.mcap"), "--proto", not_mcap(d), "--map", "5=demo.Imu"],
     2, "creader record: {d}/notes.mcap: not a protobuf FileDescriptorSet"),
    (lambda d: ["record", "--simulate", "--out", str(d / "no" / "o.mcap")], 1,
     "creader record: {d}/no/o.mcap: cannot create"),
    (lambda d: ["record", str(d / "ttyNONE"), "--out", str(d / "o.mcap")], 1,
     "creader record: {d}/ttyNONE: no such device"),
    (lambda d: ["replay", bad_topic(d), "--link", str(d / "no" / "dev")], 2,
     "creader replay: --link {d}/no/dev: folder {d}/no does not exist"),
    (lambda d: ["replay", bad_topic(d), "--link", not_mcap(d)], 2,
     "creader replay: --link {d}/notes.mcap: exists and is not a symbolic link"),
]


@pytest.mark.parametrize("make_args, status, line", BAD_INPUT)
def test_bad_input_ends_with_one_line_and_no_link(tmp_path, make_args, status, line):
    args = make_args(tmp_path)
    before = sorted(os.listdir(tmp_path))
    proc = run_cli(*args)
    assert proc.returncode == status, proc.stderr
    assert proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert proc.stderr.startswith(line.format(d=tmp_path)), proc.stderr
    assert proc.stdout == ""
    # Nothing made: no link, no half-written output.
    made = set(os.listdir(tmp_path)) - set(before)
    assert made <= {"o.mcap"} and not os.path.exists(tmp_path / "o.mcap"), made


@pytest.mark.parametrize("args", [["replay", "a.mcap", "--bogus"], ["info", "a.mcap", "--bogus"], ["deframe", "x"]])
def test_a_word_a_command_does_not_take_gets_that_commands_usage(args):
    proc = run_cli(*args)
    assert proc.returncode == 2
    assert proc.stderr.startswith(f"usage: python -m creader {args[0]} "), proc.stderr
    assert proc.stderr.endswith(f"python -m creader {args[0]}: error: unrecognized arguments: {args[-1]}\n")


def two_streams(d) -> str:
    """Stream 1 for the first 0.1 s, stream 2 for 0.2 s."""
    path = str(d / "two.mcap")
    write_recording(path, [(i * 10_000_000, [(2, i, i, b"b")] + ([(1, i, i, b"a")] if i < 10 else []))
                           for i in range(21)])
    return path


def empty(d) -> str:
    path = str(d / "empty.mcap")
    write_recording(path, [])
    return path


@pytest.mark.parametrize("make_args, line", [
    (lambda d: [empty(d)], "{d}/empty.mcap: holds no frame to serve"),
    (lambda d: [two_streams(d), "--streams", "5-7"], "{d}/two.mcap: has none of the streams asked for (its streams: "
                                                      "1, 2)"),
    (lambda d: [two_streams(d), "--start", "1e300"], "{d}/two.mcap: --start 1e+300 s is past the recording's end"),
    # The summary cannot tell that stream 1 has nothing after 0.15 s: the first pass finds out.
    (lambda d: [two_streams(d), "--streams", "1", "--start", "0.15"], "{d}/two.mcap: no frame in the selection"),
])
def test_loop_with_nothing_to_serve_ends_in_one_line(tmp_path, make_args, line):
    proc = cli("replay", *make_args(tmp_path), "--loop", "--speed", "0")
    fd = -1
    try:
        path = proc.stdout.readline().rstrip("\n")
        if path:  # the selection passed the checks before serving: be its consumer
            fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        out, err = finish(proc)
    finally:
        if fd >= 0:
            os.close(fd)
    assert proc.returncode == 1, err
    assert err.startswith("creader replay: " + line.format(d=tmp_path)) and err.count("\n") == 1, err
