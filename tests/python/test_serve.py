"""The serve command: a test client speaks the WebSocket protocol of the
visualization server to a serve process fed by a pseudo-terminal device.

Everything binds and connects on 127.0.0.1.
"""

from __future__ import annotations

import asyncio
import base64
import json
import os
import re
import socket
import struct
import subprocess
import time

import pytest

from support import command_process
from support.command_process import finish, first_line
from support.late_device import give_up_waiting, run_with_a_late_device
from support.recordings import read_back, read_link_events

pytest.importorskip("foxglove")
websockets = pytest.importorskip("websockets")

# The protocol's name; newer servers call it by the SDK's name and accept no other.
SUBPROTOCOLS = ("foxglove.websocket.v1", "foxglove.sdk.v1")
MESSAGE_DATA = 0x01
_DATA_HEAD = struct.Struct("<BIQ")  # opcode, subscription id, log time
SERVING = re.compile(r"^serving ws://127\.0\.0\.1:(\d+) ")

def message_class(schema_b64: str, name: str):
    """The message class of ``name`` from an advertised schema (a base64 FileDescriptorSet)."""
    from google.protobuf import descriptor_pb2, descriptor_pool
    from google.protobuf.message_factory import GetMessageClass

    fds = descriptor_pb2.FileDescriptorSet.FromString(base64.b64decode(schema_b64))
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    return GetMessageClass(pool.FindMessageTypeByName(name))


class Client:
    """A client of the server: keeps the advertised channels, subscribes,
    and collects the messages of its subscriptions, decoded."""

    def __init__(self, ws) -> None:
        self.ws = ws
        self.channels: dict[str, dict] = {}  # topic -> advertised channel
        self.by_sub: dict[int, str] = {}  # subscription id -> topic
        self.messages: dict[str, list[tuple[int, bytes]]] = {}  # topic -> [(log time, payload)]
        self.other_ops: list[dict] = []

    @classmethod
    async def connect(cls, port: int) -> Client:
        ws = await websockets.connect(f"ws://127.0.0.1:{port}", subprotocols=list(SUBPROTOCOLS),
                                      max_size=None)
        assert ws.subprotocol in SUBPROTOCOLS
        return cls(ws)

    async def take(self, timeout: float) -> None:
        """Handles what arrives within ``timeout`` seconds (at most one message)."""
        try:
            msg = await asyncio.wait_for(self.ws.recv(), timeout)
        except TimeoutError:
            return
        if isinstance(msg, bytes):
            op, sub_id, log_time = _DATA_HEAD.unpack_from(msg)
            assert op == MESSAGE_DATA, op
            self.messages.setdefault(self.by_sub[sub_id], []).append((log_time, msg[_DATA_HEAD.size:]))
            return
        doc = json.loads(msg)
        if doc["op"] == "advertise":
            for ch in doc["channels"]:
                self.channels[ch["topic"]] = ch
        else:
            self.other_ops.append(doc)

    async def until(self, predicate, timeout: float = 20) -> None:
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            assert left > 0, "condition not met in time"
            await self.take(min(left, 0.2))

    async def subscribe(self, *topics: str) -> None:
        subs = []
        for topic in topics:
            sub_id = len(self.by_sub) + 1
            self.by_sub[sub_id] = topic
            subs.append({"id": sub_id, "channelId": self.channels[topic]["id"]})
        await self.ws.send(json.dumps({"op": "subscribe", "subscriptions": subs}))

    def stats(self) -> list[dict]:
        return [json.loads(p) for _, p in self.messages.get("/creader/stats", [])]

    async def subscribed_seen_by_server(self, count: int) -> None:
        """Waits for a stats message counting ``count`` subscriptions: from
        then on the server sends this client every frame."""
        await self.until(lambda: any(s["subscriptions"] >= count for s in self.stats()))


def run_scenario(proc: subprocess.Popen[str], scenario):
    """Runs a client's ``scenario`` (a coroutine function) against the serve
    process ``proc``, then ends the process, which must exit with 0.
    Returns what the scenario returned and the process's standard output."""
    try:
        result = asyncio.run(scenario())
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err
    return result, out


def start_serve(device, *args: str) -> tuple[subprocess.Popen[str], int]:
    proc = command_process.start("serve", device.path, "--port", "0", "--host", "127.0.0.1", *args)
    line = first_line(proc)
    m = SERVING.match(line)
    assert m, line
    return proc, int(m.group(1))


