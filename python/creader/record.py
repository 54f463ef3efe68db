"""The recorder: every frame of a link into an MCAP file.

The layout of the file is described in ``creader.recording``. The ``mcap``
library's ``Writer`` spends about 16 us per message in Python, far too slow
for a link at 200 000 frames/s, so ``FrameWriter`` lays out the per-message
records of a chunk itself, a batch at a time, and uses the library's record
types for everything else (header, schemas, channels, chunks, statistics,
chunk indexes, summary offsets, footer). Chunks close at ``chunk_bytes`` or
once ``chunk_age_ns`` old, and each goes to the file in one write, with its
message indexes: a recorder killed without warning leaves every complete
chunk readable, at most one chunk age of frames lost.

The main thread does everything: it polls the Reader, appends each batch and
refreshes the status line. Ctrl-C, SIGTERM or the duration end the loop; the
Reader is stopped, the frames it still holds are written and the file gets
its summary and footer.
"""

from __future__ import annotations

import array
import contextlib
import dataclasses
import math
import queue
import struct
import sys
import threading
import time
import zlib
from collections.abc import Callable, Iterable, Mapping
from typing import Any, BinaryIO, TextIO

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
    Schema,
    Statistics,
    SummaryOffset,
)
from mcap.writer import MCAP0_MAGIC

from creader import _signals
from creader.device import NotADeviceError, check_device
from creader.recording import topic_for

EXIT_OK = 0
EXIT_RUNTIME = 1
EXIT_USAGE = 2

COMPRESSIONS = ("zstd", "lz4", "none")
DEFAULT_CHUNK_BYTES = 1 << 20
DEFAULT_CHUNK_AGE_NS = 1_000_000_000
# Deep enough to ride out a chunk being compressed and written at full rate.
DEFAULT_MAX_DEPTH = 1 << 18

_MAX_WAIT_S = 0.2
_STATUS_PERIOD_S = 0.5
# opcode, record length, channel id, sequence, log time, publish time. The
# publish time packs as signed: the same bytes as ts_ns + 2**64 when negative.
_MESSAGE_HEAD = struct.Struct("<BQHIQq")
_BLANK_HEAD = bytes(_MESSAGE_HEAD.size)
_INDEX_HEAD = struct.Struct("<BQHI")
_MAX_CHANNELS = 0xFFFF


