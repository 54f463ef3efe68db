"""The sequence accounting of one stream: gaps, duplicates, reordering and
restarts, by one rule for every consumer (live statistics, recordings,
plots, ``info`` and the fleet alike).

* Sequence numbers are 32-bit and wrap: ``seq`` b is *ahead* of a when
  ``(b - a) mod 2**32`` is between 1 and ``2**31 - 1``, so 0 follows
  4294967295.
* ``gaps``: frames the peer numbered but that never arrived. A frame ahead of
  the highest sequence number seen so far adds the skipped numbers to ``gaps``.
* ``reordered``: a frame behind the highest number that fills one of those
  holes; it also takes one off ``gaps``, so ``gaps`` counts frames that are
  still missing. A frame numbered before the first one seen (within the
  window) is reordered too, but was never missing: ``gaps`` stays.
* ``duplicates``: a frame behind the highest (or the highest again) that is
  neither a hole nor from before the first number: its number was already
  seen, or lies more than ``window`` behind the highest, where holes are no
  longer remembered.
* ``restarts``: the peer numbered the stream anew (it rebooted), whatever
  the stream's rate. A peer that starts over goes on in order from its new
  first number, while a frame sent again stands alone. So a frame behind
  the highest that fills no hole (a duplicate, or one from before the first
  number) *starts a run*, and when the next ``RESTART_RUN - 1`` frames
  counted each follow the one before, the run is a restart: its frames are
  taken back from ``duplicates`` and ``reordered`` (so these can go down by
  up to ``RESTART_RUN - 1``), and tracking starts over from the run's first
  number (``gaps`` keeps what it had). Any other frame, a hole filled among
  them, ends the run, whose frames stay counted as they were: a single
  frame or a pair sent again is never a restart.
* A burst of ``RESTART_RUN`` frames or more sent again looks like a restart
  until it ends. While the new numbering goes on strictly in order, has not
  reached the old highest and has advanced less than ``window``, a frame up
  to ``window`` ahead of the old highest undoes the restart (``restarts``
  goes down by one): the old numbering's state comes back, and the burst's
  frames and that frame are counted against it as if no restart had been
  seen; ``refilled`` lists the holes the burst filled. Any other frame makes
  the restart final.

Counting a stream in order costs a few comparisons per frame; the run and
the undo cost only while frames come from behind the highest, and undoing
costs one pass over the burst.
"""

from __future__ import annotations

SEQ_MODULUS = 1 << 32
HALF_RANGE = 1 << 31
DEFAULT_REORDER_WINDOW = 1024
# Frames of a run, in order from a number already passed, that make a restart.
RESTART_RUN = 3


class _Undo:
    """What a restart replaced, kept while the restart can be undone."""

    __slots__ = ("highest", "holes", "advance", "early", "frames")

    def __init__(self, highest: int, holes: dict[int, None], advance: int, early: set[int], frames: int) -> None:
        self.highest = highest
        self.holes = holes
        self.advance = advance
        self.early = early
        self.frames = frames  # of the new numbering so far


