"""The Reader end to end, with a pseudo-terminal as the device and the test as the peer."""

from __future__ import annotations

import decimal
import errno
import fractions
import gc
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import _creader
from support import wire_peer
from conftest import BackgroundPoll
from support.waiting import io_threads, wait_for


def frame_tuple(f):
    return (f.stream_id, f.seq, f.ts_ns, bytes(f.payload))


def test_frames_arrive_in_order_byte_for_byte(device, reader_factory, poll_until):
    r = reader_factory(device.path)
    r.start()
    rng = random.Random(7)
    sent = []
    for seq in range(500):
        payload = rng.randbytes(rng.choice([0, 1, 16, 254, 255, 1000, 4096]))
        ts = rng.randrange(-(2**63), 2**63)
        sid = rng.randrange(2**32)
        device.send(sid, seq, ts, payload)
        sent.append((sid, seq, ts, payload))
    got = poll_until(r, len(sent))
    assert [frame_tuple(f) for f in got] == sent
    assert r.dropped() == 0


@pytest.mark.parametrize(
    "ts_ns, seconds, nanos",
    [(-1, 0, -1), (1_500_000_000, 1, 500_000_000), (-1_500_000_000, -1, -500_000_000), (0, 0, 0),
     (2**63 - 1, 9_223_372_036, 854_775_807), (-(2**63), -9_223_372_036, -854_775_808)],
)
def test_send_reaches_the_peer(device, reader_factory, ts_ns, seconds, nanos):
    r = reader_factory(device.path)
    r.start()
    r.send(4_294_967_295, 12, ts_ns, b"\x00hello\x00")
    [f] = device.read_frames(1)
    assert (f.stream_id, f.seq, f.seconds, f.nanos, f.payload) == (4_294_967_295, 12, seconds, nanos, b"\x00hello\x00")


def test_send_accepts_bytes_bytearray_and_str(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    r.send(1, 1, 0, b"abc")
    r.send(stream_id=1, seq=2, ts_ns=0, payload=bytearray(b"def"))
    r.send(1, 3, 0, "\u00e9t\u00e9")
    assert [f.payload for f in device.read_frames(3)] == [b"abc", b"def", "\u00e9t\u00e9".encode()]


@pytest.mark.parametrize(
    "args",
    [
        (-1, 0, 0, b""),
        (2**32, 0, 0, b""),
        (0, 2**32, 0, b""),
        (0, 0, 2**63, b""),
        (0, 0, 1.0, b""),
        (1.0, 0, 0, b""),
        (0, 0, 0, memoryview(b"x")),
        (0, 0, 0, 5),
    ],
)
def test_send_argument_errors_raise_type_error_and_send_nothing(device, reader_factory, args):
    r = reader_factory(device.path)
    r.start()
    with pytest.raises(TypeError):
        r.send(*args)
    r.send(9, 9, 0, b"marker")
    assert [f.seq for f in device.read_frames(1)] == [9]


class RaisingIndex:
    def __index__(self) -> int:
        raise ValueError("no index")


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.send(1, 2, 3),
        lambda r: r.send(1, 2, 3, b"", b""),
        lambda r: r.send(1, 2, 3, payload=b"", extra=1),
        lambda r: r.send(1, 2, 3, b"", seq=2),
        lambda r: r.send(RaisingIndex(), 0, 0, b""),
        lambda r: r.send(0, 0, -(2**63) - 1, b""),
        lambda r: _creader.Reader.send(b"not a reader", 0, 0, 0, b""),
    ],
)
def test_send_signature_errors_raise_type_error_and_send_nothing(device, reader_factory, call):
    r = reader_factory(device.path)
    r.start()
    with pytest.raises(TypeError):
        call(r)
    r.send(seq=9, payload=b"marker", ts_ns=0, stream_id=9)
    assert [(f.stream_id, f.seq, f.payload) for f in device.read_frames(1)] == [(9, 9, b"marker")]


