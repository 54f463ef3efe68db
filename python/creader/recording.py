"""Recordings: how a link is kept in an MCAP file, the writer and the reader.

One channel per stream, topic ``/stream/<id>``; each frame is one message:
``sequence`` is the frame's seq, ``publish_time`` its ``ts_ns``, ``log_time``
the host's receive time (nanoseconds since the Unix epoch) and ``data`` the
payload bytes. MCAP times are unsigned, so a negative ``ts_ns`` is stored as
its 64-bit two's complement (``ts_ns + 2**64``); ``ts_ns_of`` undoes it. A
stream mapped to a protobuf type (``creader.schema``) gets that schema and
the message encoding ``protobuf``. Every other stream is written as a
``creader.RawFrame`` protobuf message, so that viewers which need a message
encoding and a schema show it too::

    message RawFrame {
      fixed32 stream_id = 1;
      fixed32 seq = 2;
      sfixed64 ts_ns = 3;
      bytes payload = 4;
    }

with the fields in that order and the payload's length as a varint padded
to four bytes (a form every protobuf decoder accepts), so the writer lays
each one out with one fixed-size head. Files written before this layout
have untyped channels with neither encoding nor schema, their data being
the payload itself; ``Recording`` reads both.

An MCAP file has 65 535 channel ids: streams get at most 65 533 of them,
and the frames of any stream beyond are counted (``UnrecordedStreams``, in
the session metadata), not written. Two ids are kept: for the link's
events, the channel ``/creader/link`` of ``creader.link_channel``, and for
the device clock's estimate, ``/creader/clock`` of ``creader.clock_channel``
(whose segments also go into the session metadata).

Writing: the ``mcap`` library's ``Writer`` spends about 16 us per message in
Python, far too slow for a link at 200 000 frames/s, so ``FrameWriter`` lays
out the per-message records of a chunk itself, a batch at a time, and uses
the library's record types for everything else (header, schemas, channels,
chunks, statistics, chunk indexes, summary offsets, footer). Chunks close at
``chunk_bytes`` or once ``chunk_age_ns`` old, and each goes to the file in
one write, with its message indexes: a recorder killed without warning
leaves every complete chunk readable, at most one chunk age of frames lost
(plus one refresh period of its ``PollLoop`` on a quiet link).
``RecordingListener`` puts a ``FrameWriter`` behind a ``PollLoop``.

Reading: ``Recording`` opens a file written that way and checks it before
anything is done with it: the MCAP magic, a complete summary at the end (a
file whose writer was killed has none) whose CRC holds, and the topic of
every channel; ``frames()`` checks each chunk before it gives any of its
frames (``creader._checked_mcap``). Its problems raise ``RecordingError``
with one line that names the file and says what is wrong, and where.
"""

from __future__ import annotations

import array
import dataclasses
import errno
import importlib.metadata
import os
import queue
import re
import struct
import sys
import threading
import time
import zlib
from collections.abc import Callable, Container, Generator, Iterable, Mapping
from typing import Any, BinaryIO

from _creader import Frame

from mcap.data_stream import RecordBuilder
from mcap.opcode import Opcode
from mcap.records import (
    Channel,
    Chunk,
    ChunkIndex,
    DataEnd,
    Footer,
    Header,
    Metadata,
    MetadataIndex,
    Schema,
    Statistics,
    SummaryOffset,
)
from mcap.summary import Summary
from mcap.writer import MCAP0_MAGIC

from creader import link_channel
from creader._checked_mcap import DamagedError, NoSummaryError, NotMcapError, read_metadata, read_summary
from creader.clock_channel import CLOCK_SCHEMA, CLOCK_SCHEMA_NAME, CLOCK_TOPIC, ClockTrack
from creader.link_channel import LINK_SCHEMA, LINK_SCHEMA_NAME, LINK_TOPIC, LinkTimeline
from creader.listener import Listener
from creader.schema import TypedSchema
from creader.stream_tally import EVERY_FRAME, StreamTally

# -- layout ------------------------------------------------------------------

# Chunk compressions a recording may use; the first is the default.
COMPRESSIONS = ("zstd", "lz4", "none")

TOPIC_PREFIX = "/stream/"
_TOPIC = re.compile(r"/stream/(0|[1-9][0-9]{0,9})")
# The channels of this program that hold no stream: the link's events and
# the device clock. Stream counts and frames leave them out.
INTERNAL_TOPICS = frozenset({LINK_TOPIC, CLOCK_TOPIC})
_UINT32_MAX = (1 << 32) - 1


def topic_for(stream_id: int) -> str:
    return f"{TOPIC_PREFIX}{stream_id}"


def stream_id_of(topic: str) -> int | None:
    """The stream id a topic names, or None when it is not ``/stream/<id>``."""
    m = _TOPIC.fullmatch(topic)
    if m is None:
        return None
    value = int(m.group(1))
    return value if value <= _UINT32_MAX else None


