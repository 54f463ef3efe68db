"""``RecordingListener``: a ``FrameWriter`` behind a ``PollLoop``, and the
log clock that stamps what it writes."""

from __future__ import annotations

import time
from collections.abc import Callable, Container, Mapping

from _creader import Frame

from creader import link_channel
from creader.clock_channel import ClockTrack
from creader.link_channel import LinkTimeline
from creader.listener import Listener
from creader.recording_layout import SESSION_METADATA
from creader.recording_writer import FrameWriter


class RecordingListener(Listener):
    """A ``FrameWriter`` fed by a ``PollLoop``: every batch is appended with
    its receive time, a quiet link's chunk closes by age on the ticks, and
    the stop writes the summary and footer."""

    def __init__(
        self,
        writer: FrameWriter,
        *,
        describe: Callable[[], Mapping[str, str]] | None = None,
        streams: Container[int] | None = None,
        link: Callable[[], Mapping[str, object]] | None = None,
    ) -> None:
        """``describe`` gives, at the stop, what the file's ``creader.session``
        metadata says of the session; the counts of each stream are added.
        ``streams``: only these are recorded (None: every one). ``link``: the
        Reader's ``stats()``, read on every tick; its changes go into the
        file's link channel and ``link_log``."""
        self.writer = writer
        self.frames = 0
        self._clock = LogClock()
        self._describe = describe
        self._streams = streams
        self._link = link
        self._timeline = LinkTimeline()
        self.link_log = self._timeline.log
        self.device_clock = ClockTrack()
        # The first reading is taken now, while the session is open: taken
        # at the first frame, it could come after the stop (a Ctrl-C before
        # the first poll leaves the frames to the final drain) and miss the
        # link's going up.
        if link is not None:
            self._note_link(link())

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        if self._streams is not None:
            frames = [f for f in frames if f.stream_id in self._streams]
            if not frames:
                return
        log_time_ns = self._clock.now_ns()
        self.writer.add(frames, log_time_ns)
        self.frames += len(frames)
        update = self.device_clock.observe(frames, log_time_ns)
        if update is not None:
            self.writer.add_clock_update(log_time_ns, update)

    def on_tick(self, now_s: float) -> None:
        if self._link is not None:
            self._note_link(self._link())
        now_ns = self._clock.now_ns()
        update = self.device_clock.due(now_ns)
        if update is not None:
            self.writer.add_clock_update(now_ns, update)
        self.writer.flush_if_older(now_ns)

    def _note_link(self, link: Mapping[str, object]) -> None:
        for event in self._timeline.update(link, self._clock.now_ns() / 1e9):
            self.writer.add_link_event(self._clock.now_ns(), link_channel.encode(event))

    def link_summary(self) -> str:
        """The outages so far and their total (``LinkLog.summary``)."""
        return self.link_log.summary(self._clock.now_ns() / 1e9)

    def link_down_for_s(self) -> float | None:
        """How long the ongoing outage has lasted; None when there is none."""
        return self.link_log.down_for_s(self._clock.now_ns() / 1e9)

    def on_stop(self, now_s: float) -> None:
        if self._link is not None:
            for event in self._timeline.last(self._link(), self._clock.now_ns() / 1e9):
                self.writer.add_link_event(self._clock.now_ns(), link_channel.encode(event))
        now_ns = self._clock.now_ns()
        last = self.device_clock.state(now_ns)
        if last is not None:
            self.writer.add_clock_update(now_ns, last)
        session = dict(self._describe()) if self._describe is not None else {}
        session.update(self.writer.tally.metadata())
        session.update(self.writer.unrecorded.metadata())
        session.update(self.device_clock.metadata())
        self.writer.finish(metadata={SESSION_METADATA: session})


class LogClock:
    """Wall-clock nanoseconds that never go backwards: the start's wall time
    plus monotonic time since then, so index entries stay in order."""

    def __init__(self) -> None:
        self._wall0 = time.time_ns()
        self._mono0 = time.monotonic_ns()

    def now_ns(self) -> int:
        return self._wall0 + time.monotonic_ns() - self._mono0
