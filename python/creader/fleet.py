"""Frames of bridged devices from the fleet bus, in the shape a Reader gives
them, and messages to those devices.

    for frame in fleet.subscribe():          # every device, every stream
        print(frame.device, frame.stream_id, frame.seq, len(frame.payload))

    fleet.send("bench-3", 7, b"reset")       # seq counted by the bridge

A ``FleetFrame`` has the fields of ``_creader.Frame`` (``stream_id``,
``seq``, ``ts_ns``, ``payload``) plus ``device``, so code written against a
Reader's frames runs on the bus unchanged. The key and attachment layout is
in ``creader._bus``. ``Fleet`` keeps one session for many calls; the
module-level ``subscribe`` and ``send`` open their own.

Needs eclipse-zenoh (``creader[fleet]``); it is imported on first use.
"""

from __future__ import annotations

import dataclasses
import json
import threading
import time
from collections.abc import Container, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any

from creader import _bus
from creader.sequence import DEFAULT_REORDER_WINDOW, SequenceTracker

if TYPE_CHECKING:
    from typing_extensions import Self

# Samples a subscription holds for its consumer; when full, zenoh waits for
# the consumer (the bridge's own publisher drops instead of waiting).
DEFAULT_CAPACITY = 1 << 16
# How long ``send`` waits for a bridge of the device to be known.
DEFAULT_SEND_TIMEOUT_S = 5.0
_IDLE_S = 0.001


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


def _zenoh() -> Any:
    try:
        import zenoh
    except ImportError:
        raise FleetError("creader.fleet needs eclipse-zenoh: pip install 'creader[fleet]'") from None
    return zenoh


class Subscription:
    """An iterator of ``FleetFrame``: blocks until a frame comes; with
    ``timeout``, raises TimeoutError after that long without one.
    Samples that are no frame (a key without a stream id, an attachment
    that is not 16 bytes) are skipped and counted in ``malformed``.

    Frames a bridge or the bus could not carry (a subscriber or a link
    that fell behind, a bridge that was down) are missing from their
    stream's sequence numbers: ``lost`` counts them over every stream
    received, ``counts()`` per stream."""

    def __init__(self, zenoh: Any, session: Any, device: str, streams: Container[int] | None,
                 capacity: int, timeout: float | None) -> None:
        self._streams = streams
        self._timeout = timeout
        self._sub = session.declare_subscriber(_bus.stream_key(device, "*"),
                                               zenoh.handlers.FifoChannel(capacity))
        self.malformed = 0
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

    def close(self) -> None:
        """Ends the subscription (and its own session, if it has one)."""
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
        while True:
            sample = self._next_sample()
            frame = self._frame(sample)
            if frame is not None and (self._streams is None or frame.stream_id in self._streams):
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

    def _frame(self, sample: Any) -> FleetFrame | None:
        parsed = _bus.parse_key(str(sample.key_expr))
        attachment = sample.attachment
        raw = b"" if attachment is None else attachment.to_bytes()
        if parsed is None or len(raw) != _bus.ATTACHMENT.size:
            self.malformed += 1
            return None
        stream_id, seq, ts_ns = _bus.ATTACHMENT.unpack(raw)
        return FleetFrame(parsed[0], stream_id, seq, ts_ns, sample.payload.to_bytes(), str(sample.encoding))


class Fleet:
    """One session on the bus for subscriptions, sends and queries. Use it
    in a ``with`` block; ``close`` ends every subscription it made.

    ``connect`` and ``listen`` are zenoh endpoints (``tcp/HOST:PORT``);
    ``scouting`` finds the bridges on the LAN by multicast (off: only the
    endpoints given)."""

    def __init__(self, *, connect: Sequence[str] = (), listen: Sequence[str] = (), scouting: bool = True) -> None:
        self._zenoh = zenoh = _zenoh()
        try:
            self._session = zenoh.open(_bus.config(connect=connect, listen=listen, scouting=scouting))
        except (ValueError, zenoh.ZError) as e:
            raise FleetError(f"cannot join the bus: {_bus.zenoh_reason(e)}") from None
        self._lock = threading.Lock()
        self._next_seq: dict[tuple[str, int], int] = {}
        self._publishers: dict[tuple[str, int], Any] = {}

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
             ts_ns: int | None = None, *, timeout: float = DEFAULT_SEND_TIMEOUT_S) -> None:
        """Has ``device``'s bridge send one message to the device. Without
        ``seq`` the bridge numbers the stream's messages itself, and stamps
        them with its clock; with it, ``ts_ns`` defaults to this clock.
        The first send to a stream waits up to ``timeout`` seconds for the
        bridge to be known (TimeoutError otherwise): a message published
        before that would reach nobody."""
        _bus.check_device_name(device)
        if not 0 <= stream_id <= 0xFFFFFFFF:
            raise ValueError(f"stream_id must be a u32, got {stream_id}")
        data = payload.encode() if isinstance(payload, str) else bytes(payload)
        attachment = None
        if seq is not None:
            attachment = _bus.ATTACHMENT.pack(stream_id, seq, time.time_ns() if ts_ns is None else ts_ns)
        elif ts_ns is not None:
            raise ValueError("ts_ns needs seq: without seq the bridge stamps the message")
        self._publisher(device, stream_id, timeout).put(data, attachment=attachment)

    def _publisher(self, device: str, stream_id: int, timeout: float) -> Any:
        key = (device, stream_id)
        with self._lock:
            pub = self._publishers.get(key)
            if pub is None:
                zenoh = self._zenoh
                pub = self._publishers[key] = self._session.declare_publisher(
                    _bus.send_key(device, stream_id), congestion_control=zenoh.CongestionControl.BLOCK)
        deadline = time.monotonic() + timeout
        while not pub.matching_status:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no bridge of device {device!r} answered within {timeout:g} s")
            time.sleep(0.01)
        return pub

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
              listen: Sequence[str] = (), scouting: bool = True,
              timeout: float | None = None) -> Subscription:
    """Frames of ``device`` (``*``: every device) and ``streams`` (None:
    all), through a session of its own that ``close`` (or leaving its
    ``with`` block) ends. A ``TimeoutError`` leaves it usable."""
    fleet = Fleet(connect=connect, listen=listen, scouting=scouting)
    try:
        sub = fleet.subscribe(device, streams, timeout=timeout)
    except BaseException:
        fleet.close()
        raise
    sub._owned = fleet
    return sub


def send(device: str, stream_id: int, payload: bytes | str, seq: int | None = None, ts_ns: int | None = None, *,
         connect: Sequence[str] = (), listen: Sequence[str] = (), scouting: bool = True,
         timeout: float = DEFAULT_SEND_TIMEOUT_S) -> None:
    """``Fleet.send`` through a session of its own, closed once the message is out."""
    with Fleet(connect=connect, listen=listen, scouting=scouting) as fleet:
        fleet.send(device, stream_id, payload, seq, ts_ns, timeout=timeout)
