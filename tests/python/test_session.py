"""creader.open and ReaderSession against a pseudo-terminal device."""

from __future__ import annotations

import asyncio
import contextlib
import pathlib
import threading
import time

import pytest

import creader
from support import wire_peer
from support.waiting import io_threads, wait_for


class Boom(Exception):
    pass


def test_with_block_stops_the_reader_when_the_body_raises(device):
    with pytest.raises(Boom):
        with creader.open(device.path) as session:
            assert wait_for(lambda: io_threads() == 1)
            raise Boom
    assert session.stopped and wait_for(lambda: io_threads() == 0)
    # A stopped reader does not wait: a long poll comes back at once.
    t0 = time.monotonic()
    assert session.poll(30) == []
    assert time.monotonic() - t0 < 10


def test_frames_flow_and_send_accepts_any_buffer(device):
    with creader.open(device.path, max_depth=16) as session:
        assert wait_for(lambda: io_threads() == 1)
        device.send(4, 1, 123, b"one")
        device.send(4, 2, 456, b"two")
        got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in _take(session.frames(timeout=10), 2)]
        assert got == [(4, 1, 123, b"one"), (4, 2, 456, b"two")]
        session.send(9, 1, -1, memoryview(b"view"))
        session.send(9, 2, 0, bytearray(b"array"))
        session.send(stream_id=9, seq=3, ts_ns=5, payload="text")
        peer = device.read_frames(3)
        assert [(f.seq, f.payload) for f in peer] == [(1, b"view"), (2, b"array"), (3, b"text")]
        assert session.dropped() == 0


def _take(it, n):
    out = []
    for f in it:
        out.append(f)
        if len(out) == n:
            break
    return out


@pytest.mark.parametrize("kind", ["frames", "batches", "batches_with_timeout"])
def test_iteration_ends_cleanly_when_stopped_from_another_thread(device, kind):
    session = creader.open(device.path)
    try:
        assert wait_for(lambda: io_threads() == 1)
        seen: list[int] = []
        outcome: list[object] = []

        def consume() -> None:
            try:
                if kind == "frames":
                    for f in session.frames():
                        seen.append(f.seq)
                else:
                    for batch in session.batches(0.05 if kind == "batches_with_timeout" else None):
                        seen.extend(f.seq for f in batch)
                outcome.append("ended")
            except BaseException as e:  # noqa: BLE001 - reported by the assertion below
                outcome.append(e)

        consumer = threading.Thread(target=consume)
        consumer.start()
        for seq in range(3):
            device.send(1, seq, 0, b"x")
        assert wait_for(lambda: len(seen) == 3)
        session.stop()
        consumer.join(timeout=10)
        assert not consumer.is_alive()
        assert outcome == ["ended"] and seen == [0, 1, 2]
    finally:
        session.stop()
    assert wait_for(lambda: io_threads() == 0)


def test_timeouts_per_wait(device):
    with creader.open(device.path) as session:
        batches = session.batches(timeout=0.05)
        assert next(batches) == []  # an expired wait yields an empty batch
        with pytest.raises(TimeoutError, match="no frame arrived within 0.05 s"):
            next(session.frames(timeout=0.05))


def test_a_missing_device_is_not_an_error(tmp_path):
    with creader.open(tmp_path / "not-yet") as session:
        assert session.poll(0.01) == []
        assert session.path == str(tmp_path / "not-yet")
    assert wait_for(lambda: io_threads() == 0)


def test_a_stopped_session_cannot_restart(device):
    with creader.open(device.path) as session:
        pass
    with pytest.raises(RuntimeError, match="cannot be started again"):
        session.start()
    assert wait_for(lambda: io_threads() == 0)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((3,), {}, TypeError, "path must be str, bytes or os.PathLike, not int"),
        (("",), {}, ValueError, "path must not be empty"),
        (("a\0b",), {}, ValueError, "NUL"),
        (("/dev/x",), {"max_depth": 0}, ValueError, "max_depth must be between 1 and"),
        (("/dev/x",), {"max_depth": -5}, ValueError, "max_depth"),
        (("/dev/x",), {"max_depth": 1 << 64}, ValueError, "max_depth"),
        (("/dev/x",), {"max_depth": 4.0}, TypeError, "max_depth must be an int, not float"),
        (("/dev/x",), {"max_depth": True}, TypeError, "max_depth must be an int, not bool"),
        (("/dev/x",), {"reopen_interval": -1}, ValueError, "reopen_interval"),
        (("/dev/x",), {"reopen_interval": float("inf")}, ValueError, "reopen_interval must be a finite"),
        (("/dev/x",), {"reopen_interval": "1"}, TypeError, "reopen_interval"),
        (("/dev/x",), {"coalesce": -0.001}, ValueError, "coalesce"),
        (("/dev/x",), {"coalesce": 1.5}, ValueError, "coalesce must be at most 1 seconds"),
        (("/dev/x",), {"coalesce": None}, TypeError, "coalesce"),
    ],
)
def test_open_checks_arguments_before_starting(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        creader.open(*args, **kwargs)
    assert wait_for(lambda: io_threads() == 0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.poll(-1), ValueError, "timeout must be zero or more seconds"),
        (lambda s: s.poll(None), TypeError, "timeout must be a number of seconds, not NoneType"),
        (lambda s: s.poll(0, -1), ValueError, "max_frames"),
        (lambda s: s.batches(float("nan")), ValueError, "timeout"),
        (lambda s: s.batches(max_frames=1.5), TypeError, "max_frames must be an int"),
        (lambda s: s.frames("1"), TypeError, "timeout must be a number of seconds or None, not str"),
        (lambda s: s.poll(0, linger=-0.001), ValueError, "linger"),
        (lambda s: s.batches(linger=10_000), ValueError, "linger must be at most"),
        (lambda s: s.frames(linger="1"), TypeError, "linger"),
        (lambda s: s.send(-1, 0, 0, b""), ValueError, "stream_id must be between 0 and 4294967295, got -1"),
        (lambda s: s.send(0, 1 << 32, 0, b""), ValueError, "seq"),
        (lambda s: s.send(0, 0, 1 << 63, b""), ValueError, "ts_ns"),
        (lambda s: s.send(0, 0, 1.0, b""), TypeError, "ts_ns must be an int, not float"),
        (lambda s: s.send(0, 0, 0, 5), TypeError, "payload must be bytes-like or str, not int"),
    ],
)
def test_session_calls_check_arguments(device, call, error, message):
    with creader.open(device.path) as session:
        with pytest.raises(error, match=message):
            call(session)
        # Nothing was sent by the failed call: the next frame is the marker.
        session.send(1, 77, 0, b"marker")
        assert [f.seq for f in device.read_frames(1)] == [77]


