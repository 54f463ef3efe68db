"""The serve command: a device's streams live to visualization clients over
a WebSocket, through the Foxglove SDK's server.

Each stream gets its channel when its first frame arrives, laid out as a
recording lays it out (``creader.recording``): topic ``/stream/<id>``,
message encoding ``protobuf``, schema ``creader.RawFrame`` (or the stream's
own type with ``--proto/--map``), metadata ``name`` from ``--name``. The
Reader's and each stream's statistics go out once a second on
``/creader/stats`` as JSON.

A ``PollLoop`` on the main thread feeds the listeners; logging a message
only hands it to the SDK, whose own threads write to the clients, so no
client (connecting, leaving, slow or misbehaving) ever holds up the loop.
The SDK keeps a bounded queue per client (``message_backlog_size``): when a
slow client's queue is full the oldest data message is dropped for that
client alone, and a client whose control queue fills is disconnected.
Those drops are the SDK's and are not visible from Python; what is counted
here is what was handed to it.

foxglove-sdk is optional (``creader[serve]``), imported only by ``run``.
"""

from __future__ import annotations

import argparse
import contextlib
import ipaddress
import struct
import sys
import threading
import time
from collections.abc import Container, Mapping
from typing import Any, TextIO, cast

from _creader import Frame

from creader import _command, _command_gate, _stream_options
from creader._command import losses_line
from creader._command_gate import CommandGate, refusals_text
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command
from creader._recording_file import RecordingFile, session_description
from creader.listener import Listener
from creader.poll_loop import MAX_WAIT_S
from creader.recording_layout import RAW_DESCRIPTOR_SET, RAW_SCHEMA_NAME, topic_for
from creader.recording_listener import LogClock, RecordingListener
from creader.schema import TypedSchema
from creader.serve_commands import ClientCommands
from creader.session import DEFAULT_REOPEN_INTERVAL_S
from creader.stats import StreamStats
from creader.simulator import DeviceClock

INSTALL_HINT = "creader serve: needs foxglove-sdk, which is not installed: pip install 'creader[serve]'"

DEFAULT_PORT = 8765
DEFAULT_HOST = "127.0.0.1"
STATS_TOPIC = "/creader/stats"
STATS_PERIOD_S = 1.0
# Messages the SDK queues per client before it drops that client's oldest.
CLIENT_BACKLOG = 4096
# What a client may publish in, with --commands: the payload goes to the device as is.
CLIENT_ENCODINGS = ("json", "protobuf", "cdr", "ros1", "flatbuffer")

# A RawFrame message's head: the tag and value of stream_id (fixed32), seq
# (fixed32) and ts_ns (sfixed64), then the payload's tag; its length (a
# varint) and the payload follow.
_RAW_HEAD = struct.Struct("<BIBIBqB")
_RAW_TAGS = (0x0D, 0x15, 0x19, 0x22)
_VARINTS = [bytes([n]) if n < 0x80 else bytes([n & 0x7F | 0x80, n >> 7]) for n in range(1 << 14)]

STATS_SCHEMA: dict[str, Any] = {
    "type": "object",
    "title": "creader.Stats",
    "properties": {
        "elapsed_s": {"type": "number"},
        "reader": {"type": "object", "description": "the Reader's stats()", "additionalProperties": True},
        "streams": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {
                    "stream_id": {"type": "integer"},
                    "name": {"type": "string"},
                    "frames": {"type": "integer"},
                    "bytes": {"type": "integer"},
                    "frame_rate": {"type": "number"},
                    "byte_rate": {"type": "number"},
                    "gaps": {"type": "integer"},
                    "duplicates": {"type": "integer"},
                    "reordered": {"type": "integer"},
                    "restarts": {"type": "integer"},
                },
            },
        },
        "served_frames": {"type": "integer"},
        "subscriptions": {"type": "integer"},
        "commands": {"type": "object", "description": "with --commands: messages sent to the device, and refused "
                     "per reason", "additionalProperties": True},
    },
}


def _varint(n: int) -> bytes:
    if n < len(_VARINTS):
        return _VARINTS[n]
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def raw_frame_message(stream_id: int, seq: int, ts_ns: int, payload: Any) -> bytes:
    """The ``creader.RawFrame`` protobuf message of one frame (fields in
    number order, as protobuf writes them)."""
    t1, t2, t3, t4 = _RAW_TAGS
    head = _RAW_HEAD.pack(t1, stream_id, t2, seq, t3, ts_ns, t4)
    return b"".join((head, _varint(memoryview(payload).nbytes), payload))