@pytest.mark.parametrize(
    "call",
    [
        lambda: _creader.Reader(b"/nonexistent", max_depth=-1),
        lambda: _creader.Reader(b"/nonexistent", 1.5),
        lambda: _creader.Reader(memoryview(b"/nonexistent")),
        lambda: _creader.Reader(b"/nonexistent").poll_batch(1.0),
        lambda: _creader.Reader(b"/nonexistent").poll_batch(2**31),
        lambda: _creader.Reader(b"/nonexistent").poll_batch(0, -1),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_flood_without_polling_is_bounded_and_counted(device, reader_factory):
    depth, extra = 64, 200
    r = reader_factory(device.path, max_depth=depth)
    r.start()
    for seq in range(depth + extra):
        device.send(1, seq, 0, b"x" * 32)
    assert wait_for(lambda: r.dropped() == extra), r.dropped()
    got = r.poll_batch(0)
    assert [f.seq for f in got] == list(range(extra, depth + extra))


def test_poll_batch_max_frames(device, reader_factory):
    # With max_depth 5, six frames and one drop leave exactly seqs 1 to 5 queued.
    r = reader_factory(device.path, max_depth=5)
    r.start()
    for seq in range(6):
        device.send(1, seq)
    assert wait_for(lambda: r.dropped() == 1)
    assert [f.seq for f in r.poll_batch(0, 2)] == [1, 2]
    assert [f.seq for f in r.poll_batch(0, 0)] == [3, 4, 5]


def test_stop_from_another_thread_wakes_a_waiter(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    waiter = BackgroundPoll(r, 10_000)
    r.stop()
    assert waiter.join(timeout=5) == []  # far below the waiter's 10 s timeout


def test_start_after_stop_waits_again_and_keeps_queued_frames(device, reader_factory):
    r = reader_factory(device.path, max_depth=1)
    r.start()
    device.send(1, 0)
    device.send(1, 1)
    assert wait_for(lambda: r.dropped() == 1)  # the inbox now holds seq 1
    r.stop()
    r.start()
    assert [f.seq for f in r.poll_batch(10_000)] == [1]  # queued before: first, at once
    waiter = BackgroundPoll(r, 10_000)
    device.send(1, 2)  # a poll that waits returns with this frame, not at once empty
    assert [f.seq for f in waiter.join()] == [2]


def test_another_thread_runs_while_poll_waits(device, reader_factory):
    # The frame that ends the wait is written by another Python thread: if
    # poll_batch held the GIL, that thread could not run and the poll would
    # time out empty.
    r = reader_factory(device.path)
    r.start()

    def writer():
        device.send(3, 3, 0, b"from another thread")

    t = threading.Timer(0.05, writer)
    t.start()
    got = r.poll_batch(10_000)
    t.join()
    assert [bytes(f.payload) for f in got] == [b"from another thread"]


def test_path_that_does_not_exist(reader_factory, tmp_path):
    r = reader_factory(str(tmp_path / "missing"))
    r.start()
    assert r.poll_batch(100) == []
    assert r.dropped() == 0


def test_device_vanishes_and_a_new_one_appears_behind_the_same_path(device, reader_factory, poll_until):
    r = reader_factory(device.path)
    r.start()
    device.send(1, 1)
    assert [f.seq for f in poll_until(r, 1)] == [1]
    device.replace()  # the watchdog's first reopen decision is immediate
    r.send(2, 2, 0, b"after")

    def delivered():
        device.send(1, 2)
        return poll_until(r, 1, timeout=0.2)

    got = wait_for(delivered, timeout=15)
    assert got and got[0].seq == 2


def test_start_twice_leaves_one_io_thread(device, reader_factory):
    base = io_threads()
    r = reader_factory(device.path)
    r.start()
    r.start()
    assert wait_for(lambda: io_threads() == base + 1)
    r.stop()
    assert wait_for(lambda: io_threads() == base)


def test_stop_before_start_keeps_the_reader_waiting(device, reader_factory):
    r = reader_factory(device.path)
    r.stop()
    r.start()
    waiter = BackgroundPoll(r, 10_000)
    device.send(5, 5)
    assert [f.seq for f in waiter.join()] == [5]


def test_racing_stops_both_return_with_the_reader_stopped(device, reader_factory):
    r = reader_factory(device.path)
    for _ in range(20):
        r.start()
        threads = [threading.Thread(target=r.stop) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=10)
        assert not any(t.is_alive() for t in threads)
        assert wait_for(lambda: io_threads() == 0)
        assert r.poll_batch(10_000) == []  # stopped: returns at once


def test_dropping_a_started_reader_joins_its_thread(device):
    base = io_threads()
    r = _creader.Reader(device.path)
    r.start()
    assert wait_for(lambda: io_threads() == base + 1)  # the thread names itself
    del r
    gc.collect()
    assert wait_for(lambda: io_threads() == base)


def test_failed_start_leaves_the_reader_stopped():
    # A stack size limit far beyond memory makes thread creation fail; each
    # start() must try again (and fail again) rather than silently do nothing.
    code = textwrap.dedent(
        """
        import _creader
        r = _creader.Reader("/nonexistent")
        for _ in range(2):
            try:
                r.start()
                print("started")
            except OSError as e:
                print("failed" if e.errno else "no-errno")
        """
    )
    import resource

    def huge_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 46, resource.RLIM_INFINITY))

    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, preexec_fn=huge_stack, timeout=60
    )
    if out.stdout.split() == ["started", "started"]:
        pytest.skip("this machine creates threads even with a huge default stack")
    assert out.stdout.split() == ["failed", "failed"], out.stdout + out.stderr


