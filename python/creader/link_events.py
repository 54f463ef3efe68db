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
    """``time.time()`` when the change was seen."""
    text: str
    severity: Severity


# (stats key, the event's text for n of them, severity)
_COUNTED = (
    ("damaged", "{n} damaged", Severity.BAD),
    ("oversized", "{n} oversized", Severity.BAD),
    ("inbox_dropped", "{n} dropped (inbox full)", Severity.WARN),
    ("inbound_alloc_failed", "{n} lost (out of memory)", Severity.BAD),
    ("outbound_dropped", "{n} not sent (dropped)", Severity.WARN),
)


class LinkEvents:
    """Keeps the last ``keep`` events, newest last."""

    def __init__(self, keep: int = 50) -> None:
        self._last: Mapping[str, object] | None = None
        self.events: collections.deque[LinkEvent] = collections.deque(maxlen=keep)

    def update(self, link: Mapping[str, object], wall_s: float) -> None:
        last = self._last
        self._last = dict(link)
        if last is None:
            if not link["link_up"]:
                self.events.append(LinkEvent(wall_s, "link down", Severity.BAD))
            return
        if last["link_up"] and not link["link_up"]:
            self.events.append(LinkEvent(wall_s, "link down", Severity.BAD))
        reopens = _grew(last, link, "reopens")
        if reopens:
            self.events.append(LinkEvent(wall_s, "reopened" if reopens == 1 else f"reopened {reopens} times",
                                         Severity.INFO))
        if link["link_up"] and not last["link_up"]:
            self.events.append(LinkEvent(wall_s, "link up", Severity.INFO))
        for key, text, severity in _COUNTED:
            n = _grew(last, link, key)
            if n:
                self.events.append(LinkEvent(wall_s, text.format(n=n), severity))

    def clear(self) -> None:
        self.events.clear()


def _grew(last: Mapping[str, object], now: Mapping[str, object], key: str) -> int:
    before, after = last.get(key, 0), now.get(key, 0)
    assert isinstance(before, int) and isinstance(after, int)
    return max(0, after - before)