class LiveChannels(Listener):
    """Logs every frame on its stream's channel and the statistics on the
    stats channel. ``foxglove`` is the imported SDK module."""

    def __init__(
        self,
        foxglove: Any,
        context: Any,
        stats: StreamStats,
        link_stats: Any,
        *,
        typed: Mapping[int, TypedSchema] | None = None,
        names: Mapping[int, str] | None = None,
        subscriptions: Any = None,
        commands: ClientCommands | None = None,
    ) -> None:
        self._fox = foxglove
        self._commands = commands
        self._context = context
        self._stats = stats
        self._link_stats = link_stats
        self._typed = dict(typed or {})
        self._names = dict(names or {})
        self._subscriptions = subscriptions
        self._channels: dict[int, tuple[Any, bool]] = {}  # stream id -> (base channel, raw)
        self._clock = LogClock()
        self._started_s = time.monotonic()
        self._next_stats_s = self._started_s + STATS_PERIOD_S
        self._stats_channel = foxglove.Channel(STATS_TOPIC, schema=STATS_SCHEMA, message_encoding="json",
                                               context=context)
        self.frames = 0  # frames handed to the SDK while a client was subscribed

    @property
    def streams(self) -> int:
        return len(self._channels)

    def _open(self, stream_id: int) -> tuple[Any, bool]:
        typed = self._typed.get(stream_id)
        if typed is None:
            name, data, raw = RAW_SCHEMA_NAME, RAW_DESCRIPTOR_SET, True
        else:
            name, data, raw = typed.name, typed.descriptor_set, False
        stream_name = self._names.get(stream_id)
        channel = self._fox.Channel(
            topic_for(stream_id),
            schema=self._fox.Schema(name=name, encoding="protobuf", data=data),
            message_encoding="protobuf",
            context=self._context,
            metadata={} if stream_name is None else {"name": stream_name},
        )
        entry = self._channels[stream_id] = (channel.base, raw)
        return entry

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        log_time = self._clock.now_ns()
        channels = self._channels
        # Whether anyone listens is asked once per stream and batch: a
        # channel nobody subscribed to costs no encoding.
        live: dict[int, tuple[Any, bool] | None] = {}
        pack = _RAW_HEAD.pack
        t1, t2, t3, t4 = _RAW_TAGS
        varints = _VARINTS
        small = len(varints)
        served = 0
        for f in frames:
            sid = f.stream_id
            if sid in live:
                target = live[sid]
            else:
                base, raw = channels.get(sid) or self._open(sid)
                target = live[sid] = (base, raw) if base.has_sinks() else None
            if target is None:
                continue
            base, raw = target
            if raw:
                n = len(f.payload)
                msg = b"".join((pack(t1, sid, t2, f.seq, t3, f.ts_ns, t4),
                                varints[n] if n < small else _varint(n), f))
            else:
                msg = bytes(f)
            base.log(msg, log_time)
            served += 1
        self.frames += served

    def on_tick(self, now_s: float) -> None:
        if now_s < self._next_stats_s:
            return
        self._next_stats_s = max(self._next_stats_s + STATS_PERIOD_S, now_s)
        self._stats_channel.log(self.stats_message(now_s), log_time=self._clock.now_ns())

    def stats_message(self, now_s: float) -> dict[str, Any]:
        snap = self._stats.snapshot(now_s)
        message = {
            "elapsed_s": round(now_s - self._started_s, 3),
            "reader": dict(self._link_stats()),
            "streams": [
                {
                    "stream_id": s.stream_id, "name": self._names.get(s.stream_id, ""),
                    "frames": s.frames, "bytes": s.bytes, "frame_rate": s.frame_rate, "byte_rate": s.byte_rate,
                    "gaps": s.gaps, "duplicates": s.duplicates, "reordered": s.reordered, "restarts": s.restarts,
                }
                for s in snap.streams
            ],
            "served_frames": self.frames,
            "subscriptions": 0 if self._subscriptions is None else self._subscriptions.total,
        }
        if self._commands is not None:
            message["commands"] = self._commands.counts()
        return message

    def on_stop(self, now_s: float) -> None:
        # The last figures, so that a client sees the final counts.
        self._stats_channel.log(self.stats_message(now_s), log_time=self._clock.now_ns())


class _Subscriptions:
    """The SDK's server listener: counts subscriptions, and hands what
    clients publish to ``commands`` (only offered with --commands). Called
    on the SDK's threads; it only adds to integers."""

    def __init__(self, commands: ClientCommands | None = None) -> None:
        self.total = 0
        self.current = 0
        self._commands = commands

    def on_client_advertise(self, client: Any, channel: Any) -> None:
        if self._commands is not None:
            self._commands.on_client_advertise(client, channel)

    def on_client_unadvertise(self, client: Any, client_channel_id: int) -> None:
        if self._commands is not None:
            self._commands.on_client_unadvertise(client, client_channel_id)

    def on_message_data(self, client: Any, client_channel_id: int, data: bytes) -> None:
        if self._commands is not None:
            self._commands.on_message_data(client, client_channel_id, data)

    def on_subscribe(self, client: Any, channel: Any) -> None:
        self.total += 1
        self.current += 1

    def on_unsubscribe(self, client: Any, channel: Any) -> None:
        self.current -= 1


