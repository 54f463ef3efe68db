"""The bridge command: one device on the fleet bus (Zenoh).

Every frame is published on ``creader/DEV/stream/<id>``: by default the
frames of a stream taken in one poll go as one sample, their seq and ts_ns
in an index in its attachment (``creader._bus_batch``), a lone frame as one
sample with its stream id, seq and ts_ns in the attachment (``creader._bus``);
with ``--no-batch`` every frame goes that way, for subscribers that read
only single frames. What
arrives on ``creader/DEV/send/<id>`` is sent to the device only on the
streams ``--commands`` names (none by default: the bridge is read-only),
within a payload bound and a rate per stream. Statistics go
out once a second on ``creader/DEV/stats`` and ``creader/DEV/info``
answers queries. The device clock's estimate (the session's ``LinkClock``,
on this host's wall-clock timeline) goes out on ``creader/DEV/clock`` once
a second, and on the next tick (0.2 s) when a new clock segment begins (a
reboot, a step), as one JSON object of ``creader.clock_channel.encode``; a
subscriber maps the device's frames onto the host's timeline with it
(``creader.fleet.Subscription.to_host``).

A ``PollLoop`` on the main thread publishes. Frames are published with
congestion control "drop": a subscriber or a link that cannot keep up
loses samples (seen as sequence gaps by the subscriber) instead of holding
up the device. Messages to send arrive on zenoh's threads; they only check
and queue (``ReaderSession.send`` never blocks); one refused is counted
by its reason and reported once per peer and reason.

eclipse-zenoh is optional (``creader[fleet]``), imported only by ``run``.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import sys
import threading
import time
from collections.abc import Container, Mapping, Sequence
from typing import Any, TextIO

from _creader import Frame, FrameArrays

from creader import _bus, _bus_batch, _command, _command_gate, _stream_options, clock_channel
from creader._stream_runs import stream_runs
from creader._command import losses_line
from creader._command_gate import CommandGate, Refused, refusals_text
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command
from creader.link_clock import LinkClock
from creader.listener import Listener
from creader.poll_loop import MAX_WAIT_S
from creader.recording_layout import package_version
from creader.schema import TypedSchema
from creader.session import DEFAULT_REOPEN_INTERVAL_S, ReaderSession
from creader.stats import StreamStats
from creader.simulator import DeviceClock

INSTALL_HINT = "creader bridge: needs eclipse-zenoh, which is not installed: pip install 'creader[fleet]'"
# The largest payload sent to the device: what the Reader takes from it.
MAX_SEND_PAYLOAD = _command_gate.MAX_PAYLOAD


class Publishers(Listener):
    """Publishes every frame on its stream's key, and the statistics once a
    second; takes batches as arrays (``PollLoop(arrays=True)``). ``zenoh``
    is the imported module, ``session`` an open session."""

    def __init__(
        self,
        zenoh: Any,
        session: Any,
        device: str,
        stats: StreamStats,
        link_stats: Any,
        commands: Commands,
        *,
        typed: Mapping[int, TypedSchema] | None = None,
        names: Mapping[int, str] | None = None,
        clock: LinkClock | None = None,
        batch: bool = True,
    ) -> None:
        """``clock``: the session's, published on the clock key. ``batch``:
        a run of a stream's frames in one poll as one sample (``_bus_batch``)
        rather than a sample per frame."""
        self._zenoh = zenoh
        self._batch = batch
        self._session = session
        self._device = device
        self._stats = stats
        self._link_stats = link_stats
        self._commands = commands
        self._typed = dict(typed or {})
        self._names = dict(names or {})
        self._publishers: dict[int, Any] = {}
        self._puts: dict[int, Any] = {}  # stream id -> its publisher's put
        self._lock = threading.Lock()  # the streams seen, read by queries on zenoh's threads
        self._seen: list[int] = []
        self._started_s = time.monotonic()
        self._next_stats_s = self._started_s + _bus.STATS_PERIOD_S
        self._stats_publisher = session.declare_publisher(_bus.stats_key(device),
                                                          encoding=zenoh.Encoding.APPLICATION_JSON)
        self._clock = clock
        self._clock_publisher = session.declare_publisher(_bus.clock_key(device),
                                                          encoding=zenoh.Encoding.APPLICATION_JSON)
        self._clock_told = -1  # the segment last published
        self._next_clock_s = 0.0
        self.frames = 0

    def streams_seen(self) -> list[dict[str, Any]]:
        with self._lock:
            seen = sorted(self._seen)
        return [
            {"stream_id": sid, "key": _bus.stream_key(self._device, sid), "name": self._names.get(sid, ""),
             "encoding": self._encoding_text(sid)}
            for sid in seen
        ]

    def _encoding_text(self, stream_id: int) -> str:
        typed = self._typed.get(stream_id)
        return _bus.BYTES_ENCODING if typed is None else f"{_bus.PROTOBUF_ENCODING};{typed.name}"

    def _open(self, stream_id: int) -> Any:
        zenoh = self._zenoh
        typed = self._typed.get(stream_id)
        encoding = (zenoh.Encoding.ZENOH_BYTES if typed is None
                    else zenoh.Encoding(_bus.PROTOBUF_ENCODING).with_schema(typed.name))
        publisher = self._session.declare_publisher(
            _bus.stream_key(self._device, stream_id), encoding=encoding,
            congestion_control=zenoh.CongestionControl.DROP,
        )
        self._publishers[stream_id] = publisher
        self._puts[stream_id] = publisher.put
        with self._lock:
            self._seen.append(stream_id)
        return publisher

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        raise TypeError("Publishers takes batches as arrays: run it in a PollLoop(arrays=True)")

    def on_arrays(self, arrays: FrameArrays, now_s: float) -> None:
        puts = self._puts
        publish = self._publish_batches if self._batch else self._publish_each
        for sid, start, end in stream_runs(arrays.stream_id):
            publish(puts.get(sid) or self._open(sid).put, sid, arrays, start, end)
        self.frames += len(arrays)

    @staticmethod
    def _publish_batches(put: Any, sid: int, arrays: FrameArrays, start: int, end: int) -> None:
        # A run of one stream, in samples of up to _bus_batch's bounds; a
        # sample of one frame keeps the single frame's layout.
        offsets, payload, seq, ts_ns = arrays.offsets, arrays.payload, arrays.seq, arrays.ts_ns
        for first, past in _bus_batch.spans(offsets, start, end):
            data = payload[offsets[first]:offsets[past]].tobytes()
            if past - first == 1:
                put(data, attachment=_bus.ATTACHMENT.pack(sid, seq[first], ts_ns[first]))
            else:
                put(data, attachment=_bus_batch.pack(sid, ts_ns[first:past], offsets[first:past + 1], seq[first:past]))

    @staticmethod
    def _publish_each(put: Any, sid: int, arrays: FrameArrays, start: int, end: int) -> None:
        offsets, payload, seq, ts_ns = arrays.offsets, arrays.payload, arrays.seq, arrays.ts_ns
        pack = _bus.ATTACHMENT.pack
        for i in range(start, end):
            put(payload[offsets[i]:offsets[i + 1]].tobytes(), attachment=pack(sid, seq[i], ts_ns[i]))

    def on_tick(self, now_s: float) -> None:
        self._publish_clock(now_s, force=False)
        if now_s < self._next_stats_s:
            return
        self._next_stats_s = max(self._next_stats_s + _bus.STATS_PERIOD_S, now_s)
        self.publish_stats(now_s)

    def on_stop(self, now_s: float) -> None:
        self._publish_clock(now_s, force=True)
        self.publish_stats(now_s)

    def _publish_clock(self, now_s: float, *, force: bool) -> None:
        seg = None if self._clock is None else self._clock.current()
        if seg is None or (not force and seg.index == self._clock_told and now_s < self._next_clock_s):
            return
        self._clock_told = seg.index
        self._next_clock_s = now_s + _bus.STATS_PERIOD_S
        self._clock_publisher.put(clock_channel.encode(seg))

    def publish_stats(self, now_s: float) -> None:
        self._stats_publisher.put(json.dumps(self.stats_message(now_s)))

    def stats_message(self, now_s: float) -> dict[str, Any]:
        snap = self._stats.snapshot(now_s)
        return {
            "device": self._device,
            "elapsed_s": round(now_s - self._started_s, 3),
            "reader": dict(self._link_stats()),
            "published": self.frames,
            "streams": [
                {"stream_id": s.stream_id, "name": self._names.get(s.stream_id, ""), "frames": s.frames,
                 "bytes": s.bytes, "frame_rate": s.frame_rate, "byte_rate": s.byte_rate, "gaps": s.gaps,
                 "duplicates": s.duplicates, "reordered": s.reordered, "restarts": s.restarts}
                for s in snap.streams
            ],
            "commands": self._commands.counts(),
        }


class Commands:
    """Takes what arrives on ``creader/DEV/send/*`` (on zenoh's threads) to
    the device, through ``gate``: samples put there, and queries, which are
    answered (ok once the Reader has queued the message, an error naming
    the refusal otherwise). A message without an attachment gets the next
    seq of its stream and the wall clock's ts_ns. A key without a stream id
    or an attachment that is not 16 bytes or names another stream is
    malformed; every refusal is counted and reported by the gate."""

    def __init__(self, session: ReaderSession, gate: CommandGate) -> None:
        self._session = session
        self._gate = gate
        self._lock = threading.Lock()
        self._next_seq: dict[int, int] = {}

    def counts(self) -> dict[str, Any]:
        return self._gate.counts()

    def on_sample(self, sample: Any) -> None:
        with contextlib.suppress(Refused):
            self._take(str(sample.key_expr), sample.payload, sample.attachment, sample.source_info)

    def on_query(self, query: Any) -> None:
        import zenoh

        key = str(query.key_expr)
        # An answer that cannot go (the asker left) changes nothing: the
        # message was queued or refused, and counted, already.
        with contextlib.suppress(zenoh.ZError):
            try:
                stream_id, seq = self._take(key, query.payload, query.attachment, query.source_info)
            except Refused as r:
                query.reply_err(f"{r.reason}: {r}")
                return
            query.reply(key, json.dumps({"stream_id": stream_id, "seq": seq}))

    def _take(self, key: str, payload: Any, attachment: Any, source: Any) -> tuple[int, int]:
        """(stream id, seq) of the message the Reader queued; Refused, counted
        and reported, otherwise."""
        try:
            return self._send(key, b"" if payload is None else payload.to_bytes(), attachment)
        except Refused as r:
            peer = "an unnamed peer" if source is None else f"peer {source.source_id.zid}"
            self._gate.refuse(r, peer, key)
            raise

    def _send(self, key: str, payload: bytes, attachment: Any) -> tuple[int, int]:
        parsed = _bus.parse_key(key)
        if parsed is None:
            raise Refused(_bus.MALFORMED, "the key names no stream id")
        stream_id = parsed[2]
        self._gate.check(stream_id, len(payload))
        if attachment is None:
            seq, ts_ns = None, time.time_ns()
        else:
            raw = attachment.to_bytes()
            if len(raw) != _bus.ATTACHMENT.size:
                raise Refused(_bus.MALFORMED, f"attachment of {len(raw)} bytes, not {_bus.ATTACHMENT.size} "
                              "(u32 stream id, u32 seq, i64 ts_ns)")
            att_stream, seq, ts_ns = _bus.ATTACHMENT.unpack(raw)
            if att_stream != stream_id:
                raise Refused(_bus.MALFORMED, f"attachment names stream {att_stream}, the key stream {stream_id}")
        self._gate.spend(stream_id, time.monotonic())
        with self._lock:  # numbered and queued together, so the numbers reach the device in order
            if seq is None:
                seq = self._next_seq.get(stream_id, 0)
                self._next_seq[stream_id] = (seq + 1) & 0xFFFFFFFF
            try:
                self._session.send(stream_id, seq, ts_ns, payload)
            except RuntimeError:  # stopped between the check and the send
                raise Refused(_bus.STOPPED, "the bridge is stopping") from None
        self._gate.sent()
        return stream_id, seq


def run(
    path: str | None,
    *,
    device_name: str | None = None,
    connect: Sequence[str] = (),
    listen: Sequence[str] = (),
    scouting: bool = True,
    zenoh_config: str | None = None,
    tls: _bus.Tls | None = None,
    commands: Container[int] | None = None,
    command_rate_hz: float | None = None,
    max_command_bytes: int = MAX_SEND_PAYLOAD,
    batch: bool = True,
    typed: Mapping[int, TypedSchema] | None = None,
    names: Mapping[int, str] | None = None,
    duration_s: float | None = None,
    max_depth: int = _command.RECORD_MAX_DEPTH,
    reopen_interval_s: float = DEFAULT_REOPEN_INTERVAL_S,
    wait: bool = False,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
    sim_clock: DeviceClock | None = None,
) -> int:
    """Bridges ``path``, or a simulated device when it is None, to the bus
    as ``device_name`` (default: the device's file name) until interrupted
    or for ``duration_s``. Read-only unless ``commands`` names the stream
    ids messages may be sent on; those are bounded by ``max_command_bytes``
    and, with ``command_rate_hz``, by a rate per stream. ``batch``: the
    frames of a stream taken in one poll go as one sample. The first line on
    ``out`` says the device is on the bus, with its key prefix, and what it
    takes from the bus; the last one is a summary."""
    try:
        import zenoh
    except ImportError:
        print(INSTALL_HINT, file=sys.stderr if err is None else err)
        return _command.EXIT_USAGE
    options = DeviceOptions(path, sim_clock=sim_clock, wait=wait, reopen_interval_s=reopen_interval_s,
                            max_depth=max_depth, duration_s=duration_s)
    bus = _BusSettings(device_name=device_name, connect=connect, listen=listen, scouting=scouting,
                       zenoh_config=zenoh_config, tls=tls, commands=commands, command_rate_hz=command_rate_hz,
                       max_command_bytes=max_command_bytes, batch=batch)
    bridging = _Bridging(zenoh, bus, typed=typed, names=names)
    return run_device_command(bridging, options, out=out, err=err, stop=stop)


@dataclasses.dataclass(frozen=True)
class _BusSettings:
    """How the bridge joins the bus, and what it takes from it."""

    device_name: str | None
    connect: Sequence[str]
    listen: Sequence[str]
    scouting: bool
    zenoh_config: str | None
    tls: _bus.Tls | None
    commands: Container[int] | None
    command_rate_hz: float | None
    max_command_bytes: int
    batch: bool


class _Bridging(DeviceCommand):
    """The bus, joined before the device is opened; the publishers, the
    taker of messages for the device and the info queryable once it is."""

    name = "bridge"
    refresh_s = MAX_WAIT_S
    arrays = True  # Publishers takes batches as arrays

    def __init__(self, zenoh: Any, bus: _BusSettings, *, typed: Mapping[int, TypedSchema] | None,
                 names: Mapping[int, str] | None) -> None:
        self._zenoh = zenoh
        self._settings = bus
        self._typed = typed
        self._names = names
        self._stats = StreamStats()
        self._taker: Commands | None = None
        self._publishers: Publishers | None = None

    def prepare(self, run: DeviceRun) -> contextlib.AbstractContextManager[object]:
        zenoh, b = self._zenoh, self._settings
        try:
            conf = _bus.config(connect=b.connect, listen=b.listen, scouting=b.scouting, zenoh_config=b.zenoh_config,
                               tls=b.tls)
            self._bus = zenoh.open(conf)
        except (ValueError, zenoh.ZError) as e:
            raise _command.CommandFailed(f"cannot join the bus: {_one_line(e)}") from None
        run.stack.callback(self._bus.close)
        return contextlib.nullcontext()

    def listeners(self, run: DeviceRun) -> list[Listener]:
        zenoh, b, bus = self._zenoh, self._settings, self._bus
        session = run.opened
        name = _bus.check_device_name(b.device_name or _default_name(run.path))
        gate = CommandGate(b.commands, max_payload=b.max_command_bytes, rate_hz=b.command_rate_hz, err=run.err,
                           command="bridge")
        taker = self._taker = Commands(session, gate)
        publishers = self._publishers = Publishers(zenoh, bus, name, self._stats, session.native.stats, taker,
                                                   typed=self._typed, names=self._names, clock=session.clock,
                                                   batch=b.batch)
        settings = {"max_depth": run.options.max_depth, "reopen_interval_s": run.options.reopen_interval_s,
                    "connect": list(b.connect), "listen": list(b.listen), "scouting": b.scouting,
                    "max_send_payload": b.max_command_bytes,
                    "commands": None if b.commands is None else str(b.commands), "command_rate_hz": b.command_rate_hz,
                    "tls": b.tls is not None, "zenoh_config": b.zenoh_config, "batch": b.batch}

        def answer(query: Any) -> None:
            info = {"device": name, "path": run.label, "version": package_version(),
                    "streams": publishers.streams_seen(), "settings": settings}
            query.reply(_bus.info_key(name), json.dumps(info), encoding=zenoh.Encoding.APPLICATION_JSON)

        # Undeclared before the session stops (the stack unwinds in
        # reverse), so no message arrives for a stopped Reader.
        sub = bus.declare_subscriber(_bus.send_key(name, "*"), taker.on_sample)
        run.stack.callback(sub.undeclare)
        sends = bus.declare_queryable(_bus.send_key(name, "*"), taker.on_query)
        run.stack.callback(sends.undeclare)
        queryable = bus.declare_queryable(_bus.info_key(name), answer)
        run.stack.callback(queryable.undeclare)
        takes = "read-only" if b.commands is None else f"sends to the device on streams {b.commands}"
        if b.commands is not None and b.tls is None and b.zenoh_config is None:
            takes += ", from any peer that reaches it"
        print(f"bridging {run.label} as {_bus.PREFIX}/{name} (zenoh id {bus.zid()}); {takes}", file=run.out,
              flush=True)
        return [self._stats, publishers]

    def summary(self, run: DeviceRun) -> str:
        assert self._taker is not None and self._publishers is not None
        c = self._taker.counts()
        return (f"bridged {self._publishers.frames} frames of {len(self._stats.snapshot())} streams in "
                f"{run.elapsed_s:.1f} s; sent {c['sent']} messages to the device, {refusals_text(c['refused'])}; "
                f"{losses_line(run.link)}")


def _default_name(path: str | None) -> str:
    if path is None:
        return "sim"
    base = path.rstrip("/").rsplit("/", 1)[-1]
    return "".join(c if c.isalnum() or c in "-_.:" else "_" for c in base) or "device"


def _one_line(e: BaseException) -> str:
    return _bus.zenoh_reason(e)


# -- command line ------------------------------------------------------------


def device_name(text: str) -> str:
    """A ``--name``: one key chunk."""
    try:
        return _bus.check_device_name(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def endpoint(text: str) -> str:
    """A zenoh endpoint's form, ``PROTOCOL/ADDRESS``; zenoh checks the rest when the bus opens."""
    protocol, slash, address = text.partition("/")
    if not (slash and protocol.isalnum() and address):
        raise argparse.ArgumentTypeError(f"expected a zenoh endpoint such as tcp/192.168.1.10:7447, got {text!r}")
    return text


def add_bus_options(p: argparse.ArgumentParser) -> None:
    """How to join the bus: endpoints, scouting, a zenoh configuration, mutual TLS."""
    p.add_argument("--connect", action="append", default=[], type=endpoint, metavar="ENDPOINT",
                   help="a zenoh endpoint to connect to, e.g. tcp/192.168.1.10:7447 (repeatable); one that "
                   "does not answer is retried in the background")
    p.add_argument("--listen", action="append", default=[], type=endpoint, metavar="ENDPOINT",
                   help="a zenoh endpoint to listen on, e.g. tcp/0.0.0.0:7447 (repeatable; default: zenoh's, "
                   "a free TCP port on every interface)")
    p.add_argument("--no-scouting", dest="scouting", action="store_false",
                   help="no multicast discovery: only the --connect and --listen endpoints")
    p.add_argument("--zenoh-config", metavar="FILE",
                   help="a zenoh configuration file (JSON5): TLS, user/password, access control...; the options "
                   "given here are set over it")
    p.add_argument("--tls-ca", metavar="PEM", help="mutual TLS on tls/ endpoints: the CA that signs every peer")
    p.add_argument("--tls-cert", metavar="PEM", help="mutual TLS: this peer's certificate")
    p.add_argument("--tls-key", metavar="PEM", help="mutual TLS: this peer's private key")


def tls_of(args: argparse.Namespace) -> _bus.Tls | None:
    """The three --tls-* options, all or none."""
    given = [args.tls_ca, args.tls_cert, args.tls_key]
    if not any(given):
        return None
    if not all(given):
        args.parser.error("mutual TLS needs all of --tls-ca, --tls-cert and --tls-key")
    return _bus.Tls(args.tls_ca, args.tls_cert, args.tls_key)


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``bridge`` on an argparse subparsers object."""
    p = sub.add_parser(
        "bridge",
        help="put a device on the fleet bus (Zenoh): its frames out, messages for it in",
        description="Publishes every frame of a device on creader/DEVICE/stream/<id> (payload as is; stream "
        "id, seq and ts_ns in the attachment: little-endian u32, u32, i64; by default the frames of a stream "
        "taken at once go as one sample, their index in the attachment: see --batch) and sends what arrives on "
        "creader/DEVICE/send/<id> to the device, on the streams named by --commands only (none by default: "
        "read-only). Statistics once a second on creader/DEVICE/stats; "
        "creader/DEVICE/info answers queries. By default a peer that finds the others on the LAN by "
        "multicast, listening on every interface; --no-scouting and --listen to close that. Needs "
        "eclipse-zenoh (pip install 'creader[fleet]').",
    )
    _stream_options.add_device(p, "bridge")
    p.add_argument("--name", dest="device_name", type=device_name, metavar="DEVICE",
                   help="the device's name on the bus, one key chunk (default: the device's file name, or sim)")
    add_bus_options(p)
    _command_gate.add_options(p, "bridge", "on creader/DEVICE/send/<id>")
    p.add_argument("--batch", action=argparse.BooleanOptionalAction, default=True,
                   help="publish the frames of a stream taken in one poll as one sample, an index of their seq, "
                   "ts_ns and offsets in its attachment, as creader.fleet reads it (default); --no-batch: one "
                   "sample per frame, for subscribers that read only those")
    _stream_options.add(p, names=False)
    p.add_argument("--duration", type=_command.positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    p.add_argument("--max-depth", type=_command.depth, default=_command.RECORD_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.RECORD_MAX_DEPTH})")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "bridge", sys.stderr, with_names=False)
    if isinstance(loaded, int):
        return loaded
    typed, _ = loaded
    tls = tls_of(args)
    _command_gate.check_options(args)
    return run(args.path, sim_clock=args.sim_clock, device_name=args.device_name, connect=args.connect, listen=args.listen,
               scouting=args.scouting, zenoh_config=args.zenoh_config, tls=tls, commands=args.commands,
               command_rate_hz=args.command_rate, max_command_bytes=args.max_command_bytes, batch=args.batch,
               typed=typed,
               duration_s=args.duration, max_depth=args.max_depth, reopen_interval_s=args.reopen_interval,
               wait=args.wait)
