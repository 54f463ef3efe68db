"""The gate between the network and a device: allowed streams, the payload
bound, the rate per stream, and how refusals are counted and reported."""

from __future__ import annotations

import io

import pytest

from creader import _command, _command_gate
from creader._command_gate import CommandGate, Refused


def gate(allowed: str | None = "1-3", *, rate_hz: float | None = None, err: io.StringIO | None = None) -> CommandGate:
    streams = None if allowed is None else _command.stream_selection(allowed)
    return CommandGate(streams, max_payload=8, rate_hz=rate_hz, err=err, command="bridge")


@pytest.mark.parametrize("allowed, stream_id, size, reason", [
    (None, 1, 0, "not_allowed"),
    ("1-3", 0, 0, "not_allowed"),
    ("1-3", 4, 0, "not_allowed"),
    ("1-3", 3, 9, "too_large"),
    ("1-3", 3, 8, None),
    ("1-3", 1, 0, None),
])
def test_only_named_streams_and_bounded_payloads_pass(allowed, stream_id, size, reason):
    g = gate(allowed)
    if reason is None:
        g.check(stream_id, size)
    else:
        with pytest.raises(Refused) as refusal:
            g.check(stream_id, size)
        assert refusal.value.reason == reason


def test_the_rate_allows_a_seconds_worth_at_once_then_refills_per_stream():
    g = gate(rate_hz=2.0)

    def passes(stream_id: int, now_s: float) -> bool:
        try:
            g.spend(stream_id, now_s)
        except Refused as r:
            assert r.reason == "over_rate"
            return False
        return True

    # (stream, time, passes): two at once, one more each half second, never
    # more than two saved up; each stream on its own.
    for stream_id, now_s, expected in [
        (1, 100.0, True), (1, 100.0, True), (1, 100.0, False), (2, 100.0, True),
        (1, 100.4, False), (1, 100.5, True), (1, 100.6, False),
        (1, 200.0, True), (1, 200.0, True), (1, 200.0, False),
    ]:
        assert passes(stream_id, now_s) == expected, (stream_id, now_s)


def test_a_slow_rate_still_lets_one_through():
    g = gate(rate_hz=0.1)
    g.spend(1, 0.0)
    with pytest.raises(Refused):
        g.spend(1, 9.0)
    g.spend(1, 10.0)


def test_refusals_are_counted_all_and_reported_once_per_peer_and_reason(monkeypatch):
    monkeypatch.setattr(_command_gate, "MAX_REPORTED", 4)
    err = io.StringIO()
    g = gate(err=err)
    for peer, reason in [("a", "not_allowed"), ("a", "not_allowed"), ("a", "too_large"), ("b", "not_allowed"),
                         ("b", "not_allowed"), ("c", "malformed"), ("d", "malformed"), ("e", "malformed")]:
        g.refuse(Refused(reason, "why"), f"peer {peer}", "creader/x/send/1")
    g.sent()
    assert g.counts() == {"sent": 1, "refused": {"not_allowed": 4, "too_large": 1, "over_rate": 0, "malformed": 3,
                                                 "stopped": 0}}
    lines = err.getvalue().splitlines()
    assert lines[:4] == [f"creader bridge: refused a message from peer {p} on creader/x/send/1: why (later ones from "
                         "this peer for this reason are only counted)" for p in "aabc"]
    assert lines[4:] == ["creader bridge: refusals from 4 peers and reasons reported; later ones are only counted"]
    assert _command_gate.refusals_text(g.counts()["refused"]) == \
        "refused 8 (4 not allowed, 1 too large, 0 over rate, 3 malformed, 0 stopped)"
