"""The thread behind a ``FrameWriter``: it compresses each closed chunk and
writes it, with its message indexes, in one write, so the thread that
polls the device goes on meanwhile (the compressors release the GIL)."""

from __future__ import annotations

import array
import dataclasses
import errno
import os
import queue
import struct
import sys
import threading
import zlib
from collections.abc import Callable
from typing import Any, BinaryIO

from mcap.data_stream import RecordBuilder
from mcap.opcode import Opcode
from mcap.records import Chunk, ChunkIndex

# opcode, record length, channel id, length of the (log time, offset) pairs.
_INDEX_HEAD = struct.Struct("<BQHI")


@dataclasses.dataclass
class OpenChunk:
    """A closed chunk as the writer hands it over: its uncompressed records,
    and per channel the log time and offset of each of its messages."""

    records: bytearray
    indexes: dict[int, array.array[int]]  # channel -> (log time, offset) pairs
    start_ns: int
    end_ns: int


class ChunkSink:
    """The thread that compresses chunks and writes each, with its message
    indexes, in one write. At most ``depth`` chunks wait for it (``put``
    blocks beyond); a write error is kept and raised on the caller's thread
    by ``raise_error``, and later chunks are taken and dropped so that
    ``put`` never blocks for good."""

    def __init__(self, stream: BinaryIO, compression: str, depth: int, path: str | None = None) -> None:
        self._stream = stream
        self._path = path
        self._compression = "" if compression == "none" else compression
        self._compress = _compressor(compression)
        self._queue: queue.Queue[OpenChunk | None] = queue.Queue(depth)
        self._thread = threading.Thread(target=self._run, name="creader-record-sink", daemon=True)
        self._error: BaseException | None = None
        self.chunk_indexes: list[ChunkIndex] = []
        self.offset = 0  # bytes written to the stream
        self.raw_written = 0  # chunk bytes written, before and after compression
        self.compressed_written = 0

    def start(self) -> None:
        self._thread.start()

    def put(self, chunk: OpenChunk) -> None:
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

    def _write_chunk(self, chunk: OpenChunk) -> None:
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
