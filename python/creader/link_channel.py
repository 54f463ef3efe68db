"""The link's life in a recording: the channel ``/creader/link``.

Each message is one ``LinkEvent`` of ``creader.link_events`` as a JSON
object, its ``log_time`` the wall time the change was seen (the recorder
looks at the Reader's counts once per tick, so a time is good to a tick)::

    {"event": "down", "count": 1, "text": "link down", "severity": "bad"}

``event`` is one of ``link_events.KINDS``. A file that starts while the link
is up or down (the second and later parts of a split recording) starts with
that state: an ``up``, or a ``down`` with ``"ongoing": true``. The channel's schema is a JSON
schema, so that viewers show the events on their timeline. From the events
a reader derives the outages (``outages``): from each ``down`` to the next
``up``, or to the end of the recording when the link never came back; a
``reopened`` seen with no ``down`` before it is an outage shorter than a
tick, whose length is unknown and counted as 0.

Before the link was first up there is no outage: the device was not open
yet (a recorder told to wait for it, or the first open still under way).
"""

from __future__ import annotations

import dataclasses
import json
from collections.abc import Iterable, Mapping

from creader.link_events import KINDS, LinkEvent, LinkEvents, Severity

LINK_TOPIC = "/creader/link"
LINK_SCHEMA_NAME = "creader.LinkEvent"
LINK_SCHEMA = json.dumps(
    {
        "title": LINK_SCHEMA_NAME,
        "description": "A change of the link to the device: down, up, reopened, or frames lost",
        "type": "object",
        "properties": {
            "event": {"type": "string", "enum": list(KINDS)},
            "count": {"type": "integer", "minimum": 0},
            "text": {"type": "string"},
            "severity": {"type": "string", "enum": ["info", "warn", "bad"]},
            "ongoing": {"type": "boolean", "description": "an outage that began before this file"},
        },
        "required": ["event", "count"],
    },
    separators=(",", ":"),
).encode()


def encode(event: LinkEvent, *, ongoing: bool = False) -> bytes:
    fields: dict[str, object] = {"event": event.kind, "count": event.count, "text": event.text,
                                 "severity": event.severity.value}
    if ongoing:
        fields["ongoing"] = True
    return json.dumps(fields, separators=(",", ":")).encode()


@dataclasses.dataclass(frozen=True, slots=True)
class Outage:
    start_ns: int
    end_ns: int
    ended: bool
    """False when the link was still down at the end of the recording."""

    @property
    def length_s(self) -> float:
        return (self.end_ns - self.start_ns) / 1e9


def outages(events: Iterable[tuple[int, bytes]], end_ns: int) -> list[Outage]:
    """The outages in ``events`` ((log time, message data), oldest first) of
    a recording that ends at ``end_ns``. Messages that are no event of this
    layout are passed over."""
    found: list[Outage] = []
    was_up = False
    down_ns: int | None = None
    for time_ns, data in events:
        try:
            fields = json.loads(data)
            kind, ongoing = fields.get("event"), fields.get("ongoing") is True
        except (ValueError, AttributeError, UnicodeDecodeError):
            continue
        if kind == "up":
            if down_ns is not None:
                found.append(Outage(down_ns, max(down_ns, time_ns), ended=True))
            was_up, down_ns = True, None
        elif kind == "down":
            if (was_up or ongoing) and down_ns is None:
                down_ns = time_ns
        elif kind == "reopened" and was_up and down_ns is None:
            found.append(Outage(time_ns, time_ns, ended=True))
    if down_ns is not None:
        found.append(Outage(down_ns, max(down_ns, end_ns), ended=False))
    return found


def describe(found: list[Outage]) -> str:
    """``2 outages, 3.4 s in all`` (``no outage`` for none)."""
    if not found:
        return "no outage"
    total_s = sum(o.length_s for o in found)
    return f"{len(found)} outage{'s' if len(found) != 1 else ''}, {total_s:.1f} s in all"


class LinkTimeline:
    """Readings of the Reader's ``stats()`` turned into the events a
    recording keeps, and the outages so far (``log``).

    The first reading starts the timeline: a link already up gives an
    ``up``; one not up yet gives nothing, as the device was not open yet."""

    def __init__(self) -> None:
        self._events = LinkEvents(keep=1)
        self.seen = False
        self.up = False
        self.log = LinkLog()

    def update(self, link: Mapping[str, object], wall_s: float) -> list[LinkEvent]:
        events = self._events.update(link, wall_s)
        if not self.seen:
            self.seen = True
            events = [e for e in events if e.kind != "down"]
            if link["link_up"]:
                events.insert(0, LinkEvent(wall_s, "link up", Severity.INFO, "up"))
        self.up = bool(link["link_up"])
        for event in events:
            self.log.note(event)
        return events

    def last(self, link: Mapping[str, object], wall_s: float) -> list[LinkEvent]:
        """The reading after the stop, which takes every link down: the
        counts that grew since the last reading, the state as it was."""
        return self.update({**link, "link_up": self.up}, wall_s)

    def state(self, wall_s: float) -> bytes | None:
        """The event a new file starts with: the link up, an outage going
        on, or None before the link was first up."""
        if self.up:
            return encode(LinkEvent(wall_s, "link up", Severity.INFO, "up"))
        if self.log.down_since_s is not None:
            return encode(LinkEvent(wall_s, "link down", Severity.BAD, "down"), ongoing=True)
        return None


class LinkLog:
    """Outages as they happen, for a recorder's status and last lines; fed
    with the same events the file gets."""

    def __init__(self) -> None:
        self.was_up = False
        self.down_since_s: float | None = None  # wall time of the ongoing outage's start
        self.count = 0
        self.total_s = 0.0  # of the outages that ended

    def note(self, event: LinkEvent) -> None:
        if event.kind == "up":
            if self.down_since_s is not None:
                self.total_s += max(0.0, event.wall_s - self.down_since_s)
            self.was_up, self.down_since_s = True, None
        elif event.kind == "down" and self.was_up and self.down_since_s is None:
            self.down_since_s = event.wall_s
            self.count += 1
        elif event.kind == "reopened" and self.was_up and self.down_since_s is None:
            self.count += 1

    def down_for_s(self, wall_s: float) -> float | None:
        """How long the ongoing outage has lasted; None when the link is not down."""
        return None if self.down_since_s is None else max(0.0, wall_s - self.down_since_s)

    def summary(self, wall_s: float) -> str:
        """``outages=N (S s)``, counting an ongoing one up to ``wall_s``."""
        total_s = self.total_s + (self.down_for_s(wall_s) or 0.0)
        return f"outages={self.count} ({total_s:.1f} s)"
