"""The record command and its file: read back with the mcap library, typed
channels decoded with mcap-protobuf-support, endings by signal, duration and
SIGKILL."""

from __future__ import annotations

import os
import pty
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest
from mcap.exceptions import EndOfFile, McapError
from mcap.reader import NonSeekingReader, make_reader

from creader.recording import RAW_DESCRIPTOR_SET, Recording, RecordingError, parse_raw_frame, raw_payload
from support.recordings import (
    U64,
    JsonDecoderFactory,
    cli,
    read_back,
    read_link_events,
    run_cli,
    unread_bytes,
    write_recording,
)
from support.waiting import wait_for

# Frames that exercise the edges: negative and large timestamps, an empty
# payload, a payload with zero bytes, two streams interleaved.
EDGE_FRAMES = [
    (3, 0, -1, b"a"),
    (9, 7, 1_700_000_000_123_456_789, b"\0\0\0"),
    (3, 1, -5_000_000_001, b""),
    (9, 8, 0, bytes(range(256)) * 4),
    (3, 2, (1 << 63) - 1, b"z" * 40),
]


@pytest.mark.parametrize("compression", ["zstd", "lz4", "none"])
def test_frame_writer_round_trip_over_many_chunks(tmp_path, compression):
    out = str(tmp_path / "r.mcap")
    batches = [(1_000 + 10 * i, [(s, q + 3 * i, t, p) for s, q, t, p in EDGE_FRAMES]) for i in range(50)]
    write_recording(out, batches, compression=compression, chunk_bytes=600)
    got = read_back(out)
    want = [(f"/stream/{s}", q, t % U64, log, p) for log, rows in batches for s, q, t, p in rows]
    assert got == want
    with open(out, "rb") as f:
        summary = make_reader(f).get_summary()
    assert len(summary.chunk_indexes) > 10
    assert summary.statistics.message_count == len(want)
    assert {c.topic for c in summary.channels.values()} == {"/stream/3", "/stream/9"}
    # Every chunk is indexed per channel, and a linear read with CRC checks agrees.
    assert all(ci.message_index_offsets for ci in summary.chunk_indexes)
    with open(out, "rb") as f:
        assert sum(1 for _ in NonSeekingReader(f, validate_crcs=True).iter_messages()) == len(want)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_record_a_device_until_a_signal(device, tmp_path, sig):
    out = str(tmp_path / "dev.mcap")
    wall_before = time.time_ns()
    proc = cli("record", device.path, "--out", out)
    try:
        for row in EDGE_FRAMES:
            device.send(*row)
        # Once the recorder's reader has taken every byte, the frames are in
        # its inbox or its file.
        assert wait_for(lambda: unread_bytes(device.path) == 0 and file_size(out) > 0, 30)
        proc.send_signal(sig)
        stdout, stderr = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, stderr
    assert stderr == ""
    assert stdout.startswith(f"recorded {len(EDGE_FRAMES)} frames (")
    assert stdout.rstrip().endswith("dropped=0; outages=0 (0.0 s)")
    got = read_back(out)
    assert [(t, q, pt, d) for t, q, pt, _, d in got] == [(f"/stream/{s}", q, ts % U64, p) for s, q, ts, p in EDGE_FRAMES]
    log_times = [g[3] for g in got]
    assert log_times == sorted(log_times)
    assert wall_before <= log_times[0] <= log_times[-1] <= time.time_ns()
    Recording(out).close()  # complete: summary, footer, topics


def _layout(path: str) -> list[tuple[str, str, str, str]]:
    """(topic, message encoding, schema name, schema encoding) of every channel."""
    with open(path, "rb") as f:
        summary = make_reader(f).get_summary()
    assert summary is not None
    out = []
    for ch in sorted(summary.channels.values(), key=lambda c: c.topic):
        schema = summary.schemas.get(ch.schema_id)
        out.append((ch.topic, ch.message_encoding, schema.name if schema else "", schema.encoding if schema else ""))
    return out


def test_monitor_record_writes_what_record_writes(tmp_path):
    from support.pty_device import PtyDevice

    files = {}
    for command in (["record", "--out"], ["monitor", "--record"]):
        out = files[command[0]] = str(tmp_path / f"{command[0]}.mcap")
        device = PtyDevice(str(tmp_path / f"tty-{command[0]}"))
        proc = cli(command[0], device.path, command[1], out)
        try:
            for row in EDGE_FRAMES:
                device.send(*row)
            assert wait_for(lambda: unread_bytes(device.path) == 0 and file_size(out) > 0, 30)
            proc.send_signal(signal.SIGINT)
            stdout, stderr = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            device.close()
        assert (proc.returncode, stderr) == (0, "")
        assert f"recorded {len(EDGE_FRAMES)} frames (" in stdout
    record, monitor = (read_back(files[c]) for c in ("record", "monitor"))
    # The same messages; only the receive times differ.
    assert [m[:3] + m[4:] for m in monitor] == [m[:3] + m[4:] for m in record]
    assert _layout(files["monitor"]) == _layout(files["record"])
    Recording(files["monitor"]).close()


