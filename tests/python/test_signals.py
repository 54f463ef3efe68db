"""Python's signal handlers run during native waits, and what they raise
comes out of the wait without losing or reordering a frame."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import creader
from _creader import FrameArrays

# A child waits far longer than the test's deadline (or for good) while a
# signal comes 0.2 s into the wait; it prints what the wait raised.
WAITS = {
    "poll_batch": "r.poll_batch(600_000)",
    "poll_into": "r.poll_into([], 600_000)",
    "poll_arrays": "r.poll_arrays(600_000)",
    "arrays": "next(session.arrays())",
    "session_poll": "session.poll(600)",
    "batches": "next(session.batches())",
    "frames": "next(session.frames())",
}
SIGNALS = {
    # signal, handler set up in the child, the exception expected out of the wait
    "SIGINT": ("SIGINT", "", "KeyboardInterrupt"),
    "SIGTERM": ("SIGTERM", "signal.signal(signal.SIGTERM, lambda *a: sys.exit(3))", "SystemExit"),
    "SIGALRM": ("SIGALRM", "signal.signal(signal.SIGALRM, on_alarm)", "Alarm"),
}

CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, _creader, creader

    class Alarm(Exception):
        pass

    def on_alarm(signum, frame):
        raise Alarm

    missing = sys.argv[1]
    r = _creader.Reader(missing)
    r.start()
    session = creader.open(missing)
    {handler}
    threading.Timer(0.2, os.kill, (os.getpid(), signal.{signal})).start()
    try:
        {wait}
        print("returned")
    except BaseException as e:
        print(type(e).__name__)
    """
)


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("wait", WAITS)
def test_a_signal_ends_a_long_wait(tmp_path, wait, sig):
    name, handler, expected = SIGNALS[sig]
    code = CHILD.format(handler=handler, signal=name, wait=WAITS[wait])
    proc = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "missing")], capture_output=True, text=True, timeout=60
    )
    assert (proc.stdout.strip(), proc.stderr) == (expected, "")


class Tick(Exception):
    pass


PACKAGE_DIR = os.path.dirname(creader.__file__)


# Before 3.11 the interpreter also runs handlers in the caller right after a
# call returns, before the caller can store what it got: no library can
# protect a result there. So on 3.10 handlers raise only in the library.
RAISE_IN_CONSUMERS = sys.version_info >= (3, 11)


def _raise_in_consumers(signum, frame):
    # Only where the frames are in the library's hands or in a consumer's
    # lambda below; the test's own bookkeeping is not under test.
    code = frame.f_code if frame is not None else None
    if code is not None and (
        code.co_filename.startswith(PACKAGE_DIR) or (RAISE_IN_CONSUMERS and code.co_name == "<lambda>")
    ):
        raise Tick


def _seqs(got: list) -> list[int]:
    """The seqs of what the consumers filed: Frames, or whole FrameArrays."""
    return [s for item in got for s in (item.seq.tolist() if isinstance(item, FrameArrays) else [item.seq])]


def _closing(make, file_each):
    """A consumer that closes the generator it left itself. Dropped, the
    generator would be closed by its finalizer, and a Tick raised in the
    give-back there has no caller to go to: Python reports it as unraisable
    (seen once on 3.14 under emulation; about once in 100 runs here at a
    signal every 0.1 ms), with the frames given back all the same."""

    def consume(session, out):
        source = make(session)
        try:
            file_each(source, out)
        finally:
            source.close()

    return consume


CONSUMERS = {
    # Each takes what one call hands out and files it with one list call,
    # which a handler cannot split.
    "frames": _closing(lambda session: session.frames(), lambda frames, out: [out.append(f) for f in frames]),
    "batches": _closing(lambda session: session.batches(), lambda batches, out: [out.extend(b) for b in batches]),
    "poll": lambda session, out: out.extend(session.poll(5.0)),
    "arrays": _closing(lambda session: session.arrays(), lambda batches, out: [out.append(a) for a in batches]),
}


# A handler that raises every millisecond lands everywhere, also in the
# except blocks that give a batch back. The batch was once lost there: the
# check of requeue's arguments formatted a type name with PyObject_Str,
# which runs pending signal handlers, so a second Tick ended requeue before
# it took the frames.
# Before 3.11 handlers also run on entering an except or finally block and
# after a conditional jump taken; until the give-backs were shaped for that
# (see session.py), about one run in eight lost frames here on 3.10.
@pytest.mark.parametrize("consumer", list(CONSUMERS))
def test_frames_survive_a_stream_of_raising_signal_handlers(device, consumer):
    count = 3000
    got: list = []
    interrupts = 0
    with creader.open(device.path) as session:
        sender = threading.Thread(target=lambda: [device.send(1, seq, 0, b"p" * 64) for seq in range(count)])
        previous = signal.signal(signal.SIGALRM, _raise_in_consumers)
        # A signal every millisecond; the period doubles after an interrupted
        # call that got nothing, so that a slow build still advances: up to
        # seconds, since under emulation, or beside three other suites on two
        # cores, one call's Python (the clock's look at the batch, the
        # iterator's steps) can outlast a tenth of a second, and a period
        # shorter than that interrupts every call before it hands anything out.
        period_s = 0.001
        signal.setitimer(signal.ITIMER_REAL, period_s, period_s)
        try:
            sender.start()
            deadline = time.monotonic() + 60
            while len(_seqs(got)) < count and time.monotonic() < deadline:
                before = len(_seqs(got))
                try:
                    CONSUMERS[consumer](session, got)
                except Tick:
                    interrupts += 1
                    if len(_seqs(got)) == before and period_s < 2.0:
                        period_s *= 2
                        signal.setitimer(signal.ITIMER_REAL, period_s, period_s)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
            sender.join()
        assert session.dropped() == 0
    assert interrupts > 0
    assert _seqs(got) == list(range(count))
