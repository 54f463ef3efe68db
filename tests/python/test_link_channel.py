"""The link's events in a recording and the outages read back from them."""

from __future__ import annotations

import json

import pytest

from creader.link_channel import Outage, outages

S = 10**9


def _events(*pairs):
    return [(t * S, json.dumps({"event": kind, "count": 1}).encode()) for t, kind in pairs]


@pytest.mark.parametrize("events, end_s, want", [
    # Down before the link was ever up: the device was not open yet.
    (_events((0, "down"), (2, "up")), 10, []),
    (_events((0, "up"), (3, "down"), (5, "up")), 10, [Outage(3 * S, 5 * S, ended=True)]),
    # Still down at the end: it lasts to the end of the recording.
    (_events((0, "up"), (3, "down"), (5, "reopened"), (5, "up"), (8, "down")), 10,
     [Outage(3 * S, 5 * S, ended=True), Outage(8 * S, 10 * S, ended=False)]),
    # A reopen with no down seen: an outage shorter than a look, length unknown.
    (_events((0, "up"), (4, "reopened"), (4, "damaged")), 10, [Outage(4 * S, 4 * S, ended=True)]),
    # A reopen that is part of a seen outage is not a second one.
    (_events((0, "up"), (3, "down"), (4, "reopened"), (6, "up")), 10, [Outage(3 * S, 6 * S, ended=True)]),
    # A file that starts during an outage (a later part of a split recording).
    ([(0, b'{"event":"down","count":1,"ongoing":true}')] + _events((2, "up")), 10, [Outage(0, 2 * S, ended=True)]),
    # Counts and messages that are no event of this layout change nothing.
    (_events((0, "up"), (1, "inbox_dropped")) + [(2 * S, b"not json"), (3 * S, b"[1]")], 10, []),
])
def test_outages(events, end_s, want):
    assert outages(events, end_s * S) == want
