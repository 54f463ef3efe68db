"""The sequence accounting of one stream: gaps, duplicates, reordering and
restarts, by one rule for every consumer (live statistics and plots alike).

* Sequence numbers are 32-bit and wrap: ``seq`` b is *ahead* of a when
  ``(b - a) mod 2**32`` is between 1 and ``2**31 - 1``, so 0 follows
  4294967295.
* ``gaps``: frames the peer numbered but that never arrived. A frame ahead of
  the highest sequence number seen so far adds the skipped numbers to ``gaps``.
* ``reordered``: a frame behind the highest number that fills one of those
  holes; it also takes one off ``gaps``, so ``gaps`` counts frames that are
  still missing. A frame numbered before the first one seen (within the
  window) is reordered too, but was never missing: ``gaps`` stays.
* ``duplicates``: a frame whose number was already seen (the highest one, or
  one behind it that is not a hole).
* Holes are remembered for the last ``window`` numbers below the highest
  one. A frame further behind than that cannot be told apart from a peer
  that restarted its numbering, so it counts as a ``restarts`` and tracking
  starts over from its number (``gaps`` keeps what it had).
"""

from __future__ import annotations

SEQ_MODULUS = 1 << 32
HALF_RANGE = 1 << 31
DEFAULT_REORDER_WINDOW = 1024


class SequenceTracker:
    """Counts the sequence numbers of one stream; not thread-safe.

    REQUIRES: 1 <= window < 2**31, the same for every call.
    """

    __slots__ = ("gaps", "duplicates", "reordered", "restarts", "highest", "holes", "advance", "early")

    def __init__(self) -> None:
        self.gaps = 0
        self.duplicates = 0
        self.reordered = 0
        self.restarts = 0
        self.highest = -1  # -1 until the first frame
        # The numbers still missing, oldest first (they are added in order
        # as the highest grows). Some may have left the window: they are
        # dropped when the highest next grows, and a frame that far behind
        # is a restart whatever this holds.
        self.holes: dict[int, None] = {}
        # How far the highest moved since the first number (since the start
        # or the last restart), up to the window; and the numbers before
        # that first one that arrived late: they were never missing.
        self.advance = 0
        self.early: set[int] = set()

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
        if ahead == 1 and not holes and self.advance >= window:  # the usual case: the next number
            self.highest = seq
            return 0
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
        behind = (highest - seq) % SEQ_MODULUS  # 0 for the highest itself
        if behind >= window:
            self.restarts += 1
            self.highest = seq
            self.advance = 0
            holes.clear()
            self.early.clear()
            return 0
        if seq in holes:
            del holes[seq]
            self.reordered += 1
            self.gaps -= 1
            return -1
        if behind > self.advance and seq not in self.early:
            # From before the first number seen: late, but never missing.
            self.early.add(seq)
            self.reordered += 1
            return 0
        self.duplicates += 1
        return 0
