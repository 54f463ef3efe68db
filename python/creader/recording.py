"""How a link is kept in an MCAP file, and reading such a file back.

One channel per stream, topic ``/stream/<id>``; each frame is one message:
``sequence`` is the frame's seq, ``publish_time`` its ``ts_ns``, ``log_time``
the host's receive time (nanoseconds since the Unix epoch) and ``data`` the
payload bytes. MCAP times are unsigned, so a negative ``ts_ns`` is stored as
its 64-bit two's complement (``ts_ns + 2**64``); ``ts_ns_of`` undoes it.

``Recording`` opens a file written that way and checks it before anything is
done with it: the MCAP magic, a complete summary at the end (a file whose
writer was killed has none) and the topic of every channel. Its problems
raise ``RecordingError`` with one line that says what is wrong.
"""

from __future__ import annotations

import dataclasses
import os
import re
import struct
from collections.abc import Generator
from typing import BinaryIO

from mcap.exceptions import McapError
from mcap.reader import SeekingReader
from mcap.summary import Summary

TOPIC_PREFIX = "/stream/"
_TOPIC = re.compile(r"/stream/(0|[1-9][0-9]{0,9})")
_U64 = (1 << 64) - 1
_UINT32_MAX = (1 << 32) - 1


class RecordingError(Exception):
    """A file that cannot be used as a recording; the message is one line."""


def topic_for(stream_id: int) -> str:
    return f"{TOPIC_PREFIX}{stream_id}"


def stream_id_of(topic: str) -> int | None:
    """The stream id a topic names, or None when it is not ``/stream/<id>``."""
    m = _TOPIC.fullmatch(topic)
    if m is None:
        return None
    value = int(m.group(1))
    return value if value <= _UINT32_MAX else None


def publish_time_of(ts_ns: int) -> int:
    """``ts_ns`` (signed 64-bit) as an MCAP time (unsigned 64-bit)."""
    return ts_ns & _U64


def ts_ns_of(publish_time: int) -> int:
    """The signed ``ts_ns`` that ``publish_time_of`` stored."""
    return publish_time - (1 << 64) if publish_time >= 1 << 63 else publish_time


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
            reader = SeekingReader(self._file)
        except McapError:
            raise RecordingError(f"{self.path}: not an MCAP file") from None
        size = os.fstat(self._file.fileno()).st_size
        try:
            summary = reader.get_summary()
        except (McapError, OSError, ValueError, struct.error):
            raise RecordingError(
                f"{self.path}: truncated or damaged: no valid summary at the end of its {size} bytes "
                f"(a recorder that was killed leaves none; its complete chunks can still be read "
                f"in file order with mcap's NonSeekingReader)"
            ) from None
        if summary is None:
            raise RecordingError(f"{self.path}: has no summary section: not written by record")
        self._reader = reader
        return summary

    def _check_topics(self) -> dict[int, int]:
        streams: dict[int, int] = {}
        for channel in self.summary.channels.values():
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

    def frames(self) -> Generator[RecordedFrame, None, None]:
        """Every frame in the order it was received."""
        streams = self.stream_of_channel
        try:
            for _, channel, msg in self._reader.iter_messages(log_time_order=True):
                yield RecordedFrame(streams[channel.id], msg.sequence, ts_ns_of(msg.publish_time),
                                    msg.log_time, msg.data)
        except (McapError, ValueError, KeyError) as e:
            raise RecordingError(f"{self.path}: damaged: {e}") from None

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
