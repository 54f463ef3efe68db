"""The module surface: import, Frame and deframe, checked against an independent encoder."""

import gc
import random
import subprocess
import sys
import textwrap

import pytest

import _creader
from support import wire_peer
from support.waiting import stderr_when

WORKED_EXAMPLE = bytes.fromhex("11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00")


def test_module_docstring_and_names():
    assert _creader.__doc__ == "Native GIL-free CDC-ACM frame reader for quelm_schema."
    assert _creader.deframe.__doc__.startswith("deframe(data: str) -> tuple[list, int]")


def test_worked_example_matches_independent_encoder():
    assert wire_peer.encode(1, 2, 3_000_000_004, b"abc") == WORKED_EXAMPLE
    frames, consumed = _creader.deframe(WORKED_EXAMPLE)
    assert consumed == len(WORKED_EXAMPLE)
    [f] = frames
    assert (f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) == (1, 2, 3_000_000_004, b"abc")


@pytest.mark.parametrize(
    "data, count, consumed",
    [
        (b"", 0, 0),
        (WORKED_EXAMPLE[:-1], 0, 0),  # a complete frame that lacks its delimiter
        (b"\0\0\0", 0, 3),
        (b"\0\0" + WORKED_EXAMPLE, 1, len(WORKED_EXAMPLE) + 2),
        (WORKED_EXAMPLE + WORKED_EXAMPLE[:7], 1, len(WORKED_EXAMPLE)),
    ],
)
def test_consumed_count(data, count, consumed, capfd):
    frames, got = _creader.deframe(data)
    assert (len(frames), got) == (count, consumed)
    assert capfd.readouterr().err == ""


def test_corrupt_frame_between_good_ones_is_skipped_with_one_line(capfd):
    bad = bytearray(wire_peer.encode(7, 8, 0, b"payload"))
    bad[-4] ^= 0x01  # inside the CRC
    data = wire_peer.encode(1, 1, 0, b"a") + bytes(bad) + wire_peer.encode(1, 2, 0, b"b")
    frames, consumed = _creader.deframe(data)
    assert [f.seq for f in frames] == [1, 2]
    assert consumed == len(data)
    assert stderr_when(capfd, bool) == "quelm-schema: frame decode dropped: crc_mismatch\n"


@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_bytes_and_bytearray_agree(kind):
    frames, consumed = _creader.deframe(kind(WORKED_EXAMPLE))
    assert consumed == len(WORKED_EXAMPLE) and bytes(frames[0].payload) == b"abc"


def test_str_is_decoded_as_utf8(capfd):
    # A frame whose every byte is ASCII, so that it survives as text.
    ascii_frame = next(
        f for f in (wire_peer.encode(3, seq, 0, b"plain ascii") for seq in range(1, 1000)) if f.isascii()
    )
    text = ascii_frame.decode("ascii") + "\u00e9\0"  # é is two bytes in UTF-8
    frames, consumed = _creader.deframe(text)
    assert [bytes(f) for f in frames] == [b"plain ascii"]
    assert consumed == len(text.encode("utf-8")) == len(ascii_frame) + 3
    assert stderr_when(capfd, bool) == "quelm-schema: COBS decode failed (2 bytes)\n"


@pytest.mark.parametrize("arg", [0, 1.5, None, memoryview(b"\0"), [0]])
def test_other_types_raise_type_error(arg):
    with pytest.raises(TypeError):
        _creader.deframe(arg)


def test_payload_view_is_a_readonly_byte_view_of_the_frame():
    [f], _ = _creader.deframe(wire_peer.encode(1, 2, 0, b"xyz"))
    view = f.payload
    assert view.readonly and view.format == "B" and view.itemsize == 1
    assert view.ndim == 1 and view.shape == (3,) and view.obj is f
    other = f.payload
    assert other is not view and other == view
    assert memoryview(f) == view and bytes(f) == b"xyz"


def test_empty_payload():
    [f], _ = _creader.deframe(wire_peer.encode(0, 0, 0, b""))
    assert len(f.payload) == 0 and bytes(f) == b""


def test_view_outlives_every_other_reference():
    frames, _ = _creader.deframe(wire_peer.encode(5, 6, 0, b"keep me"))
    view = frames[0].payload
    del frames
    gc.collect()
    junk = [bytes(64) for _ in range(1000)]  # reuse freed memory if it was freed
    assert bytes(view) == b"keep me"
    del junk


@pytest.mark.parametrize(
    "seconds, nanos, ts_ns",
    [(1, 500_000_000, 1_500_000_000), (0, 0, 0), (0, -1, -1), (1, -1, 999_999_999)],
)
def test_ts_ns(seconds, nanos, ts_ns):
    data = wire_peer.cobs.encode(wire_peer.encode_frame(1, 1, seconds, nanos, b"")) + b"\0"
    [f], _ = _creader.deframe(data)
    assert f.ts_ns == ts_ns