@pytest.mark.parametrize("split", [False, True], ids=["one-file", "split"])
def test_frames_taken_only_after_the_stop_still_follow_a_link_up(device, tmp_path, split):
    """A Ctrl-C before the first poll leaves every frame to the drain after
    the session's stop, when the link reads down: the recording still says
    the link was up while they came."""
    import creader
    from creader.recording_listener import RecordingListener
    from creader.recording_parts import RecordingParts
    from creader.recording_writer import FrameWriter

    out = tmp_path / "r.mcap"
    with creader.open(device.path) as session:
        if split:
            recorder = RecordingParts(str(out), max_bytes=None, max_s=None, compression="zstd",
                                      link=session.native.stats)
        else:
            stream = open(out, "wb")  # noqa: SIM115 - closed below
            recorder = RecordingListener(FrameWriter(stream), link=session.native.stats)
        device.send(3, 0, 0, b"first")
        assert wait_for(lambda: session.native.stats()["frames_in"] == 1, 10)
        session.stop()
        assert not session.native.stats()["link_up"]
        recorder.on_batch(session.poll(0), time.monotonic())
        recorder.on_stop(time.monotonic())
    if not split:
        stream.close()
    path = recorder.paths[0] if split else str(out)
    assert [m[0] for m in read_back(path)] == ["/stream/3"]
    assert [e["event"] for _, e in read_link_events(path)] == ["up"]


def test_a_recording_keeps_its_names_its_losses_and_its_session(device, tmp_path):
    out = str(tmp_path / "named.mcap")
    proc = cli("record", device.path, "--out", out, "--name", "7=imu", "--streams", "7,9-10")
    try:
        for seq in (0, 1, 4, 3, 3):  # 2 still missing, 3 late, then again
            device.send(7, seq, 0, b"i")
        device.send(8, 0, 0, b"not recorded")
        device.send(10, 5, 0, b"t")
        device.write(b"\x05\x11\x22\0")  # a damaged frame
        assert wait_for(lambda: unread_bytes(device.path) == 0 and file_size(out) > 0, 30)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, stderr  # stderr has the library's line on the damaged frame
    assert stdout.startswith("recorded 6 frames (") and " damaged=1 " in stdout
    assert stdout.rstrip().endswith("dropped=0; outages=0 (0.0 s)")
    assert sorted({t for t, *_ in read_back(out)}) == ["/stream/10", "/stream/7"]
    with Recording(out) as recording:
        assert recording.stream_names == {7: "imu"}
    with open(out, "rb") as f:
        reader = make_reader(f)
        (session,) = [m for m in reader.iter_metadata() if m.name == "creader.session"]
        assert reader.get_summary().statistics.metadata_count == 1
    meta = session.metadata
    assert (meta["device"], meta["names"], meta["streams"], meta["reader.damaged"]) == (device.path, "7=imu", "7,9-10", "1")
    assert (meta["stream.7.gaps"], meta["stream.7.reordered"], meta["stream.7.duplicates"]) == ("1", "1", "1")
    assert meta["version"] and meta["started"] < meta["ended"]


@pytest.mark.parametrize(
    "existing, args, status",
    [
        (True, [], 1),  # a recording is not replaced by accident
        (True, ["--force"], 0),
        (False, [], 0),
    ],
)
def test_record_replaces_a_file_only_with_force(tmp_path, existing, args, status):
    out = tmp_path / "run.mcap"
    if existing:
        out.write_bytes(b"an earlier recording")
    proc = run_cli("record", "--simulate", "--duration", "0.3", "--out", str(out), *args)
    assert proc.returncode == status, proc.stderr
    if status:
        assert proc.stderr == f"creader record: {out}: already exists (--force replaces it)\n"
        assert out.read_bytes() == b"an earlier recording"
    else:
        Recording(str(out)).close()


