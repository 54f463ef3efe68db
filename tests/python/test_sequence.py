"""Restarts against repeats: a peer that numbers a stream anew is one
restart at any rate, and frames sent again stay duplicates."""

from __future__ import annotations

import pytest

from creader.sequence import DEFAULT_REORDER_WINDOW, SequenceTracker

WRAP = 1 << 32


def run(first: int, count: int) -> list[int]:
    """``count`` numbers in order from ``first``, wrapping."""
    return [(first + k) % WRAP for k in range(count)]


@pytest.mark.parametrize("seqs, gaps, duplicates, reordered, restarts", [
    pytest.param(run(0, 60) + run(0, 30), 0, 0, 0, 1, id="renumbered-at-1Hz-after-a-minute"),
    pytest.param(run(0, 300) + run(0, 150), 0, 0, 0, 1, id="renumbered-at-10Hz"),
    pytest.param(run(0, 50_000) + run(0, 1000), 0, 0, 0, 1, id="renumbered-at-10kHz"),
    pytest.param(run(0, 1000) + run(0, 3), 0, 0, 0, 1, id="1Hz-heartbeat-renumbered-after-17-minutes"),
    pytest.param(run(0, 5000) + run(1000, 100), 0, 0, 0, 1, id="renumbered-from-non-zero"),
    pytest.param(run(0, 101) + run(WRAP - 3, 10), 0, 0, 0, 1, id="renumbered-from-just-before-the-wrap"),
    pytest.param(run(0, 100) + run(0, 50) + run(0, 20), 0, 0, 0, 2, id="two-restarts"),
    pytest.param(run(0, 500) + run(0, 10) + run(15, 5), 5, 0, 0, 1, id="restart-then-loss"),
    pytest.param(run(WRAP - 100, 200), 0, 0, 0, 0, id="wrap-is-no-restart"),
    pytest.param(run(WRAP - 5, 15) + run(0, 20), 0, 0, 0, 1, id="renumbered-after-the-wrap"),
    pytest.param(run(0, 11) + [5] + run(11, 10), 0, 1, 0, 0, id="one-old-frame-again"),
    pytest.param(run(0, 11) + [10] + run(11, 10), 0, 1, 0, 0, id="the-last-frame-again"),
    pytest.param(run(0, 11) + [5, 6] + run(11, 10), 0, 2, 0, 0, id="a-pair-again"),
    pytest.param(run(0, 201) + run(150, 11) + run(201, 10), 0, 11, 0, 0, id="a-burst-again"),
    pytest.param(run(0, 201) + run(150, 11) + run(203, 10), 2, 11, 0, 0, id="a-burst-again-then-a-loss"),
    pytest.param(run(0, 201) + run(150, 11), 0, 0, 0, 1, id="a-burst-again-at-the-end-is-a-restart"),
    pytest.param(run(0, 5001) + [3] + run(5001, 10), 0, 1, 0, 0, id="one-frame-from-far-behind"),
    pytest.param(run(0, 11) + [12, 11, 13, 15, 14, 16], 0, 0, 2, 0, id="reordered"),
    pytest.param([100] + run(0, 100) + run(101, 5), 0, 0, 100, 0, id="the-first-frame-then-those-before-it"),
    pytest.param(run(0, 60) + run(61, 40) + run(50, 21) + run(101, 5), 0, 20, 1, 0, id="a-burst-again-fills-a-hole"),
    pytest.param(run(100, 5) + [98, 99] + run(105, 5), 0, 0, 2, 0, id="two-late-from-before-the-first"),
])
def test_restarts_and_repeats(seqs, gaps, duplicates, reordered, restarts):
    tracker = SequenceTracker()
    for seq in seqs:
        tracker.count_seq(seq, DEFAULT_REORDER_WINDOW)
    assert (tracker.gaps, tracker.duplicates, tracker.reordered, tracker.restarts) == (
        gaps, duplicates, reordered, restarts)


def _state(tracker: SequenceTracker) -> tuple:
    undo = tracker._undo
    return (*(getattr(tracker, name) for name in SequenceTracker.__slots__ if name not in ("holes", "_undo")),
            list(tracker.holes), None if undo is None else (undo.highest, list(undo.holes), undo.advance,
                                                            undo.early, undo.frames))


@pytest.mark.parametrize("window", [16, DEFAULT_REORDER_WINDOW])
@pytest.mark.parametrize("seed", range(4))
def test_a_run_counted_at_once_leaves_what_counting_it_frame_by_frame_leaves(seed, window):
    # Runs from ahead, from behind (restarts, re-sent bursts and their
    # undoing), across the wrap and across holes still in the window.
    import random

    rng = random.Random(seed)
    at_once, one_by_one = SequenceTracker(), SequenceTracker()
    seq = rng.choice([0, WRAP - 30, rng.randrange(WRAP)])
    for _ in range(600):
        seq = (seq + rng.choice([1, 1, 1, 2, 5, 20, 0, -1, -3, -15, -40, -2000, 1 << 31])) % WRAP
        frames = rng.choice([1, 2, 3, 5, 17, 40, 1500])
        at_once.count_run(seq, frames, window)
        for k in range(frames):
            one_by_one.count_seq((seq + k) % WRAP, window)
        assert _state(at_once) == _state(one_by_one), (seq, frames)
        seq = (seq + frames - 1) % WRAP
