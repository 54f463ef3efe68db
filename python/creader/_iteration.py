"""What every batch iteration shares, plain or asyncio: its arguments and
the decision taken after each wait."""

from __future__ import annotations

import enum
import math
from collections.abc import Sized

from creader import _args


def check_args(timeout: object, max_frames: object) -> tuple[float | None, int]:
    """A per-wait timeout in seconds (None: no limit) and a frame limit per
    batch (0: no limit), checked as ``_args`` does."""
    timeout_s = _args.check_seconds("timeout", timeout, allow_none=True)
    if timeout_s is not None and math.isinf(timeout_s):
        timeout_s = None  # wait without limit, as None says
    limit = _args.check_int("max_frames", max_frames, 0, _args.UINT64_MAX)
    return timeout_s, limit


class Next(enum.Enum):
    YIELD = enum.auto()  # hand the batch out: frames, or an expired wait
    END = enum.auto()  # the session stopped and nothing is left
    WAIT = enum.auto()  # nothing yet and no timeout has expired: wait again


def after_wait(batch: Sized, *, stopped: bool, expired: bool) -> Next:
    """``expired``: the iteration has a timeout and this wait used it up."""
    if batch:
        return Next.YIELD
    if stopped:
        return Next.END
    return Next.YIELD if expired else Next.WAIT
