"""Which messages from the network may reach a device: the streams named
with ``--commands``, a bound on the payload and a rate per stream.

A device behind a bridge is often a controller that moves something, so
nothing is sent unless the operator named its stream. Every refusal is
counted by its reason (the keys in ``creader._bus.REFUSALS``) and reported
on ``err`` once per peer and reason: a flood costs one line, a new peer or
a new kind of mistake is still seen.

Thread-safe: zenoh calls ``admit`` and ``refuse`` on its own threads.
"""

from __future__ import annotations

import argparse
import math
import threading
from collections.abc import Container
from typing import TextIO

import _creader

from creader import _bus, _command

# The largest payload a device may be sent: what its Reader takes from it.
MAX_PAYLOAD = _creader.DEFAULT_MAX_FRAME_BYTES

# Distinct (peer, reason) pairs reported on stderr; past them, a peer that
# keeps inventing identities is only counted.
MAX_REPORTED = 64
# Streams whose rate is tracked at once; past it, the buckets that are full
# again (as good as new) are forgotten, so many streams cannot grow memory.
MAX_BUCKETS = 4096


class Refused(Exception):
    """A message the gate does not let through: ``reason`` is one of
    ``_bus.REFUSALS``, the text says why in words."""

    def __init__(self, reason: str, text: str) -> None:
        super().__init__(text)
        self.reason = reason


class _Bucket:
    """A token bucket: ``rate_hz`` messages a second, up to a second's worth
    (at least one) at once."""

    __slots__ = ("tokens", "last_s")

    def __init__(self, capacity: float, now_s: float) -> None:
        self.tokens = capacity
        self.last_s = now_s


class CommandGate:
    """``allowed``: the stream ids that may be sent on (None or empty: none,
    the bridge is read-only). ``max_payload``: the largest payload in bytes.
    ``rate_hz``: messages a second per stream (None: unbounded)."""

    def __init__(self, allowed: Container[int] | None, *, max_payload: int, rate_hz: float | None,
                 err: TextIO | None, command: str) -> None:
        self._allowed = allowed
        self._max_payload = max_payload
        self._rate_hz = rate_hz
        self._capacity = max(1.0, rate_hz or 0.0)
        self._err = err
        self._command = command
        self._lock = threading.Lock()
        self._buckets: dict[int, _Bucket] = {}
        self._reported: set[tuple[str, str]] = set()
        self._refused = dict.fromkeys(_bus.REFUSALS, 0)
        self._sent = 0

    def check(self, stream_id: int, payload_len: int) -> None:
        """Raises Refused unless a message of ``payload_len`` bytes may go
        out on ``stream_id`` at all."""
        if self._allowed is None:
            raise Refused(_bus.NOT_ALLOWED, f"stream {stream_id}: this {self._command} is read-only "
                          "(started without --commands)")
        if stream_id not in self._allowed:
            raise Refused(_bus.NOT_ALLOWED, f"stream {stream_id} is not among those allowed (--commands "
                          f"{self._allowed})")
        if payload_len > self._max_payload:
            raise Refused(_bus.TOO_LARGE, f"a payload of {payload_len} bytes, over the {self._max_payload} "
                          "allowed")

    def spend(self, stream_id: int, now_s: float) -> None:
        """Takes a place in ``stream_id``'s rate for one message, or raises
        Refused when the stream is over its rate."""
        if self._rate_hz is None:
            return
        with self._lock:
            bucket = self._buckets.get(stream_id)
            if bucket is None:
                if len(self._buckets) >= MAX_BUCKETS:
                    self._forget_full(now_s)
                bucket = self._buckets[stream_id] = _Bucket(self._capacity, now_s)
            bucket.tokens = min(self._capacity, bucket.tokens + (now_s - bucket.last_s) * self._rate_hz)
            bucket.last_s = now_s
            if bucket.tokens < 1.0:
                raise Refused(_bus.OVER_RATE, f"stream {stream_id} over its rate of {self._rate_hz:g} "
                              "messages a second")
            bucket.tokens -= 1.0

    def _forget_full(self, now_s: float) -> None:
        assert self._rate_hz is not None
        refill_s = self._capacity / self._rate_hz
        self._buckets = {sid: b for sid, b in self._buckets.items() if now_s - b.last_s < refill_s}

    def sent(self) -> None:
        """Counts a message the Reader took."""
        with self._lock:
            self._sent += 1

    def refuse(self, refusal: Refused, peer: str, key: str) -> None:
        """Counts ``refusal``; the first of its reason from ``peer`` goes to ``err``."""
        pair = (peer, refusal.reason)
        with self._lock:
            self._refused[refusal.reason] += 1
            first = pair not in self._reported and len(self._reported) <= MAX_REPORTED
            if first:
                self._reported.add(pair)
            last = len(self._reported) > MAX_REPORTED
        if not first:
            return
        if last:
            _command.complain(self._err, self._command, f"refusals from {MAX_REPORTED} peers and reasons "
                              "reported; later ones are only counted")
            return
        _command.complain(self._err, self._command, f"refused a message from {peer} on {key}: {refusal} "
                          "(later ones from this peer for this reason are only counted)")

    def counts(self) -> dict[str, int | dict[str, int]]:
        """``{"sent": n, "refused": {reason: n, ...}}``."""
        with self._lock:
            return {"sent": self._sent, "refused": dict(self._refused)}


def refusals_text(refused: dict[str, int]) -> str:
    """``refused 3 (2 not allowed, 1 over the rate, ...)`` for a last line."""
    total = sum(refused.values())
    parts = ", ".join(f"{refused[r]} {r.replace('_', ' ')}" for r in _bus.REFUSALS)
    return f"refused {total} ({parts})"


# -- command line ------------------------------------------------------------


def command_rate(text: str) -> float:
    """A ``--command-rate``: messages a second, finite and more than 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of messages a second: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be more than 0 messages a second: {text!r}")
    return value


def command_bytes(text: str) -> int:
    """A ``--max-command-bytes``: 0 up to what a frame may carry."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 0 <= value <= MAX_PAYLOAD:
        raise argparse.ArgumentTypeError(f"must be between 0 and {MAX_PAYLOAD}: {text!r}")
    return value


def add_options(p: argparse.ArgumentParser, verb: str, arrives: str) -> None:
    """--commands, --command-rate and --max-command-bytes; ``arrives`` says
    where messages for the device come from."""
    p.add_argument("--commands", type=_command.stream_selection, metavar="STREAMS",
                   help=f"send to the device what arrives {arrives} for these streams, e.g. 5,7-9 (default: none, "
                   f"{verb} is read-only)")
    p.add_argument("--command-rate", type=command_rate, metavar="HZ",
                   help="at most HZ messages a second per stream (a second's worth at once); the excess is "
                   "refused and counted (default: no bound)")
    p.add_argument("--max-command-bytes", type=command_bytes, default=MAX_PAYLOAD, metavar="N",
                   help=f"refuse a message whose payload is over N bytes (default {MAX_PAYLOAD})")


def check_options(args: argparse.Namespace) -> None:
    """A usage error for a bound on commands that are not allowed."""
    if args.command_rate is not None and args.commands is None:
        args.parser.error("--command-rate bounds the streams of --commands, which is not given")
