"""How a link is kept in an MCAP file: the channels, the schemas and the
names of a recording, which ``creader.recording_writer`` writes and
``creader.recording_reader`` (with ``creader._messages``) reads.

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
the payload itself; the reader takes both.

An MCAP file has 65 535 channel ids: streams get at most 65 533 of them,
and the frames of any stream beyond are counted (``UnrecordedStreams``, in
the session metadata), not written. Two ids are kept: for the link's
events, the channel ``/creader/link`` of ``creader.link_channel``, and for
the device clock's estimate, ``/creader/clock`` of ``creader.clock_channel``
(whose segments also go into the session metadata).
"""

from __future__ import annotations

import importlib.metadata
import re

from creader.clock_channel import CLOCK_TOPIC
from creader.link_channel import LINK_TOPIC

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


# The RawFrame's head after the message's: the tag of each field, 1-4:
# fixed32, fixed32, fixed64, length-delimited.
RAW_TAGS = (0x0D, 0x15, 0x19, 0x22)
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


def padded_varint(n: int) -> int:
    """``n`` (below 2**28) as a four-byte varint, read as a little-endian uint32."""
    return (n & 0x7F | 0x80) | (n >> 7 & 0x7F | 0x80) << 8 | (n >> 14 & 0x7F | 0x80) << 16 | (n >> 21) << 24


# The longest payload a RawFrame's four-byte length holds.
MAX_RAW_PAYLOAD = (1 << 28) - 1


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
    """The payload of a RawFrame message; the layout ``FrameWriter`` writes
    is taken apart without a parse."""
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


# Channel ids are 16 bits and 0 is none here: an id is kept for each of
# INTERNAL_TOPICS, the rest may go to streams.
MAX_CHANNELS = 0xFFFF
MAX_STREAM_CHANNELS = MAX_CHANNELS - len(INTERNAL_TOPICS)


def package_version() -> str:
    """The installed package's version ("unknown" when run from a source
    tree), as a file's header and its session metadata name it."""
    try:
        return importlib.metadata.version("creader")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"
