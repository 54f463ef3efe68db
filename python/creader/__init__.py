"""Python helpers around the native ``_creader`` module.

``open`` starts a reader on a device and stops it when its ``with`` block
ends; the session iterates frames in plain and in asyncio code; ``StreamStats``
counts rates, gaps, duplicates and reordering per stream.
"""

from _creader import Frame, deframe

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
