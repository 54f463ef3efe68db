"""The device-side C library (device/) against the host's codec, both ways.

The library is compiled with the host's cc into a shared object with a batch
shim (tests/device/crd_shim.c) and driven through ctypes: whole batches of
frames cross in one call each. What it encodes must be the bytes the host
encodes and decode as the host decodes them; what the host encodes it must
decode to the same fields; damaged input it must drop for the host's reason.
"""

from __future__ import annotations

import ctypes
import os
import random
import select
import struct
import subprocess
import sys

import pytest
from cobs import cobs

import _creader
from support import device_build, wire_peer

if not device_build.DEVICE.is_dir():  # a run against an installed wheel, from a copy of tests/ alone
    pytest.skip("the device library's sources are not beside these tests", allow_module_level=True)

HEADER_MAX = 36
FRAME_OVERHEAD = 1 + HEADER_MAX + 2
MAX_PAYLOAD = 4096
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
REASONS = ["cobs", "frame_too_short", "header_len_overflow", "crc_mismatch", "header_parse_error", "oversized"]
# The host's diagnostic line for each reason the library shares with it.
HOST_LINES = {
    "cobs": "quelm-schema: COBS decode failed",
    "frame_too_short": "quelm-schema: frame decode dropped: frame_too_short",
    "header_len_overflow": "quelm-schema: frame decode dropped: header_len_overflow",
    "crc_mismatch": "quelm-schema: frame decode dropped: crc_mismatch",
    "header_parse_error": "quelm-schema: frame decode dropped: header_parse_error",
}


def frame_max(p: int) -> int:
    return p + FRAME_OVERHEAD


def wire_max(p: int) -> int:
    n = frame_max(p)
    return n + n // 254 + 1 + 1


@pytest.fixture(scope="module", params=[False, True], ids=["crc-bitwise", "crc-table"])
def lib(request, tmp_path_factory):
    shim = device_build.build_shim(tmp_path_factory.mktemp("device-shim"), crc_table=request.param)
    shim.crc_table = request.param
    return shim


# ---- messages and their records ------------------------------------------------


def split_ns(ns: int) -> tuple[int, int]:
    return wire_peer.ns_to_timestamp(ns)


def wrap64(v: int) -> int:
    return (v + 2**63) % 2**64 - 2**63


def record(sid: int, seq: int, seconds: int, nanos: int, payload: bytes) -> bytes:
    return struct.pack("<IIqiI", sid, seq, seconds, nanos, len(payload)) + payload


def width_value(rng: random.Random, width: int) -> int:
    """A uint32 whose varint takes `width` bytes (0: the value 0, left out of the header)."""
    if width == 0:
        return 0
    return rng.randint(1 << (7 * (width - 1)), min((1 << (7 * width)) - 1, 2**32 - 1))


SPECIAL_NS = [0, 1, -1, 999_999_999, -999_999_999, 1_000_000_000, -1_000_000_000,
              INT64_MAX, INT64_MIN, INT64_MIN + 1, INT64_MAX - 999_999_999, 2**31 * 10**9]


def random_ns(rng: random.Random) -> int:
    r = rng.random()
    if r < 0.2:
        return rng.choice(SPECIAL_NS)
    if r < 0.5:
        return rng.randint(INT64_MIN, INT64_MAX)
    return rng.randint(-(10**12), 10**18)


