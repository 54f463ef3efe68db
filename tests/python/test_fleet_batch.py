"""creader.fleet reads both layouts a bridge publishes, single frames and
batches, and keeps its counts exact across them; a hostile publisher's
samples are counted and skipped, never trusted.

A publisher in this process stands in for bridges, so every sample and
every hole in the numbering is the test's. Sessions have multicast
scouting and gossip off and use explicit tcp/127.0.0.1 endpoints.
"""

from __future__ import annotations

import itertools
import struct

import pytest

from support.command_process import free_port
from support.frame_arrays import arrays_of
from support.waiting import wait_for

zenoh = pytest.importorskip("zenoh")

from creader import _bus, _bus_batch, fleet  # noqa: E402  (after the skip: fleet needs zenoh)

PROBE = "probe"


class Publisher:
    """Puts samples on the stream keys of one device, as a bridge would, or not."""

    def __init__(self, peer: fleet.Fleet, device: str) -> None:
        self._session = peer.session
        self._device = device

    def raw(self, stream_id: int | str, payload: bytes, attachment: bytes | None) -> None:
        self._session.put(_bus.stream_key(self._device, stream_id), payload, attachment=attachment,
                          congestion_control=zenoh.CongestionControl.BLOCK)

    def single(self, stream_id: int, seq: int) -> None:
        self.raw(stream_id, payload_of(seq), _bus.ATTACHMENT.pack(stream_id, seq, ts_of(seq)))

    def batch(self, stream_id: int, seqs: list[int]) -> None:
        a = arrays_of([(stream_id, seq, ts_of(seq), payload_of(seq)) for seq in seqs], first_offset=3)
        self.raw(stream_id, a.payload[3:].tobytes(), _bus_batch.pack(stream_id, a.ts_ns, a.offsets, a.seq))


def payload_of(seq: int) -> bytes:
    return seq.to_bytes(4, "little") * (seq % 4)  # empty payloads among them


def ts_of(seq: int) -> int:
    return 1000 * seq - 7


@pytest.fixture
def bus():
    """(the subscriber's Fleet, a peer's Fleet); the route between them stands."""
    port = free_port()
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{port}"], scouting=False) as subscriber, \
            fleet.Fleet(connect=[f"tcp/127.0.0.1:{port}"], scouting=False) as peer:
        yield subscriber, peer


def subscribe_primed(subscriber: fleet.Fleet, peer: fleet.Fleet) -> fleet.Subscription:
    """A subscription to every device, once a probe from ``peer`` got through."""
    sub = subscriber.subscribe(timeout=0.05)
    probe = Publisher(peer, PROBE)
    seqs = itertools.count()
    assert wait_for(lambda: (probe.single(1, next(seqs)), any(f.device == PROBE for f in drain(sub)))[1], 30,
                    interval=0.02)
    return sub


def drain(sub: fleet.Subscription) -> list[fleet.FleetFrame]:
    out = []
    try:
        while True:
            out.append(next(sub))
    except TimeoutError:
        return out


def single(*seqs: int) -> list[tuple[str, list[int]]]:
    return [("single", [seq]) for seq in seqs]


def batch(*seqs: int) -> list[tuple[str, list[int]]]:
    return [("batch", list(seqs))]


# (device, stream) -> the samples put, in order; and what the subscription
# must count for it. Batched and single samples mix on one stream, as from
# a bridge that took one frame in one poll and many in the next, and on
# streams of their own, as from a bridge run with --no-batch.
MIXED = {
    ("a", 1): (batch(0, 1, 2, 3) + single(4) + batch(7, 8, 9) + single(5) + batch(10, 11),
               {"frames": 11, "lost": 1, "duplicates": 0, "reordered": 1, "restarts": 0}),
    ("a", 2): (batch(100, 101, 101, 102) + batch(106, 107) + single(108, 103),
               {"frames": 8, "lost": 2, "duplicates": 1, "reordered": 1, "restarts": 0}),
    ("b", 1): (single(0, 1, 3, 4, 5, 9, 10),
               {"frames": 7, "lost": 4, "duplicates": 0, "reordered": 0, "restarts": 0}),
    ("b", 7): (batch(*range((1 << 32) - 3, 1 << 32), *range(3)) + batch(5, 6, 7),
               {"frames": 9, "lost": 2, "duplicates": 0, "reordered": 0, "restarts": 0}),
}


