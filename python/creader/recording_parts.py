"""A recording split into parts: ``run.mcap`` is written as ``run-0001.mcap``,
``run-0002.mcap``, ..., each a complete, indexed file of its own.

A new part starts between two batches, once the open one holds ``max_bytes``
or has lasted ``max_s``: every frame is in exactly one part. A part is
finished (summary, metadata, footer) and closed before the next one is
created, so when the disk fills at a boundary, every part before it is
complete.

One device-clock estimator runs over the whole run: each part starts its
clock channel with the estimate as it is and ends with every segment so
far in its metadata (``creader.clock_channel``).
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Container, Mapping

from _creader import Frame

from creader import link_channel
from creader.clock_channel import ClockTrack
from creader.link_channel import LinkTimeline
from creader.link_events import LinkEvent
from creader.listener import Listener
from creader.recording_layout import SESSION_METADATA
from creader.recording_listener import LogClock
from creader.recording_writer import FrameWriter
from creader.schema import TypedSchema

MIN_SPLIT_BYTES = 1 << 20


def part_path(path: str, index: int) -> str:
    """``run.mcap`` -> ``run-0001.mcap`` for index 1."""
    stem, ext = os.path.splitext(path)
    return f"{stem}-{index:04d}{ext or '.mcap'}"


class RecordingParts(Listener):
    def __init__(
        self,
        path: str,
        *,
        max_bytes: int | None,
        max_s: float | None,
        compression: str,
        typed: Mapping[int, TypedSchema] | None = None,
        names: Mapping[int, str] | None = None,
        streams: Container[int] | None = None,
        force: bool = False,
        describe: Callable[[], Mapping[str, str]] | None = None,
        link: Callable[[], Mapping[str, object]] | None = None,
    ) -> None:
        """``link``: the Reader's ``stats()``, read on every tick; its changes
        go into the open part's link channel, and each part starts with the
        link's state."""
        self._path = path
        self._max_bytes = max_bytes
        self._max_s = max_s
        self._compression = compression
        self._typed = typed
        self._names = names
        self._streams = streams
        self._force = force
        self._describe = describe
        self._clock = LogClock()
        self._link = link
        self._timeline = LinkTimeline()
        self.link_log = self._timeline.log
        self.device_clock = ClockTrack()
        self.unrecorded_frames = 0  # of streams beyond a part's channels, in every part
        self.frames = 0
        self.payload_bytes = 0
        self.bytes_written = 0  # of the parts finished so far
        self.paths: list[str] = []
        self._stream: object = None
        self._writer: FrameWriter | None = None
        self._opened_s = 0.0
        self._ratio = 1.0  # the compression of the last part, for the next one's first chunk
        self._open_next()
        # The first reading now, while the session is open (see
        # RecordingListener): at the first frame it could follow the stop.
        if link is not None:
            self._note_link(self._timeline.update(link(), self._clock.now_ns() / 1e9))

    @property
    def writer(self) -> FrameWriter:
        assert self._writer is not None
        return self._writer

    def _open_next(self) -> None:
        path = part_path(self._path, len(self.paths) + 1)
        if not self._force and os.path.lexists(path):
            raise FileExistsError(f"{path}: already exists (--force replaces it)")
        stream = open(path, "wb", buffering=0)  # noqa: SIM115 - closed in _finish
        self.paths.append(path)
        try:
            self._writer = FrameWriter(stream, compression=self._compression, typed=self._typed, names=self._names,
                                       path=path)
        except BaseException:
            stream.close()
            raise
        self._stream = stream
        self._opened_s = time.monotonic()
        start = self._timeline.state(self._clock.now_ns() / 1e9)
        if start is not None:
            self._writer.add_link_event(self._clock.now_ns(), start)
        now_ns = self._clock.now_ns()
        clock = self.device_clock.state(now_ns)
        if clock is not None:
            self._writer.add_clock_update(now_ns, clock)

    def _finish(self) -> None:
        writer, stream = self._writer, self._stream
        if writer is None:
            return
        self._writer = None
        try:
            now_ns = self._clock.now_ns()
            clock = self.device_clock.state(now_ns)
            if clock is not None:
                writer.add_clock_update(now_ns, clock)
            session = dict(self._describe()) if self._describe is not None else {}
            session["part"] = str(len(self.paths))
            session.update(writer.tally.metadata())
            session.update(writer.unrecorded.metadata())
            session.update(self.device_clock.metadata())
            self.unrecorded_frames += writer.unrecorded.frames
            writer.finish(metadata={SESSION_METADATA: session})
            self._ratio = writer.compression_ratio or self._ratio
            self.payload_bytes += writer.payload_bytes
            self.bytes_written += writer.bytes_written
        finally:
            stream.close()  # type: ignore[attr-defined]

    def _full(self, now_s: float) -> bool:
        writer = self.writer
        if self._max_bytes is not None and writer.estimated_size(self._ratio) >= self._max_bytes:
            return True
        return self._max_s is not None and now_s - self._opened_s >= self._max_s

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        if self._streams is not None:
            frames = [f for f in frames if f.stream_id in self._streams]
            if not frames:
                return
        if self.writer.message_count + self.writer.open_chunk_messages and self._full(now_s):
            self._finish()
            self._open_next()
        log_time_ns = self._clock.now_ns()
        self.writer.add(frames, log_time_ns)
        self.frames += len(frames)
        update = self.device_clock.observe(frames, log_time_ns)
        if update is not None:
            self.writer.add_clock_update(log_time_ns, update)

    def on_tick(self, now_s: float) -> None:
        if self._link is not None:
            self._note_link(self._timeline.update(self._link(), self._clock.now_ns() / 1e9))
        if self._writer is not None:
            now_ns = self._clock.now_ns()
            update = self.device_clock.due(now_ns)
            if update is not None:
                self._writer.add_clock_update(now_ns, update)
            self._writer.flush_if_older(now_ns)

    def _note_link(self, events: list[LinkEvent]) -> None:
        for event in events:
            self.writer.add_link_event(self._clock.now_ns(), link_channel.encode(event))

    def link_summary(self) -> str:
        """The outages so far and their total (``LinkLog.summary``)."""
        return self.link_log.summary(self._clock.now_ns() / 1e9)

    def on_stop(self, now_s: float) -> None:
        if self._link is not None and self._writer is not None:
            self._note_link(self._timeline.last(self._link(), self._clock.now_ns() / 1e9))
        self._finish()

    def abandon(self) -> None:
        """After an error: stops the open part's writer and closes its file."""
        if self._writer is not None:
            self._writer.abandon()
            self._writer = None
            self._stream.close()  # type: ignore[attr-defined]