def random_payload(rng: random.Random) -> bytes:
    r = rng.random()
    if r < 0.45:
        n = rng.randint(0, 64)
    elif r < 0.75:
        n = rng.randint(0, 600)
    elif r < 0.95:  # around the COBS group boundaries
        n = max(0, rng.choice([254, 508, 762, 1016]) - FRAME_OVERHEAD + rng.randint(-45, 45))
    else:
        n = rng.randint(0, MAX_PAYLOAD)
    kind = rng.random()
    if kind < 0.45:
        return rng.randbytes(n)
    if kind < 0.6:
        return bytes(n)  # all zeros: a group per byte
    if kind < 0.8:
        return bytes(rng.randint(1, 255) for _ in range(n)) if n < 64 else rng.randbytes(n).replace(b"\0", b"\1")
    data = bytearray(rng.randbytes(n))  # sparse zeros
    for _ in range(n // 16):
        data[rng.randrange(n)] = 0
    return bytes(data)


def random_messages(rng: random.Random, count: int) -> list[tuple[int, int, int, bytes]]:
    out = []
    for _ in range(count):
        out.append((width_value(rng, rng.randint(0, 5)), width_value(rng, rng.randint(0, 5)),
                    random_ns(rng), random_payload(rng)))
    return out


def records(messages) -> bytes:
    return b"".join(record(sid, seq, *split_ns(ns), p) for sid, seq, ns, p in messages)


# ---- calling the shim ----------------------------------------------------------


def device_encode(lib, messages, mode: int = 0) -> bytes:
    cap = sum(wire_max(len(m[3])) for m in messages)
    out = ctypes.create_string_buffer(cap)
    n = lib.shim_encode(records(messages), len(messages), mode, out, cap)
    assert n > 0
    return out.raw[:n]


def device_decode(lib, data: bytes, *, frame_cap: int = frame_max(MAX_PAYLOAD), chunk: int = 1 << 30):
    """(events, counts): events are ("frame", sid, seq, ts_ns, payload) or ("drop", reason)."""
    cap = 2 * len(data) + 64
    out = ctypes.create_string_buffer(cap)
    counts = (ctypes.c_uint32 * 7)()
    n = lib.shim_decode(data, len(data), frame_cap, chunk, out, cap, counts)
    assert n != ctypes.c_size_t(-1).value
    raw, events, at = out.raw[:n], [], 0
    while at < n:
        kind = raw[at]
        if kind == 0:
            sid, seq, seconds, nanos, length = struct.unpack_from("<IIqiI", raw, at + 1)
            at += 25
            events.append(("frame", sid, seq, wrap64(seconds * 10**9 + nanos), raw[at : at + length]))
            at += length
        else:
            events.append(("drop", REASONS[kind - 1]))
            at += 1
    return events, {"frames": counts[0], **{r: counts[1 + i] for i, r in enumerate(REASONS)}}


def host_fields(frames) -> list[tuple]:
    return [("frame", f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]


def frames_of(events) -> list[tuple]:
    return [e for e in events if e[0] == "frame"]


def expected(messages) -> list[tuple]:
    return [("frame", sid, seq, ns, p) for sid, seq, ns, p in messages]


def host_drop_lines(data: bytes) -> list[str]:
    """The host's reason lines for the damaged segments in `data`, in order.

    A fresh process, so that its diagnostic rate limit starts afresh; at most
    ten lines of one reason pass in a burst, so keep to that many.
    """
    code = "import sys, _creader; _creader.deframe(sys.stdin.buffer.read())"
    done = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True, check=True, timeout=60)
    lines = done.stderr.decode().splitlines()
    return [line.split(" (")[0] for line in lines]


# ---- the randomized cross-check -------------------------------------------------


def test_hundred_thousand_frames_both_ways(lib):
    # 10^5 frames with the default CRC; the table form differs only there.
    rng = random.Random(36)
    messages = random_messages(rng, 20_000 if lib.crc_table else 100_000)
    # Library -> host: the host's own encoder writes the same bytes, and its
    # decoder reads back every field.
    ours = device_encode(lib, messages)
    host = b"".join(_creader.encode(sid, seq, ns, p) for sid, seq, ns, p in messages)
    assert ours == host
    frames, consumed = _creader.deframe(ours)
    assert consumed == len(ours)
    assert host_fields(frames) == expected(messages)
    # Host -> library, fed in blocks of a size that cuts frames anywhere.
    events, counts = device_decode(lib, host, chunk=4093)
    assert events == expected(messages)
    assert counts["frames"] == len(messages) and sum(counts[r] for r in REASONS) == 0


def test_independent_encoder_agrees(lib):
    messages = random_messages(random.Random(7), 3000)
    peer = b"".join(wire_peer.encode(sid, seq, ns, p) for sid, seq, ns, p in messages)
    assert device_encode(lib, messages) == peer
    assert device_decode(lib, peer)[0] == expected(messages)


@pytest.mark.parametrize("chunk", [1, 2, 255, 100_000])
def test_feeding_a_byte_or_a_block_at_a_time(lib, chunk):
    messages = random_messages(random.Random(chunk), 800)
    data = b"\0\0" + b"\0".join(_creader.encode(*m) for m in messages)  # empty segments are skipped
    assert device_decode(lib, data, chunk=chunk)[0] == expected(messages)


def test_callback_encoder_writes_what_the_buffer_encoder_writes(lib):
    messages = random_messages(random.Random(11), 3000)
    assert device_encode(lib, messages, mode=1) == device_encode(lib, messages, mode=0)


# ---- sizes ---------------------------------------------------------------------------


WORST = (2**32 - 1, 2**32 - 1, INT64_MIN + 1)  # the longest header: 36 bytes


@pytest.mark.parametrize("p", [0, 1, 100, 214, 215, 216, 469, 470, 1000, MAX_PAYLOAD])
def test_buffer_sizes_from_the_macros_are_enough_and_tight(lib, p):
    sid, seq, ns = WORST
    rec = record(sid, seq, *split_ns(ns), b"\0" * (p // 2) + b"\xff" * (p - p // 2))
    wire = _creader.encode(sid, seq, ns, rec[24:])
    assert len(wire) <= wire_max(p)
    out = ctypes.create_string_buffer(wire_max(p))
    n = lib.shim_encode_into(rec, out, wire_max(p))
    assert out.raw[:n] == wire
    assert lib.shim_encode_into(rec, out, len(wire) - 1) == 0
    # A frame buffer of frame_max(p) bytes takes the frame, one byte less does not.
    assert device_decode(lib, wire, frame_cap=frame_max(p))[0] == expected([(sid, seq, ns, rec[24:])])
    assert device_decode(lib, wire, frame_cap=frame_max(p) - 1)[0] == [("drop", "oversized")]


def test_oversized_frame_is_counted_once_and_the_next_one_decodes(lib):
    big, small = (1, 1, 0, b"x" * 300), (2, 2, 0, b"ok")
    data = _creader.encode(*big) + _creader.encode(*small)
    events, counts = device_decode(lib, data, frame_cap=frame_max(64), chunk=1)
    assert events == [("drop", "oversized"), *expected([small])]
    assert counts["oversized"] == 1 and counts["frames"] == 1


# ---- damaged input --------------------------------------------------------------------


def crc(frame: bytes) -> bytes:
    return wire_peer.crc16(frame).to_bytes(2, "little")


def framed(frame: bytes) -> bytes:
    return cobs.encode(frame) + b"\0"


GOOD = wire_peer.encode_frame(5, 6, 7, 8, b"payload")
DAMAGED = {
    "cobs": [b"\x05ab\0", b"\x02a\x09abc\0", b"\xff" + b"a" * 100 + b"\0"],
    "frame_too_short": [b"\x01\0", b"\x02\x07\0", b"\x03ab\0"],
    "header_len_overflow": [framed(b"\x05" + b"\x01" * 6), framed(b"\xff" + b"\x01" * 200)],
    "crc_mismatch": [framed(GOOD[:-1] + bytes([GOOD[-1] ^ 1])), framed(GOOD[:3] + b"\x55" + GOOD[4:])],
    "header_parse_error": [
        framed(body + crc(body))
        for body in (
            b"\x02\x08\xff" + b"p",  # truncated varint
            b"\x02\x00\x01",  # field number 0
            b"\x06\x08\xff\xff\xff\xff\x1f",  # stream id above 2^32 - 1
            b"\x02\x0b\x01",  # a group
            b"\x03\x1a\x05\x08",  # timestamp longer than the header
            b"\x03\x21\x01\x02",  # an unknown 64-bit field cut short
            b"\x02\x0a\x01",  # stream id with the wrong wire type
        )
    ],
}


def test_every_damaged_segment_is_dropped_for_the_hosts_reason(lib):
    cases = [(reason, seg) for reason, segs in DAMAGED.items() for seg in segs]
    good = _creader.encode(1, 2, 3, b"between")
    data = good + b"".join(seg + good for _, seg in cases)
    events, _ = device_decode(lib, data)
    drops = [e[1] for e in events if e[0] == "drop"]
    assert drops == [reason for reason, _ in cases]
    assert len(frames_of(events)) == len(cases) + 1
    assert host_drop_lines(data) == [HOST_LINES[r] for r in drops]


def mutate(rng: random.Random, seg: bytes) -> bytes:
    """One segment (with its delimiter) damaged in one of the ways a line damages it."""
    body = bytearray(seg[:-1])
    kind = rng.randrange(5)
    i = rng.randrange(len(body))
    if kind == 0:
        body[i] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del body[i:]
    elif kind == 2:
        body.insert(i, rng.randrange(1, 256))
    elif kind == 3:
        del body[i]
    else:
        body[i] = rng.randrange(1, 256)
    return bytes(body) + b"\0"


def test_random_damage_keeps_the_same_frames_and_reasons(lib):
    rng = random.Random(99)
    messages = random_messages(rng, 4000)
    segments = [_creader.encode(*m) for m in messages]
    damaged = rng.sample(range(len(segments)), 1500)
    for i in damaged:
        segments[i] = mutate(rng, segments[i])
    data = b"".join(segments)
    events, counts = device_decode(lib, data)
    frames, consumed = _creader.deframe(data)
    assert frames_of(events) == host_fields(frames)
    # The reasons, a few of each (the host's lines are rate-limited), in one stream.
    picked, seen = [], {}
    for seg in (segments[i] for i in damaged[:400]):
        events = device_decode(lib, seg)[0]  # a flipped bit may have cut it in two
        if len(events) == 1 and events[0][0] == "drop" and seen.get(events[0][1], 0) < 8:
            seen[events[0][1]] = seen.get(events[0][1], 0) + 1
            picked.append((events[0][1], seg))
    assert set(seen) >= {"cobs", "crc_mismatch", "header_len_overflow"}
    assert host_drop_lines(b"".join(s for _, s in picked)) == [HOST_LINES[r] for r, _ in picked]


def random_header(rng: random.Random) -> bytes:
    """A header in any form: valid variants of the protobuf encoding, and damaged ones."""
    def varint(v: int, extra: int = 0) -> bytes:
        out = bytearray()
        while True:
            out.append((v & 0x7F) | 0x80)
            v >>= 7
            if v == 0:
                break
        out += b"\x80" * extra
        out[-1] &= 0x7F
        return bytes(out)

    def field(rng) -> bytes:
        kind = rng.randrange(9)
        if kind == 0:
            return b"\x08" + varint(rng.randrange(2**32), rng.randrange(3))
        if kind == 1:
            return b"\x10" + varint(rng.choice([0, 1, 2**32 - 1, 2**32, 2**35]), rng.randrange(2))
        if kind in (2, 3):
            inner = b""
            for _ in range(rng.randrange(3)):
                if rng.random() < 0.5:
                    inner += b"\x08" + varint(rng.randrange(2**64), rng.randrange(2))
                else:
                    nanos = rng.choice([0, 5, -5, 2**31 - 1, -(2**31), 2**31, 2**32 - 1])
                    # Sign-extended to 64 bits as protobuf writes it, or cut to 32.
                    inner += b"\x10" + varint(nanos % 2**64 if rng.random() < 0.7 else nanos % 2**32)
            return b"\x1a" + varint(len(inner), rng.randrange(2)) + inner
        if kind == 4:  # unknown fields of each wire type, and invalid ones
            number = rng.choice([4, 5, 15, 16, 2047, 2**28])
            wire = rng.randrange(8)
            body = {0: varint(rng.randrange(2**70)), 1: rng.randbytes(8), 2: b"\x03abc", 5: rng.randbytes(4)}
            return varint(number << 3 | wire, rng.randrange(2)) + body.get(wire, b"")
        if kind == 5:  # a known field with another wire type
            return bytes([rng.choice([0x09, 0x0A, 0x0D, 0x11, 0x18, 0x1D])]) + rng.randbytes(rng.randrange(5))
        if kind == 6:
            return rng.randbytes(rng.randrange(1, 6))
        if kind == 7:  # a key varint with bits beyond 32
            return rng.choice([b"\x88\x80\x80\x80\x80\x00", b"\x88\x80\x80\x80\x10", b"\x88\xff\xff\xff\xff\x7f",
                               b"\xf8\xff\xff\xff\xff\xff\xff\xff\xff\x01"]) + b"\x00"
        return b"\x08" + varint(rng.randrange(2**32))

    header = b"".join(field(rng) for _ in range(rng.randrange(4)))
    if rng.random() < 0.2 and header:
        header = header[: rng.randrange(len(header))]
    return header[:255]


def test_headers_in_any_form_are_accepted_and_rejected_as_the_host_does(lib):
    rng = random.Random(5)
    segments = []
    for _ in range(20000):
        header = random_header(rng)
        body = bytes([len(header)]) + header + rng.randbytes(rng.randrange(4))
        segments.append(framed(body + crc(body)))
    data = b"".join(segments)
    events, counts = device_decode(lib, data)
    frames, _ = _creader.deframe(data)
    assert frames_of(events) == host_fields(frames)
    assert counts["frames"] > 2000 and counts["header_parse_error"] > 2000  # both kinds were made


# ---- the encoder through a write callback that refuses ----------------------------------


@pytest.mark.parametrize("refuse_at", [0, 1, 5, 30, 300])
def test_a_refused_write_costs_only_its_frame(lib, refuse_at):
    messages = [(1, i, i, bytes([i]) * 400) for i in range(4)]
    cap = sum(wire_max(400) for _ in messages) + 8
    out = ctypes.create_string_buffer(cap)
    ends = (ctypes.c_int * 4)()
    n = lib.shim_encode_refusing(records(messages), 4, refuse_at, out, cap, ends)
    assert list(ends) == [0, 1, 1, 1]
    frames, consumed = _creader.deframe(out.raw[:n])
    assert host_fields(frames) == expected(messages[1:]) and consumed == n
    assert frames_of(device_decode(lib, out.raw[:n])[0]) == expected(messages[1:])


# ---- the README's examples, built and run --------------------------------------------

EXAMPLES = device_build.DEVICE / "examples"


def build_example(out, name: str, sources: list, includes: list) -> str:
    target = str(out / name)
    subprocess.run(
        [device_build.host_cc(), *device_build.WARNINGS, "-O2", f"-I{device_build.INCLUDE}",
         *(f"-I{i}" for i in includes), *map(str, sources), *map(str, device_build.LIBRARY_SOURCES), "-o", target],
        check=True,
    )
    return target


def test_usb_cdc_example_answers_a_frame_given_in_packets(tmp_path):
    usb = EXAMPLES / "usb_cdc"
    exe = build_example(tmp_path, "usb_cdc", [usb / "usb_cdc_example.c", usb / "usb_cdc_stub.c"], [usb])
    sent_hex, not_sent = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()
    frames, _ = _creader.deframe(bytes.fromhex(sent_hex))
    assert host_fields(frames) == [("frame", 9, 4, 0, b"ping"), ("frame", 1, 0, 1_500_000_000, b"telemetry")]
    assert not_sent == "0"
    tools = device_build.arm_tools()
    if tools is not None:  # and as firmware code, for the smallest core
        subprocess.run([tools["cc"], "-mcpu=cortex-m0plus", "-mthumb", "-Os", *device_build.WARNINGS,
                        f"-I{device_build.INCLUDE}", f"-I{usb}", "-c", str(usb / "usb_cdc_example.c"),
                        "-o", str(tmp_path / "usb_cdc_example.o")], check=True)


def test_linux_tty_example_talks_to_the_host_over_a_pty(tmp_path):
    exe = build_example(tmp_path, "tty_peer", [EXAMPLES / "linux_tty" / "tty_peer.c"], [])
    master, slave = os.openpty()
    # The slave stays open here too, so that the master never reads EIO
    # before the program has opened it.
    proc = subprocess.Popen([exe, os.ttyname(slave), "3"], stdout=subprocess.PIPE, text=True)
    try:
        data, frames = b"", []
        while len(frames) < 3:
            ready, _, _ = select.select([master], [], [], 30)
            assert ready, "tty_peer sent nothing"
            data += os.read(master, 4096)
            frames, _ = _creader.deframe(data)
        assert [(f.stream_id, f.seq, bytes(f.payload)) for f in frames] == [
            (1, i, f"hello {i}".encode()) for i in range(3)]
        os.write(master, _creader.encode(5, 6, -7, b"host says hi"))
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        os.close(master)
        os.close(slave)
    assert proc.returncode == 0
    assert out == "stream=5 seq=6 ts_ns=-7 payload=host says hi\n"


@pytest.mark.parametrize("path", ["examples/uart_bare_metal/main.c", "examples/usb_cdc/usb_cdc_example.c",
                                  "examples/linux_tty/tty_peer.c"])
def test_readme_shows_each_example_as_built(path):
    readme = (device_build.DEVICE / "README.md").read_text()
    assert f"```c\n{(device_build.DEVICE / path).read_text()}```" in readme
