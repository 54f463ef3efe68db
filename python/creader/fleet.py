"""Frames of bridged devices from the fleet bus, in the shape a Reader gives
them, and messages to those devices.

    for frame in fleet.subscribe():          # every device, every stream
        print(frame.device, frame.stream_id, frame.seq, len(frame.payload))

    fleet.send("bench-3", 7, b"reset")       # returns once the device's queue has it

A ``FleetFrame`` has the fields of ``_creader.Frame`` (``stream_id``,
``seq``, ``ts_ns``, ``payload``) plus ``device``, so code written against a
Reader's frames runs on the bus unchanged.

Each bridge publishes its device's clock estimate (``creader.bridge``); a
subscription keeps the latest of each device, so frames of many devices go
on one timeline::

    for frame in sub:
        t = sub.to_host(frame)   # ns on the bridge host's wall-clock timeline, None while unknown

Bridges on other machines put their devices on their own host's wall
clock: one timeline as far as those clocks agree (NTP, PTP).

A bridge publishes a lone frame as one sample, and by default the frames
of a stream it took at once as one sample with an index of them in the
attachment; a subscription hands out the frames of either one by one. The
key and attachment layouts are in ``creader._bus`` and
``creader._bus_batch``. ``Fleet`` keeps one
session for many calls; the module-level ``subscribe`` and ``send`` open
their own.

Needs eclipse-zenoh (``creader[fleet]``); it is imported on first use.
"""

from __future__ import annotations

import collections
import dataclasses
import itertools
import json
import math
import threading
import time
from collections.abc import Container, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any

from creader import _bus, _bus_batch, clock_json
from creader.sequence import DEFAULT_REORDER_WINDOW, SequenceTracker
from creader.timesync import ClockEstimate

if TYPE_CHECKING:
    from typing_extensions import Self

# Samples a subscription holds for its consumer; when full, zenoh waits for
# the consumer (the bridge's own publisher drops instead of waiting).
DEFAULT_CAPACITY = 1 << 16
# How long ``send`` waits for the device's bridge to take a message.
DEFAULT_SEND_TIMEOUT_S = 5.0
_IDLE_S = 0.001
_MATCH_POLL_S = 0.005


@dataclasses.dataclass(frozen=True, slots=True)
class FleetFrame:
    """One frame as a bridge published it."""

    device: str
    stream_id: int
    seq: int
    ts_ns: int
    payload: bytes
    encoding: str = _bus.BYTES_ENCODING


class FleetError(Exception):
    """The bus cannot be joined, or a device cannot be reached; one line."""


class CommandRefused(FleetError):
    """The device's bridge refused a message: ``reason`` is one of
    ``not_allowed`` (its stream is not one the bridge sends on),
    ``too_large``, ``over_rate``, ``malformed`` or ``stopped``; the message
    says why in words."""

    def __init__(self, reason: str, text: str) -> None:
        super().__init__(text)
        self.reason = reason


def _zenoh() -> Any:
    try:
        import zenoh
    except ImportError:
        raise FleetError("creader.fleet needs eclipse-zenoh: pip install 'creader[fleet]'") from None
    return zenoh