@dataclasses.dataclass(frozen=True)
class TypedSchema:
    """A protobuf message type for one stream: its full name and the
    serialized FileDescriptorSet of its file and that file's imports."""

    name: str
    descriptor_set: bytes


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
        library: str = "creader record",
        max_queued_chunks: int = 8,
    ) -> None:
        if compression not in COMPRESSIONS:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}, got {compression!r}")
        self._chunk_bytes = chunk_bytes
        self._chunk_age_ns = chunk_age_ns
        self._typed = dict(typed or {})
        self._schema_ids: dict[str, int] = {}
        self._schemas: list[Schema] = []
        self._channels: list[Channel] = []
        self._channel_of: dict[int, int] = {}
        self._counts: dict[int, int] = {}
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
        self.payload_bytes = 0
        self._finished = False
        self._sink = _ChunkSink(stream, compression, max_queued_chunks)
        head = RecordBuilder()
        Header(profile="", library=library).write(head)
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
        pack_into = _MESSAGE_HEAD.pack_into
        op = Opcode.MESSAGE
        blank = _BLANK_HEAD
        last_sid = -1
        channel = 0
        note: Callable[[int], None] = _no_note
        n = len(buf)
        meta = self._meta_bytes
        for f in frames:
            sid = f.stream_id
            if sid != last_sid:
                channel = channel_of.get(sid) or self._open_channel(sid)
                note = self._offsets[channel].append
                last_sid = sid
            start = len(buf)
            note(start)
            buf += blank
            buf += f
            pack_into(buf, start, op, len(buf) - start - 9, channel, f.seq, log_time_ns, f.ts_ns)
        if len(buf) == n:
            return
        added = 0
        for channel, offsets in self._offsets.items():
            times = self._times[channel]
            k = len(offsets) - len(times)
            if k:
                times.extend(array.array("Q", (log_time_ns,)) * k)
                added += k
        if not added:
            return
        # What the buffer grew by, less the message headers and any channel
        # records: the payload bytes.
        self.payload_bytes += len(buf) - n - added * _MESSAGE_HEAD.size - (self._meta_bytes - meta)
        if not self._chunk_messages:
            self._chunk_start = self._chunk_end = log_time_ns
        self._chunk_start = min(self._chunk_start, log_time_ns)
        self._chunk_end = max(self._chunk_end, log_time_ns)
        self._chunk_messages += added
        if len(buf) >= self._chunk_bytes or self._chunk_end - self._chunk_start >= self._chunk_age_ns:
            self.flush()

    def flush_if_older(self, now_ns: int) -> None:
        """Closes the open chunk if it began ``chunk_age_ns`` before ``now_ns``:
        on a quiet link, frames do not wait in memory for the next one."""
        if self._chunk_messages and now_ns - self._chunk_start >= self._chunk_age_ns:
            self.flush()
        else:
            self._sink.raise_error()

    def _open_channel(self, stream_id: int) -> int:
        if len(self._channels) >= _MAX_CHANNELS:
            raise OverflowError(f"more than {_MAX_CHANNELS} streams: an MCAP file has no room for more channels")
        rb = RecordBuilder()
        schema_id, encoding = 0, ""
        typed = self._typed.get(stream_id)
        if typed is not None:
            encoding = "protobuf"
            schema_id = self._schema_ids.get(typed.name, 0)
            if not schema_id:
                schema_id = len(self._schemas) + 1
                schema = Schema(id=schema_id, name=typed.name, encoding="protobuf", data=typed.descriptor_set)
                self._schemas.append(schema)
                self._schema_ids[typed.name] = schema_id
                schema.write(rb)
        channel = Channel(id=len(self._channels) + 1, topic=topic_for(stream_id),
                          message_encoding=encoding, schema_id=schema_id, metadata={})
        channel.write(rb)
        self._channels.append(channel)
        self._channel_of[stream_id] = channel.id
        self._offsets[channel.id] = array.array("Q")
        self._times[channel.id] = array.array("Q")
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
            self._offsets[channel] = array.array("Q")
            self._times[channel] = array.array("Q")
        if not self._message_count:
            self._start_time = self._chunk_start
        self._start_time = min(self._start_time, self._chunk_start)
        self._end_time = max(self._end_time, self._chunk_end)
        self._message_count += self._chunk_messages
        self._chunk_count += 1
        self._sink.put(_OpenChunk(self._buf, indexes, self._chunk_start, self._chunk_end))
        self._buf = bytearray()
        self._chunk_messages = 0
        self._chunk_start = self._chunk_end = 0

    def finish(self) -> None:
        """Writes the last chunk, the summary and the footer."""
        if self._finished:
            return
        self._finished = True
        self.flush()
        self._sink.close()
        self._sink.raise_error()
        rb = RecordBuilder()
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
            channel_count=len(self._channels), attachment_count=0, metadata_count=0,
            chunk_count=self._chunk_count, message_start_time=self._start_time,
            message_end_time=self._end_time, channel_message_counts=dict(self._counts))])
        group(Opcode.CHUNK_INDEX, self._sink.chunk_indexes)
        summary_offset_start = summary_start + sb.count
        for o in offsets:
            o.write(sb)
        summary = sb.end()  # type: ignore[no-untyped-call]
        crc = zlib.crc32(summary)
        crc = zlib.crc32(struct.pack("<BQQQ", Opcode.FOOTER, 20, summary_start, summary_offset_start), crc)
        fb = RecordBuilder()
        Footer(summary_start=summary_start, summary_offset_start=summary_offset_start, summary_crc=crc).write(fb)
        self._sink.write_now(data_end + summary + fb.end() + MCAP0_MAGIC)  # type: ignore[no-untyped-call]

    def abandon(self) -> None:
        """Stops the writing thread without writing the summary (after an error)."""
        self._finished = True
        self._sink.close()

    @property
    def message_count(self) -> int:
        """Messages in closed chunks so far."""
        return self._message_count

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

    def __init__(self, stream: BinaryIO, compression: str, depth: int) -> None:
        self._stream = stream
        self._compression = "" if compression == "none" else compression
        self._compress = _compressor(compression)
        self._queue: queue.Queue[_OpenChunk | None] = queue.Queue(depth)
        self._thread = threading.Thread(target=self._run, name="creader-record-sink", daemon=True)
        self._error: BaseException | None = None
        self.chunk_indexes: list[ChunkIndex] = []
        self.offset = 0  # bytes written to the stream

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
        self.chunk_indexes.append(ChunkIndex(
            message_start_time=chunk.start_ns, message_end_time=chunk.end_ns,
            chunk_start_offset=chunk_offset, chunk_length=len(parts[0]),
            message_index_offsets=index_offsets, message_index_length=pos - chunk_offset - len(parts[0]),
            compression=self._compression, compressed_size=len(compressed), uncompressed_size=len(data)))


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