def test_a_split_recording_holds_every_frame_once(tmp_path):
    out = tmp_path / "run.mcap"
    proc = run_cli("record", "--simulate", "--duration", "2.5", "--split-duration", "0.6", "--out", str(out))
    assert proc.returncode == 0, proc.stderr
    parts = sorted(tmp_path.glob("run-*.mcap"))
    assert [p.name for p in parts][:4] == ["run-0001.mcap", "run-0002.mcap", "run-0003.mcap", "run-0004.mcap"]
    assert not out.exists()
    seqs: dict[int, list[int]] = {}
    for part in parts:
        with Recording(str(part)) as recording:
            for f in recording.frames():
                seqs.setdefault(f.stream_id, []).append(f.seq)
    # The simulator numbers each stream from 0: nothing lost or doubled at a boundary.
    assert sorted(seqs) == [1, 2, 3, 16]
    assert all(s == list(range(len(s))) for s in seqs.values())
    assert f"recorded {sum(map(len, seqs.values()))} frames (" in proc.stdout
    # Each part's timeline starts with the link's state.
    assert [read_link_events(str(p))[0][1]["event"] for p in parts] == ["up"] * len(parts)
    assert proc.stdout.rstrip().endswith("; outages=0 (0.0 s)")


@pytest.mark.parametrize("force, message", [(False, "already exists (--force replaces it)"), (True, "cannot create: Is a directory")])
def test_a_split_that_cannot_start_the_next_file_ends_with_the_ones_before_complete(tmp_path, force, message):
    (tmp_path / "run-0002.mcap").mkdir()  # the next part cannot be made
    args = ["--force"] if force else []
    proc = run_cli("record", "--simulate", "--duration", "20", "--split-duration", "0.5", "--out",
                   str(tmp_path / "run.mcap"), *args)
    assert proc.returncode == 1
    assert proc.stderr == f"creader record: {tmp_path / 'run-0002.mcap'}: {message}\n"
    with Recording(str(tmp_path / "run-0001.mcap")) as recording:
        assert recording.message_count > 0


def test_duration_ends_with_a_complete_indexed_file(tmp_path):
    out = str(tmp_path / "sim.mcap")
    proc = subprocess.run([sys.executable, "-m", "creader", "record", "--simulate", "--duration", "1.5",
                           "--out", out], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    frames = int(proc.stdout.split()[1])
    assert frames > 0 and proc.stdout.rstrip().endswith("dropped=0; outages=0 (0.0 s)")
    with open(out, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        # Every frame, the link's coming up (its only event here) and the
        # device clock's updates.
        clock = summary.statistics.channel_message_counts[
            next(c.id for c in summary.channels.values() if c.topic == "/creader/clock")]
        assert clock >= 2  # the first sample's segment, the end
        assert summary.statistics.message_count == frames + 1 + clock
        assert summary.chunk_indexes
        seqs: dict[str, list[int]] = {}
        for _, channel, msg in reader.iter_messages():
            seqs.setdefault(channel.topic, []).append(msg.sequence)
    assert [e["event"] for _, e in read_link_events(out)] == ["up"]
    del seqs["/creader/link"], seqs["/creader/clock"]
    assert set(seqs) == {"/stream/1", "/stream/2", "/stream/3", "/stream/16"}
    # In order and once each. Not necessarily without holes: the simulated
    # device sheds what its own link cannot take when it falls behind (as
    # under emulation), and counts that on its side.
    for topic, s in seqs.items():
        assert all(a < b for a, b in zip(s, s[1:])), topic


def test_status_line_on_a_terminal(tmp_path):
    out = str(tmp_path / "sim.mcap")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "creader", "record", "--simulate", "--duration", "1.5",
                             "--out", out], stdout=slave, stderr=subprocess.PIPE, text=True)
    os.close(slave)
    text = b""
    try:
        while True:
            r, _, _ = select.select([master], [], [], 30)
            assert r, "no output for 30 s"
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO: the recorder has gone
                break
            if not data:
                break
            text += data
        assert proc.wait(30) == 0
        assert proc.stderr.read() == ""
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    shown = text.decode()
    # Refreshed in place: each status starts with a carriage return and a clear.
    assert shown.count("\r\x1b[Krecording") >= 2, shown
    assert "frames " in shown and "file " in shown and "dropped 0" in shown
    assert "\nrecorded " in shown


