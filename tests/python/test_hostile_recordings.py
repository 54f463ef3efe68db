"""Every command that reads a recording, over damaged and crafted files:
each ends with one line on standard error and a defined status, never a
traceback, within a memory and a time bound, and nothing it writes comes
from a part of the file that failed its check.

The commands run in this process (replay on a thread, with a consumer on
its terminal), so that the table stays quick; the memory each takes is
what tracemalloc sees allocated at its peak, which includes every buffer
a read allocates for a file's declared sizes.
"""

from __future__ import annotations

import io
import os
import random
import struct
import threading
import time
import tracemalloc
import zlib

import _creader
import pytest
from mcap.data_stream import RecordBuilder
from mcap.opcode import Opcode
from mcap.records import Channel, Chunk, ChunkIndex, DataEnd, Header, Statistics
from mcap.writer import Writer

from creader import export, info, plot, recover, replay
from creader.recording import RAW_DESCRIPTOR_SET, FrameWriter, Recording
from support.recordings import frames_of

MAGIC = b"\x89MCAP0\r\n"
T0 = 1_700_000_000_000_000_000
# What one command may allocate on any of these files (all under 3 MiB but
# the bomb, whose real content is 8 MiB; the 65 535 channels of one take
# some 35 MiB as objects): the bounded reading keeps it far below what
# their declared sizes ask for (up to 2**62 bytes).
MEMORY_BOUND = 64 << 20
TIME_BOUND_S = 20.0  # per command, on a loaded 2-core machine; most take milliseconds


# -- the files -----------------------------------------------------------------


def sound(path: str) -> None:
    """A recording as record writes it, uncompressed so that a flipped bit
    lands in a frame: four chunks, two streams, a session record."""
    with open(path, "wb") as f:
        w = FrameWriter(f, compression="none", chunk_bytes=600, names={1: "imu"})
        for i in range(40):
            w.add(frames_of([(1, i, i, b"p%03d" % i * 8), (2, i, -i, b"q" * (i % 7))]), T0 + i * 10_000_000)
        w.finish(metadata={"creader.session": {"device": "/dev/ttyACM0"}})


def records(data: bytes) -> list[tuple[int, int, int]]:
    """(offset, opcode, length) of each top-level record of a sound file."""
    out, pos = [], len(MAGIC)
    while pos < len(data) - len(MAGIC):
        op, length = struct.unpack_from("<BQ", data, pos)
        out.append((pos, op, length))
        pos += 9 + length
    return out


def with_summary_crc(data: bytes) -> bytes:
    """``data`` with its footer's summary CRC made right again, so that a
    crafted summary passes that check and meets the ones behind it."""
    footer = len(data) - len(MAGIC) - 29
    summary_start = struct.unpack_from("<Q", data, footer + 9)[0]
    crc = zlib.crc32(data[summary_start:len(data) - len(MAGIC) - 4])
    return data[:len(data) - len(MAGIC) - 4] + struct.pack("<I", crc) + MAGIC


def record_bytes(*records_) -> bytes:
    rb = RecordBuilder()
    for r in records_:
        r.write(rb)
    return rb.end()


def file_of(data_section: bytes, summary: bytes) -> bytes:
    """Magic, header, ``data_section``, data end, ``summary``, footer (with
    the summary's CRC) and magic."""
    head = MAGIC + record_bytes(Header(profile="", library="crafted")) + data_section
    head += record_bytes(DataEnd(data_section_crc=0))
    body = head + summary
    footer = struct.pack("<BQQQ", Opcode.FOOTER, 20, len(head), 0)
    crc = zlib.crc32(summary + footer)
    return body + footer + struct.pack("<I", crc) + MAGIC


