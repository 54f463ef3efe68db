"""The messages of an indexed MCAP file, read a chunk at a time, and the
payload of a frame in either layout of a recording (``creader.recording``).

``Recording.frames()`` goes through the ``mcap`` library's message queue,
about 30 us a message; ``export`` and ``info --scan`` read every message of
a long recording, so they find the chunks with the summary's chunk indexes
(skipping those outside a time range or without a wanted channel), let the
library read each Chunk record, and take the message records out of its
decompressed bytes themselves, a few microseconds a message. A file without
chunk indexes is read through the library's own reader instead.

Messages come in file order. ``record`` writes them in receive order, so
for its files that is the order of ``log_time``.
"""

from __future__ import annotations

import struct
from collections.abc import Collection, Iterator
from typing import BinaryIO, Union

from mcap.data_stream import ReadDataStream
from mcap.opcode import Opcode
from mcap.reader import NonSeekingReader
from mcap.records import Channel, Chunk, Schema
from mcap.summary import Summary

from creader.recording import RAW_SCHEMA_NAME, raw_payload

Data = Union[bytes, memoryview]
# channel id, sequence, log time, publish time, message data.
MessageRow = tuple[int, int, int, int, Data]

# opcode, record length, channel id, sequence, log time, publish time.
_MESSAGE_HEAD = struct.Struct("<BQHIQQ")
_RECORD_HEAD = struct.Struct("<BQ")
_OP_MESSAGE = int(Opcode.MESSAGE)


class DamagedError(Exception):
    """A chunk or record that cannot be read; the message is one line."""


def chunk_bytes(chunk: Chunk) -> bytes:
    """The records a Chunk holds, decompressed."""
    if chunk.compression == "zstd":
        import zstandard

        return zstandard.ZstdDecompressor().decompress(chunk.data, max_output_size=chunk.uncompressed_size)
    if chunk.compression == "lz4":
        import lz4.frame

        data: bytes = lz4.frame.decompress(chunk.data)
        return data
    if chunk.compression == "":
        return chunk.data
    raise DamagedError(f"a chunk compressed with {chunk.compression!r}, which this program cannot read")


def messages_of_chunk(data: bytes, channels: Collection[int] | None = None, lo: int | None = None,
                      hi: int | None = None, raw: Collection[int] = ()) -> list[MessageRow]:
    """The message records in a chunk's records ``data``, in order: those of
    ``channels`` (all when None) with ``lo <= log_time < hi`` (either bound
    may be None). The data of each is a view into ``data``: the payload
    that its RawFrame message wraps for a channel in ``raw``."""
    view = memoryview(data)
    rows: list[MessageRow] = []
    add = rows.append
    head = _MESSAGE_HEAD.unpack_from
    record = _RECORD_HEAD.unpack_from
    end = len(data)
    pos = 0
    want = None if channels is None else frozenset(channels)
    raw = frozenset(raw)
    lo = -1 if lo is None else lo
    hi = 1 << 64 if hi is None else hi
    everything = want is None and lo < 0 and hi >= 1 << 64
    try:
        while pos < end:
            if data[pos] == _OP_MESSAGE:
                _, length, channel, seq, log_time, publish_time = head(data, pos)
                nxt = pos + 9 + length
                if nxt > end or length < 22:
                    raise DamagedError("a message record runs past the end of its chunk")
                if everything or ((want is None or channel in want) and lo <= log_time < hi):
                    if channel in raw:
                        add((channel, seq, log_time, publish_time, _unwrap(data, view, pos + 31, nxt)))
                    else:
                        add((channel, seq, log_time, publish_time, view[pos + 31:nxt]))
            else:
                nxt = pos + 9 + record(data, pos)[1]
            pos = nxt
    except struct.error:
        raise DamagedError("a record runs past the end of its chunk") from None
    if pos != end:
        raise DamagedError("a record runs past the end of its chunk")
    return rows


# The head ``FrameWriter`` gives every RawFrame message: the tags and values
# of stream_id, seq and ts_ns, the payload's tag and its length as a varint
# padded to four bytes.
_RAW_HEAD = struct.Struct("<BIBIBqBI")
_RAW_TAGS = (0x0D, 0x15, 0x19, 0x22)