def ts_ns_of(publish_time: int) -> int:
    """The signed ``ts_ns`` that ``FrameWriter`` stored as ``publish_time``."""
    return publish_time - (1 << 64) if publish_time >= 1 << 63 else publish_time


# opcode, record length, channel id, sequence, log time, publish time. The
# publish time packs as signed: the same bytes as ts_ns + 2**64 when negative.
_MESSAGE_HEAD = struct.Struct("<BQHIQq")
_BLANK_HEAD = bytes(_MESSAGE_HEAD.size)

# The message head followed by a RawFrame's head: the tag and value of
# stream_id, seq and ts_ns, the payload's tag and its padded length.
_RAW_HEAD = struct.Struct("<BQHIQqBIBIBqBI")
_BLANK_RAW_HEAD = bytes(_RAW_HEAD.size)
_RAW_EXTRA = _RAW_HEAD.size - _MESSAGE_HEAD.size
_RAW_TAGS = (0x0D, 0x15, 0x19, 0x22)  # fields 1-4: fixed32, fixed32, fixed64, length-delimited
RAW_SCHEMA_NAME = "creader.RawFrame"
# The Metadata record that describes the session a file holds: the device,
# the settings, the package version, and every loss counted.
SESSION_METADATA = "creader.session"
# FileDescriptorSet of creader/raw_frame.proto (proto3, package creader),
# the message above; a test checks it against protobuf's own serialization.
RAW_DESCRIPTOR_SET = (
    b'\n\x94\x01\n\x17creader/raw_frame.proto\x12\x07creader"h\n\x08RawFrame\x12\x1b\n\tstream_id'
    b"\x18\x01 \x01(\x07R\x08streamId\x12\x10\n\x03seq\x18\x02 \x01(\x07R\x03seq\x12\x13\n\x05ts_ns"
    b"\x18\x03 \x01(\x10R\x04tsNs\x12\x18\n\x07payload\x18\x04 \x01(\x0cR\x07payloadb\x06proto3"
)


def _padded_varint(n: int) -> int:
    """``n`` (below 2**28) as a four-byte varint, read as a little-endian uint32."""
    return (n & 0x7F | 0x80) | (n >> 7 & 0x7F | 0x80) << 8 | (n >> 14 & 0x7F | 0x80) << 16 | (n >> 21) << 24


_SMALL_LENGTHS = 1 << 14
_PADDED_LENGTH = [_padded_varint(n) for n in range(_SMALL_LENGTHS)]
_MAX_RAW_PAYLOAD = (1 << 28) - 1


def parse_raw_frame(data: bytes) -> tuple[int, int, int, bytes]:
    """(stream_id, seq, ts_ns, payload) of a RawFrame message: any field
    order, unknown fields skipped, as a protobuf decoder reads it."""
    fields: dict[int, int | bytes] = {1: 0, 2: 0, 3: 0, 4: b""}
    value: int | bytes
    i, end = 0, len(data)
    while i < end:
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 5:
            value, i = int.from_bytes(data[i : i + 4], "little"), i + 4
        elif wire == 1:
            value, i = int.from_bytes(data[i : i + 8], "little", signed=number == 3), i + 8
        elif wire == 2:
            n, i = _varint(data, i)
            value, i = bytes(data[i : i + n]), i + n
        else:
            raise ValueError(f"RawFrame: unsupported wire type {wire}")
        if i > end:
            raise ValueError("RawFrame: truncated")
        if number in fields:
            fields[number] = value
    return fields[1], fields[2], fields[3], fields[4]  # type: ignore[return-value]


def raw_payload(data: bytes) -> bytes:
    """The payload of a RawFrame message; the layout this module writes is
    taken apart without a parse."""
    if (
        len(data) >= 24
        and data[0] == 0x0D
        and data[5] == 0x15
        and data[10] == 0x19
        and data[19] == 0x22
        and data[20] & data[21] & data[22] & 0x80
        and not data[23] & 0x80
    ):
        n = (data[20] & 0x7F) | (data[21] & 0x7F) << 7 | (data[22] & 0x7F) << 14 | data[23] << 21
        if 24 + n == len(data):
            return data[24:]
    return parse_raw_frame(data)[3]


