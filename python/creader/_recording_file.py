"""The file a recording command writes into, and what its
``creader.session`` metadata says about the run. ``record``, ``monitor
--record`` and ``serve --record`` share them, so that each of their files
is made, refused and described alike.
"""

from __future__ import annotations

import contextlib
import datetime
import os
import platform
import stat
from collections.abc import Callable, Iterator, Mapping

from creader import _command
from creader.recording_layout import COMPRESSIONS, package_version
from creader.recording_writer import FrameWriter
from creader.schema import TypedSchema
from creader.session import ReaderSession


class RecordingFile:
    """The file a run records into, made and closed on ``stack``.

    Its head is written at once, before the device is opened: a target that
    takes nothing (a full disk, /dev/full) fails here, before a single frame
    is read. Every failure is a CommandFailed naming the file."""

    def __init__(
        self,
        stack: contextlib.ExitStack,
        path: str,
        *,
        compression: str = COMPRESSIONS[0],
        typed: Mapping[int, TypedSchema] | None = None,
        names: Mapping[int, str] | None = None,
        force: bool = False,
    ) -> None:
        self.path = path
        self._stack = stack
        self._created = not os.path.lexists(path)
        if not self._created and not force and _is_regular_file(path):
            raise _command.CommandFailed(f"{path}: already exists (--force replaces it)")
        try:
            # Unbuffered: each chunk reaches the file in one write, so a kill
            # leaves whole chunks behind.
            stream = open(path, "wb", buffering=0)  # noqa: SIM115 - closed on the stack
        except OSError as e:
            raise _command.CommandFailed(f"{path}: cannot create: {e.strerror}") from None
        stack.callback(stream.close)
        try:
            self.writer = FrameWriter(stream, compression=compression, typed=typed, names=names, path=path)
        except OSError as e:
            raise _command.CommandFailed(f"{path}: cannot write: {e.strerror or e}") from None
        stack.callback(self.writer.abandon)  # after an error only: finish() makes it a no-op

    @contextlib.contextmanager
    def removed_if_unused(self) -> Iterator[None]:
        """Around opening the device: if that fails, nothing was recorded,
        and a file this run made (holding only its head) is removed when
        the stack closes; one that was there is left as it is."""
        try:
            yield
        except _command.CommandFailed:
            if self._created:
                self._stack.callback(_remove_if_there, self.path)
            raise


def _is_regular_file(path: str) -> bool:
    # A device or a pipe (/dev/full, /dev/stdout) is no recording to keep.
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def session_description(
    session: ReaderSession,
    device: str,
    *,
    max_depth: int,
    reopen_interval_s: float,
    compression: str,
    names: Mapping[int, str] | None = None,
    streams: object = None,
) -> Callable[[], dict[str, str]]:
    """What a recording's ``creader.session`` metadata says: read at the
    stop, so that the Reader's counts are final."""
    started = datetime.datetime.now(datetime.timezone.utc)

    def describe() -> dict[str, str]:
        out = {
            "device": device,
            "started": started.isoformat(timespec="milliseconds"),
            "ended": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds"),
            "version": package_version(),
            "python": platform.python_version(),
            "machine": platform.machine(),
            "max_depth": str(max_depth),
            "reopen_interval_s": f"{reopen_interval_s:g}",
            "compression": compression,
        }
        if names:
            out["names"] = ",".join(f"{sid}={name}" for sid, name in sorted(names.items()))
        if streams is not None:
            out["streams"] = str(streams)
        for key, value in session.native.stats().items():
            if key != "link_up":  # read after the stop: down, which says nothing
                out[f"reader.{key}"] = str(value)
        return out

    return describe


def _remove_if_there(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
