"""What happened to a link between two looks at the Reader's ``stats()``:
down, up, reopened, damaged or oversized frames, frames dropped.

``stats()`` holds cumulative counts and the current state, so an event is a
change between two readings; an outage shorter than the time between them
still shows, as a reopen.
"""

from __future__ import annotations

import collections
import dataclasses
import enum
from collections.abc import Mapping


class Severity(enum.Enum):
    INFO = "info"
    WARN = "warn"  # something was shed: drops
    BAD = "bad"  # the link or the data suffered: down, damage


@dataclasses.dataclass(frozen=True, slots=True)
class LinkEvent:
    wall_s: float
    """Wall-clock seconds when the change was seen (``time.time()``, or a
    recorder's ``LogClock``)."""
    text: str
    severity: Severity
    kind: str = ""
    """``down``, ``up``, ``reopened`` or the stats key of a count that grew."""
    count: int = 1
    """How many: reopens, or frames of the count that grew."""


# (stats key, the event's text for n of them, severity)
_COUNTED = (
    ("damaged", "{n} damaged", Severity.BAD),
    ("oversized", "{n} oversized", Severity.BAD),
    ("inbox_dropped", "{n} dropped (inbox full)", Severity.WARN),
    ("inbound_alloc_failed", "{n} lost (out of memory)", Severity.BAD),
    ("outbound_dropped", "{n} not sent (dropped)", Severity.WARN),
)

# Every kind an event may have.
KINDS = ("down", "up", "reopened", *(key for key, _, _ in _COUNTED))


class LinkEvents:
    """Keeps the last ``keep`` events, newest last."""

    def __init__(self, keep: int = 50) -> None:
        self._last: Mapping[str, object] | None = None
        self.events: collections.deque[LinkEvent] = collections.deque(maxlen=keep)

    def update(self, link: Mapping[str, object], wall_s: float) -> list[LinkEvent]:
        """Takes a new reading of ``stats()``; returns the events it shows
        (also kept in ``events``)."""
        last = self._last
        self._last = dict(link)
        new: list[LinkEvent] = []
        if last is None:
            if not link["link_up"]:
                new.append(LinkEvent(wall_s, "link down", Severity.BAD, "down"))
            self.events.extend(new)
            return new
        if last["link_up"] and not link["link_up"]:
            new.append(LinkEvent(wall_s, "link down", Severity.BAD, "down"))
        reopens = _grew(last, link, "reopens")
        if reopens:
            new.append(LinkEvent(wall_s, "reopened" if reopens == 1 else f"reopened {reopens} times",
                                 Severity.INFO, "reopened", reopens))
        if link["link_up"] and not last["link_up"]:
            new.append(LinkEvent(wall_s, "link up", Severity.INFO, "up"))
        for key, text, severity in _COUNTED:
            n = _grew(last, link, key)
            if n:
                new.append(LinkEvent(wall_s, text.format(n=n), severity, key, n))
        self.events.extend(new)
        return new

    def clear(self) -> None:
        self.events.clear()


def _grew(last: Mapping[str, object], now: Mapping[str, object], key: str) -> int:
    before, after = last.get(key, 0), now.get(key, 0)
    assert isinstance(before, int) and isinstance(after, int)
    return max(0, after - before)
