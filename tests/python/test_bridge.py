"""The bridge command and creader.fleet: pseudo-terminal devices behind
bridge processes, and the test process on the bus as their subscriber.

Every session has multicast scouting and gossip off and uses explicit
tcp/127.0.0.1 endpoints: nothing leaves this machine.
"""

from __future__ import annotations

import itertools
import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from support import certificates, command_process, wire_peer
from support.command_process import finish, first_line, free_port
from support.late_device import give_up_waiting, run_with_a_late_device
from support.pty_device import PtyDevice
from support.waiting import wait_for

zenoh = pytest.importorskip("zenoh")

from creader import _bus, fleet  # noqa: E402  (after the skip: fleet needs zenoh)

LOOPBACK_ANY_PORT = "tcp/127.0.0.1:0"


def start_bridge(device: PtyDevice, name: str, bus_port: int, *options: str) -> subprocess.Popen[str]:
    proc = command_process.start("bridge", device.path, "--name", name, "--no-scouting",
                                 "--connect", f"tcp/127.0.0.1:{bus_port}", "--listen", LOOPBACK_ANY_PORT, *options)
    line = first_line(proc)
    assert f"as creader/{name} " in line, line
    return proc


class Collector:
    """Frames of a subscription, kept per (device, stream)."""

    def __init__(self, sub: fleet.Subscription) -> None:
        self.sub = sub
        self.frames: dict[tuple[str, int], list[fleet.FleetFrame]] = {}

    def pull(self) -> None:
        """Takes every frame that is there."""
        try:
            while True:
                f = next(self.sub)
                self.frames.setdefault((f.device, f.stream_id), []).append(f)
        except TimeoutError:
            pass

    def of(self, device: str, stream_id: int) -> list[fleet.FleetFrame]:
        return self.frames.get((device, stream_id), [])


class Feed:
    """What the test has a device send on one stream, numbered from 0."""

    def __init__(self, device: PtyDevice, stream_id: int) -> None:
        self.device = device
        self.stream_id = stream_id
        self.sent: list[tuple[int, int, bytes]] = []  # (seq, ts_ns, payload)

    def send(self, count: int = 1) -> None:
        for _ in range(count):
            self.device.write(self._next())

    def burst(self, count: int) -> None:
        """``count`` frames in one write: the bridge takes them in one poll, or a few."""
        self.device.write(b"".join(self._next() for _ in range(count)))

    def _next(self) -> bytes:
        seq = len(self.sent)
        payload = seq.to_bytes(4, "little") * (1 + seq * 7 % 60)
        ts = 1_000_000 * seq - 3
        self.sent.append((seq, ts, payload))
        return wire_peer.encode(self.stream_id, seq, ts, payload)


def prime(feed: Feed, collector: Collector, name: str) -> int:
    """Sends until a frame gets through: the bridge and the subscriber know
    each other from then on. Returns the seq of the first frame received."""
    def through() -> bool:
        feed.send()
        collector.pull()
        return bool(collector.of(name, feed.stream_id))

    assert wait_for(through, 30, interval=0.02), f"no frame of {name} reached the subscriber"
    return collector.of(name, feed.stream_id)[0].seq


def check_accounting(feed: Feed, got: list[fleet.FleetFrame], every_from: list[range],
                     counted: dict[str, int]) -> None:
    """Received frames are sent frames, in order, none twice; every frame
    whose seq is in one of ``every_from`` arrived; sent = received + lost,
    the lost being the holes in the received sequence; the subscription
    counted (``counted``) the frames it returned and the holes after its
    first frame."""
    sent = {seq: (ts, payload) for seq, ts, payload in feed.sent}
    seqs = [f.seq for f in got]
    assert seqs == sorted(set(seqs)), "out of order or twice"
    for f in got:
        assert (f.ts_ns, f.payload) == sent[f.seq]
        assert f.encoding == "zenoh/bytes"
    received = set(seqs)
    for r in every_from:
        assert set(r) <= received, f"missing {sorted(set(r) - received)[:10]}"
    holes = len(feed.sent) - len(received)
    assert len(feed.sent) == len(got) + holes and holes == len(set(range(len(feed.sent))) - received)
    missing_after_first = len(set(range(seqs[0], seqs[-1] + 1)) - received)
    assert counted == {"frames": len(got), "lost": missing_after_first, "duplicates": 0, "reordered": 0,
                       "restarts": 0}