def test_every_waiter_present_at_a_stop_returns_when_start_follows_at_once(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    for _ in range(20):
        waiter = BackgroundPoll(r, 60_000)
        assert wait_for(waiter.inside_the_call)
        r.stop()
        r.start()
        assert waiter.join(timeout=10) == []


def test_a_pop_that_leaves_frames_wakes_another_waiter(device, reader_factory):
    r = reader_factory(device.path)
    r.start()
    workers = [BackgroundPoll(r, 60_000, max_frames=1) for _ in range(4)]
    for w in workers:
        assert wait_for(w.inside_the_call)
    # One write makes one batch and one wake-up.
    device.write(b"".join(wire_peer.encode(1, seq, 0, b"w") for seq in range(4)))
    got = [w.join(timeout=10) for w in workers]
    assert None not in got, "a worker slept while frames waited"
    assert sorted(f.seq for batch in got for f in batch) == [0, 1, 2, 3]


def test_frames_made_where_dropped_frames_were_hold_their_own_messages(device, reader_factory):
    # Each round keeps every seventh Frame and drops the others, whose
    # memory the next round's Frames may take.
    r = reader_factory(device.path)
    r.start()
    kept = []
    for rnd in range(3):
        for seq in range(300):
            device.send(rnd, seq, seq, bytes([seq % 256]) * (seq % 40))
        got: list = []
        assert wait_for(lambda: (got.extend(r.poll_batch(100)), len(got) >= 300)[1], 30)
        kept += got[::7]
        del got
        gc.collect()
    want = [(rnd, seq, seq, bytes([seq % 256]) * (seq % 40)) for rnd in range(3) for seq in range(0, 300, 7)]
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in kept] == want


def test_inbox_is_bounded_by_bytes_oldest_first(device, reader_factory):
    r = reader_factory(device.path, max_bytes=10_000)
    r.start()
    for seq in range(50):
        device.send(1, seq, 0, b"b" * 1000)
    assert wait_for(lambda: r.dropped() == 40), r.dropped()
    assert [f.seq for f in r.poll_batch(0)] == list(range(40, 50))


def test_a_regular_file_is_never_written(tmp_path, reader_factory):
    path = tmp_path / "not-a-tty"
    path.write_bytes(b"original contents")
    with pytest.raises(_creader.NotADeviceError) as raised:
        reader_factory(str(path))
    assert raised.value.errno == errno.ENOTTY and raised.value.filename == str(path)
    assert path.read_bytes() == b"original contents"


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


@pytest.mark.parametrize(
    "call, outcome",
    [
        (lambda r: r.poll_batch(Index(0), Index(1)), []),
        (lambda r: r.poll_batch(0, True), TypeError),  # a bool is no count
        (lambda r: r.poll_batch(decimal.Decimal("5.7")), TypeError),
        (lambda r: r.poll_batch(fractions.Fraction(1, 2)), TypeError),
        (lambda r: r.poll_batch(0, 1.0), TypeError),
        (lambda r: r.send(decimal.Decimal("5.7"), 0, 0, b""), TypeError),
        (lambda r: _creader.Reader("/nonexistent", decimal.Decimal("5")), TypeError),
        (lambda r: _creader.Reader("/nonexistent", max_bytes=1.0e6), TypeError),
        (lambda r: _creader.Reader("/nonexistent", coalesce_us=1_000_001), ValueError),
        (lambda r: _creader.Reader("/nonexistent", coalesce_us=-1), TypeError),
        (lambda r: r.requeue([b"not a frame"]), TypeError),
        (lambda r: _creader.Frame.payload.fget(bytearray(b"x")), TypeError),
    ],
)
def test_integer_and_frame_arguments(reader_factory, call, outcome):
    r = reader_factory("/nonexistent")
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(r)
    else:
        assert call(r) == outcome


@pytest.mark.parametrize("started", [False, True], ids=["constructed", "running"])
def test_init_on_a_constructed_reader_raises_and_changes_nothing(device, reader_factory, poll_until, tmp_path,
                                                                   started):
    r = reader_factory(device.path)
    if started:
        r.start()
    with pytest.raises(RuntimeError, match="constructed already"):
        r.__init__(str(tmp_path / "elsewhere"), 1)
    if not started:
        r.start()
    # Still the same Reader: its device, and its depth (not the 1 asked).
    for seq in range(3):
        device.send(5, seq, 0, b"kept")
    assert [(f.seq, bytes(f.payload)) for f in poll_until(r, 3)] == [(0, b"kept"), (1, b"kept"), (2, b"kept")]
    assert r.dropped() == 0


@pytest.mark.parametrize(
    "code",
    [
        "_creader.Frame.__new__(_creader.Frame).payload",
        "object.__new__(_creader.Frame)",
        "_creader.Frame()",
        "_creader.Reader.__new__(_creader.Reader).start()",
        "_creader.Reader.__new__(_creader.Reader).poll_batch(0)",
        "_creader.Reader.__new__(_creader.Reader).send(1, 1, 1, b'')",
        "_creader.Reader.start(5)",
        "type('Sub', (_creader.Reader,), {'__init__': lambda self: None})().stop()",
    ],
)
def test_objects_made_without_init_raise_type_error(code):
    # A crash here would kill the test process, so each case runs in a child.
    child = f"import _creader\ntry:\n    {code}\nexcept TypeError:\n    print('TypeError')\n"
    proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "TypeError\n", "")