def test_single_and_batched_samples_give_every_frame_in_order_with_exact_counts(bus):
    sub = subscribe_primed(*bus)
    publishers = {device: Publisher(bus[1], device) for device in ("a", "b")}
    for (device, sid), (samples, _) in MIXED.items():
        for kind, seqs in samples:
            if kind == "single":
                publishers[device].single(sid, seqs[0])
            else:
                publishers[device].batch(sid, seqs)
    want = {key: [seq for _, seqs in samples for seq in seqs] for key, (samples, _) in MIXED.items()}
    got: dict[tuple[str, int], list[fleet.FleetFrame]] = {}

    def complete() -> bool:
        for f in drain(sub):
            got.setdefault((f.device, f.stream_id), []).append(f)
        return all(len(got.get(key, ())) == len(seqs) for key, seqs in want.items())

    assert wait_for(complete, 30), {key: [f.seq for f in frames] for key, frames in got.items()}
    counts = sub.counts()
    for key, seqs in want.items():
        assert [(f.seq, f.ts_ns, f.payload, f.encoding) for f in got[key]] == [
            (seq, ts_of(seq), payload_of(seq), "zenoh/bytes") for seq in seqs], key
        assert counts[key] == MIXED[key][1], key
    assert sub.lost == sum(c["lost"] for c in counts.values()) and sub.malformed == 0


def _good_index(stream_id: int, seqs: list[int]) -> tuple[bytes, bytes]:
    a = arrays_of([(stream_id, seq, 0, b"ab") for seq in seqs])
    return _bus_batch.pack(stream_id, a.ts_ns, a.offsets, a.seq), a.payload.tobytes()


def _edited(at: int, fmt: str, value: int | bytes) -> tuple[str, bytes, bytes]:
    index, payload = _good_index(3, [0, 1, 2])
    raw = bytearray(index)
    struct.pack_into(fmt, raw, at, value)
    return "3", payload, bytes(raw)


# (key's stream id, payload, attachment) of samples no bridge would put.
HOSTILE = [
    pytest.param(("3", b"x", None), id="no-attachment"),
    pytest.param(("3", b"x", b"\x03\x00\x00"), id="a-short-attachment"),
    pytest.param(("3", b"x", _bus.ATTACHMENT.pack(4, 0, 0)), id="a-frame-of-another-stream"),
    pytest.param(("03", b"x", _bus.ATTACHMENT.pack(3, 0, 0)), id="a-key-without-a-stream-id"),
    pytest.param(("3", b"ab" * 3, _good_index(3, [0, 1, 2])[0][:-4]), id="a-cut-index"),
    pytest.param(_edited(8, "<I", 0xFFFFFFFF), id="claims-four-billion-frames"),
    pytest.param(_edited(4, "<I", 4), id="a-batch-of-another-stream"),
    pytest.param(_edited(16 + 3 * 8 + 8, "<Q", 1 << 40), id="an-offset-past-the-payload"),
    pytest.param(("3", b"ab", _good_index(3, [0, 1, 2])[0]), id="a-payload-shorter-than-its-index"),
    pytest.param(_edited(0, "4s", b"crb9"), id="an-unknown-layout"),
]


@pytest.mark.parametrize("hostile", HOSTILE)
def test_a_sample_that_breaks_the_layout_is_counted_and_its_frames_lost(bus, hostile):
    # Good batches around the hostile sample, which stands where seq 3 and
    # 4 would be: they are lost, and counted so; what follows arrives.
    sub = subscribe_primed(*bus)
    pub = Publisher(bus[1], "dev")
    good = [[0, 1, 2], [5, 6, 7]]
    pub.raw(3, *reversed(_good_index(3, good[0])))
    pub.raw(*hostile)
    pub.raw(3, *reversed(_good_index(3, good[1])))
    got: list[fleet.FleetFrame] = []
    assert wait_for(lambda: (got.extend(drain(sub)), len(got) >= 6)[1], 30)
    assert [(f.device, f.stream_id, f.seq, f.payload) for f in got] == [("dev", 3, seq, b"ab") for seq in [0, 1, 2, 5, 6, 7]]
    assert sub.malformed == 1
    assert sub.counts()[("dev", 3)] == {"frames": 6, "lost": 2, "duplicates": 0, "reordered": 0, "restarts": 0}
