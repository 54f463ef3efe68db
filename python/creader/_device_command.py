"""The run every device command shares, and what is its own.

``run_device_command`` is the whole life of a command that opens a device
(monitor, record, serve, bridge, send, console); the command brings only
its own parts, as a ``DeviceCommand``. The phases, in order:

1. The device path is checked: a path that cannot be a serial device, or
   one not there without ``--wait``, is refused before anything is made.
2. From here on SIGINT and SIGTERM only set the run's stop flag (the
   ``PollLoop`` context), so every later phase ends in order.
3. ``prepare``: what the command makes before the device is opened (a
   file, a server, a bus). The context manager it returns surrounds the
   opening, so a failed opening can undo what was made for it.
4. The device: the path, or a simulated device (with its ``--sim-clock``).
5. With ``--wait``, the wait for the device to appear (``waiting`` is told
   first); then the session is opened.
6. ``drive``: by default the poll loop hands the batches to the command's
   ``listeners`` until the duration has passed or a stop is asked, and stops
   the session.
7. Everything made on the run's stack is undone in reverse (the session is
   stopped there if the drive did not), the Reader's final counts are read,
   and ``summary`` is printed on standard output.

The exit status: ``EXIT_OK``; ``EXIT_FAILURE`` with one line on standard
error for a ``CommandFailed`` from any phase or a ``failure`` the command
set on the run (after its summary was printed).
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import os
import sys
import threading
import time
from collections.abc import Mapping, Sequence
from typing import TextIO

from creader import _command
from creader._command import CommandFailed
from creader.device import DeviceBusyError, NotADeviceError, check_device, device_error_line
from creader.listener import Listener
from creader.poll_loop import COMMAND_COALESCE_S, MAX_WAIT_S, PollLoop
from creader.session import DEFAULT_LINGER_S, DEFAULT_REOPEN_INTERVAL_S, ReaderSession
from creader.session import open as open_session
from creader.simulator import DeviceClock, SimulatedDevice

# How often a run told to wait looks for its device: it is opened within this
# long of its appearance, whatever the reopen interval (which the Reader
# applies only once it has a device to lose).
DEVICE_LOOK_S = 0.05


@dataclasses.dataclass(frozen=True)
class DeviceOptions:
    """Which device a command opens and how: what its command line says
    (``_stream_options.add_device``, ``--max-depth``, ``--duration``)."""

    path: str | None  # None: a simulated device
    sim_clock: DeviceClock | None = None  # the simulated device's own clock; None: the host's
    wait: bool = False  # a device not there yet is waited for instead of refused
    reopen_interval_s: float = DEFAULT_REOPEN_INTERVAL_S
    max_depth: int = _command.MONITOR_MAX_DEPTH
    duration_s: float | None = None  # None: until a stop is asked
    linger_s: float = DEFAULT_LINGER_S  # how long the stop waits for the device to take what was sent


@dataclasses.dataclass
class DeviceRun:
    """One run as the phases fill it in, handed to the command's parts.
    A field is set from the phase the module comment names on."""

    options: DeviceOptions
    out: TextIO
    err: TextIO
    stack: contextlib.ExitStack  # undone when the run ends, in reverse (phase 7)
    loop: PollLoop  # the poll loop, its stop flag ``stop``
    stop: threading.Event  # set by SIGINT, SIGTERM, the caller or the command: the run ends in order
    path: str | None = None  # the checked path (phase 1)
    label: str = ""  # the device as shown: its path, or the simulated device's (phase 4)
    session: ReaderSession | None = None  # phase 5
    started_s: float = 0.0  # the monotonic time the drive began (phase 6)
    elapsed_s: float = 0.0  # how long the drive lasted
    link: Mapping[str, object] = dataclasses.field(default_factory=dict)  # the Reader's final stats() (phase 7)
    failure: str | None = None  # set by the command: after the summary, one line on err and status 1

    @property
    def opened(self) -> ReaderSession:
        """The session, once opened."""
        assert self.session is not None, "read before the device was opened"
        return self.session


class DeviceCommand:
    """What one device command does of its own; the defaults do nothing.
    ``run_device_command`` calls each method once, in the order of the
    module comment, on the thread that runs it."""

    name = ""  # the command's name, for its one-line failures
    refresh_s = MAX_WAIT_S  # the period of the listeners' ticks
    arrays = False  # whether the loop polls batches as arrays (the listeners' on_arrays), not Frames
    recording_path: str | None = None  # an OSError of the drive is a write failure of this file

    def prepare(self, run: DeviceRun) -> contextlib.AbstractContextManager[object]:
        """Makes what the run needs before the device is opened; returns the
        context manager that surrounds the opening."""
        return contextlib.nullcontext()

    def waiting(self, run: DeviceRun) -> None:
        """Called before the run waits for a device that is not there yet."""

    def listeners(self, run: DeviceRun) -> Sequence[Listener]:
        """The consumers the poll loop drives, made once the device is open."""
        return []

    def drive(self, run: DeviceRun) -> None:
        """Runs the open device until the end (default: the poll loop over
        ``listeners``, which stops the session)."""
        try:
            run.loop.run(run.opened, self.listeners(run))
        except OSError as e:  # the disk is full, the file system went away
            if self.recording_path is None:
                raise
            raise write_failed(self.recording_path, e) from None

    def summary(self, run: DeviceRun) -> str | None:
        """What is printed on standard output once the run is over, or nothing."""
        return None


def write_failed(path: str, e: OSError) -> CommandFailed:
    """The one line of a file that could not be written."""
    return CommandFailed(f"{path}: write failed: {e.strerror or e}")


def run_device_command(
    command: DeviceCommand,
    options: DeviceOptions,
    *,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
) -> int:
    """Runs ``command`` on the device ``options`` names, as the module
    comment says; returns the exit status. ``out`` and ``err``: standard
    output and error by default; ``stop``: an event another thread may set
    to end the run, as SIGINT and SIGTERM do."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        with contextlib.ExitStack() as stack:
            path = None if options.path is None else checked_device(options.path, wait=options.wait)
            stop = threading.Event() if stop is None else stop
            loop = stack.enter_context(PollLoop(refresh_s=command.refresh_s, duration_s=options.duration_s, stop=stop,
                                                arrays=command.arrays))
            run = DeviceRun(options, out, err, stack, loop, stop, path=path)
            guard = command.prepare(run)
            device, run.label = device_or_simulation(stack, path, options.sim_clock)
            with guard:
                if options.wait and path is not None and not os.path.exists(path):
                    command.waiting(run)
                    wait_for_device(loop, path, err=err, command=command.name)
                run.session = open_device(stack, device, options)
            run.started_s = time.monotonic()
            command.drive(run)
            run.elapsed_s = time.monotonic() - run.started_s
        # The session is stopped by now, after its linger: the counts are final.
        run.link = run.session.native.stats()
        summary = command.summary(run)
    except CommandFailed as e:
        _command.complain(err, command.name, e)
        return _command.EXIT_FAILURE
    if summary is not None:
        print(summary, file=out, flush=True)
    if run.failure is not None:
        _command.complain(err, command.name, run.failure)
        return _command.EXIT_FAILURE
    return _command.EXIT_OK


