"""Checks that a path can be a serial device before a Reader is put on it.

The Reader itself accepts any path and keeps trying to open it, which suits
a device that comes and goes; a command given a wrong path should say so.
"""

from __future__ import annotations

import errno
import os
import stat

from creader import _args


class NotADeviceError(OSError):
    """The path is missing or is not a terminal device."""


def check_device(path: _args.PathArg) -> str:
    """Returns the path as str if it names a terminal; else NotADeviceError.

    Only terminals are opened to ask: another kind of character device is
    recognised from sysfs without opening it, since opening some devices
    (a watchdog, for one) has effects of its own.
    """
    name = os.fsdecode(_args.check_path(path))
    try:
        st = os.stat(name)
    except FileNotFoundError:
        raise NotADeviceError(errno.ENOENT, "no such device", name) from None
    except OSError as e:
        raise NotADeviceError(e.errno, f"cannot inspect device: {e.strerror}", name) from None
    if not stat.S_ISCHR(st.st_mode):
        raise NotADeviceError(errno.ENOTTY, "not a character device", name)
    subsystem = _sysfs_subsystem(st.st_rdev)
    if subsystem is not None and subsystem != "tty":
        raise NotADeviceError(errno.ENOTTY, f"not a terminal (a {subsystem} device)", name)
    try:
        fd = os.open(name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise NotADeviceError(e.errno, f"cannot open device: {e.strerror}", name) from None
    try:
        if not os.isatty(fd):
            raise NotADeviceError(errno.ENOTTY, "not a terminal", name)
    finally:
        os.close(fd)
    return name


def _sysfs_subsystem(rdev: int) -> str | None:
    """The sysfs class of a character device, or None when sysfs has no entry
    (pseudo-terminal slaves have none)."""
    link = f"/sys/dev/char/{os.major(rdev)}:{os.minor(rdev)}/subsystem"
    try:
        return os.path.basename(os.readlink(link))
    except OSError:
        return None