def test_sigkill_leaves_every_complete_chunk_readable(device, tmp_path):
    out = str(tmp_path / "killed.mcap")
    proc = cli("record", device.path, "--out", out, "--compression", "none")
    stop = threading.Event()
    sent = []

    def feed() -> None:
        seq = 0
        while not stop.is_set():
            device.send(4, seq, seq, seq.to_bytes(4, "little") * 50)
            sent.append(seq)
            seq += 1
            stop.wait(0.0005)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        # A chunk closes at least once a second; wait for two to reach the file.
        assert wait_for(lambda: file_size(out) > 8192, 30)
        size = file_size(out)
        assert wait_for(lambda: file_size(out) > size, 30)
        proc.kill()
        proc.communicate(timeout=30)
    finally:
        stop.set()
        feeder.join()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    got = []
    with open(out, "rb") as f:
        # The kill lands between records or inside one, so the reader fails
        # as a stream that ends or as a record cut short; either way it must
        # have read everything before it stopped.
        with pytest.raises((EndOfFile, struct.error)):
            from mcap_protobuf.decoder import DecoderFactory

            reader = NonSeekingReader(f, validate_crcs=True, decoder_factories=[DecoderFactory(), JsonDecoderFactory()])
            for _, channel, msg, value in reader.iter_decoded_messages(log_time_order=False):
                if channel.topic in ("/creader/link", "/creader/clock"):
                    continue
                got.append((channel.topic, msg.sequence, msg.publish_time, bytes(value.payload)))
        assert f.tell() == os.fstat(f.fileno()).st_size
    assert len(got) > 100
    assert got == [("/stream/4", s, s, s.to_bytes(4, "little") * 50) for s in range(len(got))]
    with pytest.raises(RecordingError, match="truncated or damaged"):
        Recording(out)


LAYOUT_FRAMES = [(1, 0, 5, b"a"), (2, 7, -3, b""), (1, 1, 6, bytes(range(256)) * 80), (3, 2**32 - 1, 2**63 - 1, b"z")]


def _write_untyped_before_raw_frames(path: str) -> None:
    """A file as record wrote it before untyped channels had an encoding:
    no schema, and the payload as the message's data."""
    from mcap.writer import Writer

    with open(path, "wb") as f:
        w = Writer(f)
        w.start(library="creader record")
        channels = {}
        for i, (sid, seq, ts, payload) in enumerate(LAYOUT_FRAMES):
            if sid not in channels:
                channels[sid] = w.register_channel(topic=f"/stream/{sid}", message_encoding="", schema_id=0)
            w.add_message(channels[sid], log_time=1000 + i, data=payload, publish_time=ts % U64, sequence=seq)
        w.finish()


@pytest.mark.parametrize("layout", ["raw frames", "before raw frames"])
def test_both_layouts_read_back_the_payloads(tmp_path, layout):
    path = str(tmp_path / "layout.mcap")
    if layout == "raw frames":
        write_recording(path, [(1000 + i, [row]) for i, row in enumerate(LAYOUT_FRAMES)])
    else:
        _write_untyped_before_raw_frames(path)
    with Recording(path) as recording:
        got = [(f.stream_id, f.seq, f.ts_ns, f.payload) for f in recording.frames()]
    assert got == LAYOUT_FRAMES


def test_the_raw_frame_schema_is_what_protobuf_makes_of_it():
    from google.protobuf import descriptor_pb2

    fds = descriptor_pb2.FileDescriptorSet()
    f = fds.file.add(name="creader/raw_frame.proto", package="creader", syntax="proto3")
    m = f.message_type.add(name="RawFrame")
    F = descriptor_pb2.FieldDescriptorProto
    for name, number, kind, json_name in [("stream_id", 1, F.TYPE_FIXED32, "streamId"), ("seq", 2, F.TYPE_FIXED32, "seq"),
                                           ("ts_ns", 3, F.TYPE_SFIXED64, "tsNs"), ("payload", 4, F.TYPE_BYTES, "payload")]:
        m.field.add(name=name, number=number, type=kind, label=F.LABEL_OPTIONAL, json_name=json_name)
    assert RAW_DESCRIPTOR_SET == fds.SerializeToString()


@pytest.mark.parametrize(
    "data, want",
    [
        # Another writer's field order and minimal varints.
        (bytes([0x22, 2]) + b"hi" + bytes([0x15, 7, 0, 0, 0]), (0, 7, 0, b"hi")),
        # An unknown varint field is skipped.
        (bytes([0x28, 0x96, 0x01, 0x22, 1]) + b"x", (0, 0, 0, b"x")),
        # Negative ts_ns, fixed layout with a padded length.
        (struct.pack("<BIBIBqBI", 0x0D, 3, 0x15, 4, 0x19, -2, 0x22, 0x808081) + b"q", (3, 4, -2, b"q")),
    ],
)
def test_raw_frames_parse_as_a_protobuf_decoder_reads_them(data, want):
    assert parse_raw_frame(data) == want
    assert raw_payload(data) == want[3]


@pytest.mark.parametrize("data", [bytes([0x22, 5]) + b"abc", bytes([0x22, 0x80]), bytes([0x23])])
def test_a_damaged_raw_frame_is_refused(data):
    with pytest.raises(ValueError, match="RawFrame"):
        raw_payload(data)


