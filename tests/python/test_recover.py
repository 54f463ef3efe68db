"""The recover command: a recording cut short at any point comes back as a
complete file holding exactly the messages of its complete chunks, with
their channels, schemas and metadata; the outputs it refuses to write."""

from __future__ import annotations

import argparse
import io
import os

import pytest
from mcap.reader import make_reader
from mcap.writer import Writer

from creader import recover
from creader.recording import RAW_DESCRIPTOR_SET, RAW_SCHEMA_NAME, Recording
from creader.schema import TypedSchema
from support.recordings import write_recording

T0 = 1_700_000_000 * 10**9


def recording(path, compression="zstd"):
    """Streams 3 (named), 9 (typed) and 4 over many small chunks, one batch
    per millisecond (so the chunks' time spans do not overlap)."""
    batches = [(T0 + i * 10**6, [(3, i, -i, b"a" * (i % 7)), (9, i, i, b"\x08%c" % (i % 100)),
                                 (4, 2 * i, i << 40, bytes(range(i % 256)))]) for i in range(120)]
    write_recording(path, batches, compression=compression, chunk_bytes=1500, names={3: "imu"},
                    typed={9: TypedSchema("demo.Imu", b"\x0a\x03abc")})


def summary_of(path):
    with open(path, "rb") as f:
        return make_reader(f).get_summary()


def frames(path):
    with Recording(path) as r:
        return [(f.stream_id, f.seq, f.ts_ns, f.log_time_ns, bytes(f.payload)) for f in r.frames()]


def run(file, out_path, force=False):
    out, err = io.StringIO(), io.StringIO()
    status = recover.run(file, out_path=out_path, force=force, out=out, err=err)
    return status, out.getvalue(), err.getvalue()


# Where a file is cut, from its complete form's summary and size.
CUTS = {
    "after the header": lambda s, size: s.chunk_indexes[0].chunk_start_offset,
    "mid first chunk": lambda s, size: s.chunk_indexes[0].chunk_start_offset + s.chunk_indexes[0].chunk_length // 2,
    "at the end of a chunk, before its indexes": lambda s, size: (
        s.chunk_indexes[1].chunk_start_offset + s.chunk_indexes[1].chunk_length),
    "inside a chunk's indexes": lambda s, size: (
        s.chunk_indexes[1].chunk_start_offset + s.chunk_indexes[1].chunk_length + 5),
    "after a chunk's indexes": lambda s, size: s.chunk_indexes[2].chunk_start_offset,
    "one byte into a chunk": lambda s, size: s.chunk_indexes[3].chunk_start_offset + 1,
    "mid last chunk": lambda s, size: s.chunk_indexes[-1].chunk_start_offset + 40,
    "last chunk but one byte": lambda s, size: (
        s.chunk_indexes[-1].chunk_start_offset + s.chunk_indexes[-1].chunk_length - 1),
    "inside the summary": lambda s, size: size - 100,
    "one byte short": lambda s, size: size - 1,
    "whole": lambda s, size: size,
}


@pytest.mark.parametrize("compression", ["zstd", "none"])
@pytest.mark.parametrize("cut_at", list(CUTS))
def test_a_cut_file_gives_back_exactly_its_complete_chunks(tmp_path, compression, cut_at):
    whole, cut, fixed = str(tmp_path / "whole.mcap"), str(tmp_path / "cut.mcap"), str(tmp_path / "fixed.mcap")
    recording(whole, compression)
    summary = summary_of(whole)
    data = (tmp_path / "whole.mcap").read_bytes()
    assert len(summary.chunk_indexes) > 6
    n = CUTS[cut_at](summary, len(data))
    (tmp_path / "cut.mcap").write_bytes(data[:n])
    status, out, err = run(cut, fixed)
    assert (status, err) == (0, "")
    complete = [c for c in summary.chunk_indexes if c.chunk_start_offset + c.chunk_length <= n]
    last = max((c.message_end_time for c in complete), default=-1)
    want = [f for f in frames(whole) if f[3] <= last]
    assert frames(fixed) == want
    # Channels and schemas as they were, ids included.
    got = summary_of(fixed)
    for ch in got.channels.values():
        old = summary.channels[ch.id]
        assert (ch.topic, ch.message_encoding, ch.metadata) == (old.topic, old.message_encoding, old.metadata)
        schema, old_schema = got.schemas.get(ch.schema_id), summary.schemas.get(old.schema_id)
        assert (schema.name, schema.encoding, schema.data) == (old_schema.name, old_schema.encoding,
                                                               old_schema.data)
    streams = len({f[0] for f in want})
    line = f"recovered {len(want)} messages of {streams} stream{'' if streams == 1 else 's'} into {fixed}"
    if n >= summary.chunk_indexes[-1].chunk_start_offset + summary.chunk_indexes[-1].chunk_length + \
            summary.chunk_indexes[-1].message_index_length:
        assert out == line + "\n"  # the data section is whole
    else:
        # Reading stops after the last complete record before the cut.
        ends = [c.chunk_start_offset for c in summary.chunk_indexes] + [
            c.chunk_start_offset + c.chunk_length for c in summary.chunk_indexes]
        good = max(e for e in ends if e <= n)
        tail = (f"the last {n - good} bytes of {cut} were unreadable (a record cut short at offset {good})"
                if n > good else f"{cut} ends at offset {good} without a summary")
        assert out == f"{line}; {tail}\n"