# -- the phases --------------------------------------------------------------


def checked_device(path: str, *, wait: bool = False) -> str:
    """``path`` if it can be a serial device; else CommandFailed, one line.
    With ``wait``, a device that is not there yet passes."""
    try:
        return check_device(path)
    except NotADeviceError as e:
        if not (wait and e.errno == errno.ENOENT):
            raise CommandFailed(device_error_line(e)) from None
        return check_device(path, allow_absent=True)
    except (TypeError, ValueError) as e:  # an empty path, or one with a NUL byte
        raise CommandFailed(str(e)) from None


def wait_for_device(loop: PollLoop, path: str, *, err: TextIO, command: str) -> None:
    """Returns once ``path`` is there; CommandFailed when the wait is given
    up (``loop``'s stop: Ctrl-C, SIGTERM). One line on ``err`` says that the
    command waits."""
    _command.complain(err, command, f"{path}: waiting for the device to appear (Ctrl-C to give up)")
    err.flush()
    if not loop.wait_until(lambda: os.path.exists(path), DEVICE_LOOK_S):
        raise CommandFailed(f"{path}: the device did not appear before the wait was given up")


def device_or_simulation(stack: contextlib.ExitStack, path: str | None,
                         clock: DeviceClock | None = None) -> tuple[str, str]:
    """The device path and its label for display: ``path`` itself, or, when
    it is None, a simulated device started on ``stack`` (with ``clock`` as
    its own clock; None: the host's)."""
    if path is not None:
        return path, path
    sim = stack.enter_context(SimulatedDevice(clock=clock or DeviceClock()))
    return sim.path, f"{sim.path} (simulated device)"


def open_device(stack: contextlib.ExitStack, path: str, options: DeviceOptions) -> ReaderSession:
    """A started session on ``path``, stopped when ``stack`` closes (waiting
    up to the linger for the peer to take what was sent); a device another
    program holds, or that is none, raises CommandFailed."""
    try:
        return stack.enter_context(
            open_session(path, options.max_depth, reopen_interval=options.reopen_interval_s,
                         coalesce=COMMAND_COALESCE_S, linger=options.linger_s)
        )
    except (DeviceBusyError, NotADeviceError) as e:
        raise CommandFailed(device_error_line(e)) from None
