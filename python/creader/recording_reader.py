"""``Recording``: a complete recording, opened and checked, and its frames.

It opens a file written as ``creader.recording_layout`` describes and
checks it before anything is done with it: the MCAP magic, a complete
summary at the end (a file whose writer was killed has none) whose CRC
holds, and the topic of every channel; ``frames()`` checks each chunk before
it gives any of its frames (``creader._checked_mcap``). Its problems raise
``RecordingError`` with one line that names the file and says what is
wrong, and where.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Generator
from typing import BinaryIO

from mcap.summary import Summary

from creader import link_channel
from creader._checked_mcap import DamagedError, NoSummaryError, NotMcapError, read_metadata, read_summary
from creader._messages import iter_message_batches
from creader.link_channel import LINK_TOPIC
from creader.recording_layout import INTERNAL_TOPICS, TOPIC_PREFIX, stream_id_of, ts_ns_of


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
