"""PollLoop: what its listeners see, in which order, and how it ends."""

from __future__ import annotations

import time

import pytest

import creader
from creader.listener import Listener
from creader.poll_loop import PollLoop
from support.waiting import wait_for


class Journal(Listener):
    """Writes every call into a shared list; raises in on_batch if told to."""

    def __init__(self, name: str, events: list[tuple[str, str, object]], *, fail_on_batch: bool = False) -> None:
        self.name, self.events, self.fail_on_batch = name, events, fail_on_batch

    def on_batch(self, frames, now_s):
        self.events.append((self.name, "batch", [f.seq for f in frames]))
        if self.fail_on_batch:
            raise OSError("the disk is full")

    def on_arrays(self, arrays, now_s):
        self.events.append((self.name, "batch", arrays.seq.tolist()))
        if self.fail_on_batch:
            raise OSError("the disk is full")

    def on_tick(self, now_s):
        self.events.append((self.name, "tick", now_s))

    def on_stop(self, now_s):
        self.events.append((self.name, "stop", None))


def queued_session(device, count: int) -> creader.ReaderSession:
    """A session whose inbox holds `count` frames that nobody polled yet."""
    session = creader.open(device.path)
    for seq in range(count):
        device.send(3, seq, 0, b"p")
    assert wait_for(lambda: session.native.stats()["frames_in"] == count)
    return session


@pytest.mark.parametrize("arrays", [False, True], ids=["frames", "arrays"])
def test_frames_queued_before_the_stop_reach_every_listener_before_on_stop(device, arrays):
    events: list[tuple[str, str, object]] = []
    with queued_session(device, 5) as session, PollLoop(refresh_s=60, arrays=arrays) as loop:
        loop.request_stop()  # the loop's first look ends it: only the hand-out at the stop runs
        loop.run(session, [Journal("a", events), Journal("b", events)])
        assert session.stopped
    batches = [e for e in events if e[1] == "batch"]
    assert [seq for name, _, seqs in batches if name == "a" for seq in seqs] == [0, 1, 2, 3, 4]
    assert [e[0] for e in batches] == ["a", "b"] * (len(batches) // 2)
    assert events[-2:] == [("a", "stop", None), ("b", "stop", None)]


@pytest.mark.parametrize("arrays", [False, True], ids=["frames", "arrays"])
def test_a_listener_that_raises_ends_the_loop_without_on_stop(device, arrays):
    events: list[tuple[str, str, object]] = []
    with queued_session(device, 1) as session, PollLoop(refresh_s=60, arrays=arrays) as loop:
        with pytest.raises(OSError, match="the disk is full"):
            loop.run(session, [Journal("a", events, fail_on_batch=True), Journal("b", events)])
    assert events == [("a", "batch", [0])]


def test_the_duration_ends_the_loop_and_ticks_come_once_per_refresh(device):
    events: list[tuple[str, str, object]] = []
    with creader.open(device.path) as session, PollLoop(refresh_s=0.05, duration_s=0.3) as loop:
        started_s = time.monotonic()
        loop.run(session, [Journal("a", events)])
        ended_s = time.monotonic()
    ticks = [now_s for _, kind, now_s in events if kind == "tick"]
    assert ended_s - started_s >= 0.3
    assert ticks and ticks == sorted(ticks) and ticks[0] >= started_s + 0.05
    assert len(ticks) <= 0.3 / 0.05 + 1
    assert events[-1] == ("a", "stop", None)
