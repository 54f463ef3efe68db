"""What the commands share: exit statuses, defaults, the checks of their
command-line arguments and how they show sizes. How a command opens its
device and runs is in ``creader._device_command``.

A command reports a failure it expected as one line on standard error,
``creader <command>: <what is wrong>``, and returns ``EXIT_FAILURE``; a
mistake on the command line is argparse's, status ``EXIT_USAGE``.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Iterable, Mapping
from typing import TextIO

import _creader

from creader import _args
from creader.recording_layout import COMPRESSIONS as COMPRESSIONS  # the commands' --compression choices
from creader.session import MIN_REOPEN_INTERVAL_S
from creader.simulator import DeviceClock

EXIT_OK = 0
# The command ran and could not do its job: a path that is no device, a
# device someone else holds, a file that cannot be read or written.
EXIT_FAILURE = 1
# The command line is wrong, or an optional dependency is missing.
EXIT_USAGE = 2

# Inbox depth of each command. record's is deep enough to ride out a chunk
# being compressed and written at full rate.
MONITOR_MAX_DEPTH = _creader.DEFAULT_MAX_DEPTH
RECORD_MAX_DEPTH = 1 << 18

class CommandFailed(Exception):
    """A failure the command expected; the message is its one line."""


def complain(err: TextIO | None, command: str, message: object) -> None:
    """Prints ``message`` as the command's one-line failure on ``err``."""
    if err is not None:
        print(f"creader {command}: {message}", file=err)


def check_not_an_input(out_path: str, inputs: Iterable[str], option: str = "--out") -> None:
    """CommandFailed (a usage error: status ``EXIT_USAGE``) when ``out_path``
    is one of ``inputs``: the same file, through a hard link or a symbolic
    link too, as their device and inode numbers tell. Writing it would
    destroy what is being read."""
    try:
        target = os.stat(out_path)
    except (OSError, ValueError):
        return  # not there yet (or not a path at all: the open says so)
    for path in inputs:
        try:
            source = os.stat(path)
        except (OSError, ValueError):
            continue
        if (source.st_dev, source.st_ino) == (target.st_dev, target.st_ino):
            raise UsageError(f"{option} {out_path}: is the input file {path}; not writing over it")


class UsageError(CommandFailed):
    """A command line that cannot be carried out as given: status ``EXIT_USAGE``."""


# -- sizes -------------------------------------------------------------------


def format_size(n: int) -> str:
    """A byte count in decimal units: ``512 B``, ``1.5 kB``, ``2.0 MB``."""
    value = float(n)
    for unit in ("B", "kB", "MB", "GB"):
        if value < 1000:
            return f"{int(value)} B" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1000
    return f"{value:.1f} TB"


def format_rate(bytes_per_s: float) -> str:
    """Bytes per second in decimal units, one decimal: ``12.5 kB/s``."""
    value = bytes_per_s
    for unit in ("B/s", "kB/s", "MB/s"):
        if value < 1000:
            return f"{value:.1f} {unit}"
        value /= 1000
    return f"{value:.1f} GB/s"


