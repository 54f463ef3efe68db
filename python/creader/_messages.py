"""The messages of an indexed MCAP file, read a chunk at a time, and the
payload of a frame in either layout of a recording (``creader.recording_layout``).

Every reader of a recording's frames (``Recording.frames()``, ``export``,
``info --scan``) comes here: the chunks are found with the summary's chunk
indexes (skipping those outside a time range or without a wanted channel),
each is read and checked by ``creader._checked_mcap`` (bounded, CRC), and
its message records are taken out of its decompressed bytes here, a few
microseconds a message. A file without chunk indexes has its data section
walked record by record, with the same checks.

Messages come in file order. ``record`` writes them in receive order, so
for its files that is the order of ``log_time``.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Collection, Iterator
from typing import BinaryIO, Union

from mcap.opcode import Opcode
from mcap.records import Channel, Chunk, Message, Schema
from mcap.summary import Summary

from creader._checked_mcap import MAGIC, Checked, DamagedError, chunk_records, iter_records, parse, read_chunk
from creader.recording_layout import RAW_SCHEMA_NAME, raw_payload

Data = Union[bytes, memoryview]
# channel id, sequence, log time, publish time, message data.
MessageRow = tuple[int, int, int, int, Data]

# opcode, record length, channel id, sequence, log time, publish time.
_MESSAGE_HEAD = struct.Struct("<BQHIQQ")
_RECORD_HEAD = struct.Struct("<BQ")
_OP_MESSAGE = int(Opcode.MESSAGE)
_OP_CHUNK = int(Opcode.CHUNK)
# The other records a chunk may hold.
_CHUNK_METADATA = frozenset((int(Opcode.SCHEMA), int(Opcode.CHANNEL)))


def messages_of_chunk(data: bytes, channels: Collection[int] | None = None, lo: int | None = None,
                      hi: int | None = None, raw: Collection[int] = (), offset: int = 0) -> list[MessageRow]:
    """The message records in a chunk's records ``data``, in order: those of
    ``channels`` (all when None) with ``lo <= log_time < hi`` (either bound
    may be None). The data of each is a view into ``data``: the payload
    that its RawFrame message wraps for a channel in ``raw``. Damage
    raises DamagedError naming the chunk's ``offset`` in its file."""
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
    damaged = f"the chunk at offset {offset} holds a damaged record"
    try:
        while pos < end:
            op = data[pos]
            if op == _OP_MESSAGE:
                _, length, channel, seq, log_time, publish_time = head(data, pos)
                nxt = pos + 9 + length
                if nxt > end or length < 22:
                    raise DamagedError(damaged)
                if everything or ((want is None or channel in want) and lo <= log_time < hi):
                    if channel in raw:
                        add((channel, seq, log_time, publish_time, _unwrap(data, view, pos + 31, nxt, offset)))
                    else:
                        add((channel, seq, log_time, publish_time, view[pos + 31:nxt]))
            elif op in _CHUNK_METADATA:
                nxt = pos + 9 + record(data, pos)[1]
            else:  # a zero-filled or foreign chunk: nothing in it can be trusted
                raise DamagedError(damaged)
            pos = nxt
    except struct.error:
        raise DamagedError(damaged) from None
    if pos != end:
        raise DamagedError(damaged)
    return rows


# The head ``FrameWriter`` gives every RawFrame message: the tags and values
# of stream_id, seq and ts_ns, the payload's tag and its length as a varint
# padded to four bytes.
_RAW_HEAD = struct.Struct("<BIBIBqBI")
_RAW_TAGS = (0x0D, 0x15, 0x19, 0x22)


def _unwrap(data: bytes, view: memoryview, start: int, end: int, offset: int) -> Data:
    """The payload of the RawFrame message ``data[start:end]``."""
    if end - start >= _RAW_HEAD.size:
        t1, _, t2, _, t3, _, t4, n = _RAW_HEAD.unpack_from(data, start)
        if (t1, t2, t3, t4) == _RAW_TAGS and n & 0x80808080 == 0x808080:
            n = n & 0x7F | (n >> 1) & 0x3F80 | (n >> 2) & 0x1FC000 | (n >> 3) & 0xFE00000
            if start + _RAW_HEAD.size + n == end:
                return view[start + _RAW_HEAD.size:end]
    try:
        return raw_payload(view[start:end])  # type: ignore[arg-type]
    except ValueError:
        raise DamagedError(f"the chunk at offset {offset} holds a damaged frame") from None


def iter_message_batches(stream: BinaryIO, checked: Checked, channels: Collection[int] | None = None,
                         lo: int | None = None, hi: int | None = None,
                         skip: Callable[[DamagedError], None] | None = None) -> Iterator[list[MessageRow]]:
    """Lists of messages of the file ``stream`` (see ``messages_of_chunk``
    for the filters), one list per chunk, chunks in order of their first
    log time; the data of a RawFrame message is its payload. Each chunk is
    checked (``creader._checked_mcap``) before any of its messages is
    given: a damaged one raises DamagedError, or, with ``skip``, is handed
    to it and left out."""
    summary = checked.summary
    if not summary.chunk_indexes:
        yield from _unindexed_batches(stream, checked, channels, lo, hi, skip)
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
            rows = messages_of_chunk(read_chunk(stream, checked, index), want, lo, hi, raw, index.chunk_start_offset)
        except DamagedError as e:
            if skip is None:
                raise
            skip(e)
            continue
        yield rows


def _unindexed_batches(stream: BinaryIO, checked: Checked, channels: Collection[int] | None, lo: int | None,
                       hi: int | None, skip: Callable[[DamagedError], None] | None) -> Iterator[list[MessageRow]]:
    """The data section read record by record: chunks and loose messages."""
    want = None if channels is None else frozenset(channels)
    raw = raw_channels(checked.summary)
    lo_, hi_ = -1 if lo is None else lo, 1 << 64 if hi is None else hi
    batch: list[MessageRow] = []
    for offset, op, body in iter_records(stream, len(MAGIC), checked.summary_start):
        if op == _OP_CHUNK:
            try:
                rows = messages_of_chunk(chunk_records(parse(Chunk, body, offset), offset), want, lo, hi, raw,
                                         offset)
            except DamagedError as e:
                if skip is None:
                    raise
                skip(e)
                continue
            batch += rows
        elif op == _OP_MESSAGE:
            msg = parse(Message, body, offset)
            if (want is None or msg.channel_id in want) and lo_ <= msg.log_time < hi_:
                data = payload_of(msg.data) if msg.channel_id in raw else msg.data
                batch.append((msg.channel_id, msg.sequence, msg.log_time, msg.publish_time, data))
        if len(batch) >= 4096:
            yield batch
            batch = []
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
