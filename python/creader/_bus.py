"""How frames travel on the fleet bus: key expressions, the attachment of a
sample, encodings and the session configuration. The bridge and the
``creader.fleet`` helpers share it, so both ends agree.

Keys, for a device named ``DEV`` (one key chunk):

* ``creader/DEV/stream/<id>``: every frame of stream ``<id>``, payload as
  is: a sample per frame, or several frames of the stream in one sample
  with an index in the attachment (``creader._bus_batch``).
* ``creader/DEV/send/<id>``: messages for the device on stream ``<id>``.
  A sample put there is taken or refused without a word back; a query
  there (``get`` with the message as its payload) is answered: an ok reply
  once the Reader has queued the message (JSON: stream_id, seq), an error
  reply whose payload is ``REASON: text`` when the bridge refused it.
* ``creader/DEV/stats``: the bridge's statistics, JSON, once a second.
* ``creader/DEV/info``: a queryable answering with the device, the streams
  seen and the settings, JSON.

Attachment of a single frame or a message to send: 16 bytes, little-endian,
``u32 stream_id, u32 seq, i64 ts_ns``. The stream id repeats the key's, so
a sample taken apart from its key still says where it belongs.

Encoding: ``zenoh/bytes`` for an untyped stream; ``application/protobuf``
with the message type's full name as the schema for a ``--map``ped one.
"""

from __future__ import annotations

import dataclasses
import json
import re
import struct
from collections.abc import Sequence
from typing import Any

PREFIX = "creader"
ATTACHMENT = struct.Struct("<IIq")
PROTOBUF_ENCODING = "application/protobuf"
BYTES_ENCODING = "zenoh/bytes"
STATS_PERIOD_S = 1.0

# Why a bridge refuses a message for its device; the keys of its counts.
NOT_ALLOWED = "not_allowed"  # a stream not named by --commands (none named: read-only)
TOO_LARGE = "too_large"  # a payload over the bridge's bound
OVER_RATE = "over_rate"  # beyond --command-rate on its stream
MALFORMED = "malformed"  # a key without a stream id, a bad attachment
STOPPED = "stopped"  # well formed, but the Reader had stopped
REFUSALS = (NOT_ALLOWED, TOO_LARGE, OVER_RATE, MALFORMED, STOPPED)

_NOT_IN_A_CHUNK = "/*?$#"


def check_device_name(name: str) -> str:
    """``name`` if it can be one key chunk; ValueError saying why not."""
    if not name:
        raise ValueError("a device name must not be empty")
    bad = sorted({c for c in name if c in _NOT_IN_A_CHUNK})
    if bad:
        raise ValueError(f"a device name is one key chunk, without {' '.join(bad)}: {name!r}")
    if not name.isprintable() or name != name.strip():
        raise ValueError(f"a device name must be printable, without surrounding blanks: {name!r}")
    return name


def stream_key(device: str, stream_id: int | str) -> str:
    return f"{PREFIX}/{device}/stream/{stream_id}"


def send_key(device: str, stream_id: int | str) -> str:
    return f"{PREFIX}/{device}/send/{stream_id}"


def stats_key(device: str) -> str:
    return f"{PREFIX}/{device}/stats"


def clock_key(device: str) -> str:
    """Where a bridge publishes its device's clock estimate (``creader.clock_channel.encode``)."""
    return f"{PREFIX}/{device}/clock"


def info_key(device: str) -> str:
    return f"{PREFIX}/{device}/info"


def parse_key(key: str) -> tuple[str, str, int] | None:
    """(device, kind, stream id) of a ``creader/DEV/KIND/<id>`` key; None
    when the key is not one, or its id is no u32 in plain decimal."""
    parts = key.split("/")
    if len(parts) != 4 or parts[0] != PREFIX:
        return None
    text = parts[3]
    if not text.isdigit() or not text.isascii() or (len(text) > 1 and text[0] == "0"):
        return None
    value = int(text)
    if value > 0xFFFFFFFF:
        return None
    return parts[1], parts[2], value


@dataclasses.dataclass(frozen=True)
class Tls:
    """Mutual TLS: the CA that signs every member of the fleet, and this
    member's certificate and private key (PEM files)."""

    ca: str
    cert: str
    key: str


def config(
    *,
    connect: Sequence[str] = (),
    listen: Sequence[str] = (),
    scouting: bool = True,
    zenoh_config: str | None = None,
    tls: Tls | None = None,
) -> Any:
    """A ``zenoh.Config``: the file ``zenoh_config`` (any zenoh setting: TLS,
    user/password, access control) with the command's own options set over
    it. Peer mode unless the file names a mode. With ``scouting``, peers on
    the LAN find each other by multicast; without, only the endpoints given
    (no multicast, no gossip). Endpoints given replace the file's. ``tls``
    turns on mutual TLS for the tls/ endpoints, both ways. ValueError for a
    file or a value zenoh refuses."""
    import zenoh

    try:
        conf = zenoh.Config.from_file(zenoh_config) if zenoh_config else zenoh.Config()
    except zenoh.ZError as e:
        raise ValueError(f"cannot use the zenoh configuration {zenoh_config}: {zenoh_reason(e)}") from None
    try:
        if json.loads(conf.get_json("mode")) is None:
            conf.insert_json5("mode", json.dumps("peer"))
        if connect:
            conf.insert_json5("connect/endpoints", json.dumps(list(connect)))
        if listen:
            conf.insert_json5("listen/endpoints", json.dumps(list(listen)))
    except zenoh.ZError as e:
        raise ValueError(f"not a zenoh endpoint: {zenoh_reason(e)}") from None
    if not scouting:
        conf.insert_json5("scouting/multicast/enabled", "false")
        conf.insert_json5("scouting/gossip/enabled", "false")
    if tls is not None:
        for path in (tls.ca, tls.cert, tls.key):
            try:
                with open(path, "rb"):
                    pass
            except OSError as e:
                raise ValueError(f"cannot read {path}: {e.strerror}") from None
        settings = {"root_ca_certificate": tls.ca, "enable_mtls": True,
                    "listen_certificate": tls.cert, "listen_private_key": tls.key,
                    "connect_certificate": tls.cert, "connect_private_key": tls.key}
        for name, value in settings.items():
            conf.insert_json5(f"transport/link/tls/{name}", json.dumps(value))
    return conf


# zenoh's messages end each cause with the place in its sources.
_SOURCE_PLACE = re.compile(r" at [^ ]+\.rs:\d+\.?")


def zenoh_reason(e: BaseException) -> str:
    """A zenoh error as one line, without the places in zenoh's sources."""
    return " ".join(_SOURCE_PLACE.sub("", str(e)).split())
