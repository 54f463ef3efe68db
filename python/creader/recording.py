"""Recordings: how a link is kept in an MCAP file, the writer and the reader.

Each has a module of its own; this one gathers their public names, which
is where programs import them from:

- ``creader.recording_layout``: the channels, schemas and names of a file
  (one channel per stream, the ``creader.RawFrame`` message, the session
  metadata, the chunk compressions);
- ``creader.recording_writer``: ``FrameWriter``, with the thread that
  compresses and writes its chunks in ``creader.recording_sink``;
- ``creader.recording_listener``: ``RecordingListener``, a writer behind a
  ``PollLoop``, and its ``LogClock``;
- ``creader.recording_reader``: ``Recording``, a complete file opened and
  checked, its ``RecordedFrame`` and ``RecordingError``.
"""

from __future__ import annotations

from creader.recording_layout import (
    COMPRESSIONS,
    INTERNAL_TOPICS,
    RAW_DESCRIPTOR_SET,
    RAW_SCHEMA_NAME,
    SESSION_METADATA,
    TOPIC_PREFIX,
    package_version,
    parse_raw_frame,
    raw_payload,
    stream_id_of,
    topic_for,
    ts_ns_of,
)
from creader.recording_listener import LogClock, RecordingListener
from creader.recording_reader import RecordedFrame, Recording, RecordingError
from creader.recording_writer import DEFAULT_CHUNK_AGE_NS, DEFAULT_CHUNK_BYTES, FrameWriter, UnrecordedStreams

__all__ = [
    "COMPRESSIONS",
    "DEFAULT_CHUNK_AGE_NS",
    "DEFAULT_CHUNK_BYTES",
    "INTERNAL_TOPICS",
    "RAW_DESCRIPTOR_SET",
    "RAW_SCHEMA_NAME",
    "SESSION_METADATA",
    "TOPIC_PREFIX",
    "FrameWriter",
    "LogClock",
    "RecordedFrame",
    "Recording",
    "RecordingError",
    "RecordingListener",
    "UnrecordedStreams",
    "package_version",
    "parse_raw_frame",
    "raw_payload",
    "stream_id_of",
    "topic_for",
    "ts_ns_of",
]