# ---------------------------------------------------------------- typed channels


class SchemaError(Exception):
    """A descriptor set or a mapping that cannot be used; one line."""


def load_typed(descriptor_set_path: str, mapping: Mapping[int, str]) -> dict[int, TypedSchema]:
    """The schema of each mapped stream, from a FileDescriptorSet file (as
    ``protoc --include_imports --descriptor_set_out`` writes it)."""
    try:
        from google.protobuf import descriptor_pb2, descriptor_pool, message
        from google.protobuf.message_factory import GetMessageClass
        from mcap_protobuf.schema import build_file_descriptor_set
    except ImportError as e:
        missing = "mcap-protobuf-support" if (e.name or "").startswith("mcap_protobuf") else "protobuf"
        raise SchemaError(f"--proto needs the {missing} package: pip install 'creader[proto]'") from None

    try:
        with open(descriptor_set_path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise SchemaError(f"{descriptor_set_path}: cannot read: {e.strerror}") from None
    fds = descriptor_pb2.FileDescriptorSet()
    try:
        fds.ParseFromString(raw)
    except message.DecodeError:
        raise SchemaError(f"{descriptor_set_path}: not a protobuf FileDescriptorSet") from None
    pool = descriptor_pool.DescriptorPool()
    by_name = {fd.name: fd for fd in fds.file}

    def add(fd: descriptor_pb2.FileDescriptorProto) -> None:
        for dep in fd.dependency:
            if dep in by_name:
                add(by_name.pop(dep))
        pool.Add(fd)

    try:
        while by_name:
            add(by_name.popitem()[1])
    except (TypeError, ValueError) as e:
        raise SchemaError(f"{descriptor_set_path}: unusable descriptor set ({e}); "
                          f"build it with protoc --include_imports") from None
    typed: dict[int, TypedSchema] = {}
    for stream_id, type_name in mapping.items():
        try:
            desc = pool.FindMessageTypeByName(type_name)
        except KeyError:
            raise SchemaError(f"{descriptor_set_path}: has no message type {type_name} "
                              f"(mapped to stream {stream_id})") from None
        data = build_file_descriptor_set(GetMessageClass(desc)).SerializeToString()
        typed[stream_id] = TypedSchema(desc.full_name, data)
    return typed


# ---------------------------------------------------------------- the command


def run(
    path: str | None,
    out_path: str,
    *,
    duration_s: float | None = None,
    max_depth: int = DEFAULT_MAX_DEPTH,
    compression: str = "zstd",
    typed: Mapping[int, TypedSchema] | None = None,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
) -> int:
    """Records ``path``, or a simulated device when it is None, into
    ``out_path`` until interrupted or for ``duration_s``. Returns the exit status."""
    from creader.session import open as open_session
    from creader.simulator import SimulatedDevice

    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    if path is not None:
        try:
            path = check_device(path)
        except NotADeviceError as e:
            print(f"creader record: {e.filename}: {e.strerror}", file=err)
            return EXIT_RUNTIME
    try:
        # Unbuffered: each chunk reaches the file in one write, so a kill
        # leaves whole chunks behind.
        stream = open(out_path, "wb", buffering=0)  # noqa: SIM115 - closed below
    except OSError as e:
        print(f"creader record: {out_path}: cannot create: {e.strerror}", file=err)
        return EXIT_RUNTIME
    status = _Status(out, live=out.isatty())
    with contextlib.ExitStack() as stack:
        stack.callback(stream.close)
        writer = FrameWriter(stream, compression=compression, typed=typed)
        stack.callback(writer.abandon)  # after an error only: finish() makes it a no-op
        interrupted = stack.enter_context(_signals.interrupt_flag(stop if stop is not None else threading.Event()))
        if path is None:
            path = stack.enter_context(SimulatedDevice()).path
        session = stack.enter_context(open_session(path, max_depth))
        native = session.native
        clock = _LogClock()
        started_s = time.monotonic()
        end_s = math.inf if duration_s is None else started_s + duration_s
        next_status_s = started_s
        frames = 0
        try:
            while not interrupted.is_set():
                now_s = time.monotonic()
                if now_s >= end_s:
                    break
                wait_ms = max(0, math.ceil(1000 * min(_MAX_WAIT_S, end_s - now_s)))
                batch = native.poll_batch(wait_ms)
                if batch:
                    writer.add(batch, clock.now_ns())
                    frames += len(batch)
                else:
                    writer.flush_if_older(clock.now_ns())
                if status.live and now_s >= next_status_s:
                    status.show(now_s - started_s, frames, writer.payload_bytes, writer.bytes_written,
                                native.dropped())
                    next_status_s = now_s + _STATUS_PERIOD_S
            session.stop()
            # Frames queued before the stop are still in the inbox.
            while batch := native.poll_batch(0):
                writer.add(batch, clock.now_ns())
                frames += len(batch)
            dropped = native.dropped()
            writer.finish()
        except OSError as e:  # the disk is full, the file system went away
            status.done()
            print(f"creader record: {out_path}: write failed: {e.strerror or e}", file=err)
            return EXIT_RUNTIME
        elapsed_s = time.monotonic() - started_s
    status.done()
    print(f"recorded {frames} frames ({writer.payload_bytes} payload bytes) in {elapsed_s:.1f} s to {out_path} "
          f"({writer.bytes_written} bytes); dropped={dropped}", file=out, flush=True)
    return EXIT_OK


class _LogClock:
    """Wall-clock nanoseconds that never go backwards: the start's wall time
    plus monotonic time since then, so index entries stay in order."""

    def __init__(self) -> None:
        self._wall0 = time.time_ns()
        self._mono0 = time.monotonic_ns()

    def now_ns(self) -> int:
        return self._wall0 + time.monotonic_ns() - self._mono0


class _Status:
    """One status line, rewritten in place on a terminal; nothing otherwise."""

    def __init__(self, out: TextIO, *, live: bool) -> None:
        self._out = out
        self.live = live
        self._shown = False

    def show(self, elapsed_s: float, frames: int, payload_bytes: int, file_bytes: int, dropped: int) -> None:
        self._out.write(f"\r\x1b[Krecording {elapsed_s:7.1f} s  frames {frames}  bytes {_size(payload_bytes)}  "
                        f"file {_size(file_bytes)}  dropped {dropped}")
        self._out.flush()
        self._shown = True

    def done(self) -> None:
        if self._shown:
            self._out.write("\n")
            self._out.flush()


def _size(n: float) -> str:
    for unit in ("B", "kB", "MB", "GB"):
        if n < 1000:
            return f"{n:.1f} {unit}" if unit != "B" else f"{int(n)} B"
        n /= 1000
    return f"{n:.1f} TB"