def test_accepts_path_like(device):
    with creader.open(pathlib.Path(device.path)) as session:
        assert session.path == device.path


def _leave_after_next(session):
    return next(session.frames(timeout=10))


def _leave_with_break(session):
    for f in session.frames(timeout=10):
        return f


def _leave_by_raising(session):
    seen = []
    with pytest.raises(Boom):
        for f in session.frames(timeout=10):
            seen.append(f)
            raise Boom
    return seen[0]


def _leave_async_with_aclosing(session):
    async def main():
        async with contextlib.aclosing(session.aframes(timeout=10)) as frames:
            async for f in frames:
                return f

    return asyncio.run(main())


def _leave_async_without_closing(session):
    async def main():
        async for f in session.aframes(timeout=10):
            return f  # the generator is closed when the loop shuts down

    return asyncio.run(main())


@pytest.mark.parametrize(
    "leave",
    [_leave_after_next, _leave_with_break, _leave_by_raising, _leave_async_with_aclosing, _leave_async_without_closing],
)
def test_leaving_an_iteration_early_keeps_the_rest_of_the_batch(device, leave):
    with creader.open(device.path) as session:
        assert wait_for(lambda: io_threads() == 1)
        # One write, so one read and one batch of ten.
        device.write(b"".join(wire_peer.encode(1, seq, 0, b"x") for seq in range(10)))
        first = leave(session)
        rest: list = []
        assert wait_for(lambda: rest.extend(session.poll(0.05)) or len(rest) >= 9)
        assert [first.seq] + [f.seq for f in rest] == list(range(10))
        assert session.dropped() == 0


@pytest.mark.parametrize(
    "make_path, message",
    [
        (lambda d: (d / "file").write_bytes(b"keep me") and str(d / "file"), "not a character device"),
        (lambda d: str(d), "not a character device"),
        (lambda d: "/dev/null", "not a terminal (a mem device)"),
    ],
)
def test_open_refuses_a_path_that_is_not_a_terminal(tmp_path, make_path, message):
    path = make_path(tmp_path)
    with pytest.raises(creader.NotADeviceError) as raised:
        creader.open(path)
    assert (raised.value.strerror, raised.value.filename) == (message, path)
    assert wait_for(lambda: io_threads() == 0)
    if path.endswith("file"):
        assert (tmp_path / "file").read_bytes() == b"keep me"


@pytest.mark.parametrize("call", [lambda s: s.send(1, 2, 3, b"x"), lambda s: asyncio.run(s.asend(1, 2, 3, b"x"))])
def test_send_on_a_stopped_session_raises(device, call):
    with creader.open(device.path) as session:
        pass
    with pytest.raises(RuntimeError, match="send on a stopped ReaderSession"):
        call(session)


def test_a_coalescing_session_takes_a_trickle_whole_in_order_and_in_few_batches(device):
    wait = 0.05
    with creader.open(device.path, coalesce=wait) as session:
        started = time.monotonic()
        for seq in range(60):
            device.send(1, seq, 0, b"t")
            time.sleep(0.002)  # the pace of a trickle, not a wait for anything
        batches = []
        deadline = time.monotonic() + 30
        while sum(map(len, batches)) < 60 and time.monotonic() < deadline:
            batch = session.poll(0.2)
            if batch:
                batches.append(batch)
        elapsed = time.monotonic() - started
        assert [f.seq for b in batches for f in b] == list(range(60))
        # A wait ends in one read, or in an empty one and a read at the next
        # arrival; one frame after another would be sixty batches.
        assert len(batches) <= 2 * (elapsed // wait + 1) + 1, (len(batches), elapsed)


def test_a_lingering_poll_waits_for_the_first_frame_to_age_and_keeps_the_order(device):
    with creader.open(device.path) as session:
        started = time.monotonic()
        device.send(1, 0, 0, b"first")
        batch = session.poll(30, linger=0.3)
        # The first frame waited its linger before the batch came back.
        assert time.monotonic() - started >= 0.3
        assert [f.seq for f in batch] == [0]
        # Enough frames end the linger: an hour would end the test otherwise.
        for seq in (1, 2):
            device.send(1, seq, 0, b"x")
        got = []
        while len(got) < 2:
            got += session.poll(30, max_frames=2 - len(got), linger=3600)
        assert [f.seq for f in got] == [1, 2]
        # A flood, taken with a millisecond's linger: none lost or reordered.
        sender = threading.Thread(target=lambda: [device.send(2, q, 0, b"p" * 32) for q in range(5000)])
        sender.start()
        seqs = []
        deadline = time.monotonic() + 60
        while len(seqs) < 5000 and time.monotonic() < deadline:
            seqs += [f.seq for f in session.poll(0.2, linger=0.001)]
        sender.join()
        assert seqs == list(range(5000))
        assert session.dropped() == 0