class Subscription:
    """An iterator of ``FleetFrame``: blocks until a frame comes; with
    ``timeout``, raises TimeoutError after that long without one.
    A sample holds one frame or, batched, several of one stream, handed
    out in their order. Samples that cannot be read (a key without a
    stream id, an attachment that is neither a frame's 16 bytes naming the
    key's stream nor a batch index that cuts the payload) are skipped and
    counted in ``malformed``; their frames are lost, and counted so.

    Frames a bridge or the bus could not carry (a subscriber or a link
    that fell behind, a bridge that was down) are missing from their
    stream's sequence numbers: ``lost`` counts them over every stream
    received, ``counts()`` per stream.

    ``clock(device)`` is the latest clock estimate the device's bridge
    published (once a second), ``to_host(frame)`` a frame's device time on
    the host's timeline by it: None until the first estimate comes, and
    while the device's current clock segment is too young to tell (just
    after a reboot or a step). Clock messages that cannot be read are
    counted in ``malformed_clocks``."""

    def __init__(self, zenoh: Any, session: Any, device: str, streams: Container[int] | None,
                 capacity: int, timeout: float | None) -> None:
        self._streams = streams
        self._timeout = timeout
        self._sub = session.declare_subscriber(_bus.stream_key(device, "*"),
                                               zenoh.handlers.FifoChannel(capacity))
        # Written on zenoh's thread, read on the consumer's: one lock.
        self._clock_lock = threading.Lock()
        self._clocks: dict[str, ClockEstimate | None] = {}
        self.malformed_clocks = 0
        self._clock_sub = session.declare_subscriber(_bus.clock_key(device), self._on_clock)
        self.malformed = 0
        self._pending: collections.deque[FleetFrame] = collections.deque()  # of the last batch, not handed out yet
        self._owned: Fleet | None = None  # the session opened for this subscription alone
        # (device, stream id) -> [frames returned, their sequence accounting]
        self._tracks: dict[tuple[str, int], list[Any]] = {}

    @property
    def lost(self) -> int:
        """Frames missing so far from the streams received: numbers skipped
        in a stream's seq since its first frame here, less those that
        arrived late."""
        return sum(track[1].gaps for track in self._tracks.values())

    def counts(self) -> dict[tuple[str, int], dict[str, int]]:
        """Per (device, stream id) received: frames returned, and lost,
        duplicates, reordered and restarts by their seq."""
        return {key: {"frames": frames, "lost": t.gaps, "duplicates": t.duplicates, "reordered": t.reordered,
                      "restarts": t.restarts}
                for key, (frames, t) in self._tracks.items()}

    def clock(self, device: str) -> ClockEstimate | None:
        """The latest estimate of ``device``'s clock against its bridge
        host's; None while unknown."""
        with self._clock_lock:
            return self._clocks.get(device)

    def clocks(self) -> dict[str, ClockEstimate | None]:
        """Every device heard from on the clock key, with its estimate."""
        with self._clock_lock:
            return dict(self._clocks)

    def to_host(self, frame: FleetFrame) -> int | None:
        """``frame``'s device time on the host's timeline (ns since the
        epoch); None while its device's clock is unknown or the frame was
        not stamped (ts_ns 0)."""
        est = self.clock(frame.device)
        return None if est is None or frame.ts_ns == 0 else est.to_host(frame.ts_ns)

    def _on_clock(self, sample: Any) -> None:
        parts = str(sample.key_expr).split("/")
        try:
            fields = json.loads(sample.payload.to_bytes())
            known = fields["known"]
            est = clock_json.estimate_of(fields) if known is True else None
            if len(parts) != 3 or (known is not False and est is None):
                raise ValueError("not a clock message")
        except (ValueError, KeyError, TypeError):  # ClockJsonError is a ValueError
            with self._clock_lock:
                self.malformed_clocks += 1
            return
        with self._clock_lock:
            self._clocks[parts[1]] = est

    def close(self) -> None:
        """Ends the subscription (and its own session, if it has one)."""
        self._clock_sub.undeclare()
        self._sub.undeclare()
        if self._owned is not None:
            self._owned.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> FleetFrame:
        pending = self._pending
        while not pending:
            pending.extend(self._frames(self._next_sample()))
        frame = pending.popleft()
        track = self._tracks.get((frame.device, frame.stream_id))
        if track is None:
            track = self._tracks[(frame.device, frame.stream_id)] = [0, SequenceTracker()]
        track[0] += 1
        track[1].count_seq(frame.seq, DEFAULT_REORDER_WINDOW)
        return frame

    def _next_sample(self) -> Any:
        if self._timeout is None:
            return self._sub.recv()
        sample = self._sub.try_recv()
        if sample is not None:
            return sample
        deadline = time.monotonic() + self._timeout
        while (sample := self._sub.try_recv()) is None:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no frame within {self._timeout:g} s")
            time.sleep(_IDLE_S)
        return sample

    def _frames(self, sample: Any) -> list[FleetFrame]:
        """The frames of ``sample`` on the streams asked for; none, counted
        in ``malformed``, for a sample that cannot be read."""
        parsed = _bus.parse_key(str(sample.key_expr))
        if parsed is None:
            self.malformed += 1
            return []
        device, _, stream_id = parsed
        if self._streams is not None and stream_id not in self._streams:
            return []
        attachment = sample.attachment
        raw = b"" if attachment is None else attachment.to_bytes()
        payload = sample.payload.to_bytes()
        encoding = str(sample.encoding)
        if len(raw) == _bus.ATTACHMENT.size:
            sid, seq, ts_ns = _bus.ATTACHMENT.unpack(raw)
            if sid != stream_id:
                self.malformed += 1
                return []
            return [FleetFrame(device, stream_id, seq, ts_ns, payload, encoding)]
        try:
            index = _bus_batch.unpack(raw, len(payload), stream_id)
        except ValueError:
            self.malformed += 1
            return []
        offsets = index.offsets
        return [FleetFrame(device, stream_id, seq, ts_ns, payload[offsets[i]:offsets[i + 1]], encoding)
                for i, (seq, ts_ns) in enumerate(zip(index.seq, index.ts_ns))]


