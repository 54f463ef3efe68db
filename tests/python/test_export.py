"""The export command: every frame of a recording as CSV or JSON lines, in
both layouts of a recording, selected by stream and by time, typed streams
decoded, and the inputs it refuses."""

from __future__ import annotations

import argparse
import base64
import csv
import io
import json
import os
import pathlib
import random
import sys

import pytest
from mcap.reader import make_reader
from mcap.writer import Writer

from creader import _command, export
from creader.recording import RAW_DESCRIPTOR_SET, RAW_SCHEMA_NAME, Recording
from creader.schema import TypedSchema
from support.recordings import U64, write_recording

T0 = 1_700_000_000 * 10**9

# Negative and extreme timestamps, empty and long payloads, a named and an
# unnamed stream interleaved; one batch per millisecond.
ROWS = [
    (3, 0, -1, b"a"),
    (9, 7, 1_700_000_000_123_456_789, b"\0\0\0"),
    (3, 1, -5_000_000_001, b""),
    (9, 8, 0, bytes(range(256)) * 4),
    (3, 2, (1 << 63) - 1, b"z" * 40),
]
NAMES = {3: 'imu, "left"'}  # a name that CSV must quote


def frames_in(batches):
    """(stream, seq, ts_ns, log_time_ns, payload) of every frame, in order."""
    return [(s, q, t, log, p) for log, rows in batches for s, q, t, p in rows]


def edge_batches(n: int = 40):
    return [(T0 + i * 10**6, [(s, q + 3 * i, t, p) for s, q, t, p in ROWS]) for i in range(n)]


def raw_frame_class():
    from google.protobuf import descriptor_pb2, descriptor_pool
    from google.protobuf.message_factory import GetMessageClass

    pool = descriptor_pool.DescriptorPool()
    for fd in descriptor_pb2.FileDescriptorSet.FromString(RAW_DESCRIPTOR_SET).file:
        pool.Add(fd)
    return GetMessageClass(pool.FindMessageTypeByName(RAW_SCHEMA_NAME))


def write_by_library(path, batches, names=None):
    """A recording of RawFrame messages as protobuf itself serializes them
    (zero fields left out, a short length), written with the mcap Writer."""
    RawFrame = raw_frame_class()
    with open(path, "wb") as f:
        w = Writer(f, chunk_size=2000)
        w.start()
        schema = w.register_schema(RAW_SCHEMA_NAME, "protobuf", RAW_DESCRIPTOR_SET)
        channels = {}
        for log, rows in batches:
            for s, q, t, p in rows:
                if s not in channels:
                    meta = {"name": names[s]} if names and s in names else {}
                    channels[s] = w.register_channel(f"/stream/{s}", "protobuf", schema, meta)
                data = RawFrame(stream_id=s, seq=q, ts_ns=t, payload=p).SerializeToString()
                w.add_message(channels[s], log, data, t % U64, q)
        w.finish()


def make(path, layout, batches, names=None):
    if layout == "library":
        write_by_library(path, batches, names)
    else:
        write_recording(path, batches, names=names, chunk_bytes=700, compression=layout)


def parse_csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["stream", "name", "seq", "ts_ns", "log_time_ns", "size", "payload"]
    out = []
    for stream, name, seq, ts, log, size, payload in rows[1:]:
        data = bytes.fromhex(payload)
        assert int(size) == len(data)
        out.append(((int(stream), int(seq), int(ts), int(log), data), name or None))
    return out


def parse_jsonl(text):
    out = []
    for line in text.splitlines():
        row = json.loads(line)
        data = base64.b64decode(row["payload"])
        assert row["size"] == len(data)
        out.append(((row["stream"], row["seq"], row["ts_ns"], row["log_time_ns"], data), row["name"]))
    return out


PARSE = {"csv": parse_csv, "jsonl": parse_jsonl}


def export_text(path, **kwargs):
    out, err = io.StringIO(), io.StringIO()
    status = export.run(path, out=out, err=err, **kwargs)
    assert (status, err.getvalue()) == (0, "")
    return out.getvalue()


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("layout", ["zstd", "lz4", "none", "library"])
def test_every_frame_comes_out_as_recorded(tmp_path, fmt, layout):
    rec = str(tmp_path / "r.mcap")
    batches = edge_batches()
    make(rec, layout, batches, NAMES)
    got = PARSE[fmt](export_text(rec, format=fmt))
    assert [frame for frame, _ in got] == frames_in(batches)
    assert {name for (frame, name) in got if frame[0] == 3} == {NAMES[3]}
    assert {name for (frame, name) in got if frame[0] == 9} == {None}
    # The reader every other command uses agrees.
    with Recording(rec) as r:
        assert [frame for frame, _ in got] == [(f.stream_id, f.seq, f.ts_ns, f.log_time_ns, f.payload)
                                               for f in r.frames()]