@pytest.fixture
def devices(tmp_path):
    devs = [PtyDevice(str(tmp_path / f"ttyGS{i}")) for i in range(3)]
    yield devs
    for d in devs:
        d.close()


def test_three_bridged_devices_reach_one_subscriber_and_take_its_messages(devices):
    bus_port = free_port()
    names = ["bench-0", "bench-1", "bench-2"]
    procs: list[subprocess.Popen[str]] = []
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus:
        collector = Collector(bus.subscribe(timeout=0.05))
        try:
            procs = [start_bridge(d, n, bus_port, "--commands", "7") for d, n in zip(devices, names)]
            feeds = {n: [Feed(d, 1), Feed(d, 2)] for d, n in zip(devices, names)}
            first = {n: prime(feeds[n][0], collector, n) for n in names}
            # From the first frame through, every frame of every stream arrives.
            for _ in range(300):
                for n in names:
                    for feed in feeds[n]:
                        feed.send()

            def complete() -> bool:
                collector.pull()
                return all(collector.of(n, f.stream_id) and collector.of(n, f.stream_id)[-1].seq == len(f.sent) - 1
                           for n in names for f in feeds[n])

            assert wait_for(complete, 30)
            for n in names:
                counts = collector.sub.counts()
                check_accounting(feeds[n][0], collector.of(n, 1), [range(first[n], len(feeds[n][0].sent))],
                                 counts[(n, 1)])
                check_accounting(feeds[n][1], collector.of(n, 2), [range(len(feeds[n][1].sent))], counts[(n, 2)])

            # Messages for each device reach that device and no other,
            # each acknowledged with the seq it went with.
            for i, n in enumerate(names):
                assert bus.send(n, 7, b"with seq %d" % i, seq=40 + i, ts_ns=-i, timeout=30) == 40 + i
                assert bus.send(n, 7, f"counted {i}", timeout=30) == 0
            for i, d in enumerate(devices):
                got = d.read_frames(2)
                assert [(f.stream_id, f.seq, f.payload) for f in got] == [
                    (7, 40 + i, b"with seq %d" % i), (7, 0, b"counted %d" % i)]
                assert got[0].ts_ns == -i

            # Each bridge tells what it is.
            infos = {i["device"]: i for i in bus.info("*")}
            assert sorted(infos) == names
            assert [s["stream_id"] for s in infos["bench-1"]["streams"]] == [1, 2]
            assert infos["bench-1"]["path"] == devices[1].path and infos["bench-1"]["settings"]["scouting"] is False
        finally:
            outs = [finish(p) for p in procs]
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0, err
        assert "sent 2 messages to the device, refused 0 (0 not allowed, 0 too large, 0 over rate, 0 malformed, " \
            "0 stopped)" in out, out


