"""Reading an MCAP file that may be damaged or crafted: every part checked
against what the writer wrote to be checked, and every length checked
against the file before anything is allocated for it.

The ``mcap`` library trusts a record's length and a chunk's declared size
(it allocates them before reading), and checks no CRC unless asked, so this
module reads the bytes of each record itself and hands the library only
bytes already in memory to parse.

What is checked:

- the footer and the magic at both ends; the summary's CRC-32 when the
  footer has one (0 means the writer wrote none: ``Checked.summary_crc``
  says which);
- each chunk: its record lies inside the data section and matches its
  chunk index (offset, length, times, compression, sizes), its compressed
  data decompresses to exactly its declared size, and the CRC-32 of that
  matches the chunk's (0: none written);
- inside a chunk, only schema, channel and message records, each inside
  the chunk.

Bounds (what a crafted file can cost over what its real parts need):

- the summary section is read whole, at most ``MAX_SUMMARY_BYTES``, and
  the chunks and metadata records it indexes lie in the data section, none
  over another (so no part is read twice, however many indexes name it);
- a chunk's declared uncompressed size must be at most ``MAX_CHUNK_BYTES``
  and plausible against its compressed size (no more than the best ratio
  its compression can reach, ``_MAX_RATIO``); decompression is streamed and
  stops one byte past the declared size, so it never holds more than
  ``MAX_CHUNK_BYTES`` + 1 MiB, whatever the compressed data says;
- any other record is at most ``MAX_RECORD_BYTES`` and inside the file.

So a crafted file costs at most, over what its sound parts need: the
summary section read whole (``MAX_SUMMARY_BYTES``, 64 MiB; its records as
Python objects take about ten times their bytes), and one chunk at a time:
its compressed record (at most ``MAX_RECORD_BYTES`` and never more than the
file holds) and its decompressed records, which grow only as the
decompressor really produces them, up to ``MAX_CHUNK_BYTES`` (256 MiB),
held twice for a moment when the buffer becomes bytes (and a zstd frame's
window, at most 128 MiB, while it is decompressed). Every loop advances
by at least one record head (9 bytes), and a chunk may hold no record of
opcode 0, so a zero-filled chunk ends at its first byte: none loops.
"""

from __future__ import annotations

import dataclasses
import io
import os
import struct
import zlib
from collections.abc import Iterator
from typing import Any, BinaryIO

from mcap.data_stream import ReadDataStream
from mcap.exceptions import McapError
from mcap.opcode import Opcode
from mcap.records import (
    AttachmentIndex,
    Channel,
    Chunk,
    ChunkIndex,
    Footer,
    Message,
    Metadata,
    MetadataIndex,
    Schema,
    Statistics,
)
from mcap.stream_reader import StreamReader
from mcap.summary import Summary

MAGIC = b"\x89MCAP0\r\n"
MAX_SUMMARY_BYTES = 64 << 20
MAX_CHUNK_BYTES = 256 << 20
MAX_RECORD_BYTES = MAX_CHUNK_BYTES + (1 << 20)
# The most a byte of compressed data can stand for: lz4 encodes at most 255
# bytes per length byte; a zstd RLE block stands for 128 KiB with 4 bytes.
_MAX_RATIO = {"": 1, "lz4": 256, "zstd": 1 << 15}
_SLACK = 1 << 16  # frame headers and a short chunk's overhead
_MAX_ZSTD_WINDOW = 1 << 27  # the most a zstd frame may make its decompressor hold
_PIECE = 1 << 20

_RECORD_HEAD = struct.Struct("<BQ")
_FOOTER = struct.Struct("<BQQQI")  # opcode, length (20), summary start, summary offset start, summary CRC
_TAIL = _FOOTER.size + len(MAGIC)
# The records a chunk may hold.
_CHUNK_OPCODES = frozenset((int(Opcode.SCHEMA), int(Opcode.CHANNEL), int(Opcode.MESSAGE)))
# What the library's parsers raise on bytes that are not the record they expect.
PARSE_ERRORS = (McapError, struct.error, ValueError, UnicodeDecodeError, EOFError, KeyError, IndexError)


class DamagedError(Exception):
    """A part of the file that fails its check; the message is one line
    that names the byte offset."""


class TruncatedError(DamagedError):
    """A record that runs past the end of the file (or of its section)."""


class NotMcapError(Exception):
    """The file does not start (or end) as an MCAP file does."""


class NoSummaryError(Exception):
    """The file has no summary: a recorder killed while writing leaves none."""


@dataclasses.dataclass(frozen=True)
class Checked:
    """A file's summary, checked; ``summary_crc`` is False when its writer
    wrote no CRC (so nothing could be checked)."""

    summary: Summary
    summary_crc: bool
    size: int
    summary_start: int


def file_size(f: BinaryIO) -> int:
    return os.fstat(f.fileno()).st_size