class SequenceTracker:
    """Counts the sequence numbers of one stream; not thread-safe.

    REQUIRES: 1 <= window < 2**31, the same for every call.
    """

    __slots__ = ("gaps", "duplicates", "reordered", "restarts", "highest", "holes", "advance", "early",
                 "refilled",
                 "_run_next", "_run_highest", "_run_frames", "_run_early", "_undo")

    def __init__(self) -> None:
        self.gaps = 0
        self.duplicates = 0
        self.reordered = 0
        self.restarts = 0
        self.highest = -1  # -1 until the first frame
        # The numbers still missing, oldest first (they are added in order
        # as the highest grows). Some may have left the window: they are
        # dropped when the highest next grows.
        self.holes: dict[int, None] = {}
        # How far the highest moved since the first number (since the start
        # or the last restart), up to the window; and the numbers before
        # that first one that arrived late: they were never missing.
        self.advance = 0
        self.early: set[int] = set()
        # A run that may be a restart: the number that continues it, the
        # highest when it started (a run ends when the highest moves), its
        # frames so far and those of them that counted as reordered.
        self._run_next = -1
        self._run_highest = -1
        self._run_frames = 0
        self._run_early: list[int] = []
        # While a restart can still be undone: what it replaced.
        self._undo: _Undo | None = None
        # The holes that the frames of the last undone restart filled, for
        # a consumer that follows fills by count_seq's -1.
        self.refilled: list[int] = []

    def count_seq(self, seq: int, window: int) -> int:
        """Counts one frame's ``seq``; returns how many frames it newly
        reported missing: k > 0 for a frame k + 1 ahead of the highest (the
        missing ones are ``seq - k`` up to ``seq - 1``), -1 for a frame that
        filled a hole, 0 otherwise."""
        highest = self.highest
        holes = self.holes
        if highest < 0:
            self.highest = seq
            return 0
        ahead = (seq - highest) % SEQ_MODULUS
        # The usual case: the next number. No undo is pending then, as one
        # needs advance < window.
        if ahead == 1 and not holes and self.advance >= window:
            self.highest = seq
            return 0
        undo = self._undo
        if undo is not None:
            if ahead == 1:
                undo.frames += 1
                if seq == undo.highest or self.advance + 1 >= window:
                    self._undo = None  # caught up: the restart is final
            else:
                self._undo = None
                if 0 < (seq - undo.highest) % SEQ_MODULUS <= window:
                    self._undo_restart(undo, window)
                    return self.count_seq(seq, window)
        if 0 < ahead < HALF_RANGE:
            self.advance = min(window, self.advance + ahead)
            missing = ahead - 1
            self.gaps += missing
            self.highest = seq
            for k in range(min(missing, window - 1), 0, -1):
                holes[(seq - k) % SEQ_MODULUS] = None
            while holes:
                oldest = next(iter(holes))
                if (seq - oldest) % SEQ_MODULUS < window:
                    break
                del holes[oldest]
            return missing
        early = self._behind(seq, window)
        if early < 0:
            self._run_next = -1
            return -1
        if seq == self._run_next and highest == self._run_highest:
            self._run_frames += 1
            if early:
                self._run_early.append(seq)
            if self._run_frames >= RESTART_RUN:
                self._restart(seq, window)
                return 0
        else:
            self._run_highest = highest
            self._run_frames = 1
            self._run_early = [seq] if early else []
        self._run_next = (seq + 1) % SEQ_MODULUS
        return 0

    def count_run(self, first: int, frames: int, window: int) -> None:
        """Counts ``frames`` frames numbered ``first``, ``first + 1``, ...
        (wrapping) exactly as that many ``count_seq`` calls would, in one
        step from the first frame that leaves the run going on in order
        with nothing to undo: each of the rest is then the next number."""
        seq = first
        counted = 0
        while counted < frames:
            self.count_seq(seq, window)
            counted += 1
            if self.highest == seq and self._undo is None:
                break
            seq = (seq + 1) % SEQ_MODULUS
        rest = frames - counted
        if rest <= 0:
            return
        # What count_seq does for each next number, done once: the highest
        # moves on, and holes it leaves beyond the window are forgotten.
        seq = (seq + rest) % SEQ_MODULUS
        self.highest = seq
        self.advance = min(window, self.advance + rest)
        holes = self.holes
        while holes:
            oldest = next(iter(holes))
            if (seq - oldest) % SEQ_MODULUS < window:
                break
            del holes[oldest]

    def _behind(self, seq: int, window: int) -> int:
        # Counts a frame behind the highest (or the highest again): -1 if it
        # filled a hole, 1 if it came from before the first number (late,
        # but never missing), 0 for a duplicate.
        behind = (self.highest - seq) % SEQ_MODULUS
        if behind < window:
            if seq in self.holes:
                del self.holes[seq]
                self.reordered += 1
                self.gaps -= 1
                return -1
            if behind > self.advance and seq not in self.early:
                self.early.add(seq)
                self.reordered += 1
                return 1
        self.duplicates += 1
        return 0

    def _undo_restart(self, undo: _Undo, window: int) -> None:
        # The old numbering goes on: the restart was a re-sent burst. Its
        # frames, the numbers up to the highest, are counted against the
        # old numbering as they would have been.
        burst = [(self.highest - k) % SEQ_MODULUS for k in range(undo.frames - 1, -1, -1)]
        self.restarts -= 1
        self.highest, self.holes, self.advance, self.early = undo.highest, undo.holes, undo.advance, undo.early
        self.refilled = [seq for seq in burst if self._behind(seq, window) < 0]

    def _restart(self, seq: int, window: int) -> None:
        # The run's frames were counted as duplicates or reordered: they
        # are the new numbering's first ones.
        frames = self._run_frames
        self.duplicates -= frames - len(self._run_early)
        self.reordered -= len(self._run_early)
        self.early.difference_update(self._run_early)
        self.restarts += 1
        old = _Undo(self.highest, self.holes, self.advance, self.early, frames)
        self.highest = seq
        self.holes = {}
        self.early = set()
        self.advance = min(window, frames - 1)
        self._run_next = -1
        # Undone only while advance < window: the in-order fast path, which
        # skips the undo's bookkeeping, needs advance >= window.
        self._undo = old if self.advance < window else None