@pytest.mark.parametrize("content, reason", [
    (b"", "not an MCAP file"),
    (b"\x89MCA", "not an MCAP file"),
    (b"this is a text file, not a recording\n", "not an MCAP file"),
    (b"\x89MCAP0\r\n\x01\x20\x00", "cut short inside its header: nothing to recover"),
])
def test_nothing_to_recover(tmp_path, content, reason):
    bad, fixed = tmp_path / "bad.mcap", str(tmp_path / "fixed.mcap")
    bad.write_bytes(content)
    assert run(str(bad), fixed) == (1, "", f"creader recover: {bad}: {reason}\n")
    assert os.listdir(tmp_path) == ["bad.mcap"]


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_a_damaged_chunk_is_skipped_and_counted(tmp_path, compression):
    whole, fixed = tmp_path / "whole.mcap", str(tmp_path / "fixed.mcap")
    recording(str(whole), compression)
    summary = summary_of(str(whole))
    second = summary.chunk_indexes[1]
    want = [f for f in frames(str(whole)) if not second.message_start_time <= f[3] <= second.message_end_time]
    data = bytearray(whole.read_bytes())
    data[second.chunk_start_offset + second.chunk_length - 3] ^= 0x01  # its data: the CRC disagrees
    whole.write_bytes(data)
    status, out, err = run(str(whole), fixed)
    assert status == 1 and out.startswith(f"recovered {len(want)} messages")
    assert err == (f"creader recover: {whole}: 1 damaged chunk skipped, their messages left out (first: the "
                   f"chunk at offset {second.chunk_start_offset} ") + err.split(f"{second.chunk_start_offset} ", 1)[1]
    assert err.count("\n") == 1
    assert want and frames(fixed) == want  # every other chunk, before and after it


def test_session_metadata_and_names_survive(tmp_path):
    """A file in the layout with RawFrame channels, names and a session
    record, cut where the summary begins."""
    whole, cut, fixed = tmp_path / "whole.mcap", tmp_path / "cut.mcap", str(tmp_path / "fixed.mcap")
    session = {"device": "/dev/ttyACM0", "started": "2023-11-14T22:13:20+00:00", "version": "0.2.0"}
    with open(whole, "wb") as f:
        w = Writer(f, chunk_size=300)
        w.start(library="creader record 0.2.0")
        raw = w.register_schema(RAW_SCHEMA_NAME, "protobuf", RAW_DESCRIPTOR_SET)
        chs = [w.register_channel(f"/stream/{s}", "protobuf", raw, {"name": f"s{s}"}) for s in (1, 2)]
        w.add_metadata("creader.session", session)
        for i in range(50):
            w.add_message(chs[i % 2], T0 + i, b"\x22\x01%c" % i, i, i)
        w.finish()
    data = whole.read_bytes()
    cut.write_bytes(data[:-30])  # inside the footer
    status, out, err = run(str(cut), fixed)
    assert (status, err) == (0, "")
    assert out.startswith(f"recovered 50 messages of 2 streams into {fixed}")
    with open(fixed, "rb") as f:
        reader = make_reader(f)
        assert [(m.name, m.metadata) for m in reader.iter_metadata()] == [("creader.session", session)]
        assert reader.get_header().library == "creader record 0.2.0"
        assert {c.topic: c.metadata for c in reader.get_summary().channels.values()} == {
            "/stream/1": {"name": "s1"}, "/stream/2": {"name": "s2"}}
    with Recording(fixed) as r:
        assert r.stream_names == {1: "s1", 2: "s2"}
        assert [bytes(f.payload) for f in r.frames()] == [bytes([i]) for i in range(50)]


@pytest.mark.parametrize("case, force, status, reason", [
    ("exists", False, 1, "{out}: exists (--force overwrites it)"),
    ("exists", True, 0, ""),
    ("is the input", True, 2, "--out {out}: is the input file {file}; not writing over it"),
    ("is the input", False, 2, "--out {out}: is the input file {file}; not writing over it"),
    ("links to the input", True, 2, "--out {out}: is the input file {file}; not writing over it"),
    ("no such directory", False, 1, "{out}: cannot create: No such file or directory"),
    ("missing input", False, 1, "{file}: cannot open: No such file or directory"),
])
def test_outputs_it_will_not_write(tmp_path, case, force, status, reason):
    file = str(tmp_path / "in.mcap")
    recording(file)
    out = {"exists": str(tmp_path / "old.mcap"), "is the input": file,
           "no such directory": str(tmp_path / "nowhere" / "x.mcap"), "missing input": str(tmp_path / "y.mcap"),
           "links to the input": str(tmp_path / "link.mcap")}[case]
    if case == "links to the input":
        os.symlink(file, out)
    if case == "exists":
        (tmp_path / "old.mcap").write_bytes(b"keep me")
    if case == "missing input":
        file = str(tmp_path / "gone.mcap")
    before = sorted(os.listdir(tmp_path))
    got_status, text, err = run(file, out, force=force)
    assert got_status == status
    if status:
        assert (text, err) == ("", f"creader recover: {reason.format(out=out, file=file)}\n")
        assert sorted(os.listdir(tmp_path)) == before  # nothing written, no leftover
        if case == "exists":
            assert (tmp_path / "old.mcap").read_bytes() == b"keep me"
    else:
        assert frames(out) == frames(file)
        assert sorted(os.listdir(tmp_path)) == before


def test_the_command_line_reaches_run(tmp_path, capsys):
    p = argparse.ArgumentParser(prog="creader")
    recover.add_parser(p.add_subparsers(dest="command", required=True))
    file, out = str(tmp_path / "in.mcap"), str(tmp_path / "out.mcap")
    recording(file)
    args = p.parse_args(["recover", file, "--out", out])
    assert args.func(args) == 0
    assert capsys.readouterr().out.startswith("recovered 360 messages of 3 streams into ")
    args = p.parse_args(["recover", file, "--out", out])
    assert args.func(args) == 1
    args = p.parse_args(["recover", file, "--out", out, "--force"])
    assert args.func(args) == 0
    with pytest.raises(SystemExit):
        p.parse_args(["recover", file])  # --out is required