class SampleSizes:
    """Frames per sample on a device's stream keys, read from each
    attachment's size as a raw zenoh subscriber sees it."""

    def __init__(self, session, device: str) -> None:
        self._lock = threading.Lock()  # appended on zenoh's thread
        self._sizes: list[int] = []
        self._sub = session.declare_subscriber(_bus.stream_key(device, "*"), self._on)

    def _on(self, sample) -> None:
        size = len(sample.attachment.to_bytes())
        with self._lock:
            self._sizes.append(1 if size == _bus.ATTACHMENT.size else (size - 24) // 20)

    def sizes(self) -> set[int]:
        with self._lock:
            return set(self._sizes)


def test_a_batched_and_an_unbatched_bridge_reach_one_subscriber_frame_for_frame(devices):
    bus_port = free_port()
    options = {"batched": [], "each": ["--no-batch"]}  # batched by default
    procs: list[subprocess.Popen[str]] = []
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus:
        collector = Collector(bus.subscribe(timeout=0.05))
        samples = {n: SampleSizes(bus.session, n) for n in options}
        try:
            procs = [start_bridge(d, n, bus_port, *o) for d, (n, o) in zip(devices, options.items())]
            feeds = {n: [Feed(d, 1), Feed(d, 2)] for d, n in zip(devices, options)}
            first = {n: prime(feeds[n][0], collector, n) for n in options}
            # Runs of two streams in each poll, every frame of them through.
            for _ in range(20):
                for n in options:
                    for feed in feeds[n]:
                        feed.burst(50)

            def complete() -> bool:
                collector.pull()
                return all(collector.of(n, f.stream_id) and collector.of(n, f.stream_id)[-1].seq == len(f.sent) - 1
                           for n in options for f in feeds[n])

            assert wait_for(complete, 30)
            counts = collector.sub.counts()
            for n in options:
                check_accounting(feeds[n][0], collector.of(n, 1), [range(first[n], len(feeds[n][0].sent))],
                                 counts[(n, 1)])
                check_accounting(feeds[n][1], collector.of(n, 2), [range(len(feeds[n][1].sent))], counts[(n, 2)])
            assert max(samples["batched"].sizes()) > 1 and samples["each"].sizes() == {1}
            assert collector.sub.malformed == 0
            infos = {i["device"]: i["settings"]["batch"] for i in bus.info("*")}
            assert infos == {"batched": True, "each": False}
        finally:
            outs = [finish(p) for p in procs]
    for p, (out, err), n in zip(procs, outs, options):
        assert p.returncode == 0, err
        assert f"bridged {sum(len(f.sent) for f in feeds[n])} frames of 2 streams" in out, out


@pytest.mark.parametrize("options", [[], ["--no-batch"]], ids=["batched", "each"])
def test_a_restarted_bridge_loses_only_what_falls_in_the_gap(devices, options):
    bus_port = free_port()
    device = devices[0]
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus:
        collector = Collector(bus.subscribe("dev", timeout=0.05))
        proc = start_bridge(device, "dev", bus_port, *options)
        try:
            feed = Feed(device, 3)
            first = prime(feed, collector, "dev")
            feed.burst(200)
            before = len(feed.sent)
            assert wait_for(lambda: (collector.pull(), collector.of("dev", 3)[-1].seq == before - 1)[1], 30)
            proc.send_signal(signal.SIGKILL)
            finish(proc)
            feed.send(20)  # nobody reads the device now
            proc = start_bridge(device, "dev", bus_port, *options)
            gap_end = len(feed.sent)
            collector.pull()
            already = len(collector.of("dev", 3))

            def through_again() -> bool:
                feed.send()
                collector.pull()
                return len(collector.of("dev", 3)) > already and collector.of("dev", 3)[-1].seq >= gap_end

            assert wait_for(through_again, 30, interval=0.02)
            back = collector.of("dev", 3)[-1].seq
            feed.burst(200)
            assert wait_for(lambda: (collector.pull(), collector.of("dev", 3)[-1].seq == len(feed.sent) - 1)[1], 30)
        finally:
            finish(proc)
    check_accounting(feed, collector.of("dev", 3), [range(first, before), range(back, len(feed.sent))],
                     collector.sub.counts()[("dev", 3)])


def stats_counts(stats: object, counts: dict, want: dict[str, int]) -> bool:
    """Takes the bridge's statistics into ``counts``; true once its refusals are ``want``."""
    sample = stats.try_recv()  # type: ignore[attr-defined]
    while sample is not None:
        counts.update(json.loads(sample.payload.to_string())["commands"])
        sample = stats.try_recv()  # type: ignore[attr-defined]
    return counts.get("refused") == want


def refused(**counts: int) -> dict[str, int]:
    return {reason: counts.get(reason, 0) for reason in _bus.REFUSALS}


def test_refused_messages_are_answered_counted_by_reason_and_reported_once_per_peer_and_reason(devices):
    bus_port = free_port()
    device = devices[0]
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus:
        stats = bus.session.declare_subscriber(_bus.stats_key("m"), zenoh.handlers.FifoChannel(64))
        # One message per 1000 s on each stream: the second is over the rate.
        proc = command_process.start("bridge", device.path, "--name", "m", "--no-scouting", "--connect",
                                     f"tcp/127.0.0.1:{bus_port}", "--listen", LOOPBACK_ANY_PORT, "--commands", "4,6-7",
                                     "--command-rate", "0.001", "--max-command-bytes", "64")
        try:
            assert first_line(proc).endswith("; sends to the device on streams 4,6-7, from any peer that reaches it\n")
            assert bus.send("m", 4, b"first", seq=1, timeout=30) == 1
            zid = str(bus.session.zid())
            for stream_id, payload, reason in [
                (5, b"not allowed", "not_allowed"),
                (3, b"not allowed either", "not_allowed"),
                (6, bytes(65), "too_large"),
                (4, b"over the rate", "over_rate"),
            ]:
                with pytest.raises(fleet.CommandRefused) as refusal:
                    bus.send("m", stream_id, payload, timeout=30)
                assert refusal.value.reason == reason
                assert str(refusal.value).startswith("device 'm' refused the message: ")
            # Put without asking: no answer, the same count.
            block = zenoh.CongestionControl.BLOCK
            for key, payload, attachment in [
                (_bus.send_key("m", 5), b"not allowed", None),
                (_bus.send_key("m", 5), b"not allowed again", None),
                (_bus.send_key("m", 7), b"short attachment", b"\x07\x00\x00"),
                (_bus.send_key("m", 7), b"other stream", _bus.ATTACHMENT.pack(5, 1, 0)),
                (_bus.send_key("m", "07"), b"not a stream id", None),
            ]:
                bus.session.put(key, payload, attachment=attachment, congestion_control=block)
            counts: dict = {}
            want = refused(not_allowed=4, too_large=1, over_rate=1, malformed=3)
            assert wait_for(lambda: stats_counts(stats, counts, want), 30), counts
            # Nothing refused reached the device: the next frame is the one sent now.
            assert bus.send("m", 7, b"last", timeout=30) == 0
            got = device.read_frames(2)
            assert [(f.stream_id, f.seq, f.payload) for f in got] == [(4, 1, b"first"), (7, 0, b"last")]
        finally:
            out, err = finish(proc)
    assert proc.returncode == 0, err
    assert "sent 2 messages to the device, refused 9 (4 not allowed, 1 too large, 1 over rate, 3 malformed, " \
        "0 stopped)" in out, out
    # One line per peer and reason: the test's session names itself, plain puts do not.
    lines = err.splitlines()
    head = "creader bridge: refused a message from "
    peers = sorted(line[len(head):].split(" on creader/m/send/")[0] for line in lines if line.startswith(head))
    assert peers == ["an unnamed peer"] * 2 + [f"peer {zid}"] * 3, err
    for words in ["stream 5 is not among those allowed (--commands 4,6-7)", "a payload of 65 bytes, over the 64",
                  "stream 4 over its rate of 0.001 messages a second", "attachment of 3 bytes, not 16"]:
        assert words in err, err


def fleet_max_payload() -> int:
    from creader import bridge

    return bridge.MAX_SEND_PAYLOAD


def test_module_helpers_subscribe_and_send_with_sessions_of_their_own(devices):
    port = free_port()
    device = devices[0]
    proc = command_process.start("bridge", device.path, "--name", "solo", "--no-scouting",
                                 "--listen", f"tcp/127.0.0.1:{port}", "--commands", "9")
    try:
        first_line(proc)
        frames = fleet.subscribe("solo", streams={2}, connect=[f"tcp/127.0.0.1:{port}"],
                                 listen=[LOOPBACK_ANY_PORT], scouting=False, timeout=0.05)
        seq = 0

        def arrived() -> fleet.FleetFrame | None:
            nonlocal seq
            device.send(1, seq, 0, b"not this stream")
            device.send(2, seq, 5, b"this one")
            seq += 1
            try:
                return next(frames)
            except TimeoutError:
                return None

        frame = wait_for(arrived, 30, interval=0.02)
        assert frame and (frame.device, frame.stream_id, frame.payload) == ("solo", 2, b"this one")
        frames.close()
        assert fleet.send("solo", 9, b"ping", connect=[f"tcp/127.0.0.1:{port}"], listen=[LOOPBACK_ANY_PORT],
                          scouting=False, timeout=30) == 0
        got = device.read_frames(1)
        assert [(f.stream_id, f.seq, f.payload) for f in got] == [(9, 0, b"ping")]
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err


def test_a_bridge_without_commands_sends_nothing_to_its_device(devices):
    bus_port = free_port()
    device = devices[0]
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus:
        stats = bus.session.declare_subscriber(_bus.stats_key("ro"), zenoh.handlers.FifoChannel(64))
        proc = command_process.start("bridge", device.path, "--name", "ro", "--no-scouting", "--connect",
                                     f"tcp/127.0.0.1:{bus_port}", "--listen", LOOPBACK_ANY_PORT)
        try:
            assert first_line(proc).endswith("; read-only\n")
            with pytest.raises(fleet.CommandRefused, match="read-only") as refusal:
                bus.send("ro", 1, b"move", timeout=30)
            assert refusal.value.reason == "not_allowed"
            # A plain peer's publish, as anyone on the network could make.
            for stream_id in (0, 1, 2):
                bus.session.put(_bus.send_key("ro", stream_id), b"move",
                                congestion_control=zenoh.CongestionControl.BLOCK)
            counts: dict = {}
            assert wait_for(lambda: stats_counts(stats, counts, refused(not_allowed=4)), 30), counts
        finally:
            out, err = finish(proc)
    assert proc.returncode == 0, err
    assert "sent 0 messages to the device, refused 4 (4 not allowed, " in out, out
    # The bridge has ended: whatever it wrote is in the terminal already.
    assert counts["sent"] == 0 and device.read_frames(1, timeout=0.01) == []


def test_a_send_that_no_bridge_answers_raises_timeout_error_within_its_timeout():
    with fleet.Fleet(listen=[LOOPBACK_ANY_PORT], scouting=False) as bus:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="no bridge of device 'nobody' answered within 0.3 s"):
            bus.send("nobody", 1, b"lost", timeout=0.3)
        assert 0.3 <= time.monotonic() - started < 10


