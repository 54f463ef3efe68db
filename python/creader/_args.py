"""Argument checks shared by the package: TypeError for a wrong type,
ValueError for a wrong value, each naming the argument."""

from __future__ import annotations

import collections.abc
import math
import operator
import os
import sys
from typing import TYPE_CHECKING, TypeGuard

UINT32_MAX = (1 << 32) - 1
UINT64_MAX = (1 << 64) - 1
INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
# poll_batch takes a signed 32-bit millisecond count.
MAX_WAIT_MS = (1 << 31) - 1

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

if TYPE_CHECKING:
    from typing_extensions import Buffer  # collections.abc.Buffer is 3.12+


def _is_buffer(value: object) -> TypeGuard[Buffer]:
    """Whether `value` has the buffer protocol; what isinstance(value,
    collections.abc.Buffer) tells from 3.12 on."""
    if sys.version_info >= (3, 12):
        return isinstance(value, collections.abc.Buffer)
    try:
        memoryview(value)  # type: ignore[arg-type,unused-ignore]  # (3.10, 3.11)
    except TypeError:
        return False
    return True


def _index(value: object) -> int | None:
    """The integer ``value`` stands for, as the native module reads its
    integer arguments: an int or an object with ``__index__`` (a NumPy
    integer, an IntEnum), never one truncated through ``__int__`` (a float,
    a Decimal). None when it is none of these, or a bool: True as a depth
    or a seq is surely a mistake."""
    if _is_bool(value) or not hasattr(type(value), "__index__"):
        return None
    try:
        return operator.index(value)  # type: ignore[arg-type]  # has __index__, checked above
    except TypeError:
        return None


def check_int(name: str, value: object, lo: int, hi: int) -> int:
    """``value`` as a plain int in [lo, hi]: anything the native module
    takes as an integer argument, bool aside."""
    number = _index(value)
    if number is None:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not lo <= number <= hi:
        raise ValueError(f"{name} must be between {lo} and {hi}, got {number}")
    return number


def check_bool(name: str, value: object) -> bool:
    """A flag, as the native module takes one: a bool or a NumPy bool, never
    a value that only converts to one (None, 0, a list)."""
    if _is_bool(value):
        return bool(value)
    raise TypeError(f"{name} must be a bool, not {type(value).__name__}")


def _is_bool(value: object) -> bool:
    """A bool or a NumPy bool (NumPy 1.x gives the latter an ``__index__``
    that only warns, so it is told by its type, before any conversion)."""
    if isinstance(value, bool):
        return True
    kind = type(value)
    return kind.__module__ == "numpy" and kind.__name__ in ("bool", "bool_")


def _number(value: object) -> float | None:
    """A number of seconds: an int, a float, or an integer as ``_index``
    takes it; None for anything else."""
    if isinstance(value, float):
        return value
    number = _index(value)
    if number is None:
        return None
    try:
        return float(number)
    except OverflowError:  # beyond any float: as long as can be
        return math.inf if number > 0 else -math.inf


def check_seconds(name: str, value: object, *, allow_none: bool) -> float | None:
    if value is None and allow_none:
        return None
    seconds = _number(value)
    if seconds is None:
        expected = "a number of seconds or None" if allow_none else "a number of seconds"
        raise TypeError(f"{name} must be {expected}, not {type(value).__name__}")
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(f"{name} must be zero or more seconds, got {value!r}")
    return seconds


def check_positive_seconds(name: str, value: object) -> float:
    """A finite number of seconds above 0."""
    seconds = _number(value)
    if seconds is None:
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not (math.isfinite(seconds) and seconds > 0):
        raise ValueError(f"{name} must be a positive number of seconds, got {value!r}")
    return seconds


def check_path(value: object) -> bytes:
    """The device path as bytes (file-system encoding), so any path round-trips."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be str, bytes or os.PathLike, not {type(value).__name__}")
    path = os.fsencode(value)
    if not path:
        raise ValueError("path must not be empty")
    if b"\0" in path:
        raise ValueError("path must not contain a NUL byte")
    return path


def check_payload(value: object) -> bytes | bytearray | str:
    """bytes, bytearray and str pass through; other buffers (a memoryview, a
    Frame) are copied to bytes, which the native send requires."""
    if isinstance(value, (bytes, bytearray, str)):
        return value
    if _is_buffer(value):
        return bytes(value)
    raise TypeError(f"payload must be bytes-like or str, not {type(value).__name__}")


def wait_ms(seconds: float) -> int:
    """Seconds as whole milliseconds for poll_batch, rounded up so a short
    positive wait does not become a non-blocking poll; infinity is the
    longest wait poll_batch takes."""
    if math.isinf(seconds):
        return MAX_WAIT_MS
    return min(MAX_WAIT_MS, math.ceil(seconds * 1000))