def _varint(data: bytes, i: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if i >= len(data) or shift > 63:
            raise ValueError("RawFrame: bad varint")
        b = data[i]
        value |= (b & 0x7F) << shift
        i += 1
        if not b & 0x80:
            return value, i
        shift += 7
_INDEX_HEAD = struct.Struct("<BQHI")
# Channel ids are 16 bits and 0 is none here: an id is kept for each of
# INTERNAL_TOPICS, the rest may go to streams.
_MAX_CHANNELS = 0xFFFF
_MAX_STREAM_CHANNELS = _MAX_CHANNELS - len(INTERNAL_TOPICS)


# -- writing ---------------------------------------------------------------

DEFAULT_CHUNK_BYTES = 1 << 20
DEFAULT_CHUNK_AGE_NS = 1_000_000_000


class FrameWriter:
    """Writes frames to ``stream`` (a binary file opened for writing).

    ``add`` lays out the messages of the open chunk on the calling thread; a
    closed chunk is compressed and written by a background thread (the
    compressors release the GIL), so the caller goes on polling meanwhile.
    At most ``max_queued_chunks`` wait for it; beyond that ``add`` blocks.
    A write error is raised by the next ``flush`` (``add`` flushes each
    chunk it closes), ``flush_if_older`` or ``finish``.

    Not thread-safe: one thread calls ``add``, ``flush`` and ``finish``.
    ``finish`` writes the summary and footer and joins the background
    thread; the stream is left open.
    """

    def __init__(
        self,
        stream: BinaryIO,
        *,
        compression: str = "zstd",
        chunk_bytes: int = DEFAULT_CHUNK_BYTES,
        chunk_age_ns: int = DEFAULT_CHUNK_AGE_NS,
        typed: Mapping[int, TypedSchema] | None = None,
        names: Mapping[int, str] | None = None,
        library: str | None = None,
        max_queued_chunks: int = 8,
        path: str | None = None,
    ) -> None:
        """``path``: where ``stream`` was opened. Each chunk write and the
        finish then check that it still names the file written to, so that a
        file removed or replaced during the run fails the run (an OSError)
        rather than leaving frames in a file nobody can reach."""
        if compression not in COMPRESSIONS:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}, got {compression!r}")
        self._chunk_bytes = chunk_bytes
        self._chunk_age_ns = chunk_age_ns
        self._typed = dict(typed or {})
        self._names = dict(names or {})
        self._raw_channels: set[int] = set()
        self._stream_of: dict[int, int] = {}  # channel id -> stream id
        # Each stream's sequence accounting and silences, for the metadata.
        self.tally = StreamTally()
        self._schema_ids: dict[str, int] = {}
        self._schemas: list[Schema] = []
        self._channels: list[Channel] = []
        self._channel_of: dict[int, int] = {}
        self._counts: dict[int, int] = {}
        # Frames of streams beyond the last channel the file can hold.
        self.unrecorded = UnrecordedStreams()
        # INTERNAL_TOPICS' channels, each made with its first message, and
        # their message counts (their sequence numbers).
        self._internal: dict[str, int] = {}
        self._internal_sent: dict[int, int] = {}
        self._chunk_count = 0
        self._message_count = 0
        self._start_time = 0
        self._end_time = 0
        # The chunk being built: its records, and per channel the offsets of
        # its messages and their log times.
        self._buf = bytearray()
        self._offsets: dict[int, array.array[int]] = {}
        self._times: dict[int, array.array[int]] = {}
        self._chunk_start = 0
        self._chunk_end = 0
        self._chunk_messages = 0
        self._meta_bytes = 0  # bytes of channel and schema records so far
        self._raw_handed = 0  # uncompressed bytes of the chunks handed to the sink
        self.payload_bytes = 0
        self._finished = False
        self._sink = _ChunkSink(stream, compression, max_queued_chunks, path)
        head = RecordBuilder()
        Header(profile="", library=library or f"creader {package_version()}").write(head)
        self._sink.write_now(MCAP0_MAGIC + head.end())  # type: ignore[no-untyped-call]
        self._sink.start()

    # -- frames ------------------------------------------------------------

    def add(self, frames: Iterable[Frame], log_time_ns: int) -> None:
        """Appends ``frames``, all received at ``log_time_ns``, in order.

        Each frame is a ``_creader.Frame``: its buffer is the payload, which
        goes into the chunk without an intermediate object.
        """
        buf = self._buf
        channel_of = self._channel_of
        raw_channels = self._raw_channels
        pack_into = _MESSAGE_HEAD.pack_into
        pack_raw_into = _RAW_HEAD.pack_into
        op = Opcode.MESSAGE
        blank = _BLANK_HEAD
        blank_raw = _BLANK_RAW_HEAD
        raw_head = _RAW_HEAD.size
        lengths = _PADDED_LENGTH
        small = _SMALL_LENGTHS
        t1, t2, t3, t4 = _RAW_TAGS
        tally = self.tally
        last_sid = -1
        next_seq = EVERY_FRAME
        channel = 0
        raw = False
        note: Callable[[int], None] = _no_note
        n = len(buf)
        meta = self._meta_bytes
        raw_count = 0
        for f in frames:
            sid = f.stream_id
            if sid != last_sid:
                if last_sid >= 0 and channel:
                    tally.skipped_to(last_sid, next_seq)
                last_sid = sid
                channel = channel_of.get(sid) or self._open_channel(sid)
                if channel:
                    note = self._chunk_offsets(channel).append
                    raw = channel in raw_channels
                    next_seq = tally.next_seq(sid)
            if not channel:  # no room for its channel: counted, not written
                self.unrecorded.count(sid)
                continue
            seq = f.seq
            # The sequence accounting: a comparison for the expected frame.
            if seq == next_seq:
                next_seq = (seq + 1) & 0xFFFFFFFF
            else:
                next_seq = tally.count(sid, seq)
            start = len(buf)
            note(start)
            if raw:
                buf += blank_raw
                buf += f
                size = len(buf) - start
                length = size - raw_head
                if length >= small:
                    length = _raw_length(length)
                else:
                    length = lengths[length]
                ts = f.ts_ns
                pack_raw_into(buf, start, op, size - 9, channel, seq, log_time_ns, ts,
                              t1, sid, t2, seq, t3, ts, t4, length)
                raw_count += 1
            else:
                buf += blank
                buf += f
                pack_into(buf, start, op, len(buf) - start - 9, channel, seq, log_time_ns, f.ts_ns)
        if last_sid >= 0 and channel:
            tally.skipped_to(last_sid, next_seq)
        if len(buf) == n:
            return
        added = 0
        arrived_s = log_time_ns / 1e9
        for channel, offsets in self._offsets.items():
            times = self._times[channel]
            k = len(offsets) - len(times)
            if k:
                times.extend(array.array("Q", (log_time_ns,)) * k)
                added += k
                tally.arrived(self._stream_of[channel], arrived_s)
        if not added:
            return
        # What the buffer grew by, less the message headers and any channel
        # records: the payload bytes.
        self.payload_bytes += (
            len(buf) - n - added * _MESSAGE_HEAD.size - raw_count * _RAW_EXTRA - (self._meta_bytes - meta)
        )
        if not self._chunk_messages:
            self._chunk_start = self._chunk_end = log_time_ns
        self._chunk_start = min(self._chunk_start, log_time_ns)
        self._chunk_end = max(self._chunk_end, log_time_ns)
        self._chunk_messages += added
        if len(buf) >= self._chunk_bytes or self._chunk_end - self._chunk_start >= self._chunk_age_ns:
            self.flush()

    def add_link_event(self, log_time_ns: int, event: bytes) -> None:
        """Appends one event of the link (``LINK_TOPIC``, a JSON object) seen
        at ``log_time_ns``; it goes into the open chunk with the frames."""
        self._add_internal(LINK_TOPIC, LINK_SCHEMA_NAME, LINK_SCHEMA, log_time_ns, event)

    def add_clock_update(self, log_time_ns: int, update: bytes) -> None:
        """Appends one message of the device clock (``CLOCK_TOPIC``, a JSON
        object) as known at ``log_time_ns``."""
        self._add_internal(CLOCK_TOPIC, CLOCK_SCHEMA_NAME, CLOCK_SCHEMA, log_time_ns, update)

    def _add_internal(self, topic: str, schema_name: str, schema: bytes, log_time_ns: int, data: bytes) -> None:
        channel = self._internal.get(topic)
        if channel is None:
            channel = self._internal[topic] = self._open_json_channel(topic, schema_name, schema)
            self._internal_sent[channel] = 0
        start = len(self._buf)
        self._buf += _MESSAGE_HEAD.pack(Opcode.MESSAGE, _MESSAGE_HEAD.size - 9 + len(data), channel,
                                        self._internal_sent[channel] & 0xFFFFFFFF, log_time_ns, 0)
        self._buf += data
        self._internal_sent[channel] += 1
        self._chunk_offsets(channel).append(start)
        self._times[channel].append(log_time_ns)
        if not self._chunk_messages:
            self._chunk_start = self._chunk_end = log_time_ns
        self._chunk_start = min(self._chunk_start, log_time_ns)
        self._chunk_end = max(self._chunk_end, log_time_ns)
        self._chunk_messages += 1

    def _open_json_channel(self, topic: str, schema_name: str, schema_data: bytes) -> int:
        rb = RecordBuilder()
        schema = Schema(id=len(self._schemas) + 1, name=schema_name, encoding="jsonschema", data=schema_data)
        self._schemas.append(schema)
        schema.write(rb)
        channel = Channel(id=len(self._channels) + 1, topic=topic, message_encoding="json",
                          schema_id=schema.id, metadata={})
        channel.write(rb)
        self._channels.append(channel)
        records = rb.end()  # type: ignore[no-untyped-call]
        self._buf += records
        self._meta_bytes += len(records)
        return channel.id

    def flush_if_older(self, now_ns: int) -> None:
        """Closes the open chunk if it began ``chunk_age_ns`` before ``now_ns``:
        on a quiet link, frames do not wait in memory for the next one."""
        if self._chunk_messages and now_ns - self._chunk_start >= self._chunk_age_ns:
            self.flush()
        else:
            self._sink.raise_error()

    def _chunk_offsets(self, channel: int) -> array.array[int]:
        """The open chunk's message offsets of ``channel``, made on its
        first message in the chunk: a chunk's work is per channel it holds,
        not per channel the file has."""
        offsets = self._offsets.get(channel)
        if offsets is None:
            offsets = self._offsets[channel] = array.array("Q")
            self._times[channel] = array.array("Q")
        return offsets

    def _open_channel(self, stream_id: int) -> int:
        """The new channel's id; 0 when the file has no room for another
        stream's channel (ids stay free for INTERNAL_TOPICS')."""
        if len(self._channels) - len(self._internal) >= _MAX_STREAM_CHANNELS:
            return 0
        rb = RecordBuilder()
        typed = self._typed.get(stream_id)
        if typed is not None:
            schema_name, descriptor_set = typed.name, typed.descriptor_set
        else:
            schema_name, descriptor_set = RAW_SCHEMA_NAME, RAW_DESCRIPTOR_SET
        schema_id = self._schema_ids.get(schema_name, 0)
        if not schema_id:
            schema_id = len(self._schemas) + 1
            schema = Schema(id=schema_id, name=schema_name, encoding="protobuf", data=descriptor_set)
            self._schemas.append(schema)
            self._schema_ids[schema_name] = schema_id
            schema.write(rb)
        name = self._names.get(stream_id)
        channel = Channel(id=len(self._channels) + 1, topic=topic_for(stream_id), message_encoding="protobuf",
                          schema_id=schema_id, metadata={} if name is None else {"name": name})
        if typed is None:
            self._raw_channels.add(channel.id)
        channel.write(rb)
        self._channels.append(channel)
        self._channel_of[stream_id] = channel.id
        self._stream_of[channel.id] = stream_id
        # The records go into the chunk ahead of the channel's first message,
        # so a file cut short still describes every channel it holds.
        records = rb.end()  # type: ignore[no-untyped-call]
        self._buf += records
        self._meta_bytes += len(records)
        return channel.id

    # -- chunks ------------------------------------------------------------

    def flush(self) -> None:
        """Hands the open chunk, if it holds any message, to the writing thread."""
        self._sink.raise_error()
        if not self._chunk_messages:
            return
        indexes = {}
        for channel, offsets in self._offsets.items():
            if not offsets:
                continue
            pairs = array.array("Q", bytes(16 * len(offsets)))
            pairs[0::2] = self._times[channel]
            pairs[1::2] = offsets
            indexes[channel] = pairs
            self._counts[channel] = self._counts.get(channel, 0) + len(offsets)
        self._offsets = {}
        self._times = {}
        if not self._message_count:
            self._start_time = self._chunk_start
        self._start_time = min(self._start_time, self._chunk_start)
        self._end_time = max(self._end_time, self._chunk_end)
        self._message_count += self._chunk_messages
        self._chunk_count += 1
        self._raw_handed += len(self._buf)
        self._sink.put(_OpenChunk(self._buf, indexes, self._chunk_start, self._chunk_end))
        self._buf = bytearray()
        self._chunk_messages = 0
        self._chunk_start = self._chunk_end = 0

    def finish(self, metadata: Mapping[str, Mapping[str, str]] | None = None) -> None:
        """Writes the last chunk, a Metadata record per entry of ``metadata``
        (name: string pairs), the summary and the footer."""
        if self._finished:
            return
        self._finished = True
        self.flush()
        self._sink.close()
        self._sink.raise_error()
        self._sink.check_path()
        rb = RecordBuilder()
        metadata_indexes = []
        for name, values in (metadata or {}).items():
            start = rb.count
            Metadata(name=name, metadata=dict(values)).write(rb)
            metadata_indexes.append(MetadataIndex(offset=self._sink.offset + start, length=rb.count - start, name=name))
        DataEnd(data_section_crc=0).write(rb)
        data_end = rb.end()  # type: ignore[no-untyped-call]
        summary_start = self._sink.offset + len(data_end)
        sb = RecordBuilder()
        offsets: list[SummaryOffset] = []

        def group(opcode: Opcode, records: Iterable[Any]) -> None:
            start = sb.count
            for r in records:
                r.write(sb)
            if sb.count > start:
                offsets.append(SummaryOffset(group_opcode=opcode, group_start=summary_start + start,
                                             group_length=sb.count - start))

        group(Opcode.SCHEMA, self._schemas)
        group(Opcode.CHANNEL, self._channels)
        group(Opcode.STATISTICS, [Statistics(
            message_count=self._message_count, schema_count=len(self._schemas),
            channel_count=len(self._channels), attachment_count=0, metadata_count=len(metadata_indexes),
            chunk_count=self._chunk_count, message_start_time=self._start_time,
            message_end_time=self._end_time, channel_message_counts=dict(self._counts))])
        group(Opcode.CHUNK_INDEX, self._sink.chunk_indexes)
        group(Opcode.METADATA_INDEX, metadata_indexes)
        summary_offset_start = summary_start + sb.count
        for o in offsets:
            o.write(sb)
        summary = sb.end()  # type: ignore[no-untyped-call]
        crc = zlib.crc32(summary)
        crc = zlib.crc32(struct.pack("<BQQQ", Opcode.FOOTER, 20, summary_start, summary_offset_start), crc)
        fb = RecordBuilder()
        Footer(summary_start=summary_start, summary_offset_start=summary_offset_start, summary_crc=crc).write(fb)
        self._sink.write_now(data_end + summary + fb.end() + MCAP0_MAGIC)  # type: ignore[no-untyped-call]
        self._sink.check_path()  # removed while the summary was written: still no success

    def abandon(self) -> None:
        """Stops the writing thread without writing the summary (after an error)."""
        self._finished = True
        self._sink.close()

    @property
    def message_count(self) -> int:
        """Messages in closed chunks so far."""
        return self._message_count

    @property
    def open_chunk_messages(self) -> int:
        return self._chunk_messages

    @property
    def compression_ratio(self) -> float | None:
        """Compressed to uncompressed bytes of the chunks written so far."""
        sink = self._sink
        return sink.compressed_written / sink.raw_written if sink.raw_written else None

    def estimated_size(self, ratio_hint: float = 1.0) -> int:
        """The file's size once what was added so far is written: the bytes
        written, and the chunks not yet written compressed as well as the
        ones before them were (by ``ratio_hint`` before the first)."""
        sink = self._sink
        pending = self._raw_handed - sink.raw_written + len(self._buf)
        ratio = self.compression_ratio
        return sink.offset + int(pending * (ratio_hint if ratio is None else ratio))

    @property
    def bytes_written(self) -> int:
        return self._sink.offset