class Fleet:
    """One session on the bus for subscriptions, sends and queries. Use it
    in a ``with`` block; ``close`` ends every subscription it made.

    ``connect`` and ``listen`` are zenoh endpoints (``tcp/HOST:PORT``,
    ``tls/HOST:PORT``); ``scouting`` finds the bridges on the LAN by
    multicast (off: only the endpoints given). ``zenoh_config`` is a zenoh
    configuration file the other options are set over; ``tls_ca``,
    ``tls_cert`` and ``tls_key`` (all or none) turn on mutual TLS, as the
    bridge's options of the same names."""

    def __init__(self, *, connect: Sequence[str] = (), listen: Sequence[str] = (), scouting: bool = True,
                 zenoh_config: str | None = None, tls_ca: str | None = None, tls_cert: str | None = None,
                 tls_key: str | None = None) -> None:
        self._zenoh = zenoh = _zenoh()
        given = [tls_ca, tls_cert, tls_key]
        if any(given) and not all(given):
            raise ValueError("mutual TLS needs all of tls_ca, tls_cert and tls_key")
        tls = _bus.Tls(tls_ca, tls_cert, tls_key) if tls_ca and tls_cert and tls_key else None
        try:
            conf = _bus.config(connect=connect, listen=listen, scouting=scouting, zenoh_config=zenoh_config, tls=tls)
            self._session = zenoh.open(conf)
        except (ValueError, zenoh.ZError) as e:
            raise FleetError(f"cannot join the bus: {_bus.zenoh_reason(e)}") from None
        self._lock = threading.Lock()
        self._queriers: dict[tuple[str, int], Any] = {}  # (device, stream id) -> its querier, to see a bridge
        self._source_sn = itertools.count()  # numbers the messages sent, so the bridge can name this peer

    @property
    def session(self) -> Any:
        """The zenoh session, for what this class does not wrap."""
        return self._session

    def subscribe(self, device: str = "*", streams: Container[int] | None = None, *,
                  capacity: int = DEFAULT_CAPACITY, timeout: float | None = None) -> Subscription:
        """Frames of ``device`` (``*``: every device), of ``streams`` (None: all)."""
        if device != "*":
            _bus.check_device_name(device)
        return Subscription(self._zenoh, self._session, device, streams, capacity, timeout)

    def send(self, device: str, stream_id: int, payload: bytes | str, seq: int | None = None,
             ts_ns: int | None = None, *, timeout: float = DEFAULT_SEND_TIMEOUT_S) -> int:
        """Has ``device``'s bridge send one message to the device, and
        returns the seq it went with once the Reader has queued it. Without
        ``seq`` the bridge numbers the stream's messages itself, and stamps
        them with its clock; with it, ``ts_ns`` defaults to this clock.

        Waits up to ``timeout`` seconds in all for the bridge to be known
        and to answer: TimeoutError when none does (the message was then
        not queued, or its answer was lost on the way back). CommandRefused
        when the bridge refused it, with the reason."""
        _bus.check_device_name(device)
        if not 0 <= stream_id <= 0xFFFFFFFF:
            raise ValueError(f"stream_id must be a u32, got {stream_id}")
        if not (math.isfinite(timeout) and timeout > 0):
            raise ValueError(f"timeout must be more than 0 seconds, got {timeout}")
        data = payload.encode() if isinstance(payload, str) else bytes(payload)
        attachment = None
        if seq is not None:
            attachment = _bus.ATTACHMENT.pack(stream_id, seq, time.time_ns() if ts_ns is None else ts_ns)
        elif ts_ns is not None:
            raise ValueError("ts_ns needs seq: without seq the bridge stamps the message")
        deadline = time.monotonic() + timeout
        querier = self._querier(device, stream_id)
        # A query sent before the bridge is known reaches nobody and ends at once.
        while not querier.matching_status.matching:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no bridge of device {device!r} answered within {timeout:g} s")
            time.sleep(_MATCH_POLL_S)
        with self._lock:
            source = self._zenoh.SourceInfo(querier.id, next(self._source_sn))
        remaining = max(deadline - time.monotonic(), 0.001)
        replies = self._session.get(_bus.send_key(device, stream_id), payload=data, attachment=attachment,
                                    timeout=remaining, source_info=source)
        for reply in replies:
            if reply.ok is not None:
                return int(json.loads(reply.ok.payload.to_string())["seq"])
            text = reply.err.payload.to_string()
            reason, colon, why = text.partition(": ")
            if colon and reason in _bus.REFUSALS:
                raise CommandRefused(reason, f"device {device!r} refused the message: {why}")
            if "timeout" in text.lower():
                break
            raise FleetError(f"device {device!r}: {text}")
        raise TimeoutError(f"no bridge of device {device!r} answered within {timeout:g} s")

    def _querier(self, device: str, stream_id: int) -> Any:
        key = (device, stream_id)
        with self._lock:
            querier = self._queriers.get(key)
            if querier is None:
                querier = self._queriers[key] = self._session.declare_querier(_bus.send_key(device, stream_id))
            return querier

    def info(self, device: str = "*", timeout: float = DEFAULT_SEND_TIMEOUT_S) -> list[dict[str, Any]]:
        """What the bridges of ``device`` (``*``: all) say of themselves."""
        replies = self._session.get(_bus.info_key(device), timeout=timeout)
        out = []
        for reply in replies:
            if reply.ok is not None:
                out.append(json.loads(reply.ok.payload.to_string()))
        return out

    def close(self) -> None:
        self._session.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