@pytest.fixture(scope="module")
def identities(tmp_path_factory):
    """The fleet's CA signs the bridge's and the client's certificates; a
    stranger's CA signs the stranger's, who trusts the fleet's CA."""
    if not certificates.available():
        pytest.skip("needs the openssl command to make certificates")
    directory = tmp_path_factory.mktemp("tls")
    ours = certificates.make_ca(directory, "fleet")
    theirs = certificates.make_ca(directory, "stranger")
    return {name: certificates.make_identity(directory, name, theirs if name == "stranger" else ours, ours[0])
            for name in ("bridge", "client", "stranger")}


def tls_options(identity: certificates.Identity) -> dict[str, str]:
    return {"tls_ca": identity.ca, "tls_cert": identity.cert, "tls_key": identity.key}


def connect_config(tmp_path, timeout_ms: int) -> str:
    """A zenoh configuration whose session fails to open unless it connects within ``timeout_ms``."""
    path = tmp_path / f"connect-{timeout_ms}.json5"
    path.write_text(f"{{connect: {{timeout_ms: {timeout_ms}, exit_on_failure: true}}}}  // strict\n")
    return str(path)


def bridge_tls_options(identity: certificates.Identity, tmp_path) -> list[str]:
    return ["--tls-ca", identity.ca, "--tls-cert", identity.cert, "--tls-key", identity.key]