def _unwrap(data: bytes, view: memoryview, start: int, end: int) -> Data:
    """The payload of the RawFrame message ``data[start:end]``."""
    if end - start >= _RAW_HEAD.size:
        t1, _, t2, _, t3, _, t4, n = _RAW_HEAD.unpack_from(data, start)
        if (t1, t2, t3, t4) == _RAW_TAGS and n & 0x80808080 == 0x808080:
            n = n & 0x7F | (n >> 1) & 0x3F80 | (n >> 2) & 0x1FC000 | (n >> 3) & 0xFE00000
            if start + _RAW_HEAD.size + n == end:
                return view[start + _RAW_HEAD.size:end]
    return payload_of(view[start:end])


def iter_message_batches(stream: BinaryIO, summary: Summary, channels: Collection[int] | None = None,
                         lo: int | None = None, hi: int | None = None) -> Iterator[list[MessageRow]]:
    """Lists of messages of the file ``stream`` (see ``messages_of_chunk``
    for the filters), one list per chunk, chunks in order of their first
    log time; the data of a RawFrame message is its payload. Damage raises
    DamagedError."""
    if not summary.chunk_indexes:
        yield from _unindexed_batches(stream, channels, lo, hi, raw_channels(summary))
        return
    want = None if channels is None else frozenset(channels)
    raw = raw_channels(summary)
    indexes = sorted(summary.chunk_indexes, key=lambda c: (c.message_start_time, c.chunk_start_offset))
    for index in indexes:
        if lo is not None and index.message_end_time < lo:
            continue
        if hi is not None and index.message_start_time >= hi:
            continue
        # A chunk index lists the channels its chunk holds messages of.
        if want is not None and index.message_index_offsets and not want.intersection(index.message_index_offsets):
            continue
        try:
            stream.seek(index.chunk_start_offset + _RECORD_HEAD.size)
            chunk = Chunk.read(ReadDataStream(stream))
            data = chunk_bytes(chunk)
        except DamagedError:
            raise
        except Exception as e:  # noqa: BLE001 - any failure of a decompressor or a short read is damage
            raise DamagedError(f"the chunk at offset {index.chunk_start_offset} cannot be read ({e})") from None
        if len(data) != chunk.uncompressed_size:
            raise DamagedError(f"the chunk at offset {index.chunk_start_offset} is damaged")
        yield messages_of_chunk(data, want, lo, hi, raw)


def _unindexed_batches(stream: BinaryIO, channels: Collection[int] | None, lo: int | None,
                       hi: int | None, raw: Collection[int]) -> Iterator[list[MessageRow]]:
    stream.seek(0)
    want = None if channels is None else frozenset(channels)
    batch: list[MessageRow] = []
    try:
        for _, channel, msg in NonSeekingReader(stream).iter_messages(log_time_order=False, start_time=lo,
                                                                       end_time=hi):
            if want is None or channel.id in want:
                data = payload_of(msg.data) if channel.id in raw else msg.data
                batch.append((channel.id, msg.sequence, msg.log_time, msg.publish_time, data))
                if len(batch) >= 4096:
                    yield batch
                    batch = []
    except DamagedError:
        raise
    except Exception as e:  # noqa: BLE001 - the library raises several kinds for a damaged file
        raise DamagedError(str(e)) from None
    if batch:
        yield batch


# -- payloads ----------------------------------------------------------------


def is_raw_frame(channel: Channel, schema: Schema | None) -> bool:
    """Whether the channel's messages are RawFrame messages wrapping the payload."""
    return channel.message_encoding == "protobuf" and schema is not None and schema.name == RAW_SCHEMA_NAME


def raw_channels(summary: Summary) -> frozenset[int]:
    """The channels of ``summary`` whose messages are RawFrame messages."""
    return frozenset(ch for ch, c in summary.channels.items() if is_raw_frame(c, summary.schemas.get(c.schema_id)))


def is_typed(channel: Channel, schema: Schema | None) -> bool:
    """Whether the channel's messages are payloads of a protobuf type of the user's."""
    return channel.message_encoding == "protobuf" and schema is not None and schema.name != RAW_SCHEMA_NAME


def payload_of(data: Data) -> Data:
    """The payload a RawFrame message wraps; DamagedError when it is none."""
    try:
        return raw_payload(data)  # type: ignore[arg-type]
    except ValueError as e:
        raise DamagedError(str(e)) from None
