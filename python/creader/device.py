"""Checks that a path can be a serial device before a Reader is put on it.

The Reader keeps trying to open a path that is not there yet, which suits a
device that comes and goes; but a path that names something else (a regular
file, a directory, a device that is not a terminal) is refused at once, and a
command given a wrong path says so.
"""

from __future__ import annotations

import errno
import os
import stat

from _creader import DeviceBusyError, NotADeviceError

from creader import _args

__all__ = ["DeviceBusyError", "NotADeviceError", "check_device", "device_error_line", "not_a_terminal"]


def check_device(path: _args.PathArg, *, allow_absent: bool = False) -> str:
    """Returns the path as str if it names a terminal; else NotADeviceError.

    With ``allow_absent``, a path that cannot be a device only for now (it
    does not exist, or cannot be inspected or opened at the moment) passes:
    only something that is there and is not a terminal is refused.

    Only terminals are opened to ask: another kind of character device is
    recognised from sysfs without opening it, since opening some devices
    (a watchdog, for one) has effects of its own.
    """
    name = os.fsdecode(_args.check_path(path))
    try:
        st = os.stat(name)
    except FileNotFoundError:
        if allow_absent:
            return name
        raise NotADeviceError(errno.ENOENT, "no such device", name) from None
    except OSError as e:
        if allow_absent:
            return name
        raise NotADeviceError(e.errno, f"cannot inspect device: {e.strerror}", name) from None
    refusal = not_a_terminal(st)
    if refusal is not None:
        raise NotADeviceError(errno.ENOTTY, refusal, name)
    try:
        fd = os.open(name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        # A tty its owner holds exclusively refuses the open: the Reader
        # says who holds it (DeviceBusyError).
        if allow_absent or e.errno == errno.EBUSY:
            return name
        raise NotADeviceError(e.errno, f"cannot open device: {e.strerror}", name) from None
    try:
        if not os.isatty(fd):
            raise NotADeviceError(errno.ENOTTY, "not a terminal", name)
    finally:
        os.close(fd)
    return name


def not_a_terminal(st: os.stat_result) -> str | None:
    """Why the node ``st`` describes cannot be a terminal, or None when it
    may be one: the one rule for every check that does not open the node
    (only opening it tells a terminal for sure)."""
    if not stat.S_ISCHR(st.st_mode):
        return "not a character device"
    subsystem = _sysfs_subsystem(st.st_rdev)
    if subsystem is not None and subsystem != "tty":
        return f"not a terminal (a {subsystem} device)"
    return None


def device_error_line(e: OSError) -> str:
    """One line for a device that cannot be used: the path and the reason,
    with what to do about a permission the user lacks."""
    line = f"{e.filename}: {e.strerror}" if e.filename else str(e)
    if e.errno == errno.EACCES:
        line += " (is your user in the group that owns it, such as dialout?)"
    return line


def _sysfs_subsystem(rdev: int) -> str | None:
    """The sysfs class of a character device, or None when sysfs has no entry
    (pseudo-terminal slaves have none)."""
    link = f"/sys/dev/char/{os.major(rdev)}:{os.minor(rdev)}/subsystem"
    try:
        return os.path.basename(os.readlink(link))
    except OSError:
        return None