def read_summary(f: BinaryIO) -> Checked:
    """The summary of ``f``; NotMcapError, NoSummaryError or DamagedError."""
    size = file_size(f)
    f.seek(0)
    if f.read(len(MAGIC)) != MAGIC:
        raise NotMcapError("not an MCAP file")
    if size < len(MAGIC) + _TAIL:
        raise NoSummaryError(f"truncated or damaged: no valid summary at the end of its {size} bytes")
    f.seek(size - _TAIL)
    tail = f.read(_TAIL)
    if tail[_FOOTER.size:] != MAGIC:
        raise NoSummaryError(f"truncated or damaged: no valid summary at the end of its {size} bytes")
    opcode, length, summary_start, offsets_start, crc = _FOOTER.unpack_from(tail)
    footer_at = size - _TAIL
    if opcode != Opcode.FOOTER or length != _FOOTER.size - _RECORD_HEAD.size:
        raise NoSummaryError(f"truncated or damaged: no valid summary at the end of its {size} bytes "
                             f"(no footer at offset {footer_at})")
    if summary_start == 0:
        raise NoSummaryError("has no summary section")
    if not len(MAGIC) <= summary_start <= footer_at or not (
        offsets_start == 0 or summary_start <= offsets_start <= footer_at
    ):
        raise DamagedError(f"the footer at offset {footer_at} points outside the file")
    if footer_at - summary_start > MAX_SUMMARY_BYTES:
        raise DamagedError(f"the summary at offset {summary_start} is larger than {MAX_SUMMARY_BYTES} bytes")
    f.seek(summary_start)
    section = f.read(footer_at - summary_start) + tail
    # The CRC covers the summary section and the footer up to the CRC itself.
    if crc and zlib.crc32(section[: len(section) - 4 - len(MAGIC)]) != crc:
        raise DamagedError(f"the summary at offset {summary_start} fails its CRC check")
    try:
        summary = _summary_of(section)
    except PARSE_ERRORS as e:
        raise DamagedError(f"the summary at offset {summary_start} cannot be read ({_why(e)})") from None
    # Each index names its own part of the data section: parts that overlap
    # (or repeat) would have one chunk read many times over.
    parts = sorted([(i.chunk_start_offset, i.chunk_length) for i in summary.chunk_indexes]
                   + [(i.offset, i.length) for i in summary.metadata_indexes])
    end = len(MAGIC)
    for offset, length in parts:
        if offset < end or offset + length > summary_start:
            raise DamagedError(f"the summary at offset {summary_start} indexes a record at offset {offset} "
                               f"outside the data section or over another")
        end = offset + length
    return Checked(summary, bool(crc), size, summary_start)


def _summary_of(section: bytes) -> Summary:
    """The summary records of ``section`` (the summary, footer and magic)
    collected as the library's Summary."""
    summary = Summary()
    for record in StreamReader(io.BytesIO(section), skip_magic=True).records:
        if isinstance(record, Statistics):
            summary.statistics = record
        elif isinstance(record, Schema):
            summary.schemas[record.id] = record
        elif isinstance(record, Channel):
            summary.channels[record.id] = record
        elif isinstance(record, ChunkIndex):
            summary.chunk_indexes.append(record)
        elif isinstance(record, MetadataIndex):
            summary.metadata_indexes.append(record)
        elif isinstance(record, AttachmentIndex):
            summary.attachment_indexes.append(record)
        elif isinstance(record, Footer):
            break
    return summary


def read_record_at(f: BinaryIO, offset: int, end: int, opcode: int) -> bytes:
    """The body of the record of ``opcode`` at ``offset``, which must end by
    ``end``; DamagedError when it is not there, or too large."""
    f.seek(offset)
    head = f.read(_RECORD_HEAD.size)
    if len(head) < _RECORD_HEAD.size:
        raise TruncatedError(f"the record at offset {offset} is cut short")
    op, length = _RECORD_HEAD.unpack(head)
    if op != opcode:
        raise DamagedError(f"the record at offset {offset} is not the one its index names")
    if offset + _RECORD_HEAD.size + length > end or length > MAX_RECORD_BYTES:
        raise DamagedError(f"the record at offset {offset} runs past its section")
    return f.read(length)


def parse(record_type: Any, body: bytes, offset: int) -> Any:
    """``body`` parsed as ``record_type`` (a class of ``mcap.records``)."""
    try:
        stream = ReadDataStream(io.BytesIO(body))
        return record_type.read(stream, len(body)) if record_type is Message else record_type.read(stream)
    except PARSE_ERRORS as e:
        raise DamagedError(f"the record at offset {offset} cannot be read ({_why(e)})") from None


def read_metadata(f: BinaryIO, checked: Checked, name: str | None = None) -> list[Metadata]:
    """The metadata records the summary points at (only those called
    ``name`` when given), each read where its index says and parsed."""
    found = []
    for index in checked.summary.metadata_indexes:
        if name is not None and index.name != name:
            continue
        body = read_record_at(f, index.offset, checked.summary_start, Opcode.METADATA)
        found.append(parse(Metadata, body, index.offset))
    return found


