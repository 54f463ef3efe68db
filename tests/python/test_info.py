"""The info command: a recording's summary without reading its frames, what
--scan adds (counted as plot counts it), the session and names of newer
files, files of other programs, and files it cannot read."""

from __future__ import annotations

import argparse
import io
import json
import os
import random
import re
import time

import pytest
from mcap.reader import make_reader
from mcap.writer import Writer

from creader import info, plot
from creader.recording import RAW_DESCRIPTOR_SET, RAW_SCHEMA_NAME, FrameWriter, Recording
from support.recordings import frames_of, write_recording

T0 = 1_700_000_000 * 10**9  # 2023-11-14 22:13:20 UTC


@pytest.fixture
def tz(monkeypatch):
    """Sets the local time zone of this process for the test."""

    def use(name: str) -> None:
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield use
    monkeypatch.undo()
    time.tzset()


def outage_recording(path: str, **kwargs) -> None:
    """Streams 1 (100 Hz) and 2 (10 Hz) for 3 s in 10 ms batches; nothing
    arrives from 1.0 s to 1.8 s while the device goes on numbering, and
    stream 2 loses the two frames of 2.5 s and 2.6 s."""
    batches = []
    for tick in range(300):
        if 100 <= tick < 180:
            continue
        frames = [(1, tick, T0 + tick * 10**7, b"x" * 8)]
        if tick % 10 == 0 and tick not in (250, 260):
            frames.append((2, tick // 10, T0 + tick * 10**7, b"y" * 12))
        batches.append((T0 + tick * 10**7, frames))
    write_recording(path, batches, **kwargs)


def show(files, scan=False):
    out, err = io.StringIO(), io.StringIO()
    status = info.run(files, scan=scan, out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def test_the_links_outages(tmp_path, tz):
    tz("UTC")
    rec = str(tmp_path / "outages.mcap")
    with open(rec, "wb") as f:
        writer = FrameWriter(f)
        for t_s, kind in ((0, "up"), (1, "down"), (1.5, "reopened"), (2.25, "up"), (4, "damaged"), (6, "down")):
            writer.add_link_event(T0 + int(t_s * 1e9), json.dumps({"event": kind, "count": 1}).encode())
        writer.add(frames_of([(1, 0, 0, b"a")]), T0 + 7 * 10**9)
        writer.finish()
    status, out, err = show([rec])
    assert (status, err) == (0, "")
    assert "  messages:    7 (1 frame, 6 of the link and the clock)\n  streams:     1\n" in out  # no stream
    assert out.endswith("""
  link:        2 outages, 2.2 s in all (6 events)
    outage at 2023-11-14T22:13:21.000000+00:00 for 1.250 s
    outage at 2023-11-14T22:13:26.000000+00:00 down to the end (1.000 s)
""")


def test_the_summary_alone(tmp_path, tz):
    tz("UTC")
    rec = str(tmp_path / "two.mcap")
    outage_recording(rec, names={1: "imu"})
    size = os.path.getsize(rec)
    with open(rec, "rb") as f:
        library = make_reader(f).get_header().library
    assert library.startswith("creader ")
    assert show([rec]) == (0, f"""{rec}
  size:        {size / 1000:.1f} kB ({size} bytes)
  written by:  {library}
  start:       2023-11-14T22:13:20.000000+00:00
  end:         2023-11-14T22:13:22.990000+00:00
  duration:    2.990 s
  compression: zstd (3 chunks)
  messages:    240
  streams:     2
    stream  name  type  frames  frames/s
         1  imu   raw      220      73.6
         2  -     raw       20       6.7
""", "")


@pytest.mark.parametrize("zone, start", [
    ("UTC", "2023-11-14T22:13:20.000000+00:00"),
    ("Asia/Kolkata", "2023-11-15T03:43:20.000000+05:30"),
    ("America/St_Johns", "2023-11-14T18:43:20.000000-03:30"),
])
def test_times_are_local_with_their_offset(tz, zone, start):
    tz(zone)
    assert info.local_time(T0) == start
    assert info.local_time(T0 + 1_234_567_891) == start.replace("20.000000", "21.234567")


def table(text: str) -> dict[str, dict[str, str]]:
    """The stream table of one block: row by its first cell, cells by column
    name (column names are joined by single spaces, cells by two or more)."""
    import re

    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    stream") or line.startswith("    topic"))
    head = re.split(r"\s{2,}", lines[start].strip())
    rows = {}
    for line in lines[start + 1:]:
        if not line.startswith("    "):
            break
        cells = re.split(r"\s{2,}", line.strip())
        rows[cells[0]] = dict(zip(head, cells))
    return rows


def test_scan_counts_as_plot_counts(tmp_path):
    rec = str(tmp_path / "two.mcap")
    outage_recording(rec)
    status, text, err = show([rec], scan=True)
    assert (status, err) == (0, "")
    with Recording(rec) as r:
        ov = plot.overview(r)
    rows = table(text)
    for sid, track in ov.tracks.items():
        row = rows[str(sid)]
        assert int(row["missing"]) == track.missing
        assert int(row["silences"]) == len(track.silences)
        longest = max((b - a for a, b in track.silences), default=None)
        assert row["longest silence"] == ("-" if longest is None else f"{longest:.3f} s")
    assert (rows["1"]["bytes"], rows["2"]["bytes"]) == ("1.8 kB", "240 B")
    assert (rows["1"]["missing"], rows["2"]["missing"]) == ("80", "10")
    assert f"  link silences: {len(ov.link_silences)}, longest 0.810 s\n" in text


def test_scan_shows_a_reboot_and_a_repeat_as_plot_does(tmp_path):
    # A 10 Hz stream: 30 frames, one sent twice, then numbered anew from 0.
    rec = str(tmp_path / "reboot.mcap")
    seqs = list(range(20)) + [12] + list(range(20, 30)) + list(range(15))
    write_recording(rec, [(T0 + i * 10**8, [(3, seq, T0 + i * 10**8, b"z")]) for i, seq in enumerate(seqs)])
    status, text, err = show([rec], scan=True)
    assert (status, err) == (0, "")
    row = table(text)["3"]
    with Recording(rec) as r:
        track = plot.overview(r).tracks[3]
    assert (row["missing"], row["duplicates"], row["restarts"]) == ("0", "1", "1")
    assert (track.missing, track.duplicates, track.restarts) == (0, 1, 1)


def test_without_scan_no_frame_is_read(tmp_path):
    # Every chunk of one copy is overwritten with junk: only --scan can tell.
    rec, junk = str(tmp_path / "r.mcap"), str(tmp_path / "junk.mcap")
    outage_recording(rec, compression="none")
    data = bytearray((tmp_path / "r.mcap").read_bytes())
    with open(rec, "rb") as f:
        chunks = make_reader(f).get_summary().chunk_indexes
    for c in chunks:
        # Its records start after the record head (9 bytes), two times and
        # the size (24), the CRC (4), the empty compression name (4) and the
        # length of the records (8).
        first = c.chunk_start_offset + 9 + 8 + 8 + 8 + 4 + 4 + 8
        data[first:first + 64] = b"\xff" * 64
    (tmp_path / "junk.mcap").write_bytes(data)
    status, text, err = show([rec])
    assert show([junk]) == (status, text.replace(rec, junk), err)
    # --scan goes past each damaged chunk, counts it, and fails the status.
    status, text, err = show([junk], scan=True)
    n = len(chunks)
    assert status == 1 and text.endswith(f"  damaged:     {n} chunks skipped: their frames are not counted above\n")
    assert err.startswith(f"creader info: {junk}: {n} damaged chunks skipped, not counted above (first: the chunk "
                          f"at offset ") and err.count("\n") == 1


def raw_frame(stream_id, seq, ts_ns, payload):
    from google.protobuf import descriptor_pb2, descriptor_pool
    from google.protobuf.message_factory import GetMessageClass

    pool = descriptor_pool.DescriptorPool()
    for fd in descriptor_pb2.FileDescriptorSet.FromString(RAW_DESCRIPTOR_SET).file:
        pool.Add(fd)
    RawFrame = GetMessageClass(pool.FindMessageTypeByName(RAW_SCHEMA_NAME))
    return RawFrame(stream_id=stream_id, seq=seq, ts_ns=ts_ns, payload=payload).SerializeToString()


def test_session_names_and_types(tmp_path, tz):
    """A raw named stream, a typed one, one of the older layout (no schema),
    and the session metadata."""
    tz("UTC")
    rec = str(tmp_path / "s.mcap")
    with open(rec, "wb") as f:
        w = Writer(f)
        w.start()
        raw = w.register_schema(RAW_SCHEMA_NAME, "protobuf", RAW_DESCRIPTOR_SET)
        imu = w.register_schema("demo.Imu", "protobuf", b"")
        chs = {1: w.register_channel("/stream/1", "protobuf", raw, {"name": "left wheel"}),
               2: w.register_channel("/stream/2", "protobuf", imu, {"name": "imu"}),
               4: w.register_channel("/stream/4", "", 0)}
        w.add_metadata("creader.session", {"device": "/dev/ttyACM0", "version": "0.2.0"})
        for i in range(10):
            w.add_message(chs[1], T0 + i * 10**8, raw_frame(1, i, i, b"abc"), i, i)
            w.add_message(chs[2], T0 + i * 10**8, b"\x08\x01", i, i)
            w.add_message(chs[4], T0 + i * 10**8, b"12345", i, i)
        w.finish()
    status, text, err = show([rec], scan=True)
    assert (status, err) == (0, "")
    assert "  session:\n    device:  /dev/ttyACM0\n    version: 0.2.0\n" in text
    rows = table(text)
    assert [(r["stream"], r["name"], r["type"], r["frames"], r["bytes"]) for r in rows.values()] == [
        ("1", "left wheel", "raw", "10", "30 B"),  # the payload, not its RawFrame message
        ("2", "imu", "demo.Imu", "10", "20 B"),
        ("4", "-", "raw", "10", "50 B"),
    ]


def another_programs_file(path):
    with open(path, "wb") as f:
        w = Writer(f)
        w.start()
        schema = w.register_schema("sensor_msgs/Image", "ros2msg", b"")
        cam = w.register_channel("/camera/left", "cdr", schema)
        log = w.register_channel("/log", "json", 0)
        for i in range(5):
            w.add_message(cam, T0 + i * 10**9, b"\0" * 100, T0)
            w.add_message(log, T0 + i * 10**9, b"{}", T0)
        w.finish()


@pytest.mark.parametrize("scan", [False, True])
def test_another_programs_file_is_shown_by_topic(tmp_path, scan):
    rec = str(tmp_path / "other.mcap")
    another_programs_file(rec)
    status, text, err = show([rec], scan=scan)
    assert (status, err) == (0, "")
    assert "  topics:     2\n" in text and "  messages:    10\n" in text
    rows = table(text)
    assert {(t, r["type"], r["messages"]) for t, r in rows.items()} == {
        ("/camera/left", "sensor_msgs/Image", "5"), ("/log", "json", "5")}
    if scan:
        assert (rows["/camera/left"]["bytes"], rows["/camera/left"]["missing"]) == ("500 B", "-")


def bad_file(tmp_path, case):
    path = tmp_path / f"{case.replace(' ', '-')}.mcap"
    if case == "empty":
        path.write_bytes(b"")
    elif case == "text":
        path.write_text("not a recording, but long enough to hold a footer and more\n" * 3)
    elif case == "short":
        path.write_bytes(b"\x89MCAP")
    elif case != "missing":
        outage_recording(str(tmp_path / "whole.mcap"))
        data = (tmp_path / "whole.mcap").read_bytes()
        cut = {"truncated": len(data) // 2, "cut by one byte": len(data) - 1}[case]
        path.write_bytes(data[:cut])
    return str(path)


@pytest.mark.parametrize("case, reason", [
    ("missing", "cannot open: No such file or directory"),
    ("empty", "not an MCAP file"),
    ("short", "not an MCAP file"),
    ("text", "not an MCAP file"),
    ("truncated", "truncated or damaged: no valid summary at the end of its {size} bytes"),
    ("cut by one byte", "truncated or damaged: no valid summary at the end of its {size} bytes"),
])
def test_a_file_it_cannot_read_is_one_line_and_the_others_are_shown(tmp_path, case, reason):
    good = str(tmp_path / "good.mcap")
    outage_recording(good)
    bad = bad_file(tmp_path, case)
    size = os.path.getsize(bad) if os.path.exists(bad) else 0
    status, text, err = show([good, bad, good])
    assert status == 1
    assert err.startswith(f"creader info: {bad}: {reason.format(size=size)}") and err.count("\n") == 1
    alone = show([good])[1]
    assert text == alone + "\n" + alone


def test_the_command_line_reaches_run(tmp_path, capsys):
    p = argparse.ArgumentParser(prog="creader")
    info.add_parser(p.add_subparsers(dest="command", required=True))
    rec = str(tmp_path / "r.mcap")
    outage_recording(rec)
    args = p.parse_args(["info", rec, rec, "--scan"])
    assert args.func(args) == 0
    out = capsys.readouterr().out
    assert out.count(f"{rec}\n") == 2 and out.count("longest silence") == 2


def clock_recording(path: str) -> None:
    """20 s at 100 Hz from a device 3.2 s ahead and 150 ppm fast, over a
    link that delays each frame 0.1 ms plus an exponential tail (seeded);
    the device reboots at 12 s (its clock restarts at 0.5 s). Half of the
    frames come in pairs, the earlier of which carries no device time."""
    rng = random.Random(3)
    batches = []
    for tick in range(2000):
        sent = T0 + tick * 10**7
        device = sent + 3_200_000_000 + (sent - T0) * 150 // 10**6
        if tick >= 1200:
            device = 500_000_000 + (sent - T0 - 12 * 10**9)
        arrived = sent + 100_000 + round(rng.expovariate(1 / 1e6))
        frames = [(1, tick, device, b"x")] if tick % 2 else [(2, tick, 0, b"-"), (1, tick, device, b"x")]
        batches.append((arrived, frames))
    write_recording(path, batches)


def test_scan_estimates_the_device_clock(tmp_path, tz):
    tz("UTC")
    rec = str(tmp_path / "clock.mcap")
    clock_recording(rec)
    status, text, err = show([rec], scan=True)
    assert (status, err) == (0, "")

    first, after = re.findall(r"clock segment (\d): from (\S+) \((.*)\): offset ([+-][\d.]+) s  drift ([+-][\d.]+) ppm",
                              text)
    assert (first[0], first[2]) == ("0", "first") and first[1].startswith("2023-11-14T22:13:20.")
    # Its offset where it ended: 3.2 s + 12 s x 150 ppm, less the link's 0.1 ms.
    assert abs(float(first[3]) - 3.2018) < 0.0005 and abs(float(first[4]) - 150) < 5
    # Found at the first frame after the reboot.
    assert after[:3] == ("1", after[1], "device time went back") and after[1].startswith("2023-11-14T22:13:32.00")
    rebooted_offset_s = (500_000_000 - T0 - 12 * 10**9) / 1e9
    assert abs(float(after[3]) - rebooted_offset_s) < 0.0005 and abs(float(after[4])) < 5
    # The headline is the estimate now: the rebooted clock's.
    m = re.search(r"^  device clock: offset ([+-][\d.]+) s  drift ([+-][\d.]+) ppm  bound ([\d.]+) ms  "
                  r"\(1 clock step; last: device time went back\)$", text, re.M)
    assert m, text
    assert abs(float(m.group(1)) - rebooted_offset_s) < 0.0005
    assert 0 < float(m.group(3)) < 0.5


def summary_changed(data: bytes, change) -> tuple[bytes, int]:
    """``data`` with ``change(data, summary_start)`` applied; and where the summary starts."""
    summary_start = int.from_bytes(data[-8 - 20:-8 - 12], "little")
    return change(bytearray(data), summary_start), summary_start


def flip_statistics(data: bytearray, start: int) -> bytearray:
    at = start
    while data[at] != 0x0B:  # the statistics record
        at += 9 + int.from_bytes(data[at + 1:at + 9], "little")
    data[at + 9] ^= 0x01  # its message count, the first field: 601 for 600
    return data


def no_crc(data: bytearray, start: int) -> bytearray:
    data[-8 - 4:-8] = b"\0\0\0\0"
    return data


@pytest.mark.parametrize("change, status, says", [
    # A summary whose CRC fails is not believed: no count of frames is shown from it.
    (flip_statistics, 1, "creader info: {path}: damaged: the summary at offset {start} fails its CRC check\n"),
    # A writer that wrote no CRC: shown, and said so.
    (no_crc, 0, "  checksums:   none in the summary: written without one, so it is not checked\n"),
])
def test_the_summary_is_believed_only_when_its_crc_holds(tmp_path, change, status, says):
    rec = tmp_path / "r.mcap"
    outage_recording(str(rec))
    data, start = summary_changed(rec.read_bytes(), change)
    rec.write_bytes(data)
    got, text, err = show([str(rec)])
    assert got == status
    assert says.format(path=rec, start=start) in (err if status else text)
    assert (text if status else err) == ""
