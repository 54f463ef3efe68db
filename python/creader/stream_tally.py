"""What a recording keeps of each stream besides its frames: the sequence
accounting of ``creader.sequence`` and the silences, counted as the frames
are written, cheaply enough for a recorder at full rate.

The writer reads each frame's number anyway. It keeps, per stream, the next
number it expects from ``next_seq``, and asks ``count`` only for a frame
that is not that one: while a stream arrives in order with nothing missing,
counting it costs a comparison per frame.

A silence is a time without any frame of the stream longer than ten times
its mean spacing so far (silences left out), and at least ``MIN_SILENCE_S``;
the first two arrivals set the spacing. Frames written in one batch arrive
together.
"""

from __future__ import annotations

from creader.sequence import DEFAULT_REORDER_WINDOW, SEQ_MODULUS, SequenceTracker

MIN_SILENCE_S = 0.2
SILENCE_SPACINGS = 10

# next_seq of a stream whose every frame must be counted: no frame has it.
EVERY_FRAME = -1


class _Tally:
    __slots__ = ("tracker", "next_seq", "last_s", "spacing_sum_s", "spacings", "silences", "longest_s")

    def __init__(self) -> None:
        self.tracker = SequenceTracker()
        # Not EVERY_FRAME: the frames numbered next_seq since the last count
        # only moved the tracker's highest number on; done when it is next asked.
        self.next_seq = EVERY_FRAME
        self.last_s = -1.0
        self.spacing_sum_s = 0.0  # of the spacings that were no silence
        self.spacings = -1  # their count; -1 before the first arrival
        self.silences = 0
        self.longest_s = 0.0

    def synced(self) -> SequenceTracker:
        if self.next_seq != EVERY_FRAME:
            self.tracker.highest = (self.next_seq - 1) % SEQ_MODULUS
        return self.tracker


class StreamTally:
    """Per-stream counts; not thread-safe."""

    def __init__(self, window: int = DEFAULT_REORDER_WINDOW) -> None:
        self._window = window
        self._streams: dict[int, _Tally] = {}

    def _stream(self, stream_id: int) -> _Tally:
        t = self._streams.get(stream_id)
        if t is None:
            t = self._streams[stream_id] = _Tally()
        return t

    def next_seq(self, stream_id: int) -> int:
        """The number whose frame needs no ``count``, or EVERY_FRAME."""
        t = self._streams.get(stream_id)
        return EVERY_FRAME if t is None else t.next_seq

    def skipped_to(self, stream_id: int, next_seq: int) -> None:
        """Frames up to ``next_seq - 1``, each the one expected, went by
        without ``count``."""
        self._streams[stream_id].next_seq = next_seq

    def count(self, stream_id: int, seq: int) -> int:
        """Counts one frame; returns the new ``next_seq``."""
        t = self._stream(stream_id)
        tracker = t.synced()
        tracker.count_seq(seq, self._window)
        in_order = not tracker.holes and tracker.advance >= self._window
        t.next_seq = (tracker.highest + 1) % SEQ_MODULUS if in_order else EVERY_FRAME
        return t.next_seq

    def arrived(self, stream_id: int, now_s: float) -> None:
        """Frames of the stream arrived at ``now_s`` (once per batch)."""
        t = self._stream(stream_id)
        if t.spacings >= 0:
            quiet_s = now_s - t.last_s
            mean_s = t.spacing_sum_s / t.spacings if t.spacings else 0.0
            if t.spacings and quiet_s > max(MIN_SILENCE_S, SILENCE_SPACINGS * mean_s):
                t.silences += 1
                t.longest_s = max(t.longest_s, quiet_s)
            else:
                t.spacing_sum_s += quiet_s
                t.spacings += 1
        else:
            t.spacings = 0
        t.last_s = now_s

    def metadata(self) -> dict[str, str]:
        """``stream.<id>.<count>`` for every stream, as strings."""
        out: dict[str, str] = {}
        for sid in sorted(self._streams):
            t = self._streams[sid]
            s = t.synced()
            for key, value in (
                ("gaps", s.gaps), ("duplicates", s.duplicates), ("reordered", s.reordered),
                ("restarts", s.restarts), ("silences", t.silences),
            ):
                out[f"stream.{sid}.{key}"] = str(value)
            out[f"stream.{sid}.longest_silence_s"] = f"{t.longest_s:.3f}"
        return out