def one_chunk(compression: str, data: bytes, declared: int, crc: int, channel: Channel) -> bytes:
    """A file with ``channel`` and one chunk of ``data`` that declares
    ``declared`` bytes, indexed as it says."""
    chunk = record_bytes(Chunk(compression=compression, data=data, message_start_time=T0, message_end_time=T0,
                               uncompressed_crc=crc, uncompressed_size=declared))
    start = len(MAGIC) + len(record_bytes(Header(profile="", library="crafted")))
    index = ChunkIndex(message_start_time=T0, message_end_time=T0, chunk_start_offset=start,
                       chunk_length=len(chunk), message_index_offsets={}, message_index_length=0,
                       compression=compression, compressed_size=len(data), uncompressed_size=declared)
    stats = Statistics(message_count=1, schema_count=0, channel_count=1, attachment_count=0, metadata_count=0,
                       chunk_count=1, message_start_time=T0, message_end_time=T0, channel_message_counts={1: 1})
    return file_of(chunk, record_bytes(channel, stats, index))


RAW = Channel(id=1, topic="/stream/1", message_encoding="", schema_id=0, metadata={})


def zero_bomb() -> bytes:
    """8 MiB of zeros in a few hundred bytes of zstd, its CRC right: the
    records it holds are zero-filled, which no chunk may hold."""
    import zstandard

    zeros = bytes(8 << 20)
    return one_chunk("zstd", zstandard.ZstdCompressor(level=19).compress(zeros), len(zeros), zlib.crc32(zeros), RAW)


def typed_file(schema_data: bytes) -> bytes:
    buf = io.BytesIO()
    w = Writer(buf)
    w.start()
    schema = w.register_schema("demo.Missing", "protobuf", schema_data)
    w.add_message(w.register_channel("/stream/1", "protobuf", schema), T0, b"\x08\x01", 0)
    w.finish()
    return buf.getvalue()


def many_channels(n: int) -> bytes:
    """A summary of ``n`` channel records (ids wrap at 65 535) and no frame."""
    channels = b"".join(record_bytes(Channel(id=i % 0xFFFF + 1, topic=f"/stream/{i}", message_encoding="",
                                             schema_id=0, metadata={})) for i in range(n))
    return file_of(b"", channels)


def patched(data: bytes, offset: int, value: bytes, *, crc: bool = True) -> bytes:
    out = data[:offset] + value + data[offset + len(value):]
    return with_summary_crc(out) if crc else out


def crafted(name: str, good: bytes) -> bytes:
    recs = records(good)
    first_of = {}
    for offset, op, length in recs:
        first_of.setdefault(op, (offset, length))
    summary_start = struct.unpack_from("<Q", good, len(good) - len(MAGIC) - 20)[0]
    chunk_at = first_of[Opcode.CHUNK][0]
    if name == "random bytes":
        return random.Random(7).randbytes(4096)
    if name == "magic then random bytes":
        return MAGIC + random.Random(8).randbytes(4096)
    cuts = {"cut at 9": 9, "cut in a chunk": chunk_at + 40, "cut before the summary": summary_start,
            "cut in the footer": len(good) - 20}
    if name in cuts:
        return good[:cuts[name]]
    if name.startswith("bit flipped in "):
        op = KINDS[name[len("bit flipped in "):]]
        offset, length = first_of[op]
        at = offset + 9 + length // 2
        return good[:at] + bytes([good[at] ^ 0x10]) + good[at + 1:]
    if name == "bomb beyond the cap":
        return one_chunk("zstd", random.Random(9).randbytes(16 << 10), 512 << 20, 1, RAW)
    if name == "zero bomb":
        return zero_bomb()
    if name == "chunk length 2**62":
        return patched(good, chunk_at + 1, struct.pack("<Q", 1 << 62), crc=False)
    if name == "chunk data length 2**62":
        # opcode, length, two times, size, CRC, compression (empty), then the data's length
        return patched(good, chunk_at + 9 + 8 + 8 + 8 + 4 + 4, struct.pack("<Q", 1 << 62), crc=False)
    if name == "summary record length 2**62":
        return patched(good, summary_start + 1, struct.pack("<Q", 1 << 62))
    if name == "summary string length 2**32-1":
        # the first summary record is a schema: id (2), then its name's length
        return patched(good, summary_start + 9 + 2, b"\xff\xff\xff\xff")
    if name == "chunk index offset 2**62":
        index_at = next(o for o, op, _ in recs if op == Opcode.CHUNK_INDEX)
        return patched(good, index_at + 9 + 16, struct.pack("<Q", 1 << 62))
    if name == "chunk index repeated 1 000 times":
        at, _, length = next(r for r in recs if r[1] == Opcode.CHUNK_INDEX)
        index = good[at:at + 9 + length]
        return with_summary_crc(good[:at] + index * 1_000 + good[at + 9 + length:])
    if name == "footer summary start 2**62":
        return patched(good, len(good) - len(MAGIC) - 20, struct.pack("<Q", 1 << 62), crc=False)
    if name == "garbage schema":
        return typed_file(b"\xff\x01garbage")
    if name == "schema lacking its type":
        return typed_file(RAW_DESCRIPTOR_SET)
    if name == "70 000 channels":
        return many_channels(70_000)
    raise AssertionError(name)