def bridge_tls_config(identity: certificates.Identity, tmp_path) -> list[str]:
    """The same TLS settings in a zenoh configuration file, the command's options set over it."""
    tls = {"root_ca_certificate": identity.ca, "enable_mtls": True, "listen_certificate": identity.cert,
           "listen_private_key": identity.key}
    path = tmp_path / "bridge.json5"
    path.write_text(json.dumps({"transport": {"link": {"tls": tls}}, "listen": {"endpoints": [LOOPBACK_ANY_PORT]}}))
    return ["--zenoh-config", str(path)]


@pytest.mark.parametrize("tls_for_bridge", [bridge_tls_options, bridge_tls_config])
def test_mutual_tls_lets_in_the_fleets_certificates_only(devices, identities, tmp_path, tls_for_bridge):
    port = free_port()
    device = devices[0]
    proc = command_process.start("bridge", device.path, "--name", "tls", "--no-scouting", "--listen",
                                 f"tls/127.0.0.1:{port}", "--commands", "2",
                                 *tls_for_bridge(identities["bridge"], tmp_path))
    try:
        assert first_line(proc).endswith("; sends to the device on streams 2\n")
        # Sessions that must connect at once, or fail to open.
        for endpoint, options in [
            (f"tls/127.0.0.1:{port}", tls_options(identities["stranger"])),
            (f"tcp/127.0.0.1:{port}", {}),
        ]:
            with pytest.raises(fleet.FleetError, match="cannot join the bus: "):
                fleet.Fleet(connect=[endpoint], listen=[LOOPBACK_ANY_PORT], scouting=False,
                            zenoh_config=connect_config(tmp_path, 1000), **options)
        with fleet.Fleet(connect=[f"tls/127.0.0.1:{port}"], listen=[LOOPBACK_ANY_PORT], scouting=False,
                         zenoh_config=connect_config(tmp_path, 30_000), **tls_options(identities["client"])) as bus:
            collector = Collector(bus.subscribe("tls", timeout=0.05))
            prime(Feed(device, 1), collector, "tls")
            assert bus.send("tls", 2, b"allowed", timeout=30) == 0
            with pytest.raises(fleet.CommandRefused, match="not among those allowed"):
                bus.send("tls", 3, b"not allowed", timeout=30)
        got = device.read_frames(1)
        assert [(f.stream_id, f.seq, f.payload) for f in got] == [(2, 0, b"allowed")]
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err
    assert "sent 1 messages to the device, refused 1 (1 not allowed, " in out, out


