"""Helpers for the record, replay and plot tests: recordings made from known
frames, and the command line run as a user runs it."""

from __future__ import annotations

import fcntl
import json
import os
import struct
import subprocess
import sys
import termios

import _creader
from mcap.decoder import DecoderFactory as McapDecoderFactory
from mcap.reader import make_reader

from creader.clock_channel import CLOCK_TOPIC
from creader.link_channel import LINK_TOPIC
from creader.recording import FrameWriter
from support import wire_peer

U64 = 1 << 64


def frames_of(rows: list[tuple[int, int, int, bytes]]) -> list[_creader.Frame]:
    """Real Frame objects for (stream_id, seq, ts_ns, payload) tuples."""
    frames, _ = _creader.deframe(b"".join(wire_peer.encode(*r) for r in rows))
    assert len(frames) == len(rows)
    return frames


def write_recording(path: str, batches: list[tuple[int, list[tuple[int, int, int, bytes]]]], **kwargs) -> None:
    """A recording of (log_time_ns, frames) batches, as record writes it."""
    with open(path, "wb") as f:
        writer = FrameWriter(f, **kwargs)
        for log_time_ns, rows in batches:
            writer.add(frames_of(rows), log_time_ns)
        writer.finish()


class JsonDecoderFactory(McapDecoderFactory):
    """Decodes the JSON channels (the link's events, the device clock) as a viewer would."""

    def decoder_for(self, message_encoding, schema):
        return json.loads if message_encoding == "json" else None


def read_back(path: str) -> list[tuple[str, int, int, int, bytes]]:
    """(topic, sequence, publish_time, log_time, payload) of every frame's message, with the mcap
    library; a creader.RawFrame message's payload as protobuf's decoder reads it. The link's
    events and the device clock are left out (``read_link_events``, ``read_clock_updates``)."""
    return [row for row in _read_all(path) if row[0] not in (LINK_TOPIC, CLOCK_TOPIC)]


def read_link_events(path: str) -> list[tuple[int, dict]]:
    """(log_time, decoded event) of every message of the link's channel, with the mcap library."""
    return _read_json(path, LINK_TOPIC)


def read_clock_updates(path: str) -> list[tuple[int, dict]]:
    """(log_time, decoded message) of every message of the device clock's channel."""
    return _read_json(path, CLOCK_TOPIC)


def _read_json(path: str, topic: str) -> list[tuple[int, dict]]:
    """A JSON channel's messages, without the protobuf decoder (which the
    proto extra brings, and emulated runs leave out)."""
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[JsonDecoderFactory()])
        return [(m.log_time, value) for _, _, m, value in reader.iter_decoded_messages(topics=[topic],
                                                                                   log_time_order=True)]


def _read_all(path: str) -> list:
    from mcap_protobuf.decoder import DecoderFactory  # the proto extra, which emulated runs leave out

    out = []
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory(), JsonDecoderFactory()])
        for schema, ch, m, value in reader.iter_decoded_messages(log_time_order=True):
            if ch.topic in (LINK_TOPIC, CLOCK_TOPIC):
                out.append((ch.topic, m.sequence, m.publish_time, m.log_time, value))
                continue
            payload = bytes(value.payload) if schema is not None and schema.name == "creader.RawFrame" else bytes(m.data)
            out.append((ch.topic, m.sequence, m.publish_time, m.log_time, payload))
    return out


def cli(*args: str, **kwargs) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "creader", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def run_cli(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "creader", *args], capture_output=True, text=True,
                          timeout=timeout)


def unread_bytes(tty_path: str) -> int:
    """Bytes waiting in a terminal's input queue (nobody has read them yet)."""
    fd = os.open(tty_path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
    finally:
        os.close(fd)
