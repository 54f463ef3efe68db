"""Reader.poll_arrays and the session's arrays(): a batch as five arrays,
with poll_batch's order, loss counts and stop, and memory that lives as long
as any view of it."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import random
import threading
import time

import pytest

import _creader
import creader
from support.waiting import io_threads, wait_for


def rows(arrays) -> list[tuple[int, int, int, bytes]]:
    """(stream_id, seq, ts_ns, payload) per frame, read through the arrays."""
    payload, offsets = bytes(arrays.payload), arrays.offsets.tolist()
    return [
        (sid, seq, ts, payload[offsets[i] : offsets[i + 1]])
        for i, (sid, seq, ts) in enumerate(zip(arrays.stream_id.tolist(), arrays.seq.tolist(), arrays.ts_ns.tolist()))
    ]


def poll_rows_until(reader, count: int, timeout: float = 10.0) -> list[tuple[int, int, int, bytes]]:
    got: list = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += rows(reader.poll_arrays(100))
    return got


def test_frames_arrive_in_order_byte_for_byte_with_empty_payloads(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    rng = random.Random(11)
    sent = []
    for seq in range(400):
        payload = rng.randbytes(rng.choice([0, 0, 1, 7, 16, 255, 1000, 4096]))
        sent.append((rng.randrange(2**32), seq, rng.randrange(-(2**63), 2**63), payload))
        device.send(*sent[-1])
    assert poll_rows_until(r, len(sent)) == sent
    assert r.dropped() == 0


@pytest.mark.parametrize(
    "name, fmt, itemsize",
    [("stream_id", "I", 4), ("seq", "I", 4), ("ts_ns", "q", 8), ("offsets", "Q", 8), ("payload", "B", 1)],
)
def test_each_array_is_a_read_only_buffer_with_its_format(device, reader_factory, name, fmt, itemsize):
    r = reader_factory(device.path)
    r.start()
    for seq in range(3):
        device.send(1, seq, 5, b"ab" * seq)
    assert wait_for(lambda: r.stats()["frames_in"] == 3)
    arrays = r.poll_arrays(0)
    view = getattr(arrays, name)
    assert (view.format, view.itemsize, view.readonly, view.ndim, view.c_contiguous) == (fmt, itemsize, True, 1, True)
    assert len(view) == {"offsets": 4, "payload": 6}.get(name, 3)
    with pytest.raises(TypeError):
        view[0] = 0
    assert view.tolist()[:2] == {"stream_id": [1, 1], "seq": [0, 1], "ts_ns": [5, 5], "offsets": [0, 0],
                                 "payload": [ord("a"), ord("b")]}[name]


def test_views_outlive_the_batch_and_the_reader(device):
    r = _creader.Reader(device.path)
    r.start()
    device.send(3, 9, 77, b"kept bytes")
    device.send(3, 10, 78, b"")
    assert wait_for(lambda: r.stats()["frames_in"] == 2)
    arrays = r.poll_arrays(0)
    payload, offsets, ts = arrays.payload, arrays.offsets, arrays.ts_ns
    r.stop()
    del arrays, r
    gc.collect()
    # New batches of the same size would reuse freed memory: make some.
    filler = [bytes(64) for _ in range(1000)]
    assert (bytes(payload), offsets.tolist(), ts.tolist()) == (b"kept bytes", [0, 10, 10], [77, 78])
    del filler


def test_a_wait_that_expires_gives_an_empty_batch(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    started = time.monotonic()
    arrays = r.poll_arrays(50)
    assert time.monotonic() - started >= 0.04
    assert (len(arrays), arrays.offsets.tolist(), bytes(arrays.payload), arrays.seq.tolist()) == (0, [0], b"", [])
    assert not arrays


def test_max_frames_and_the_frames_lost_to_the_bound(device, reader_factory):
    r = reader_factory(device.path, max_depth=5)
    r.start()
    for seq in range(8):
        device.send(1, seq)
    assert wait_for(lambda: r.dropped() == 3)
    assert r.poll_arrays(0, 2).seq.tolist() == [3, 4]
    assert r.poll_arrays(0, 0).seq.tolist() == [5, 6, 7]
    assert r.stats()["inbox_dropped"] == 3


def test_a_stop_from_another_thread_ends_the_wait(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    result: list = []
    waiter = threading.Thread(target=lambda: result.append(r.poll_arrays(60_000)))
    waiter.start()
    # The waiter may not be waiting yet: a stop before the call ends it at once too.
    r.stop()
    waiter.join(timeout=10)
    assert not waiter.is_alive() and len(result[0]) == 0


def test_requeue_puts_a_batch_back_first_and_it_stays_valid(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    for seq in range(4):
        device.send(2, seq, seq, bytes([seq]) * seq)
    assert wait_for(lambda: r.stats()["frames_in"] == 4)
    first = r.poll_arrays(0, 2)
    r.requeue(first)
    r.requeue([r.poll_arrays(0, 1)])  # its first frame again, in a list: still in front
    got = r.poll_batch(0)
    assert [(f.seq, bytes(f.payload)) for f in got] == [(seq, bytes([seq]) * seq) for seq in range(4)]
    assert rows(first) == [(2, 0, 0, b""), (2, 1, 1, b"\x01")]


def test_frame_arrays_come_only_from_a_reader():
    with pytest.raises(TypeError):
        _creader.FrameArrays()


def test_numpy_reads_the_arrays_without_a_copy(device, reader_factory):
    np = pytest.importorskip("numpy")
    imu = np.dtype([("ax", "<f4"), ("ay", "<f4"), ("az", "<f4"), ("count", "<u4")])
    r = reader_factory(device.path)
    r.start()
    samples = np.array([(i, -i, 0.5, i) for i in range(50)], dtype=imu)
    for i, sample in enumerate(samples):
        device.send(4, i, 1_000 * i, sample.tobytes())
    assert wait_for(lambda: r.stats()["frames_in"] == 50)
    arrays = r.poll_arrays(0)
    decoded = np.frombuffer(arrays.payload, dtype=imu)
    ts = np.asarray(arrays.ts_ns)
    assert (decoded == samples).all() and not decoded.flags.writeable
    assert ts.dtype == np.int64 and ts.tolist() == [1_000 * i for i in range(50)]
    assert np.asarray(arrays.offsets).dtype == np.uint64 and np.asarray(arrays.seq).dtype == np.uint32
    # The arrays are views of the batch's one block, not copies.
    payload = arrays.payload
    assert np.shares_memory(np.frombuffer(payload, dtype=np.uint8), decoded)


@pytest.mark.parametrize("timeout", [None, 0.05])
def test_session_arrays_hand_out_every_frame_and_end_at_the_stop(device, timeout):
    session = creader.open(device.path)
    try:
        assert wait_for(lambda: io_threads() == 1)
        seen: list[int] = []
        outcome: list[object] = []

        def consume() -> None:
            try:
                for arrays in session.arrays(timeout):
                    seen.extend(arrays.seq.tolist())
                outcome.append("ended")
            except BaseException as e:  # noqa: BLE001 - reported by the assertion below
                outcome.append(e)

        consumer = threading.Thread(target=consume)
        consumer.start()
        for seq in range(300):
            device.send(1, seq, 1_000_000 + seq, b"x" * (seq % 5))
        assert wait_for(lambda: len(seen) == 300)
        session.stop()
        consumer.join(timeout=10)
        assert not consumer.is_alive()
        assert outcome == ["ended"] and seen == list(range(300))
        assert session.dropped() == 0
    finally:
        session.stop()


def test_session_arrays_left_early_keep_the_frames_not_taken(device):
    with creader.open(device.path) as session:
        for seq in range(6):
            device.send(1, seq, 1_700_000_000_000_000_000 + seq, b"p")
        assert wait_for(lambda: session.native.stats()["frames_in"] == 6)
        with contextlib.closing(session.arrays(max_frames=4)) as batches:
            assert next(batches).seq.tolist() == [0, 1, 2, 3]
        # What the generator handed out is the consumer's; the rest is queued.
        assert [f.seq for f in session.poll(0)] == [4, 5]


def test_async_arrays(device):
    async def main() -> list[int]:
        with creader.open(device.path) as session:
            for seq in range(5):
                device.send(1, seq, 0, b"q")
            seqs: list[int] = []
            async with contextlib.aclosing(session.aarrays(timeout=10)) as batches:
                async for arrays in batches:
                    seqs += arrays.seq.tolist()
                    if len(seqs) >= 5:
                        break
            return seqs

    assert asyncio.run(main()) == [0, 1, 2, 3, 4]
