"""``FrameWriter``: frames into an MCAP file laid out as
``creader.recording_layout`` describes, a batch at a time.

The ``mcap`` library's ``Writer`` spends about 16 us per message in Python,
far too slow for a link at 200 000 frames/s, so ``FrameWriter`` lays out the
per-message records of a chunk itself, a batch at a time, and uses the
library's record types for everything else (header, schemas, channels,
chunks, statistics, chunk indexes, summary offsets, footer). Chunks close at
``chunk_bytes`` or once ``chunk_age_ns`` old, and each goes to the file in
one write, with its message indexes (``creader.recording_sink``): a
recorder killed without warning leaves every complete chunk readable, at
most one chunk age of frames lost (plus one refresh period of its
``PollLoop`` on a quiet link; see ``creader.recording_listener``).
"""

from __future__ import annotations

import array
import struct
import zlib
from collections.abc import Callable, Iterable, Mapping
from typing import Any, BinaryIO

from _creader import Frame

from mcap.data_stream import RecordBuilder
from mcap.opcode import Opcode
from mcap.records import (
    Channel,
    DataEnd,
    Footer,
    Header,
    Metadata,
    MetadataIndex,
    Schema,
    Statistics,
    SummaryOffset,
)
from mcap.writer import MCAP0_MAGIC

from creader.clock_channel import CLOCK_SCHEMA, CLOCK_SCHEMA_NAME, CLOCK_TOPIC
from creader.link_channel import LINK_SCHEMA, LINK_SCHEMA_NAME, LINK_TOPIC
from creader.recording_layout import (
    COMPRESSIONS,
    MAX_RAW_PAYLOAD,
    MAX_STREAM_CHANNELS,
    RAW_DESCRIPTOR_SET,
    RAW_SCHEMA_NAME,
    RAW_TAGS,
    package_version,
    padded_varint,
    topic_for,
)
from creader.recording_sink import ChunkSink, OpenChunk
from creader.schema import TypedSchema
from creader.stream_tally import EVERY_FRAME, StreamTally

# opcode, record length, channel id, sequence, log time, publish time. The
# publish time packs as signed: the same bytes as ts_ns + 2**64 when negative.
_MESSAGE_HEAD = struct.Struct("<BQHIQq")
_BLANK_HEAD = bytes(_MESSAGE_HEAD.size)

# The message head followed by a RawFrame's head: the tag and value of
# stream_id, seq and ts_ns, the payload's tag and its padded length.
_RAW_HEAD = struct.Struct("<BQHIQqBIBIBqBI")
_BLANK_RAW_HEAD = bytes(_RAW_HEAD.size)
_RAW_EXTRA = _RAW_HEAD.size - _MESSAGE_HEAD.size

# Payload lengths below this are looked up, already padded.
_SMALL_LENGTHS = 1 << 14
_PADDED_LENGTH = [padded_varint(n) for n in range(_SMALL_LENGTHS)]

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
        self._sink = ChunkSink(stream, compression, max_queued_chunks, path)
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
        t1, t2, t3, t4 = RAW_TAGS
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
        if len(self._channels) - len(self._internal) >= MAX_STREAM_CHANNELS:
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
        self._sink.put(OpenChunk(self._buf, indexes, self._chunk_start, self._chunk_end))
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
    if n > MAX_RAW_PAYLOAD:
        raise OverflowError(f"a payload of {n} bytes is too large for a recording")
    return padded_varint(n)


def _no_note(offset: int) -> None:
    raise AssertionError("a frame before its channel")