def test_a_subscription_counts_what_is_missing_from_each_stream():
    # A publisher in place of a bridge, numbering its frames with holes.
    port = free_port()
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{port}"], scouting=False) as bus, \
            fleet.Fleet(connect=[f"tcp/127.0.0.1:{port}"], scouting=False) as peer:
        sub = bus.subscribe("dev", timeout=0.05)
        pubs = {sid: peer.session.declare_publisher(_bus.stream_key("dev", sid)) for sid in (1, 2, 99)}

        def put(sid: int, seq: int) -> None:
            pubs[sid].put(b"x", attachment=_bus.ATTACHMENT.pack(sid, seq, 0))

        # The route stands once a probe, on a stream of its own, gets through.
        probes = itertools.count()
        assert wait_for(lambda: (put(99, next(probes)), _drain(sub))[1], 30, interval=0.02)
        for sid, seqs in ((1, [0, 1, 2, 5, 6, 4]), (2, [10, 11, 11, 14])):
            for seq in seqs:
                put(sid, seq)
        got: list[fleet.FleetFrame] = []
        assert wait_for(lambda: (got.extend(f for f in _drain(sub) if f.stream_id != 99), len(got) == 10)[1], 30)
        counts = sub.counts()
        sub.close()
    # Stream 1: 3 and 4 skipped, then 4 came late; stream 2: 12 and 13 skipped, 11 twice.
    assert counts[("dev", 1)] == {"frames": 6, "lost": 1, "duplicates": 0, "reordered": 1, "restarts": 0}
    assert counts[("dev", 2)] == {"frames": 4, "lost": 2, "duplicates": 1, "reordered": 0, "restarts": 0}
    assert sub.lost == sum(c["lost"] for c in counts.values())