def subscribe(device: str = "*", streams: Container[int] | None = None, *, connect: Sequence[str] = (),
              listen: Sequence[str] = (), scouting: bool = True, zenoh_config: str | None = None,
              tls_ca: str | None = None, tls_cert: str | None = None, tls_key: str | None = None,
              timeout: float | None = None) -> Subscription:
    """Frames of ``device`` (``*``: every device) and ``streams`` (None:
    all), through a session of its own that ``close`` (or leaving its
    ``with`` block) ends. A ``TimeoutError`` leaves it usable. The bus
    options are ``Fleet``'s."""
    fleet = Fleet(connect=connect, listen=listen, scouting=scouting, zenoh_config=zenoh_config, tls_ca=tls_ca,
                  tls_cert=tls_cert, tls_key=tls_key)
    try:
        sub = fleet.subscribe(device, streams, timeout=timeout)
    except BaseException:
        fleet.close()
        raise
    sub._owned = fleet
    return sub


def send(device: str, stream_id: int, payload: bytes | str, seq: int | None = None, ts_ns: int | None = None, *,
         connect: Sequence[str] = (), listen: Sequence[str] = (), scouting: bool = True,
         zenoh_config: str | None = None, tls_ca: str | None = None, tls_cert: str | None = None,
         tls_key: str | None = None, timeout: float = DEFAULT_SEND_TIMEOUT_S) -> int:
    """``Fleet.send`` through a session of its own, closed once the bridge answered."""
    with Fleet(connect=connect, listen=listen, scouting=scouting, zenoh_config=zenoh_config, tls_ca=tls_ca,
               tls_cert=tls_cert, tls_key=tls_key) as fleet:
        return fleet.send(device, stream_id, payload, seq, ts_ns, timeout=timeout)
