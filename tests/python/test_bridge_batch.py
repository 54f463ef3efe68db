"""The bridge's batch layout: what it packs from a poll's arrays a subscriber
takes apart frame for frame, samples stay within their bounds, and an index
that breaks the layout is refused, whatever it claims."""

from __future__ import annotations

import struct

import pytest

from creader import _bus_batch
from creader._bus_batch import HEADER, MAX_SAMPLE_FRAMES, MAX_SAMPLE_PAYLOAD
from creader._stream_runs import stream_runs
from support.frame_arrays import arrays_of

WRAP = 1 << 32


def packed(frames: list[tuple[int, int, int, bytes]], start: int = 0, end: int | None = None,
           first_offset: int = 0) -> tuple[bytes, bytes]:
    """(attachment, payload) of ``frames[start:end]`` as the bridge packs them."""
    a = arrays_of(frames, first_offset)
    end = len(frames) if end is None else end
    payload = a.payload[a.offsets[start]:a.offsets[end]].tobytes()
    return _bus_batch.pack(a.stream_id[start], a.ts_ns[start:end], a.offsets[start:end + 1], a.seq[start:end]), payload


@pytest.mark.parametrize("frames, start, end, first_offset", [
    pytest.param([(3, 7, 11, b"one")], 0, 1, 0, id="one-frame"),
    pytest.param([(3, (WRAP - 2 + i) % WRAP, -5 + i, bytes([i]) * (i % 3)) for i in range(6)], 0, 6, 0,
                 id="empty-payloads-negative-ts-across-the-wrap"),
    pytest.param([(9, i, 10**18 + i, b"%d" % i) for i in range(8)], 2, 6, 0, id="a-slice-of-a-batch"),
    pytest.param([(9, i, i, b"x" * i) for i in range(5)], 0, 5, 4096, id="offsets-not-from-zero"),
])
def test_a_packed_batch_unpacks_frame_for_frame(frames, start, end, first_offset):
    attachment, payload = packed(frames, start, end, first_offset)
    assert len(attachment) == 24 + 20 * (end - start)
    index = _bus_batch.unpack(attachment, len(payload), frames[0][0])
    got = [(s, t, payload[index.offsets[i]:index.offsets[i + 1]]) for i, (s, t) in enumerate(zip(index.seq, index.ts_ns))]
    assert got == [(s, t, p) for _, s, t, p in frames[start:end]]


def test_the_layout_is_the_documented_bytes():
    # What a subscriber in another language reads: little-endian, 8-aligned sections.
    attachment, payload = packed([(5, 100, -1, b"ab"), (5, 101, 2, b"")])
    assert attachment == (b"crb1" + struct.pack("<III", 5, 2, 0) + struct.pack("<qq", -1, 2)
                          + struct.pack("<QQQ", 0, 2, 2) + struct.pack("<II", 100, 101))
    assert payload == b"ab"


@pytest.mark.parametrize("sizes, pieces", [
    pytest.param([16] * 3000, [1024, 1024, 952], id="small-frames-by-count"),
    pytest.param([1024] * 100, [32, 32, 32, 4], id="1KiB-frames-by-bytes"),
    pytest.param([16, 16, 100_000, 16], [2, 1, 1], id="a-large-frame-alone"),
    pytest.param([MAX_SAMPLE_PAYLOAD + 1], [1], id="one-frame-over-the-bound"),
    pytest.param([], [], id="nothing"),
])
def test_samples_keep_within_their_bounds(sizes, pieces):
    a = arrays_of([(1, i, 0, bytes(n)) for i, n in enumerate(sizes)])
    spans = _bus_batch.spans(a.offsets, 0, len(sizes))
    assert [past - first for first, past in spans] == pieces
    assert [first for first, _ in spans] == [sum(pieces[:k]) for k in range(len(pieces))]
    for first, past in spans:
        assert past - first == 1 or (past - first <= MAX_SAMPLE_FRAMES
                                     and a.offsets[past] - a.offsets[first] <= MAX_SAMPLE_PAYLOAD)


def _edit(attachment: bytes, at: int, fmt: str, value: int | bytes) -> bytes:
    raw = bytearray(attachment)
    struct.pack_into(fmt, raw, at, value)
    return bytes(raw)


GOOD, GOOD_PAYLOAD = packed([(4, 10 + i, i, b"abc"[:i]) for i in range(4)])  # offsets 0, 0, 1, 3, 6
OFFSETS_AT = HEADER.size + 8 * 4

MALFORMED = [
    pytest.param(b"", id="empty"),
    pytest.param(GOOD[:16], id="no-frames"),
    pytest.param(GOOD[:-1], id="one-byte-short"),
    pytest.param(GOOD + bytes(20), id="more-frames-than-it-says"),
    pytest.param(_edit(GOOD, 8, "<I", 1 << 30), id="claims-a-billion-frames"),
    pytest.param(_edit(GOOD, 0, "4s", b"crb2"), id="another-layout"),
    pytest.param(_edit(GOOD, 12, "<I", 1), id="reserved-not-zero"),
    pytest.param(_edit(GOOD, 4, "<I", 5), id="another-stream"),
    pytest.param(_edit(GOOD, OFFSETS_AT + 24, "<Q", 0), id="an-offset-goes-down"),
    pytest.param(_edit(GOOD, OFFSETS_AT + 32, "<Q", 7), id="offsets-past-the-payload"),
    pytest.param(_edit(GOOD, OFFSETS_AT, "<Q", 1 << 63), id="first-offset-past-the-rest"),
]


@pytest.mark.parametrize("attachment", MALFORMED)
def test_an_index_that_breaks_the_layout_is_refused(attachment):
    assert _bus_batch.unpack(GOOD, len(GOOD_PAYLOAD), 4).seq == (10, 11, 12, 13)
    with pytest.raises(ValueError):
        _bus_batch.unpack(attachment, len(GOOD_PAYLOAD), 4)


@pytest.mark.parametrize("ids, runs", [
    ([], []),
    ([7] * 5, [(7, 0, 5)]),
    ([1, 1, 2, 2, 2, 1, 3], [(1, 0, 2), (2, 2, 5), (1, 5, 6), (3, 6, 7)]),
    ([WRAP - 1, 0], [(WRAP - 1, 0, 1), (0, 1, 2)]),
])
def test_stream_runs(ids, runs):
    assert stream_runs(arrays_of([(sid, 0, 0, b"") for sid in ids]).stream_id) == runs
