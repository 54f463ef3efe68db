"""Ctrl-C and SIGTERM as a flag that a command's main loop checks."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from types import FrameType


@contextlib.contextmanager
def interrupt_flag(flag: threading.Event) -> Iterator[threading.Event]:
    """Sets ``flag`` on SIGINT and SIGTERM while the block runs (only when run
    on the main thread, the one place Python delivers signals); the previous
    handlers come back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield flag
        return

    def on_signal(signum: int, frame: FrameType | None) -> None:
        flag.set()

    saved = {sig: signal.signal(sig, on_signal) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield flag
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)
