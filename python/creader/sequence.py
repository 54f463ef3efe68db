"""The sequence accounting of one stream: gaps, duplicates, reordering and
restarts, by one rule for every consumer (live statistics and plots alike).

* Sequence numbers are 32-bit and wrap: ``seq`` b is *ahead* of a when
  ``(b - a) mod 2**32`` is between 1 and ``2**31 - 1``, so 0 follows
  4294967295.
* ``gaps``: frames the peer numbered but that never arrived. A frame ahead of
  the highest sequence number seen so far adds the skipped numbers to ``gaps``.
* ``reordered``: a frame behind the highest number that fills one of those
  holes; it also takes one off ``gaps``, so ``gaps`` counts frames that are
  still missing.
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

    __slots__ = ("gaps", "duplicates", "reordered", "restarts", "highest", "seen_mask")

    def __init__(self) -> None:
        self.gaps = 0
        self.duplicates = 0
        self.reordered = 0
        self.restarts = 0
        self.highest = -1  # -1 until the first frame
        # Bit i set: seq (highest - i) has arrived. Bit 0 is the highest itself.
        self.seen_mask = 0

    def count_seq(self, seq: int, window: int) -> int:
        """Counts one frame's ``seq``; returns how many frames it newly
        reported missing: k > 0 for a frame k + 1 ahead of the highest (the
        missing ones are ``seq - k`` up to ``seq - 1``), -1 for a frame that
        filled a hole, 0 otherwise."""
        if self.highest < 0:
            self.highest, self.seen_mask = seq, 1
            return 0
        ahead = (seq - self.highest) % SEQ_MODULUS
        if 0 < ahead < HALF_RANGE:
            self.gaps += ahead - 1
            self.highest = seq
            self.seen_mask = ((self.seen_mask << ahead) | 1) & ((1 << window) - 1) if ahead < window else 1
            return ahead - 1
        behind = (self.highest - seq) % SEQ_MODULUS  # 0 for the highest itself
        if behind >= window:
            self.restarts += 1
            self.highest, self.seen_mask = seq, 1
            return 0
        bit = 1 << behind
        if self.seen_mask & bit:
            self.duplicates += 1
            return 0
        self.seen_mask |= bit
        self.reordered += 1
        self.gaps -= 1
        return -1
