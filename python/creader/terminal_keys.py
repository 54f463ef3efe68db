"""Single key presses from the terminal, without waiting for Enter.

While a ``TerminalKeys`` is entered, standard input (when it is a terminal)
is in cbreak mode: keys arrive one at a time and are not echoed, while
Ctrl-C still sends SIGINT. Leaving it restores the terminal as it was, also
when the program ends by an exception. On anything but a terminal it reads
nothing, so a program piped or run under a test harness is unaffected.
"""

from __future__ import annotations

import contextlib
import os
import select
import sys
import termios
import tty
from types import TracebackType
from typing import TYPE_CHECKING, TextIO

if TYPE_CHECKING:
    from typing_extensions import Self


class TerminalKeys:
    def __init__(self, stream: TextIO | None = None) -> None:
        stream = sys.stdin if stream is None else stream
        self._fd = -1
        self._saved: list | None = None  # type: ignore[type-arg]
        with contextlib.suppress(AttributeError, ValueError, OSError):
            if stream is not None and stream.isatty():
                self._fd = stream.fileno()

    @property
    def active(self) -> bool:
        """Whether keys are read at all (standard input is a terminal)."""
        return self._fd >= 0

    def __enter__(self) -> Self:
        if self._fd >= 0:
            try:
                self._saved = termios.tcgetattr(self._fd)
                tty.setcbreak(self._fd, termios.TCSANOW)
            except termios.error:
                self._fd = -1
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        if self._saved is not None:
            with contextlib.suppress(termios.error):
                termios.tcsetattr(self._fd, termios.TCSADRAIN, self._saved)
            self._saved = None

    def pressed(self) -> str:
        """The keys pressed since the last call, oldest first; never waits."""
        if self._fd < 0:
            return ""
        keys = b""
        while select.select([self._fd], [], [], 0)[0]:
            try:
                chunk = os.read(self._fd, 64)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:  # the terminal went away
                self._fd = -1
                break
            if not chunk:
                self._fd = -1
                break
            keys += chunk
        return keys.decode("utf-8", "replace")
