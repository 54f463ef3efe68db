"""One line that states a device clock's estimate, as the monitor and
``info`` show it: ``device clock: offset +3.199900 s  drift +150.2 ppm
bound 0.110 ms`` (offset: how far the device's clock is ahead of the
host's; drift: how much faster it runs), or ``unknown`` for each until the
estimate has enough frames."""

from __future__ import annotations

from collections.abc import Sequence

from creader.timesync import ClockEstimate, Segment

UNKNOWN = "device clock: offset unknown  drift unknown  bound unknown"


def clock_line(estimate: ClockEstimate | None, segments: Sequence[Segment] = ()) -> str:
    if estimate is None:
        return UNKNOWN
    line = (
        # + 0.0: no "-0.0" for a clock that does not drift at all
        f"device clock: offset {estimate.offset_ns / 1e9:+.6f} s  drift {estimate.drift_ppm + 0.0:+.1f} ppm  "
        f"bound {estimate.bound_ns / 1e6:.3f} ms"
    )
    if len(segments) > 1:
        steps = segments[-1].index
        line += f"  ({steps} clock step{'' if steps == 1 else 's'}; last: {segments[-1].reason})"
    return line