def run(
    path: str | None,
    *,
    port: int = DEFAULT_PORT,
    host: str = DEFAULT_HOST,
    typed: Mapping[int, TypedSchema] | None = None,
    names: Mapping[int, str] | None = None,
    record_path: str | None = None,
    force: bool = False,
    duration_s: float | None = None,
    max_depth: int = _command.MONITOR_MAX_DEPTH,
    reopen_interval_s: float = DEFAULT_REOPEN_INTERVAL_S,
    wait: bool = False,
    commands: Container[int] | None = None,
    command_rate_hz: float | None = None,
    max_command_bytes: int = _command_gate.MAX_PAYLOAD,
    out: TextIO | None = None,
    err: TextIO | None = None,
    stop: threading.Event | None = None,
    sim_clock: DeviceClock | None = None,
) -> int:
    """Serves ``path``, or a simulated device when it is None, on
    ``host:port`` (0: any free port) until interrupted or for ``duration_s``.
    Read-only unless ``commands`` names the streams clients may publish on
    (topic ``/send/<id>``), within ``max_command_bytes`` and, with
    ``command_rate_hz``, a rate per stream.
    The first line on ``out`` is ``serving ws://HOST:PORT (...)`` with the
    port bound; the last one a summary. ``record_path``: every frame also
    goes into that MCAP file, as ``record`` writes it. Returns the exit status."""
    try:
        import foxglove
    except ImportError:
        print(INSTALL_HINT, file=sys.stderr if err is None else err)
        return _command.EXIT_USAGE
    options = DeviceOptions(path, sim_clock=sim_clock, wait=wait, reopen_interval_s=reopen_interval_s,
                            max_depth=max_depth, duration_s=duration_s)
    serving = _Serving(foxglove, host, port, typed=typed, names=names, record_path=record_path, force=force,
                       commands=commands, command_rate_hz=command_rate_hz, max_command_bytes=max_command_bytes)
    return run_device_command(serving, options, out=out, err=err, stop=stop)


class _Serving(DeviceCommand):
    """The server, started before the device is opened (clients may connect
    while it is awaited), its channels, and with ``--record`` the recording."""

    name = "serve"
    # A recording's quiet chunk is closed on the ticks; the stats go out on their own period.
    refresh_s = MAX_WAIT_S

    def __init__(self, foxglove: Any, host: str, port: int, *, typed: Mapping[int, TypedSchema] | None,
                 names: Mapping[int, str] | None, record_path: str | None, force: bool,
                 commands: Container[int] | None, command_rate_hz: float | None, max_command_bytes: int) -> None:
        self._fox = foxglove
        self._host = host
        self._port = port
        self._typed = typed
        self._names = names
        self.recording_path = record_path
        self._force = force
        self._commands = commands
        self._command_rate_hz = command_rate_hz
        self._max_command_bytes = max_command_bytes
        self._stats = StreamStats()
        self._file: RecordingFile | None = None
        self._recorder: RecordingListener | None = None
        self._live: LiveChannels | None = None
        self._announced = False

    def prepare(self, run: DeviceRun) -> contextlib.AbstractContextManager[object]:
        foxglove = self._fox
        if self.recording_path is not None:
            self._file = RecordingFile(run.stack, self.recording_path, typed=self._typed, names=self._names,
                                       force=self._force)
        # A server that cannot start removes the file made for it, as a device that cannot be opened does.
        with self._removed_if_unused():
            self._context = foxglove.Context()
            self._client_commands = None if self._commands is None else ClientCommands(CommandGate(
                self._commands, max_payload=self._max_command_bytes, rate_hz=self._command_rate_hz, err=run.err,
                command="serve"))
            self._subscriptions = _Subscriptions(self._client_commands)
            publish: dict[str, Any] = {} if self._client_commands is None else {
                "capabilities": [foxglove.websocket.Capability.ClientPublish],
                "supported_encodings": list(CLIENT_ENCODINGS)}
            try:
                self._server = foxglove.start_server(
                    name="creader", host=self._host, port=self._port, context=self._context,
                    server_listener=cast(Any, self._subscriptions), message_backlog_size=CLIENT_BACKLOG, **publish,
                )
            except RuntimeError as e:  # the port is taken, the address is not this host's
                raise _command.CommandFailed(f"cannot serve on {self._host}:{self._port}: {_sdk_reason(e)}") from None
            run.stack.callback(self._server.stop)
        return self._removed_if_unused()

    def _removed_if_unused(self) -> contextlib.AbstractContextManager[object]:
        return contextlib.nullcontext() if self._file is None else self._file.removed_if_unused()

    def _serving_line(self, run: DeviceRun) -> str:
        shown_host = f"[{self._host}]" if ":" in self._host else self._host
        return f"serving ws://{shown_host}:{self._server.port} ({run.label})"

    def waiting(self, run: DeviceRun) -> None:
        # Said at once, so that clients can connect while the device is awaited.
        print(self._serving_line(run), file=run.out, flush=True)
        self._announced = True

    def listeners(self, run: DeviceRun) -> list[Listener]:
        session = run.opened
        if self._client_commands is not None:
            self._client_commands.attach(session)
        self._live = LiveChannels(self._fox, self._context, self._stats, session.native.stats, typed=self._typed,
                                  names=self._names, subscriptions=self._subscriptions,
                                  commands=self._client_commands)
        listeners: list[Listener] = [self._stats, self._live]
        if self._file is not None:
            options = run.options
            describe = session_description(session, run.label, max_depth=options.max_depth,
                                           reopen_interval_s=options.reopen_interval_s,
                                           compression=_command.COMPRESSIONS[0], names=self._names)
            self._recorder = RecordingListener(self._file.writer, describe=describe, link=session.native.stats)
            listeners.append(self._recorder)
        if not self._announced:
            print(self._serving_line(run), file=run.out, flush=True)
        if self._commands is not None and not _loopback(self._host):
            _command.complain(run.err, "serve", f"listening on {self._host}, beyond this machine: any client that "
                              f"reaches port {self._server.port} may send to the device on streams {self._commands}")
        return listeners

    def summary(self, run: DeviceRun) -> str:
        assert self._live is not None
        snap = self._stats.snapshot()
        line = (f"served {snap.frames} frames of {len(snap)} streams in {run.elapsed_s:.1f} s; {self._live.frames} "
                f"handed to subscribed clients, {self._subscriptions.total} subscriptions; {losses_line(run.link)}")
        if self._client_commands is not None:
            c = self._client_commands.counts()
            line += f"; sent {c['sent']} messages to the device, {refusals_text(c['refused'])}"
        if self._recorder is not None:
            line += (f"; recorded {self._recorder.frames} frames to {self.recording_path} "
                     f"({self._recorder.writer.bytes_written} bytes)")
        return line


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name: it may resolve to anything
        return False