KINDS = {"header": Opcode.HEADER, "schema": Opcode.SCHEMA, "channel": Opcode.CHANNEL, "chunk": Opcode.CHUNK,
         "message index": Opcode.MESSAGE_INDEX, "metadata": Opcode.METADATA, "data end": Opcode.DATA_END,
         "statistics": Opcode.STATISTICS, "chunk index": Opcode.CHUNK_INDEX,
         "metadata index": Opcode.METADATA_INDEX, "summary offset": Opcode.SUMMARY_OFFSET,
         "footer": Opcode.FOOTER}

FILES = [
    "random bytes", "magic then random bytes", "cut at 9", "cut in a chunk", "cut before the summary",
    "cut in the footer", *(f"bit flipped in {k}" for k in KINDS), "bomb beyond the cap", "zero bomb",
    "chunk length 2**62", "chunk data length 2**62", "summary record length 2**62",
    "summary string length 2**32-1", "chunk index offset 2**62", "chunk index repeated 1 000 times",
    "footer summary start 2**62", "garbage schema",
    "schema lacking its type", "70 000 channels",
]


# The files made from the sound one: what export gives of them must be rows of it.
DERIVED = {n for n in FILES if n.startswith(("cut ", "bit flipped", "chunk ", "summary ", "footer "))}


# -- the commands ----------------------------------------------------------------


