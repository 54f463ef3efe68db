"""Waiting helpers shared by the Python, soak and USB test suites."""

from __future__ import annotations

import os
import time


def wait_for(predicate, timeout: float = 10.0, interval: float = 0.005):
    """Polls `predicate` until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def io_threads() -> int:
    """Number of endpoint I/O threads in this process.

    The kernel lists a thread for a moment after pthread_join has returned
    (the join wakes when the thread leaves its memory, before its task is
    released), so compare the count inside wait_for, not right after a stop.
    """
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().strip() == "qs_ep_io"
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended between the listing and the read
    return count


def stderr_when(capfd, predicate, timeout: float = 10.0) -> str:
    """Standard error captured until `predicate(text)` holds or the deadline passes.

    The library writes its diagnostic lines on a writer thread of its own, so
    a line shows up shortly after the call that caused it, not within it.
    """
    text = ""

    def ready() -> bool:
        nonlocal text
        text += capfd.readouterr().err
        return predicate(text)

    wait_for(ready, timeout)
    return text