# -- command-line argument types ---------------------------------------------
# Each parses the text, then checks the value with the rule the library
# applies, so the command line refuses what the library would.


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    try:
        return _args.check_positive_seconds("seconds", value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds: {text!r}") from None


def sim_clock(text: str) -> DeviceClock:
    """``OFFSET_S,DRIFT_PPM[,JITTER_MS]``: the simulated device's own clock."""
    parts = text.split(",")
    if not 2 <= len(parts) <= 3:
        raise argparse.ArgumentTypeError(f"{text!r} is not OFFSET_S,DRIFT_PPM[,JITTER_MS] (e.g. 3.2,150,1)")
    try:
        offset_s, drift_ppm, jitter_ms = (float(p) for p in [*parts, "0"][:3])
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not OFFSET_S,DRIFT_PPM[,JITTER_MS] (e.g. 3.2,150,1)") from None
    if not all(math.isfinite(v) for v in (offset_s, drift_ppm, jitter_ms)) or abs(offset_s) > 1e6 \
            or abs(drift_ppm) > 1e4 or not 0 <= jitter_ms <= 1000:
        raise argparse.ArgumentTypeError(f"{text!r}: the offset within ±1e6 s, the drift within ±10000 ppm and "
                                         f"the jitter from 0 to 1000 ms")
    return DeviceClock(offset_s=offset_s, drift_ppm=drift_ppm, jitter_s=jitter_ms / 1000)


def reopen_seconds(text: str) -> float:
    """The least time between two reopens of a device that went away."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (math.isfinite(value) and value >= MIN_REOPEN_INTERVAL_S):
        raise argparse.ArgumentTypeError(f"must be {MIN_REOPEN_INTERVAL_S:g} seconds or more: {text!r}")
    return value


_SIZE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}


def split_size(text: str) -> int:
    """A file size: bytes, or with a k, M or G suffix (powers of 1024); at least 1 MiB."""
    t = text.strip().lower().removesuffix("ib").removesuffix("b")
    unit = t[-1:] if t[-1:] in _SIZE_UNITS else ""
    try:
        value = float(t[: len(t) - len(unit)]) * _SIZE_UNITS[unit]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size such as 100M: {text!r}") from None
    if not (math.isfinite(value) and value >= 1 << 20):
        raise argparse.ArgumentTypeError(f"must be at least 1M: {text!r}")
    return int(value)


# The shortest part a split recording may have: each part is a complete file
# with its own summary, so parts much shorter than this would be mostly
# overhead, and a slip of the unit (0.000001) would make hundreds a second.
MIN_SPLIT_S = 0.5


def split_duration(text: str) -> float:
    """Seconds, or with an s, m or h suffix; at least ``MIN_SPLIT_S``."""
    t = text.strip().lower()
    scale = {"s": 1, "m": 60, "h": 3600}.get(t[-1:], 0)
    try:
        value = float(t[:-1] if scale else t) * (scale or 1)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a duration such as 90, 10m or 1h: {text!r}") from None
    if not (math.isfinite(value) and value >= MIN_SPLIT_S):
        raise argparse.ArgumentTypeError(f"must be at least {MIN_SPLIT_S:g} s: {text!r}")
    return value


def offset_seconds(text: str) -> float:
    """Seconds from the start of a recording: zero or more."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be 0 seconds or more: {text!r}")
    return value


def depth(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    try:
        return _args.check_int("depth", value, 1, _args.UINT64_MAX)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be between 1 and {_args.UINT64_MAX}: {text!r}") from None


def speed(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be 0 (as fast as possible) or more: {text!r}")
    return value


class StreamSelection:
    """Stream ids given as ``1,3-5``: single ids and inclusive ranges."""

    def __init__(self, ranges: list[tuple[int, int]], text: str) -> None:
        self._ranges = ranges
        self._text = text

    def __contains__(self, stream_id: object) -> bool:
        return isinstance(stream_id, int) and any(lo <= stream_id <= hi for lo, hi in self._ranges)

    def __str__(self) -> str:
        return self._text


def stream_selection(text: str) -> StreamSelection:
    """``1,3-5``: stream ids and inclusive ranges of them."""
    ranges = []
    for item in text.split(","):
        first, dash, last = item.strip().partition("-")
        try:
            lo = int(first)
            hi = int(last) if dash else lo
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected stream ids and ranges like 1,3-5, got {text!r} ({item.strip()!r} is neither)") from None
        if not 0 <= lo <= hi <= _args.UINT32_MAX:
            what = "an empty range" if lo > hi else f"a stream id beyond 0..{_args.UINT32_MAX}"
            raise argparse.ArgumentTypeError(f"{item.strip()!r} in {text!r} is {what}")
        ranges.append((lo, hi))
    return StreamSelection(ranges, text)


def stream_name(text: str) -> tuple[int, str]:
    """``STREAM_ID=NAME``: a name for a stream, shown by every command."""
    sid, sep, name = text.partition("=")
    try:
        value = _args.check_int("stream id", int(sid, 0), 0, _args.UINT32_MAX)
    except ValueError:
        value = -1
    name = name.strip()
    if not sep or value < 0 or not name or any(c in name for c in "/*?$#") or not name.isprintable():
        raise argparse.ArgumentTypeError(
            f"expected STREAM_ID=NAME (a printable name without / * ? $ #), got {text!r}"
        )
    return value, name


def stream_map(text: str) -> tuple[int, str]:
    """``STREAM_ID=package.Message``: a stream id and a message type name."""
    sid, sep, type_name = text.partition("=")
    try:
        value = _args.check_int("stream id", int(sid, 0), 0, _args.UINT32_MAX)
    except ValueError:
        value = -1
    if not sep or value < 0 or not type_name:
        raise argparse.ArgumentTypeError(f"expected STREAM_ID=package.Message, got {text!r}")
    return value, type_name.strip().lstrip(".")


# The counts of stats() that are losses, in the order the last line gives them.
_LOSSES = ("damaged", "oversized", "inbound_alloc_failed", "outbound_dropped")


def losses_line(link: Mapping[str, object]) -> str:
    """Every loss the Reader counted; ``dropped`` (the inbox's) last."""
    return " ".join(f"{k}={link[k]}" for k in _LOSSES) + f" dropped={link['inbox_dropped']}"