def run_replay(path: str, out: io.StringIO, err: io.StringIO) -> int:
    """replay at full speed on a thread, with a consumer that drains the
    terminal; what it served is kept in ``out`` after the path line."""
    result: list[int] = []
    stop = threading.Event()
    printed = _Lines()
    thread = threading.Thread(target=lambda: result.append(replay.run(path, speed=0, out=printed, err=err,
                                                                      stop=stop)))
    thread.start()
    served = bytearray()
    fd = -1
    deadline = time.monotonic() + TIME_BOUND_S
    try:
        while thread.is_alive() and time.monotonic() < deadline:
            if fd < 0 and printed.first:
                fd = os.open(printed.first, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            if fd >= 0:
                try:
                    served += os.read(fd, 1 << 16)
                except BlockingIOError:
                    pass
            thread.join(0.01)
    finally:
        stop.set()
        thread.join(TIME_BOUND_S)
        if fd >= 0:
            os.close(fd)
    assert not thread.is_alive() and result, "replay did not end"
    out.write(served.hex())
    return result[0]


class _Lines(io.StringIO):
    """A text stream that keeps its first line apart once it is complete."""

    first = ""

    def write(self, s: str) -> int:
        n = super().write(s)
        if not self.first and "\n" in self.getvalue():
            self.first = self.getvalue().split("\n", 1)[0]
        return n


COMMANDS = {
    "info": lambda f, d, out, err: info.run([f], out=out, err=err),
    "info --scan": lambda f, d, out, err: info.run([f], scan=True, out=out, err=err),
    "export csv": lambda f, d, out, err: export.run(f, out_path=str(d / "x.csv"), out=out, err=err),
    "export jsonl": lambda f, d, out, err: export.run(f, format="jsonl", out_path=str(d / "x.jsonl"), out=out,
                                                     err=err),
    "export --skip-damaged": lambda f, d, out, err: export.run(f, out_path=str(d / "s.csv"), skip_damaged=True,
                                                               out=out, err=err),
    "plot": lambda f, d, out, err: plot.run(f, str(d / "p.png"), out=out, err=err),
    "recover": lambda f, d, out, err: recover.run(f, out_path=str(d / "fixed.mcap"), out=out, err=err),
    "replay": lambda f, d, out, err: run_replay(f, out, err),
}


def csv_rows(path) -> set[bytes]:
    with open(path, "rb") as f:
        return set(f.read().splitlines()[1:])


@pytest.fixture(scope="module")
def good(tmp_path_factory):
    d = tmp_path_factory.mktemp("good")
    sound(str(d / "good.mcap"))
    assert export.run(str(d / "good.mcap"), out_path=str(d / "good.csv"), out=io.StringIO()) == 0
    with Recording(str(d / "good.mcap")) as r:
        frames = {(f.stream_id, f.seq, f.ts_ns, f.payload) for f in r.frames()}
    return (d / "good.mcap").read_bytes(), csv_rows(d / "good.csv"), frames


@pytest.mark.parametrize("name", FILES)
def test_every_command_ends_in_one_line_within_bounds(tmp_path, good, name):
    data, good_rows, good_frames = good
    path = tmp_path / "in.mcap"
    path.write_bytes(crafted(name, data))
    # Every command meets 70 000 channel records in the same summary: the
    # ones that do most with them stand for the rest.
    commands = ["info", "export csv", "plot", "replay"] if name == "70 000 channels" else COMMANDS
    for command in commands:
        run = COMMANDS[command]
        out, err = io.StringIO(), io.StringIO()
        # Tracing every allocation makes parsing 70 000 records four times
        # slower: that file is traced in one command, which parses them all.
        traced = name != "70 000 channels" or command == "export csv"
        if traced:
            tracemalloc.start()
        began = time.monotonic()
        try:
            status = run(str(path), tmp_path, out, err)
        finally:
            took = time.monotonic() - began
            peak = tracemalloc.get_traced_memory()[1] if traced else 0
            tracemalloc.stop()
        text = err.getvalue()
        where = f"{command} on {name}: status {status}, {text!r}"
        assert status in (0, 1), where
        assert text.count("\n") == (0 if status == 0 else 1) and "Traceback" not in text, where
        assert peak < MEMORY_BOUND, f"{where}: {peak} bytes at the peak"
        assert took < TIME_BOUND_S, f"{where}: {took:.1f} s"
        if command.startswith("export") and name in DERIVED and os.path.exists(tmp_path / "x.csv"):
            # Rows of chunks that held, never a row changed by the damage.
            assert csv_rows(tmp_path / "x.csv") <= good_rows, where
        if command == "replay" and name in DERIVED:
            # Frames of chunks that held, each as recorded, never one re-framed from damage.
            served, _ = _creader.deframe(bytes.fromhex(out.getvalue()))
            assert {(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in served} <= good_frames, where
        for leftover in ("x.csv", "x.jsonl", "s.csv", "p.png", "fixed.mcap"):
            if os.path.exists(tmp_path / leftover):
                os.unlink(tmp_path / leftover)
    assert path.read_bytes() == crafted(name, data)  # no command wrote onto its input


@pytest.mark.parametrize("seed", range(40))
def test_a_flipped_bit_anywhere_never_changes_what_is_exported(tmp_path, good, seed):
    """A bit flipped at random: export gives the rows of the sound file, or
    fewer and says so; it never gives a changed one."""
    data, good_rows, _ = good
    rng = random.Random(seed)
    at = rng.randrange(len(data))
    path = tmp_path / "in.mcap"
    path.write_bytes(data[:at] + bytes([data[at] ^ (1 << rng.randrange(8))]) + data[at + 1:])
    for skip in (False, True):
        err = io.StringIO()
        status = export.run(str(path), out_path=str(tmp_path / "x.csv"), skip_damaged=skip, out=io.StringIO(),
                            err=err)
        assert err.getvalue().count("\n") == (0 if status == 0 else 1), err.getvalue()
        if os.path.exists(tmp_path / "x.csv"):
            rows = csv_rows(tmp_path / "x.csv")
            assert rows <= good_rows
            assert status == 1 or rows == good_rows, (at, err.getvalue())