def read_chunk(f: BinaryIO, checked: Checked, index: ChunkIndex) -> bytes:
    """The records of the chunk ``index`` names, decompressed and checked."""
    offset = index.chunk_start_offset
    body = read_record_at(f, offset, checked.summary_start, Opcode.CHUNK)
    if _RECORD_HEAD.size + len(body) != index.chunk_length:
        raise DamagedError(f"the chunk at offset {offset} does not match its index")
    chunk = parse(Chunk, body, offset)
    if (chunk.compression, chunk.uncompressed_size, len(chunk.data), chunk.message_start_time,
            chunk.message_end_time) != (index.compression, index.uncompressed_size, index.compressed_size,
                                        index.message_start_time, index.message_end_time):
        raise DamagedError(f"the chunk at offset {offset} does not match its index")
    return chunk_records(chunk, offset)


def chunk_records(chunk: Chunk, offset: int) -> bytes:
    """A chunk's records, decompressed within the bounds above, with its CRC checked."""
    declared = chunk.uncompressed_size
    ratio = _MAX_RATIO.get(chunk.compression)
    if ratio is None:
        raise DamagedError(f"the chunk at offset {offset} has a compression this program cannot read: "
                           f"{chunk.compression!r}")
    if declared > MAX_CHUNK_BYTES or declared > len(chunk.data) * ratio + (_SLACK if ratio > 1 else 0):
        raise DamagedError(f"the chunk at offset {offset} declares {declared} bytes, more than its "
                           f"{len(chunk.data)} compressed bytes can hold")
    try:
        data = _decompress(chunk.compression, chunk.data, declared)
    except DamagedError:
        raise
    except Exception as e:  # noqa: BLE001 - each decompressor raises its own kinds for bad data
        raise DamagedError(f"the chunk at offset {offset} cannot be decompressed ({_why(e)})") from None
    if len(data) != declared:
        raise DamagedError(f"the chunk at offset {offset} decompresses to a size other than it declares")
    if chunk.uncompressed_crc and zlib.crc32(data) != chunk.uncompressed_crc:
        raise DamagedError(f"the chunk at offset {offset} fails its CRC check")
    return data


def _decompress(compression: str, data: bytes, declared: int) -> bytes:
    """At most ``declared`` + 1 bytes of ``data`` decompressed: one more than
    declared is enough to know that it is wrong."""
    if compression == "":
        return data
    limit = declared + 1
    out = bytearray()
    if compression == "zstd":
        import zstandard

        # The window a frame may ask for is zstd's default limit, stated here.
        dctx = zstandard.ZstdDecompressor(max_window_size=_MAX_ZSTD_WINDOW)
        with dctx.stream_reader(io.BytesIO(data), read_across_frames=True) as reader:
            while len(out) < limit:
                piece = reader.read(min(_PIECE, limit - len(out)))
                if not piece:
                    break
                out += piece
        return bytes(out)
    import lz4.frame

    d = lz4.frame.LZ4FrameDecompressor()
    pending = data
    while len(out) < limit and not d.eof:
        piece = d.decompress(pending, max_length=min(_PIECE, limit - len(out)))
        pending = b""
        out += piece
        if not piece and d.needs_input:
            break
    return bytes(out)


def chunk_record_heads(data: bytes, offset: int) -> Iterator[tuple[int, int, int]]:
    """(opcode, start of body, end of body) of each record in a chunk's
    ``data``; DamagedError at a record that is not a chunk's or runs past."""
    pos, end = 0, len(data)
    while pos < end:
        if end - pos < _RECORD_HEAD.size:
            raise DamagedError(f"the chunk at offset {offset} ends inside a record")
        op, length = _RECORD_HEAD.unpack_from(data, pos)
        body = pos + _RECORD_HEAD.size
        if op not in _CHUNK_OPCODES or length > end - body:
            raise DamagedError(f"the chunk at offset {offset} holds a damaged record")
        yield op, body, body + length
        pos = body + length


def iter_records(f: BinaryIO, start: int, end: int) -> Iterator[tuple[int, int, bytes]]:
    """(offset, opcode, body) of each record from ``start`` to ``end``, in
    file order; TruncatedError at one that runs past ``end``."""
    pos = start
    while pos < end:
        f.seek(pos)
        head = f.read(_RECORD_HEAD.size)
        if len(head) < _RECORD_HEAD.size:
            raise TruncatedError(f"a record cut short at offset {pos}")
        op, length = _RECORD_HEAD.unpack(head)
        if length > end - pos - _RECORD_HEAD.size:
            raise TruncatedError(f"a record cut short at offset {pos}")
        if length > MAX_RECORD_BYTES:
            raise DamagedError(f"the record at offset {pos} is larger than {MAX_RECORD_BYTES} bytes")
        yield pos, op, f.read(length)
        pos += _RECORD_HEAD.size + length


def _why(e: BaseException) -> str:
    text = str(e).splitlines()[0] if str(e) else ""
    return text[:120] or type(e).__name__


__all__ = [
    "MAX_CHUNK_BYTES", "MAX_RECORD_BYTES", "MAX_SUMMARY_BYTES", "Checked", "DamagedError",
    "NoSummaryError", "NotMcapError", "TruncatedError", "chunk_record_heads", "chunk_records", "iter_records",
    "parse", "read_chunk", "read_record_at", "read_summary",
]
