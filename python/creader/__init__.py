"""Python helpers around the native ``_creader`` module.

``open`` starts a reader on a device and stops it when its ``with`` block
ends; the session iterates frames in plain and in asyncio code; ``StreamStats``
counts rates, gaps, duplicates and reordering per stream.
"""

import sys
import sysconfig

# pip keeps other interpreters out (requires-python and the wheel tags); an
# install that got past it anyway fails here with one line.
if not (3, 10) <= sys.version_info[:2] <= (3, 14) or sysconfig.get_config_var("Py_GIL_DISABLED"):
    raise ImportError(
        "creader supports CPython 3.10 to 3.14 with the GIL, not "
        f"{sys.implementation.name} {sys.version.split()[0]}"
        f"{' (free-threaded)' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}")

from _creader import Frame, deframe  # noqa: E402

from creader.device import DeviceBusyError, NotADeviceError, check_device
from creader.session import ReaderSession, open
from creader.stats import StatsSnapshot, StreamSnapshot, StreamStats

__all__ = [
    "DeviceBusyError",
    "Frame",
    "NotADeviceError",
    "ReaderSession",
    "StatsSnapshot",
    "StreamSnapshot",
    "StreamStats",
    "check_device",
    "deframe",
    "open",
]