def test_every_frame_reaches_a_subscribed_client_decoded_in_order(device, tmp_path, imu_descriptor_set):
    descriptor_set, Imu = imu_descriptor_set
    record = tmp_path / "live.mcap"
    proc, port = start_serve(device, "--proto", descriptor_set, "--map", "5=demo.v1.Imu", "--name", "6=engine",
                             "--record", str(record))
    raw = [(6, i, 1_000 * i - 5_000, bytes([i % 251]) * (i * 37 % 3000)) for i in range(400)]
    imus = [Imu(ax=0.5 * i, ay=-1.25, count=i, label=f"imu{i}", status={"ok": i % 2 == 0}) for i in range(50)]

    async def scenario() -> Client:
        client = await Client.connect(port)
        # Channels appear with their stream's first frame.
        device.send(6, 0, 0, b"first")
        device.send(5, 0, 0, Imu(count=0).SerializeToString())
        await client.until(lambda: {"/stream/5", "/stream/6", "/creader/stats"} <= client.channels.keys())
        await client.subscribe("/stream/5", "/stream/6", "/creader/stats")
        await client.subscribed_seen_by_server(3)
        for k, (sid, seq, ts, payload) in enumerate(raw):
            device.send(sid, seq + 1, ts, payload)
            if k % 8 == 0:
                device.send(5, k // 8 + 1, k, imus[k // 8].SerializeToString())
        await client.until(lambda: len(client.messages.get("/stream/6", [])) == len(raw)
                           and len(client.messages.get("/stream/5", [])) == len(imus))
        await client.ws.close()
        return client

    client, out = run_scenario(proc, scenario)

    ch6, ch5, stats_ch = (client.channels[t] for t in ("/stream/6", "/stream/5", "/creader/stats"))
    assert (ch6["encoding"], ch6["schemaName"], ch6.get("metadata")) == ("protobuf", "creader.RawFrame",
                                                                        {"name": "engine"})
    assert (ch5["encoding"], ch5["schemaName"]) == ("protobuf", "demo.v1.Imu")
    assert stats_ch["encoding"] == "json" and json.loads(stats_ch["schema"])["type"] == "object"

    RawFrame = message_class(ch6["schema"], "creader.RawFrame")
    got = [RawFrame.FromString(p) for _, p in client.messages["/stream/6"]]
    assert [(m.stream_id, m.seq, m.ts_ns, m.payload) for m in got] == [(s, q + 1, t, p) for s, q, t, p in raw]
    log_times = [t for t, _ in client.messages["/stream/6"]]
    assert log_times == sorted(log_times) and log_times[0] > 1_600_000_000 * 10**9  # wall clock, ns

    TypedImu = message_class(ch5["schema"], "demo.v1.Imu")
    decoded = [TypedImu.FromString(p) for _, p in client.messages["/stream/5"]]
    assert [(d.ax, d.count, d.label, d.status.ok) for d in decoded] == [
        (i.ax, i.count, i.label, i.status.ok) for i in imus
    ]

    last = client.stats()[-1]
    assert {"link_up", "frames_in", "damaged", "inbox_dropped"} <= last["reader"].keys()
    assert {s["stream_id"] for s in last["streams"]} == {5, 6}
    assert all(s["gaps"] == 0 for s in last["streams"])
    # The recording made beside it holds every frame.
    assert f"recorded {2 + len(raw) + len(imus)} frames to {record}" in out, out
    # ... and the link's events, as a recording by the record command does.
    assert [e["event"] for _, e in read_link_events(str(record))][:1] == ["up"]


def _flood(device, stream_id: int, count: int, size: int) -> list[tuple[int, bytes]]:
    sent = []
    for seq in range(count):
        payload = seq.to_bytes(4, "little") * (size // 4)
        device.send(stream_id, seq + 1, seq, payload)
        sent.append((seq + 1, payload))
    return sent


def test_a_slow_client_and_a_garbage_client_cost_the_others_nothing(device):
    proc, port = start_serve(device)
    count = 3000

    async def scenario() -> tuple[Client, str]:
        fast = await Client.connect(port)
        slow = await Client.connect(port)
        device.send(9, 0, 0, b"first")
        for c in (fast, slow):
            await c.until(lambda c=c: {"/stream/9", "/creader/stats"} <= c.channels.keys())
        await slow.subscribe("/stream/9")
        await fast.subscribe("/stream/9", "/creader/stats")
        await fast.subscribed_seen_by_server(3)
        # The slow client reads nothing from now on; the garbage client
        # sends what is no message of the protocol.
        garbage = await Client.connect(port)
        await garbage.ws.send(b"\xff\x00 no message")
        await garbage.ws.send("{not json")
        sent = _flood(device, 9, count, 1024)
        await fast.until(lambda: len(fast.messages.get("/stream/9", [])) >= count, 60)
        got = [(q, p) for q, p in _raw_frames(fast, "/stream/9")]
        assert got == sent
        # The server answers the garbage with an error status (the SDK keeps
        # such a client connected) or closes it; either way the others go on.
        garbage_closed = await _closed_or_told(garbage)
        for c in (fast, slow, garbage):
            await c.ws.close()
        return fast, garbage_closed

    (fast, garbage_noticed), out = run_scenario(proc, scenario)
    assert garbage_noticed == "closed" or "invalid" in garbage_noticed.lower(), garbage_noticed
    # The Reader kept up: nothing dropped for lack of room while the slow
    # client held its queue full.
    assert re.search(r"dropped=0$", out.strip()), out
    assert f"served {count + 1} frames" in out, out


def test_a_client_of_every_channel_gets_every_frame_of_the_simulated_device_at_its_full_rate():
    proc = command_process.start("serve", "--simulate", "--port", "0", "--host", "127.0.0.1")
    m = SERVING.match(first_line(proc))
    assert m
    streams = ["/stream/1", "/stream/2", "/stream/3", "/stream/16"]
    topics = [*streams, "/creader/stats"]

    async def scenario() -> Client:
        client = await Client.connect(int(m.group(1)))
        await client.until(lambda: set(topics) <= client.channels.keys())
        await client.subscribe(*topics)
        await client.subscribed_seen_by_server(len(topics))
        # Two more periods of the statistics with every channel subscribed.
        seen = len(client.stats())
        await client.until(lambda: len(client.stats()) >= seen + 2, 30)
        await client.ws.close()
        return client

    client, out = run_scenario(proc, scenario)
    for topic in streams:
        seqs = [q for q, _ in _raw_frames(client, topic)]
        assert seqs and seqs == list(range(seqs[0], seqs[0] + len(seqs))), f"{topic}: holes or disorder"
    last = client.stats()[-1]
    assert last["reader"]["inbox_dropped"] == 0
    assert all(s["gaps"] == 0 for s in last["streams"]), last["streams"]
    # The simulated device's imu stream runs at 1000 frames/s.
    imu = next(s for s in last["streams"] if s["stream_id"] == 1)
    assert imu["frame_rate"] > 500, imu


def _raw_frames(client: Client, topic: str) -> list[tuple[int, bytes]]:
    RawFrame = message_class(client.channels[topic]["schema"], "creader.RawFrame")
    out = []
    for _, p in client.messages[topic]:
        m = RawFrame.FromString(p)
        out.append((m.seq, m.payload))
    return out


async def _closed_or_told(client: Client) -> str:
    """"closed" once the server closes the connection, or the first error
    status it sends; "" if neither comes."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            await client.take(0.2)
        except websockets.ConnectionClosed:
            return "closed"
        errors = [op["message"] for op in client.other_ops if op.get("op") == "status" and op.get("level") == 2]
        if errors:
            return errors[0]
    return ""


def test_a_port_in_use_is_one_line_and_status_1(device):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        proc = command_process.run("serve", device.path, "--port", str(port), "--duration", "5")
    assert proc.returncode == 1
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith(f"creader serve: cannot serve on 127.0.0.1:{port}:")
    assert "in use" in proc.stderr


def test_without_the_sdk_it_names_the_extra_and_exits_2(device):
    proc = command_process.run("serve", device.path, "--port", "0", blocked=("foxglove",))
    assert proc.returncode == 2
    assert proc.stderr == "creader serve: needs foxglove-sdk, which is not installed: pip install 'creader[serve]'\n"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--simulate", "/dev/ttyACM0"], "give either PATH or --simulate, not both"),
        ([], "give PATH or --simulate"),
        (["--simulate", "--map", "5=demo.v1.Imu"], "--map needs --proto"),
        (["--simulate", "--port", "70000"], "must be between 0"),
        (["--simulate", "--name", "5=a/b"], "expected STREAM_ID=NAME"),
    ],
)
def test_command_line_mistakes_exit_2(args, message):
    proc = command_process.run("serve", *args)
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr


_CLIENT_DATA = struct.Struct("<BI")  # opcode, client channel id


def _server_info(client: Client) -> dict:
    return next((op for op in client.other_ops if op["op"] == "serverInfo"), {})


@pytest.mark.parametrize("options, offered", [([], False), (["--commands", "1"], True)])
def test_clients_are_offered_publishing_only_with_commands(device, options, offered):
    proc, port = start_serve(device, *options)

    async def scenario():
        client = await Client.connect(port)
        await client.until(lambda: _server_info(client))
        await client.ws.close()
        return _server_info(client)["capabilities"]

    capabilities, _ = run_scenario(proc, scenario)
    assert ("clientPublish" in capabilities) == offered, capabilities


def test_client_publishes_reach_the_device_only_on_allowed_streams_within_bounds(device):
    proc, port = start_serve(device, "--commands", "5,7", "--max-command-bytes", "16")
    channels = [(1, "/send/5"), (2, "/send/6"), (3, "/elsewhere"), (4, "/send/7")]
    # (channel, payload): what a client publishes, in order.
    published = [(1, b"go"), (2, b"not allowed"), (3, b"no stream"), (1, bytes(17)), (2, b"again"), (4, b"seven"),
                 (1, b"go again")]
    want = {"not_allowed": 2, "too_large": 1, "over_rate": 0, "malformed": 1, "stopped": 0}

    async def scenario():
        client = await Client.connect(port)
        await client.until(lambda: "/creader/stats" in client.channels)
        await client.subscribe("/creader/stats")
        await client.ws.send(json.dumps({"op": "advertise", "channels": [
            {"id": cid, "topic": topic, "encoding": "json", "schemaName": "x"} for cid, topic in channels]}))
        for cid, payload in published:
            await client.ws.send(_CLIENT_DATA.pack(MESSAGE_DATA, cid) + payload)
        await client.until(lambda: any(s.get("commands", {}).get("refused") == want for s in client.stats()))
        await client.ws.close()
        return client.stats()[-1]["commands"]

    try:
        counts = asyncio.run(scenario())
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err
    assert counts["sent"] == 3
    # Once per client and reason.
    lines = err.splitlines()
    head = "creader serve: refused a message from client "
    assert len(lines) == 3 and all(line.startswith(head) for line in lines), err
    for words in ["on /send/6: stream 6 is not among those allowed (--commands 5,7)",
                  "on /send/5: a payload of 17 bytes, over the 16 allowed",
                  "on /elsewhere: not a topic for the device"]:
        assert words in err, err
    got = device.read_frames(3)
    assert [(f.stream_id, f.seq, f.payload) for f in got] == [(5, 0, b"go"), (7, 0, b"seven"), (5, 1, b"go again")]
    assert "; sent 3 messages to the device, refused 4 (2 not allowed, 1 too large, 0 over rate, 1 malformed, " \
        "0 stopped)" in out, out


@pytest.mark.parametrize("options", [[], ["--record", "{tmp}/late.mcap"]])
def test_wait_opens_a_late_device_at_once_whatever_the_reopen_interval(tmp_path, options):
    path = str(tmp_path / "ttyACM0")
    command = ["serve", "--port", "0", "--host", "127.0.0.1", *[a.format(tmp=tmp_path) for a in options]]
    # Where to connect is said at once, not when the device appears.
    run = run_with_a_late_device(path, command, said_first="serving ws://127.0.0.1:")
    assert run.status == 0, run.stderr
    assert run.stdout.count("serving ") == 1 and "served 1 frames of 1 streams" in run.stdout, run.stdout
    if options:
        assert [p for *_, p in read_back(str(tmp_path / "late.mcap"))] == [b"first"]


def test_a_wait_given_up_is_one_line_and_leaves_no_file(tmp_path):
    path = str(tmp_path / "ttyACM0")
    run = give_up_waiting(path, ["serve", "--port", "0", "--host", "127.0.0.1", "--record", f"{tmp_path}/x.mcap"])
    assert run.status == 1 and run.stdout.startswith("serving ws://127.0.0.1:"), run.stdout
    assert run.stderr.splitlines()[1:] == [
        f"creader serve: {path}: the device did not appear before the wait was given up"]
    assert os.listdir(tmp_path) == []