@dataclasses.dataclass
class _OpenChunk:
    records: bytearray
    indexes: dict[int, array.array[int]]  # channel -> (log time, offset) pairs
    start_ns: int
    end_ns: int


class _ChunkSink:
    """The thread that compresses chunks and writes each, with its message
    indexes, in one write."""

    def __init__(self, stream: BinaryIO, compression: str, depth: int, path: str | None = None) -> None:
        self._stream = stream
        self._path = path
        self._compression = "" if compression == "none" else compression
        self._compress = _compressor(compression)
        self._queue: queue.Queue[_OpenChunk | None] = queue.Queue(depth)
        self._thread = threading.Thread(target=self._run, name="creader-record-sink", daemon=True)
        self._error: BaseException | None = None
        self.chunk_indexes: list[ChunkIndex] = []
        self.offset = 0  # bytes written to the stream
        self.raw_written = 0  # chunk bytes written, before and after compression
        self.compressed_written = 0

    def start(self) -> None:
        self._thread.start()

    def put(self, chunk: _OpenChunk) -> None:
        if self._error is None:
            self._queue.put(chunk)

    def close(self) -> None:
        if self._thread.is_alive():
            self._queue.put(None)
            self._thread.join()

    def raise_error(self) -> None:
        if self._error is not None:
            raise self._error

    def check_path(self) -> None:
        """OSError unless the path still names the file written to: a file
        removed or replaced under a running recorder would take every frame
        after it out of reach, and the run must not end as a success."""
        if self._path is None:
            return
        mine = os.fstat(self._stream.fileno())
        try:
            there = os.stat(self._path)
        except FileNotFoundError:
            raise OSError(errno.ENOENT, "the file was removed during the run") from None
        if (there.st_dev, there.st_ino) != (mine.st_dev, mine.st_ino):
            raise OSError(errno.ESTALE, "the file was replaced by another during the run")

    def write_now(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            n = self._stream.write(view)
            if n is None:  # a non-blocking stream that took nothing
                raise BlockingIOError("the output took nothing")
            view = view[n:]
        self.offset += len(data)

    def _run(self) -> None:
        while (chunk := self._queue.get()) is not None:
            if self._error is not None:
                continue  # keep taking, so that put never blocks for good
            try:
                self._write_chunk(chunk)
            except BaseException as e:  # noqa: BLE001 - raised on the caller's thread
                self._error = e

    def _write_chunk(self, chunk: _OpenChunk) -> None:
        self.check_path()
        data = chunk.records
        compressed = self._compress(data)
        rb = RecordBuilder()
        Chunk(compression=self._compression, data=compressed, message_start_time=chunk.start_ns,
              message_end_time=chunk.end_ns, uncompressed_crc=zlib.crc32(data),
              uncompressed_size=len(data)).write(rb)
        parts = [rb.end()]  # type: ignore[no-untyped-call]
        chunk_offset = self.offset
        pos = chunk_offset + len(parts[0])
        index_offsets: dict[int, int] = {}
        for channel, pairs in chunk.indexes.items():
            if sys.byteorder != "little":
                pairs.byteswap()
            body = pairs.tobytes()
            parts.append(_INDEX_HEAD.pack(Opcode.MESSAGE_INDEX, 6 + len(body), channel, len(body)))
            parts.append(body)
            index_offsets[channel] = pos
            pos += _INDEX_HEAD.size + len(body)
        self.write_now(b"".join(parts))
        self.raw_written += len(data)
        self.compressed_written += pos - chunk_offset
        self.chunk_indexes.append(ChunkIndex(
            message_start_time=chunk.start_ns, message_end_time=chunk.end_ns,
            chunk_start_offset=chunk_offset, chunk_length=len(parts[0]),
            message_index_offsets=index_offsets, message_index_length=pos - chunk_offset - len(parts[0]),
            compression=self._compression, compressed_size=len(compressed), uncompressed_size=len(data)))


class UnrecordedStreams:
    """Frames of streams that got no channel (a file holds at most 65 533
    streams): each such stream's count, up to ``keep`` streams, and the
    totals of all of them."""

    def __init__(self, keep: int = 1000) -> None:
        self._keep = keep
        self.per_stream: dict[int, int] = {}
        self.frames = 0
        self.other_frames = 0  # of streams beyond the ``keep`` named ones

    def count(self, stream_id: int) -> None:
        self.frames += 1
        n = self.per_stream.get(stream_id)
        if n is not None:
            self.per_stream[stream_id] = n + 1
        elif len(self.per_stream) < self._keep:
            self.per_stream[stream_id] = 1
        else:
            self.other_frames += 1

    def metadata(self) -> dict[str, str]:
        """``unrecorded.*`` entries of the session metadata; none when nothing was left out."""
        if not self.frames:
            return {}
        out = {"unrecorded.frames": str(self.frames), "unrecorded.reason": "no room for more channels"}
        out.update({f"unrecorded.stream.{sid}": str(n) for sid, n in sorted(self.per_stream.items())})
        if self.other_frames:
            out["unrecorded.other_streams.frames"] = str(self.other_frames)
        return out


def _raw_length(n: int) -> int:
    if n > _MAX_RAW_PAYLOAD:
        raise OverflowError(f"a payload of {n} bytes is too large for a recording")
    return _padded_varint(n)


def package_version() -> str:
    """The installed package's version ("unknown" when run from a source tree)."""
    try:
        return importlib.metadata.version("creader")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def _no_note(offset: int) -> None:
    raise AssertionError("a frame before its channel")


def _compressor(name: str) -> Callable[[Any], Any]:
    if name == "zstd":
        import zstandard

        # Level 1: about twice the speed of the default level for a few per
        # cent of size; a live recorder must keep up first.
        return zstandard.ZstdCompressor(level=1).compress
    if name == "lz4":
        import lz4.frame

        compress: Callable[[Any], Any] = lz4.frame.compress
        return compress
    return lambda data: data


class RecordingListener(Listener):
    """A ``FrameWriter`` fed by a ``PollLoop``: every batch is appended with
    its receive time, a quiet link's chunk closes by age on the ticks, and
    the stop writes the summary and footer."""

    def __init__(
        self,
        writer: FrameWriter,
        *,
        describe: Callable[[], Mapping[str, str]] | None = None,
        streams: Container[int] | None = None,
        link: Callable[[], Mapping[str, object]] | None = None,
    ) -> None:
        """``describe`` gives, at the stop, what the file's ``creader.session``
        metadata says of the session; the counts of each stream are added.
        ``streams``: only these are recorded (None: every one). ``link``: the
        Reader's ``stats()``, read on every tick; its changes go into the
        file's link channel and ``link_log``."""
        self.writer = writer
        self.frames = 0
        self._clock = LogClock()
        self._describe = describe
        self._streams = streams
        self._link = link
        self._timeline = LinkTimeline()
        self.link_log = self._timeline.log
        self.device_clock = ClockTrack()

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        if self._streams is not None:
            frames = [f for f in frames if f.stream_id in self._streams]
            if not frames:
                return
        if not self._timeline.seen and self._link is not None:
            self._note_link(self._link())  # the timeline starts before the first frame
        log_time_ns = self._clock.now_ns()
        self.writer.add(frames, log_time_ns)
        self.frames += len(frames)
        update = self.device_clock.observe(frames, log_time_ns)
        if update is not None:
            self.writer.add_clock_update(log_time_ns, update)

    def on_tick(self, now_s: float) -> None:
        if self._link is not None:
            self._note_link(self._link())
        now_ns = self._clock.now_ns()
        update = self.device_clock.due(now_ns)
        if update is not None:
            self.writer.add_clock_update(now_ns, update)
        self.writer.flush_if_older(now_ns)

    def _note_link(self, link: Mapping[str, object]) -> None:
        for event in self._timeline.update(link, self._clock.now_ns() / 1e9):
            self.writer.add_link_event(self._clock.now_ns(), link_channel.encode(event))

    def link_summary(self) -> str:
        """The outages so far and their total (``LinkLog.summary``)."""
        return self.link_log.summary(self._clock.now_ns() / 1e9)

    def link_down_for_s(self) -> float | None:
        """How long the ongoing outage has lasted; None when there is none."""
        return self.link_log.down_for_s(self._clock.now_ns() / 1e9)

    def on_stop(self, now_s: float) -> None:
        if self._link is not None:
            for event in self._timeline.last(self._link(), self._clock.now_ns() / 1e9):
                self.writer.add_link_event(self._clock.now_ns(), link_channel.encode(event))
        now_ns = self._clock.now_ns()
        last = self.device_clock.state(now_ns)
        if last is not None:
            self.writer.add_clock_update(now_ns, last)
        session = dict(self._describe()) if self._describe is not None else {}
        session.update(self.writer.tally.metadata())
        session.update(self.writer.unrecorded.metadata())
        session.update(self.device_clock.metadata())
        self.writer.finish(metadata={SESSION_METADATA: session})


class LogClock:
    """Wall-clock nanoseconds that never go backwards: the start's wall time
    plus monotonic time since then, so index entries stay in order."""

    def __init__(self) -> None:
        self._wall0 = time.time_ns()
        self._mono0 = time.monotonic_ns()

    def now_ns(self) -> int:
        return self._wall0 + time.monotonic_ns() - self._mono0


# -- reading ---------------------------------------------------------------


class RecordingError(Exception):
    """A file that cannot be used as a recording; the message is one line."""


@dataclasses.dataclass(frozen=True, slots=True)
class RecordedFrame:
    stream_id: int
    seq: int
    ts_ns: int
    log_time_ns: int
    payload: bytes


class Recording:
    """A complete recording, opened and checked; iterate it with ``frames()``.

    Owns the open file; close it with ``close()`` or a ``with`` block.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        try:
            self._file: BinaryIO = open(path, "rb")  # noqa: SIM115 - closed by close()
        except OSError as e:
            raise RecordingError(f"{path}: cannot open: {e.strerror}") from None
        try:
            self.summary = self._read_summary()
            self.stream_of_channel = self._check_topics()
        except BaseException:
            self._file.close()
            raise

    def _read_summary(self) -> Summary:
        try:
            self.checked = read_summary(self._file)
        except NotMcapError:
            raise RecordingError(f"{self.path}: not an MCAP file") from None
        except NoSummaryError as e:
            raise RecordingError(
                f"{self.path}: {e} (a recorder that was killed leaves none; creader recover rebuilds one "
                f"from its complete chunks)") from None
        except DamagedError as e:
            raise RecordingError(f"{self.path}: damaged: {e}") from None
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot read: {e.strerror or e}") from None
        return self.checked.summary

    def _check_topics(self) -> dict[int, int]:
        streams: dict[int, int] = {}
        for channel in self.summary.channels.values():
            if channel.topic in INTERNAL_TOPICS:  # the link's events, the clock: no stream
                continue
            sid = stream_id_of(channel.topic)
            if sid is None:
                raise RecordingError(
                    f"{self.path}: channel {channel.id} has topic {channel.topic!r}, "
                    f"not {TOPIC_PREFIX}<stream id>"
                )
            streams[channel.id] = sid
        return streams

    @property
    def message_count(self) -> int:
        stats = self.summary.statistics
        return stats.message_count if stats is not None else 0

    @property
    def stream_names(self) -> dict[int, str]:
        """The name given to each named stream (``record --name``)."""
        return {
            self.stream_of_channel[ch.id]: ch.metadata["name"]
            for ch in self.summary.channels.values()
            if ch.metadata.get("name")
        }

    def frames(self) -> Generator[RecordedFrame, None, None]:
        """Every frame in the order it was received; payloads as the device
        sent them, whichever layout the file has."""
        from creader._messages import iter_message_batches  # it reads the layout this module defines

        streams = self.stream_of_channel
        try:
            for batch in iter_message_batches(self._file, self.checked):
                for channel, seq, log_time, publish_time, data in batch:
                    sid = streams.get(channel)
                    if sid is None:
                        if channel in self.summary.channels:
                            continue  # the link's events, the clock: no stream
                        raise DamagedError(f"a message of channel {channel}, which the summary does not list")
                    yield RecordedFrame(sid, seq, ts_ns_of(publish_time), log_time, bytes(data))
        except DamagedError as e:
            raise RecordingError(f"{self.path}: damaged: {e}") from None
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot read: {e.strerror or e}") from None

    def metadata(self, name: str) -> dict[str, str] | None:
        """The metadata record ``name`` (the first, if several), checked as
        every read is; None when the file has none of that name."""
        try:
            records = read_metadata(self._file, self.checked, name)
        except DamagedError as e:
            raise RecordingError(f"{self.path}: damaged: {e}") from None
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot read: {e.strerror or e}") from None
        return dict(records[0].metadata) if records else None

    def link_outages(self) -> list[link_channel.Outage]:
        """The link's outages, from its channel (none in a file without one)."""
        stats = self.summary.statistics
        end_ns = stats.message_end_time if stats is not None else 0
        return link_channel.outages(self.link_events(), end_ns)

    def link_events(self) -> list[tuple[int, bytes]]:
        """The messages of the link's channel: (log time, data), in order."""
        link = [ch.id for ch in self.summary.channels.values() if ch.topic == LINK_TOPIC]
        if not link:
            return []
        from creader._messages import iter_message_batches  # it reads the layout this module defines

        try:
            return [(log_time, bytes(data))
                    for batch in iter_message_batches(self._file, self.checked, channels=link)
                    for _, _, log_time, _, data in batch]
        except DamagedError as e:
            raise RecordingError(f"{self.path}: damaged: {e}") from None
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot read: {e.strerror or e}") from None

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
