"""An independent implementation of the frame stream, for the peer side of tests.

Built only from PyPI packages (cobs, crcmod and Google's protobuf), so that the
native codec is checked against code this project did not write. The header
message class is assembled at run time from a descriptor, mirroring
proto/quelm_schema/v1/wire/header.proto, so no protoc is needed.
"""

from __future__ import annotations

import dataclasses

import crcmod.predefined
from cobs import cobs
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, timestamp_pb2

crc16 = crcmod.predefined.mkCrcFun("crc-ccitt-false")


def _header_class():
    pool = descriptor_pool.DescriptorPool()
    pool.AddSerializedFile(timestamp_pb2.DESCRIPTOR.serialized_pb)
    fdp = descriptor_pb2.FileDescriptorProto(
        name="quelm_schema/v1/wire/header.proto",
        package="quelm_schema.v1.wire",
        syntax="proto3",
        dependency=["google/protobuf/timestamp.proto"],
    )
    msg = fdp.message_type.add(name="Header")
    F = descriptor_pb2.FieldDescriptorProto
    msg.field.add(name="stream_id", number=1, type=F.TYPE_UINT32, label=F.LABEL_OPTIONAL)
    msg.field.add(name="seq", number=2, type=F.TYPE_UINT32, label=F.LABEL_OPTIONAL)
    msg.field.add(
        name="timestamp",
        number=3,
        type=F.TYPE_MESSAGE,
        type_name=".google.protobuf.Timestamp",
        label=F.LABEL_OPTIONAL,
    )
    pool.Add(fdp)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("quelm_schema.v1.wire.Header"))


Header = _header_class()


@dataclasses.dataclass(frozen=True)
class PeerFrame:
    stream_id: int
    seq: int
    seconds: int
    nanos: int
    payload: bytes

    @property
    def ts_ns(self) -> int:
        return self.seconds * 1_000_000_000 + self.nanos


def ns_to_timestamp(ns: int) -> tuple[int, int]:
    """Seconds truncated toward zero; nanos carries the sign of ns."""
    seconds = abs(ns) // 1_000_000_000 * (1 if ns >= 0 else -1)
    return seconds, ns - seconds * 1_000_000_000


def encode_frame(stream_id: int, seq: int, seconds: int, nanos: int, payload: bytes) -> bytes:
    """The frame (length byte, header, payload, CRC) without COBS."""
    header = Header(stream_id=stream_id, seq=seq)
    header.timestamp.SetInParent()
    header.timestamp.seconds = seconds
    header.timestamp.nanos = nanos
    hdr = header.SerializeToString()
    body = bytes([len(hdr)]) + hdr + bytes(payload)
    return body + crc16(body).to_bytes(2, "little")


def encode(stream_id: int, seq: int, ts_ns: int = 0, payload: bytes = b"") -> bytes:
    """Stream bytes of one message: COBS-encoded frame plus the zero delimiter."""
    seconds, nanos = ns_to_timestamp(ts_ns)
    return cobs.encode(encode_frame(stream_id, seq, seconds, nanos, payload)) + b"\0"


def decode_segment(segment: bytes) -> PeerFrame | None:
    """Decodes one segment (without delimiter); None when it is damaged."""
    try:
        frame = cobs.decode(segment)
    except cobs.DecodeError:
        return None
    if len(frame) < 3 or len(frame) < frame[0] + 3:
        return None
    if crc16(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
        return None
    header = Header()
    try:
        header.ParseFromString(frame[1 : 1 + frame[0]])
    except Exception:  # noqa: BLE001 - any parse failure means a damaged frame
        return None
    return PeerFrame(
        header.stream_id,
        header.seq,
        header.timestamp.seconds,
        header.timestamp.nanos,
        bytes(frame[1 + frame[0] : -2]),
    )


class StreamDecoder:
    """Feeds bytes in pieces; returns the good frames and counts damaged segments."""

    def __init__(self) -> None:
        self.buf = bytearray()
        self.damaged = 0

    def feed(self, data: bytes) -> list[PeerFrame]:
        self.buf += data
        out: list[PeerFrame] = []
        end = self.buf.rfind(b"\0")
        if end < 0:
            return out
        for segment in bytes(self.buf[:end]).split(b"\0"):
            if not segment:
                continue
            frame = decode_segment(segment)
            if frame is None:
                self.damaged += 1
            else:
                out.append(frame)
        del self.buf[: end + 1]
        return out