def _sdk_reason(e: BaseException) -> str:
    # "FoxgloveError: Failed to bind port: Address already in use (os error 98)"
    text = str(e).removeprefix("FoxgloveError: ")
    return text[:1].lower() + text[1:]


# -- command line ------------------------------------------------------------


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be between 0 (any free port) and 65535: {text!r}")
    return value


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``serve`` on an argparse subparsers object."""
    p = sub.add_parser(
        "serve",
        help="serve a device's streams live to visualization clients over a WebSocket",
        description="Serves every stream of a device live over a Foxglove WebSocket server: one channel "
        "per stream (topic /stream/<id>, protobuf, as a recording lays it out), created when its first "
        "frame arrives, and the statistics once a second on /creader/stats (JSON). Slow clients lose "
        "their oldest messages and never hold up the device. Runs until Ctrl-C, SIGTERM or --duration. "
        "Needs foxglove-sdk (pip install 'creader[serve]').",
    )
    _stream_options.add_device(p, "serve")
    p.add_argument("--port", type=_port, default=DEFAULT_PORT, metavar="PORT",
                   help=f"the TCP port to listen on (default {DEFAULT_PORT}; 0: any free port)")
    p.add_argument("--host", default=DEFAULT_HOST, metavar="ADDRESS",
                   help=f"the address to listen on (default {DEFAULT_HOST}: this machine only; 0.0.0.0: every "
                   "interface)")
    _stream_options.add(p)
    _command_gate.add_options(p, "serve", "from clients on topic /send/<id>")
    p.add_argument("--record", metavar="FILE.mcap",
                   help="also write every frame into FILE.mcap, as the record command does")
    p.add_argument("--force", action="store_true", help="replace the --record file if it exists")
    p.add_argument("--duration", type=_command.positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    p.add_argument("--max-depth", type=_command.depth, default=_command.MONITOR_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.MONITOR_MAX_DEPTH})")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "serve", sys.stderr)
    if isinstance(loaded, int):
        return loaded
    typed, names = loaded
    _command_gate.check_options(args)
    return run(args.path, sim_clock=args.sim_clock, port=args.port, host=args.host, typed=typed, names=names, record_path=args.record,
               force=args.force, duration_s=args.duration, max_depth=args.max_depth,
               reopen_interval_s=args.reopen_interval, wait=args.wait, commands=args.commands,
               command_rate_hz=args.command_rate, max_command_bytes=args.max_command_bytes)