@pytest.mark.parametrize("streams, start, end", [
    ({3}, None, None),
    ({9, 4}, None, None),  # a stream that is not there is no matter
    (None, 0.010, None),
    (None, None, 0.010),  # up to, not including, 10 ms
    (None, 0.0105, 0.0205),  # between two batches
    ({9}, 0.005, 0.033),
    (None, 0.0, 100.0),
    (None, 0.0, 1e300),  # an end past the last frame is the end
])
def test_streams_and_time_range_select_frames(tmp_path, streams, start, end):
    rec = str(tmp_path / "r.mcap")
    batches = edge_batches()
    write_recording(rec, batches, chunk_bytes=300)  # many chunks, most skipped by a narrow range
    got = parse_csv(export_text(rec, streams=streams, start_s=start, end_s=end))
    lo = T0 + round((start or 0) * 1e9)
    hi = T0 + round(end * 1e9) if end is not None and end < 1e6 else 1 << 64
    want = [f for f in frames_in(batches) if (streams is None or f[0] in streams) and lo <= f[3] < hi]
    assert [frame for frame, _ in got] == want


@pytest.mark.parametrize("text, inside, outside", [
    ("1", [1], [0, 2]),
    ("1,3-5", [1, 3, 4, 5], [2, 6]),
    (" 2 , 7-7 ", [2, 7], [6, 8]),
    ("0,4294967295", [0, 4294967295], [1, 4294967294]),
    ("10-4294967295", [10, 4294967295], [9]),
])
def test_stream_lists(text, inside, outside):
    selection = _command.stream_selection(text)
    assert [i in selection for i in inside + outside] == [True] * len(inside) + [False] * len(outside)


def parser():
    p = argparse.ArgumentParser(prog="creader")
    export.add_parser(p.add_subparsers(dest="command", required=True))
    return p


@pytest.mark.parametrize("argv, reason", [
    (["--streams", ""], "'' is neither"),
    (["--streams", "1,,2"], "'' is neither"),
    (["--streams", "a"], "'a' is neither"),
    (["--streams", "5-3"], "'5-3' in '5-3' is an empty range"),
    (["--streams", "-1"], "'-1' is neither"),
    (["--streams", "4294967296"], "a stream id beyond"),
    (["--streams", "1-2-3"], "'1-2-3' is neither"),
    (["--start", "-1"], "must be 0 seconds or more"),
    (["--end", "nan"], "must be 0 seconds or more"),
    (["--start", "soon"], "not a number of seconds"),
    (["--format", "xml"], "invalid choice"),
    (["--time", "wall"], "invalid choice"),
])
def test_malformed_options_are_usage_errors(capsys, argv, reason):
    with pytest.raises(SystemExit) as e:
        parser().parse_args(["export", "x.mcap", *argv])
    assert e.value.code == 2
    assert reason in capsys.readouterr().err


def test_the_command_line_reaches_run(tmp_path, capsys):
    rec, csv_out = str(tmp_path / "r.mcap"), str(tmp_path / "r.csv")
    batches = edge_batches(3)
    write_recording(rec, batches)
    args = parser().parse_args(["export", rec, "--streams", "9", "--start", "0.001", "--out", csv_out])
    assert args.func(args) == 0
    assert capsys.readouterr().out == f"{csv_out}: 4 frames of 1 stream\n"
    with open(csv_out) as f:
        got = parse_csv(f.read())
    assert [frame for frame, _ in got] == [f for f in frames_in(batches) if f[0] == 9 and f[3] > T0]


def another_programs_file(path):
    with open(path, "wb") as f:
        w = Writer(f)
        w.start()
        ch = w.register_channel("/camera/left", "json", 0)
        w.add_message(ch, T0, b"{}", T0)
        w.finish()