def file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def test_typed_channels_decode_with_the_protobuf_decoder(device, tmp_path, imu_descriptor_set):
    from mcap_protobuf.decoder import DecoderFactory

    descriptor_set, Imu = imu_descriptor_set
    out = str(tmp_path / "typed.mcap")
    imus = [Imu(ax=0.5 * i, ay=-1.25, count=i, label=f"imu{i}", status={"ok": i % 2 == 0}) for i in range(5)]
    proc = cli("record", device.path, "--out", out, "--proto", descriptor_set, "--map", "5=demo.v1.Imu")
    try:
        for i, imu in enumerate(imus):
            device.send(5, i, i, imu.SerializeToString())
            device.send(6, i, i, b"raw%d" % i)
        assert wait_for(lambda: unread_bytes(device.path) == 0 and file_size(out) > 0, 30)
        proc.send_signal(signal.SIGTERM)
        _, stderr = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, stderr
    decoded, raw = [], []
    with open(out, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        for schema, channel, msg, value in reader.iter_decoded_messages(topics=["/stream/5"]):
            assert (schema.name, schema.encoding, channel.message_encoding) == ("demo.v1.Imu", "protobuf", "protobuf")
            decoded.append(value)
        # An untyped stream beside them decodes too: every channel has an
        # encoding and a schema, so every viewer lists it.
        for schema, channel, msg, value in reader.iter_decoded_messages(topics=["/stream/6"]):
            assert (schema.name, schema.encoding, channel.message_encoding) == ("creader.RawFrame", "protobuf", "protobuf")
            assert (value.stream_id, value.seq, value.ts_ns) == (6, msg.sequence, msg.publish_time)
            raw.append(bytes(value.payload))
    assert [(d.ax, d.ay, d.count, d.label, d.status.ok) for d in decoded] == [
        (i.ax, i.ay, i.count, i.label, i.status.ok) for i in imus
    ]
    assert raw == [b"raw%d" % i for i in range(5)]


@pytest.mark.parametrize("args", [
    ["record", "--out", "x.mcap"],  # neither PATH nor --simulate
    ["record", "/dev/null", "--simulate", "--out", "x.mcap"],
    ["record", "--simulate"],  # no --out
    ["record", "--simulate", "--out", "x.mcap", "--map", "1=demo.Imu"],  # --map without --proto
    ["record", "--simulate", "--out", "x.mcap", "--map", "one=demo.Imu", "--proto", "x.pb"],
    ["record", "--simulate", "--out", "x.mcap", "--compression", "gzip"],
    ["record", "--simulate", "--out", "x.mcap", "--streams", "1,x"],
    ["record", "--simulate", "--out", "x.mcap", "--streams", "5-3"],
    ["record", "--simulate", "--out", "x.mcap", "--name", "1"],
    ["record", "--simulate", "--out", "x.mcap", "--name", "1=a/b"],
    ["record", "--simulate", "--out", "x.mcap", "--name", "1=a", "--name", "1=b"],
    ["record", "--simulate", "--out", "x.mcap", "--split-size", "512k"],
    ["record", "--simulate", "--out", "x.mcap", "--split-size", "lots"],
    ["record", "--simulate", "--out", "x.mcap", "--split-duration", "0"],
    ["record", "--simulate", "--out", "x.mcap", "--split-duration", "0.000001"],  # below the least part
    ["record", "--simulate", "--out", "x.mcap", "--split-duration", "10x"],
    ["replay", "x.mcap", "--speed", "-1"],
    ["replay", "x.mcap", "--start", "2", "--end", "1"],
    ["replay", "x.mcap", "--streams", "-"],
    ["plot", "x.mcap", "--out", "p.png", "--start", "-1"],
    ["plot", "x.mcap", "--out", "p.png", "--start", "1", "--end", "1"],
    ["plot", "x.mcap"],  # no --out
])
def test_usage_errors(tmp_path, args):
    proc = subprocess.run([sys.executable, "-m", "creader", *args], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path)
    assert proc.returncode == 2 and "usage:" in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("out, reason", [
    ("/dev/full", "cannot write: No space left on device"),
    ("{tmp}/missing-dir/x.mcap", "cannot create: No such file or directory"),
])
def test_an_output_that_takes_nothing_fails_in_one_line_before_reading(tmp_path, out, reason):
    out = out.format(tmp=tmp_path)
    proc = subprocess.run([sys.executable, "-m", "creader", "record", "--simulate", "--out", out, "--duration", "5"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc
    assert proc.stderr == f"creader record: {out}: {reason}\n"