def test_timestamp_absent_from_header_reads_zero():
    hdr = wire_peer.Header(stream_id=9).SerializeToString()
    body = bytes([len(hdr)]) + hdr + b"p"
    frame = body + wire_peer.crc16(body).to_bytes(2, "little")
    [f], _ = _creader.deframe(wire_peer.cobs.encode(frame) + b"\0")
    assert (f.stream_id, f.ts_ns, bytes(f)) == (9, 0, b"p")


def test_frame_is_immutable_and_not_constructible():
    [f], _ = _creader.deframe(WORKED_EXAMPLE)
    with pytest.raises(AttributeError):
        f.seq = 3
    with pytest.raises(AttributeError):
        f.extra = 1
    with pytest.raises(TypeError):
        _creader.Frame()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ and inspect.BufferFlags are 3.12+")
def test_writable_buffer_request_raises_buffer_error():
    import inspect

    [f], _ = _creader.deframe(WORKED_EXAMPLE)
    with pytest.raises(BufferError, match="^Writable buffer requested for readonly storage$"):
        f.__buffer__(inspect.BufferFlags.WRITABLE)


def test_random_stream_in_random_pieces_round_trips():
    rng = random.Random(1234)
    sent = []
    stream = bytearray()
    for seq in range(2000):
        size = rng.choice([0, 1, 16, 253, 254, 255, 508, 1024, rng.randrange(4096)])
        payload = bytes(rng.choice([0, 0, rng.randrange(256)]) for _ in range(size))
        ts = rng.randrange(-(2**63), 2**63)
        sid = rng.randrange(2**32)
        sent.append((sid, seq, ts, payload))
        stream += wire_peer.encode(sid, seq, ts, payload)
    got = []
    pending = b""
    pos = 0
    while pos < len(stream):
        piece = bytes(stream[pos : pos + rng.randrange(1, 3000)])
        pos += len(piece)
        data = pending + piece
        frames, consumed = _creader.deframe(data)
        got += [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in frames]
        pending = data[consumed:]
    assert pending == b"" and got == sent


def test_damage_costs_only_the_damaged_segment(capfd):
    rng = random.Random(99)
    frames = [wire_peer.encode(1, i, i, bytes([i % 251 + 1]) * 40) for i in range(200)]
    damaged = set(rng.sample(range(200), 40))
    stream = b""
    for i, fr in enumerate(frames):
        if i in damaged:
            fr = bytearray(fr)
            fr[rng.randrange(len(fr) - 1)] ^= 1 << rng.randrange(8)
            fr = bytes(fr)
        stream += fr
    got, _ = _creader.deframe(stream)
    seqs = [f.seq for f in got]
    assert set(range(200)) - damaged <= set(seqs) and len(seqs) == len(set(seqs))
    for f in got:  # whatever survived is intact
        assert bytes(f) == bytes([f.seq % 251 + 1]) * 40
    assert stderr_when(capfd, bool).count("quelm-schema: ") >= 1


def test_import_is_refused_in_a_subinterpreter():
    code = textwrap.dedent(
        """
        try:
            import _interpreters as interpreters  # 3.13 on
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            # From 3.13 on the failure is returned, before it is raised.
            failure = interpreters.run_string(interp, "import _creader")
        except Exception as exc:
            failure = exc
        print("refused:", getattr(failure, "msg", failure) if failure else "imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    assert out.startswith("refused:") and "does not support loading in subinterpreters" in out


@pytest.mark.parametrize(
    "args, stdin, expected",
    [
        (
            [],
            b"",
            "stream=1 seq=2 ts_ns=3000000004 payload=b'abc'\n"
            "stream=0 seq=0 ts_ns=0 payload=b''\n"
            "2 frames, 25 of 25 bytes consumed\n",
        ),
        (
            ["--stdin"],
            wire_peer.encode(7, 8, -1, b"\0x") + WORKED_EXAMPLE[:5],
            "stream=7 seq=8 ts_ns=-1 payload=b'\\x00x'\n1 frames, 24 of 29 bytes consumed\n",
        ),
    ],
)
def test_deframe_command(args, stdin, expected):
    proc = subprocess.run(
        [sys.executable, "-m", "creader", "deframe", *args], input=stdin, capture_output=True, timeout=60
    )
    assert (proc.returncode, proc.stdout.decode(), proc.stderr) == (0, expected, b"")


@pytest.mark.parametrize("stream_id, seq, ts_ns, payload", [
    (0, 0, 0, b""),
    (1, 2, 3_000_000_004, b"abc"),
    (2**32 - 1, 2**32 - 1, -1, bytes(range(256)) * 4),
    (7, 9, -(2**63), "text as UTF-8 \u00e9"),
])
def test_encode_gives_the_stream_bytes_a_reader_sends(stream_id, seq, ts_ns, payload):
    data = _creader.encode(stream_id, seq, ts_ns, payload)
    want = payload.encode() if isinstance(payload, str) else payload
    assert data == wire_peer.encode(stream_id, seq, ts_ns, want)
    frames, consumed = _creader.deframe(data)
    assert consumed == len(data)
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames] == [(stream_id, seq, ts_ns, want)]