def bad_input(tmp_path, case):
    """(file, options) of one refused input."""
    rec = str(tmp_path / "r.mcap")
    write_recording(rec, edge_batches(3))
    if case == "not mcap":
        (tmp_path / "notes.txt").write_text("hello\n")
        return str(tmp_path / "notes.txt"), {}
    if case == "truncated":
        with open(rec, "rb") as f:
            data = f.read()
        (tmp_path / "cut.mcap").write_bytes(data[: len(data) // 2])
        return str(tmp_path / "cut.mcap"), {}
    if case == "another program's":
        another_programs_file(str(tmp_path / "other.mcap"))
        return str(tmp_path / "other.mcap"), {}
    if case == "missing":
        return str(tmp_path / "none.mcap"), {}
    if case == "not a RawFrame":
        with open(tmp_path / "bad.mcap", "wb") as f:
            w = Writer(f)
            w.start()
            schema = w.register_schema(RAW_SCHEMA_NAME, "protobuf", RAW_DESCRIPTOR_SET)
            w.add_message(w.register_channel("/stream/1", "protobuf", schema), T0, b"\x0f\x00", 0)
            w.finish()
        return str(tmp_path / "bad.mcap"), {"format": "jsonl"}
    if case == "start after end":
        return rec, {"start_s": 2.0, "end_s": 1.0}
    if case == "start at end":
        return rec, {"start_s": 1.0, "end_s": 1.0}
    if case == "no such stream":
        return rec, {"streams": {1, 2}}
    if case == "start past the end":
        return rec, {"start_s": 0.5}
    if case == "start 1e300":
        return rec, {"start_s": 1e300}
    if case == "out is the input":
        return rec, {"out_path": rec}
    if case == "out links to the input":
        os.symlink(rec, tmp_path / "link.csv")
        return rec, {"out_path": str(tmp_path / "link.csv")}
    if case == "out is a hard link of the input":
        os.link(rec, tmp_path / "hard.csv")
        return rec, {"out_path": str(tmp_path / "hard.csv")}
    if case in ("garbage schema", "schema lacking its type"):
        data = b"\xff\x01garbage" if case == "garbage schema" else RAW_DESCRIPTOR_SET
        with open(tmp_path / "typed.mcap", "wb") as f:
            w = Writer(f)
            w.start()
            schema = w.register_schema("demo.Missing", "protobuf", data)
            w.add_message(w.register_channel("/stream/1", "protobuf", schema), T0, b"\x08\x01", 0)
            w.finish()
        return str(tmp_path / "typed.mcap"), {"format": "jsonl"}
    if case == "unwritable":
        return rec, {"out_path": str(tmp_path / "missing-dir" / "x.csv")}
    if case == "full":
        return rec, {"out_path": "/dev/full"}
    raise AssertionError(case)


@pytest.mark.parametrize("case, status, reason", [
    ("not mcap", 1, "{file}: not an MCAP file"),
    ("truncated", 1, "{file}: truncated or damaged"),
    ("another program's", 1, "{file}: channel 1 has topic '/camera/left'"),
    ("missing", 1, "{file}: cannot open: No such file or directory"),
    ("not a RawFrame", 1, "{file}: damaged: the chunk at offset "),
    ("start past the end", 1, "{file}: --start 0.5 s is past the recording's end (0.002 s after its start)"),
    ("start 1e300", 1, "{file}: --start 1e+300 s is past the recording's end"),
    ("out is the input", 2, "--out {out}: is the input file {file}; not writing over it"),
    ("out links to the input", 2, "--out {out}: is the input file {file}; not writing over it"),
    ("out is a hard link of the input", 2, "--out {out}: is the input file {file}; not writing over it"),
    ("garbage schema", 1, "{file}: stream 1: its schema 'demo.Missing' cannot be read"),
    ("schema lacking its type", 1, "{file}: stream 1: its schema 'demo.Missing' cannot be read"),
    ("start after end", 2, "--start 2 is not before --end 1"),
    ("start at end", 2, "--start 1 is not before --end 1"),
    ("no such stream", 1, "{file}: has none of the streams asked for (its streams: 3, 9)"),
    ("unwritable", 1, "{out}: cannot create: No such file or directory"),
    ("full", 1, "/dev/full: cannot write: No space left on device"),
])
def test_bad_input_fails_in_one_line(tmp_path, case, status, reason):
    file, options = bad_input(tmp_path, case)
    before = pathlib.Path(file).read_bytes() if os.path.exists(file) else None
    out, err = io.StringIO(), io.StringIO()
    assert export.run(file, out=out, err=err, **options) == status
    line = err.getvalue()
    assert line.startswith("creader export: " + reason.format(file=file, out=options.get("out_path")))
    assert line.count("\n") == 1 and line.endswith("\n")
    assert out.getvalue() == ""
    if before is not None:
        assert pathlib.Path(file).read_bytes() == before  # the input is never written


# -- typed streams -------------------------------------------------------------


@pytest.fixture
def typed_recording(tmp_path):
    """Stream 5 of a protobuf type (with an int64, which JSON writes as a
    string), stream 6 raw; and the type's class."""
    from google.protobuf import descriptor_pb2, descriptor_pool
    from google.protobuf.message_factory import GetMessageClass

    fd = descriptor_pb2.FileDescriptorProto(name="demo/imu.proto", package="demo", syntax="proto3")
    msg = fd.message_type.add(name="Imu")
    F = descriptor_pb2.FieldDescriptorProto
    msg.field.add(name="ax", number=1, type=F.TYPE_DOUBLE, label=F.LABEL_OPTIONAL)
    msg.field.add(name="count", number=2, type=F.TYPE_INT64, label=F.LABEL_OPTIONAL)
    msg.field.add(name="label", number=3, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fd)
    Imu = GetMessageClass(pool.FindMessageTypeByName("demo.Imu"))
    schema = TypedSchema("demo.Imu", descriptor_pb2.FileDescriptorSet(file=[fd]).SerializeToString())
    rec = str(tmp_path / "typed.mcap")
    batches = [(T0 + i, [(5, i, i, Imu(ax=i / 2, count=i, label=f"imu{i}").SerializeToString()),
                         (6, i, i, b"raw%d" % i)]) for i in range(4)]
    write_recording(rec, batches, typed={5: schema})
    return rec, batches


def test_typed_streams_are_decoded_in_jsonl(typed_recording):
    rec, batches = typed_recording
    rows = [json.loads(line) for line in export_text(rec, format="jsonl").splitlines()]
    assert [(r["stream"], base64.b64decode(r["payload"])) for r in rows] == [(s, p) for s, _, _, _, p in
                                                                              frames_in(batches)]
    typed = [r["fields"] for r in rows if r["stream"] == 5]
    # protobuf's JSON leaves out fields at their defaults (ax and count of the first).
    assert typed == [{"label": "imu0"}] + [{"ax": i / 2, "count": str(i), "label": f"imu{i}"} for i in range(1, 4)]
    assert all("fields" not in r for r in rows if r["stream"] == 6)


@pytest.fixture
def without_mcap_protobuf(monkeypatch):
    """mcap-protobuf-support as if not installed: its import fails."""
    for name in [m for m in sys.modules if m.startswith("mcap_protobuf")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "mcap_protobuf", None)
    monkeypatch.setitem(sys.modules, "mcap_protobuf.decoder", None)


@pytest.mark.parametrize("fmt, streams, status", [
    ("jsonl", None, 2),  # the typed stream is asked for in JSONL: say what is missing
    ("jsonl", {5}, 2),
    ("jsonl", {6}, 0),  # only the raw stream: nothing to decode
    ("csv", None, 0),  # CSV never decodes
])
def test_without_mcap_protobuf_only_a_typed_jsonl_export_fails(typed_recording, without_mcap_protobuf, fmt,
                                                               streams, status):
    rec, _ = typed_recording
    out, err = io.StringIO(), io.StringIO()
    assert export.run(rec, format=fmt, streams=streams, out=out, err=err) == status
    if status:
        assert err.getvalue() == ("creader export: stream 5 has the protobuf type demo.Imu: decoding it to JSON "
                                  "needs mcap-protobuf-support: pip install 'creader[proto]' (or export it "
                                  "--format csv)\n")
        assert out.getvalue() == ""
    else:
        assert err.getvalue() == "" and out.getvalue()


# -- --time ------------------------------------------------------------------


def device_recording(path, offset_s, drift_ppm, seed, reboot_at_s=None):
    """20 s at 100 Hz from one device: each frame's payload is the host
    time it was sent at; it arrives 0.1 ms plus an exponential tail later.
    Every tenth frame carries no device time. With ``reboot_at_s`` the
    device's clock restarts at 0.5 s then."""
    rng = random.Random(seed)
    batches = []
    for tick in range(2000):
        sent = T0 + tick * 10**7
        device = sent + round(offset_s * 1e9) + (sent - T0) * drift_ppm // 10**6
        if reboot_at_s is not None and sent - T0 >= reboot_at_s * 1e9:
            device = 500_000_000 + (sent - T0 - round(reboot_at_s * 1e9))
        arrived = sent + 100_000 + round(rng.expovariate(1 / 1e6))
        batches.append((arrived, [(1, tick, 0 if tick % 10 == 9 else device, b"%d" % sent)]))
    write_recording(path, batches)


def time_column(text, fmt):
    """(sent host time, ts_ns, log_time_ns, time_ns or None) of every row."""
    if fmt == "jsonl":
        rows = [json.loads(line) for line in text.splitlines()]
        return [(int(base64.b64decode(r["payload"])), r["ts_ns"], r["log_time_ns"], r["time_ns"]) for r in rows]
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["stream", "name", "seq", "ts_ns", "log_time_ns", "time_ns", "size", "payload"]
    return [(int(bytes.fromhex(r[7])), int(r[3]), int(r[4]), int(r[5]) if r[5] else None) for r in rows[1:]]


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_time_device_and_host_are_the_recorded_columns(tmp_path, fmt):
    rec = str(tmp_path / "a.mcap")
    device_recording(rec, 3.2, 150, seed=1)
    for time_kind, want in (("device", lambda ts, log: ts or None), ("host", lambda ts, log: log)):
        rows = time_column(export_text(rec, format=fmt, time=time_kind), fmt)
        assert len(rows) == 2000
        assert all(t == want(ts, log) for _, ts, log, t in rows)


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_aligned_puts_two_devices_and_a_reboot_on_the_host_timeline(tmp_path, fmt):
    """Two devices, one 3.2 s ahead and 150 ppm fast, one 7 s behind and
    80 ppm slow that reboots at 9 s: every stamped frame's aligned time is
    the host time it was sent at plus the link's 0.1 ms least delay."""
    a, b = str(tmp_path / "a.mcap"), str(tmp_path / "b.mcap")
    device_recording(a, 3.2, 150, seed=1)
    device_recording(b, -7.0, -80, seed=2, reboot_at_s=9.0)
    for rec in (a, b):
        rows = time_column(export_text(rec, format=fmt, time="aligned"), fmt)
        assert len(rows) == 2000
        assert all(t is None for _, ts, _, t in rows if ts == 0)
        errors = [t - sent - 100_000 for sent, ts, _, t in rows if ts != 0]
        assert len(errors) == 1800 and max(abs(e) for e in errors) < 100_000


def test_time_is_a_usage_error_when_unknown(tmp_path):
    rec = str(tmp_path / "a.mcap")
    device_recording(rec, 0.0, 0, seed=1)
    err = io.StringIO()
    assert export.run(rec, out=io.StringIO(), err=err, time="wall") == _command.EXIT_USAGE
    assert err.getvalue() == "creader export: --time must be one of device, host, aligned, got 'wall'\n"


def test_aligned_time_maps_by_the_segment_a_frame_was_received_in():
    from creader.recording_clock import AlignedTime
    from creader.timesync import ClockEstimate, ClockLine, Segment

    def segment(index, start_ns, gap_ns):
        line = None if gap_ns is None else ClockLine(0, gap_ns, 0.0)
        est = None if line is None else ClockEstimate(0, 0.0, 0, 0, 0, index, start_ns, line)
        return Segment(index, "x", 0, start_ns, 0, 0, 1, est)

    # Segments 0 to 2 were let go; 4 is too short to estimate.
    aligned = AlignedTime([segment(3, 1000, 10), segment(4, 2000, None), segment(5, 3000, -10)])
    got = [aligned.of(ts, log) for ts, log in [(7, 999), (7, 1000), (7, 2500), (7, 3000), (0, 3500), (7, 1500)]]
    assert got == [None, 17, None, -3, None, 17]


@pytest.mark.parametrize("compression", ["none", "zstd", "lz4"])
@pytest.mark.parametrize("skip", [False, True])
def test_a_damaged_chunk_stops_the_export_or_is_skipped_and_counted(tmp_path, compression, skip):
    rec = tmp_path / "r.mcap"
    batches = edge_batches()
    write_recording(str(rec), batches, chunk_bytes=700, compression=compression)
    with open(rec, "rb") as f:
        chunks = make_reader(f).get_summary().chunk_indexes
    bad = chunks[1]
    data = bytearray(rec.read_bytes())
    data[bad.chunk_start_offset + bad.chunk_length - 5] ^= 0x04  # inside its (compressed) records
    rec.write_bytes(data)
    out, err = io.StringIO(), io.StringIO()
    assert export.run(str(rec), out=out, err=err, skip_damaged=skip) == 1
    got = [frame for frame, _ in parse_csv(out.getvalue())]
    before = [f for f in frames_in(batches) if f[3] < bad.message_start_time]
    after = [f for f in frames_in(batches) if f[3] > bad.message_end_time]
    # Nothing of the damaged chunk, ever; with --skip-damaged, every other chunk.
    assert got == (before + after if skip else before)
    what = "1 damaged chunk skipped, their frames left out (first: the chunk" if skip else "damaged: the chunk"
    assert err.getvalue().startswith(f"creader export: {rec}: {what} at offset {bad.chunk_start_offset} ")
    assert err.getvalue().count("\n") == 1
