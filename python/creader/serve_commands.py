"""What a visualization client publishes for the device, when ``serve`` is
started with ``--commands``: a client advertises a channel on topic
``/send/<id>`` and each message on it is sent to the device on stream
``<id>``, payload as is, numbered per stream, stamped with this clock.

Every message passes the ``CommandGate`` (allowed streams, payload bound,
rate per stream); a refused one is counted by its reason and reported once
per client and reason. Called on the SDK's threads; ``ReaderSession.send``
never blocks.
"""

from __future__ import annotations

import re
import threading
import time
from typing import Any

from creader import _bus
from creader._command_gate import CommandGate, Refused
from creader.session import ReaderSession

SEND_TOPIC = "/send/{}"
_SEND_TOPIC = re.compile(r"/send/(0|[1-9][0-9]{0,9})")
# Channels a client may have advertised at once; past it, one is refused.
MAX_CHANNELS_PER_CLIENT = 1024


class ClientCommands:
    """The client-publish half of serve's server listener."""

    def __init__(self, gate: CommandGate) -> None:
        self._gate = gate
        self._session: ReaderSession | None = None  # set once the device is open
        self._lock = threading.Lock()
        self._channels: dict[tuple[int, int], tuple[str, int | None]] = {}  # (client, channel) -> (topic, stream)
        self._next_seq: dict[int, int] = {}

    def attach(self, session: ReaderSession) -> None:
        self._session = session

    def counts(self) -> dict[str, Any]:
        return self._gate.counts()

    def on_client_advertise(self, client: Any, channel: Any) -> None:
        match = _SEND_TOPIC.fullmatch(channel.topic)
        stream_id = int(match.group(1)) if match and int(match.group(1)) <= 0xFFFFFFFF else None
        with self._lock:
            mine = sum(1 for c, _ in self._channels if c == client.id)
            if mine < MAX_CHANNELS_PER_CLIENT:
                self._channels[(client.id, channel.id)] = (channel.topic, stream_id)

    def on_client_unadvertise(self, client: Any, client_channel_id: int) -> None:
        with self._lock:
            self._channels.pop((client.id, client_channel_id), None)

    def on_message_data(self, client: Any, client_channel_id: int, data: bytes) -> None:
        with self._lock:
            topic, stream_id = self._channels.get((client.id, client_channel_id), (f"channel {client_channel_id}",
                                                                                   None))
        try:
            self._send(topic, stream_id, data)
        except Refused as r:
            self._gate.refuse(r, f"client {client.id}", topic)

    def _send(self, topic: str, stream_id: int | None, data: bytes) -> None:
        if stream_id is None:
            raise Refused(_bus.MALFORMED, f"not a topic for the device: {topic!r} (expected /send/<stream id>)")
        self._gate.check(stream_id, len(data))
        self._gate.spend(stream_id, time.monotonic())
        session = self._session
        with self._lock:  # numbered and queued together, so the numbers reach the device in order
            seq = self._next_seq.get(stream_id, 0)
            try:
                if session is None:
                    raise RuntimeError("not open yet")
                session.send(stream_id, seq, time.time_ns(), data)
            except RuntimeError:
                raise Refused(_bus.STOPPED, "the device is not open") from None
            self._next_seq[stream_id] = (seq + 1) & 0xFFFFFFFF
        self._gate.sent()