def _drain(sub: fleet.Subscription) -> list[fleet.FleetFrame]:
    out = []
    try:
        while True:
            out.append(next(sub))
    except TimeoutError:
        return out


@pytest.mark.parametrize("name", ["", "a/b", "a*", "what?", "$x", "x#"])
def test_a_device_name_that_is_no_key_chunk_exits_2(name):
    proc = command_process.run("bridge", "--simulate", "--no-scouting", "--name", name)
    assert proc.returncode == 2
    assert "argument --name: a device name" in proc.stderr, proc.stderr


def test_without_zenoh_it_names_the_extra_and_exits_2(device):
    proc = command_process.run("bridge", device.path, "--no-scouting", blocked=("zenoh",))
    assert proc.returncode == 2
    assert proc.stderr == "creader bridge: needs eclipse-zenoh, which is not installed: pip install 'creader[fleet]'\n"


def test_a_bus_that_cannot_open_is_one_line_and_status_1(device):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        proc = command_process.run("bridge", device.path, "--no-scouting", "--listen", f"tcp/127.0.0.1:{port}",
                                   "--duration", "5")
    assert proc.returncode == 1
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith("creader bridge: cannot join the bus: "), proc.stderr
    assert ".rs:" not in proc.stderr


@pytest.mark.parametrize("options, status, words", [
    (["--tls-ca", "ca.pem"], 2, "mutual TLS needs all of --tls-ca, --tls-cert and --tls-key"),
    (["--command-rate", "5"], 2, "--command-rate bounds the streams of --commands, which is not given"),
    (["--commands", "5", "--command-rate", "0"], 2, "must be more than 0 messages a second"),
    (["--commands", "5", "--command-rate", "nan"], 2, "must be more than 0 messages a second"),
    (["--commands", "9-1"], 2, "is an empty range"),
    (["--max-command-bytes", "-1"], 2, "must be between 0 and"),
    (["--zenoh-config", "/nonexistent/zenoh.json5"], 1,
     "creader bridge: cannot join the bus: cannot use the zenoh configuration /nonexistent/zenoh.json5: "),
    (["--tls-ca", "/nonexistent/ca.pem", "--tls-cert", "c.pem", "--tls-key", "k.pem"], 1,
     "creader bridge: cannot join the bus: cannot read /nonexistent/ca.pem: No such file or directory"),
])
def test_a_security_option_that_cannot_be_used_is_one_line(options, status, words):
    proc = command_process.run("bridge", "--simulate", "--no-scouting", "--listen", LOOPBACK_ANY_PORT, *options)
    assert proc.returncode == status, proc.stderr
    # A usage error is argparse's usage, then one line; a failure one line.
    last = proc.stderr.splitlines()[-1]
    assert words in last and (status == 2 or proc.stderr.count("\n") == 1), proc.stderr
    assert "Traceback" not in proc.stderr and ".rs:" not in proc.stderr


@pytest.mark.parametrize("options", [[], ["--commands", "1"]])
def test_wait_opens_a_late_device_at_once_whatever_the_reopen_interval(tmp_path, options):
    path = str(tmp_path / "ttyACM0")
    command = ["bridge", "--name", "late", "--no-scouting", "--listen", LOOPBACK_ANY_PORT, *options]
    run = run_with_a_late_device(path, command)
    assert run.status == 0, run.stderr
    assert run.stdout.startswith(f"bridging {path} as creader/late "), run.stdout
    assert "bridged 1 frames of 1 streams" in run.stdout, run.stdout


def test_a_wait_given_up_is_one_line(tmp_path):
    path = str(tmp_path / "ttyACM0")
    run = give_up_waiting(path, ["bridge", "--name", "never", "--no-scouting", "--listen", LOOPBACK_ANY_PORT])
    assert (run.status, run.stdout) == (1, "")
    assert run.stderr.splitlines()[1:] == [
        f"creader bridge: {path}: the device did not appear before the wait was given up"]
