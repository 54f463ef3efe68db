"""Fault injection against the Reader with a simulated device on pseudo-terminals.

Every scenario ends with the guard's checks: no Python exception in any
thread, no I/O thread left, descriptors as before, resident memory flat after
warm-up, every delivered frame intact, in order and unique, and every lost
frame inside a fault window or counted by dropped().

The serial watchdog spaces reopen decisions at least 10 s apart (only the
first decision of a Reader is immediate), so reconnect cycles run on several
Readers in parallel.
"""

from __future__ import annotations

import os
import random
import threading
import time

import pytest

from conftest import SHARES, Rig
from flood_cost import BURST_LINES, FloodChild
from support import wire_peer
from support.child_reader import losses_accounted, run_memory_limit, run_unread_stderr
from support.pty_device import PtyDevice
from support.waiting import wait_for

pytestmark = pytest.mark.soak


def test_device_vanishes_and_returns(link_dir, guard, budget):
    """Each Reader sees its device vanish and come back, in four ways, at random
    moments, with frames cut in the middle in both directions."""
    n_readers, bounded_cycles = 10, 5
    b = budget(SHARES["vanish"])
    rigs = [Rig(str(link_dir / f"ttyGS{i}"), i, guard, peer_hz=100, send_hz=50, seed=i)
            for i in range(n_readers)]
    first_cycles_done = threading.Semaphore(0)

    def drive(rig: Rig, seed: int) -> None:
        rng = random.Random(seed)
        peer = rig.peer
        kinds = ["replace", "vanish_cut", "replace_cut", "vanish"]
        rng.shuffle(kinds)
        released = False
        try:
            for cycle in b.rounds(bounded_cycles):
                time.sleep(rng.uniform(0, 0.5))  # a random moment in the stream
                kind = kinds[cycle % len(kinds)]
                cut = kind.endswith("_cut")
                if cut:
                    # The peer stops reading so that the Reader's output backs
                    # up and a frame is half written when the device goes.
                    peer.call(lambda p: setattr(p, "reading", False))
                    time.sleep(rng.uniform(0.3, 0.8))
                if kind.startswith("replace"):
                    _, wu, resume_at = peer.call(lambda p: p.replace(cut_frame=cut))
                else:
                    windows = peer.call(lambda p: p.vanish(cut_frame=cut))
                    time.sleep(rng.uniform(0, 3))  # device absent
                    resume_at = peer.call(lambda p: p.reappear(windows))
                    wu = windows[1]
                if not rig.flowing_again(resume_at, wu):
                    guard.error(f"stream {rig.stream_down}: no traffic after {kind} in cycle {cycle}")
                    return
                with guard.lock:
                    guard.reconnects += 1
                if not released:
                    first_cycles_done.release()
                    released = True
        except BaseException as e:  # noqa: BLE001
            guard.error(f"driver {rig.stream_down}: {e!r}")
        finally:
            if not released:  # never leave the main thread waiting
                first_cycles_done.release()

    for rig in rigs:
        rig.peer.call(lambda p: setattr(p, "generating", True))
        rig.start()
    drivers = [threading.Thread(target=drive, args=(rig, 100 + i)) for i, rig in enumerate(rigs)]
    for t in drivers:
        t.start()
    for _ in rigs:
        assert first_cycles_done.acquire(timeout=120)
    guard.warmed_up()
    for t in drivers:
        t.join(timeout=b.left() + 300 if b.long else 300)
        assert not t.is_alive()
    assert not guard.errors, guard.errors[:5]
    for rig in rigs:
        rig.drain()
    guard.measure_end()
    for rig in rigs:
        rig.close()
    guard.rounds = guard.reconnects
    fig = guard.finish()
    assert fig["reconnects"] >= n_readers * bounded_cycles
    # Every new device starts on a frame boundary: nothing cut reaches a peer.
    assert fig["peer_damaged_segments"] == 0


def test_peer_stops_reading_then_resumes(capfd, link_dir, guard, budget):
    """The peer stops reading past the stall threshold: sending never blocks
    Python, inbound frames keep flowing, and after the peer resumes only frames
    sent during the stall may be missing."""
    b = budget(SHARES["stall"])
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, send_hz=300, send_body_max=2000)
    rig.peer.call(lambda p: setattr(p, "generating", True))
    rig.start()
    stderr = []

    def stderr_has(text: str) -> bool:
        stderr.append(capfd.readouterr().err)
        return text in "".join(stderr)

    for rnd in b.rounds(2):
        stderr.clear()
        wu = rig.peer.call(lambda p: (setattr(p, "reading", False), p.up.open_window())[1])
        down_before = rig.peer.down.next_expected()
        assert wait_for(lambda: stderr_has("quelm-schema: link stalled"), timeout=30), "".join(stderr)
        assert rig.peer.down.next_expected() > down_before + 100, "inbound stopped while output stalled"
        resume_from = rig.send_seq
        rig.peer.up.close_window(wu, resume_from)
        rig.peer.call(lambda p: setattr(p, "reading", True))
        assert wait_for(lambda: rig.peer.up.next_expected() > resume_from, timeout=30), "no traffic after stall"
        assert wait_for(lambda: stderr_has("quelm-schema: link recovered"), timeout=30), "".join(stderr)
        guard.rounds += 1
        if rnd == 0:
            guard.warmed_up()
    rig.drain()
    guard.measure_end()
    # A hang detector, not a speed figure: a blocked send would take seconds.
    assert rig.max_send_s < 1.0, rig.max_send_s
    rig.close()
    guard.finish()


@pytest.mark.parametrize("max_depth", [1, 64, 4096])
def test_flood_while_python_does_not_poll(link_dir, guard, budget, max_depth):
    """The peer writes as fast as the link takes frames while nobody polls: the
    inbox keeps exactly the newest max_depth frames and dropped() counts the rest;
    then polling resumes during a flood and every loss is counted."""
    b = budget(SHARES["flood"] / 3)
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, max_depth=max_depth, peer_hz=None)
    rig.start(poll=False, send=False)
    for rnd in b.rounds(2):
        first = rig.peer.next_seq
        total = max_depth + 5000
        dropped0 = rig.reader.dropped()
        rig.peer.call(lambda p: (setattr(p, "limit", first + total), setattr(p, "generating", True)))
        assert wait_for(lambda: rig.reader.dropped() - dropped0 == total - max_depth, timeout=120), (
            rig.reader.dropped() - dropped0)
        assert rig.peer.call(lambda p: p.idle())
        got = rig.reader.poll_batch(0)
        assert [f.seq for f in got] == list(range(first + total - max_depth, first + total))
        for f in got:
            rig.peer.down.accept(f.stream_id, f.seq, f.ts_ns, bytes(f.payload))
        assert rig.reader.dropped() - dropped0 == total - max_depth
        if rnd == 0:
            guard.warmed_up()
        guard.rounds += 1
    # Polling again while the flood goes on: losses only where dropped() says.
    rig.peer.call(lambda p: setattr(p, "limit", p.next_seq + 20000))
    rig.start(poll=True, send=False)
    rig.drain()
    guard.measure_end()
    rig.close()
    guard.finish()


def _junk(rng: random.Random, kind: str) -> bytes:
    """One piece of junk, ending in a delimiter, that no decoder may accept."""
    while True:
        if kind == "random":
            data = bytes(b or 1 for b in rng.randbytes(rng.randrange(1, 300))) + b"\0"
        elif kind == "random_with_zeros":
            data = rng.randbytes(rng.randrange(1, 300)) + b"\0"
        elif kind == "truncated":
            frame = wire_peer.encode(7, rng.randrange(1000), 0, rng.randbytes(rng.randrange(200)))
            data = frame[: rng.randrange(1, len(frame) - 1)] + b"\0"
        elif kind == "bit_flip":
            frame = bytearray(wire_peer.encode(7, rng.randrange(1000), 0, rng.randbytes(rng.randrange(200))))
            i = rng.randrange(len(frame) - 1)
            frame[i] ^= 1 << rng.randrange(8)
            data = bytes(frame)
        elif kind == "zeros":
            data = b"\0" * rng.randrange(1, 2000)
        else:
            raise AssertionError(kind)
        segments = [s for s in data.split(b"\0") if s]
        if all(wire_peer.decode_segment(s) is None for s in segments):
            return data


JUNK_KINDS = ["random", "random_with_zeros", "truncated", "bit_flip", "zeros"]


def test_peer_sends_junk(link_dir, guard, budget):
    """Garbage, truncated and corrupted frames, runs of zero bytes and a run of
    5 MiB without any zero byte (past the receive buffer's bound), between good
    frames: every good frame arrives, nothing else does, memory stays flat."""
    b = budget(SHARES["garbage"])
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, send_hz=50)
    rig.start()
    rng = random.Random(5)
    endless = bytes(b or 0x55 for b in rng.randbytes(5 << 20)) + b"\0"

    def inject(p, pieces):
        for piece in pieces:
            if isinstance(piece, int):
                p.queue_frames(piece)
            else:
                p.write_raw(piece)

    for rnd in b.rounds(3):
        pieces: list = []
        for _ in range(300):
            pieces += [rng.randrange(1, 4), _junk(rng, rng.choice(JUNK_KINDS))]
        pieces.insert(len(pieces) // 2, endless)
        pieces.append(5)
        # Fed in slices so the peer's buffer stays small; each slice waits
        # until the link has taken the previous one.
        for i in range(0, len(pieces), 40):
            chunk = pieces[i : i + 40]
            assert wait_for(lambda: rig.peer.call(lambda p: p.idle()), timeout=60)
            rig.peer.call(lambda p: inject(p, chunk))
        assert wait_for(lambda: rig.peer.down.next_expected() == rig.peer.next_seq, timeout=60), (
            rig.peer.down.next_expected(), rig.peer.next_seq)
        guard.rounds += 1
        if rnd == 0:
            guard.warmed_up()
    rig.drain()
    guard.measure_end()
    rig.close()
    fig = guard.finish()
    assert fig["lost_in_fault_windows"] == 0 and fig["dropped"] == 0


def test_stop_start_and_reader_renewal_while_streaming(link_dir, guard, budget):
    """stop()/start() in quick succession and Readers destroyed and created in a
    loop while a Python thread polls, another sends and the peer streams."""
    b = budget(SHARES["lifecycle"])
    rng = random.Random(11)
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, max_depth=256)
    rig.peer.call(lambda p: setattr(p, "generating", True))
    rig.start()
    assert rig.flowing_again(0, None)
    for rnd in b.rounds(2):
        # Restarts: the link is closed on every stop and opened again by
        # every start.
        wd = rig.peer.down.open_window()
        wu = rig.peer.up.open_window()
        for _ in range(20):
            rig.reader.stop()
            time.sleep(rng.uniform(0, 0.03))  # pacing of the restart loop
            rig.reader.start()
            time.sleep(rng.uniform(0, 0.03))
        resume_at = rig.peer.call(lambda p: p.next_seq)
        rig.peer.down.close_window(wd, resume_at)
        rig.peer.up.close_window_on_next_frame(wu)
        assert rig.flowing_again(resume_at, wu, timeout=60), "no traffic after restarts"
        guard.reconnects += 1
        # Renewal: each new Reader opens the device in its constructor.
        for i in range(10):
            rig.renew_reader(explicit_stop=bool(i % 2))
            resume_at = rig.peer.call(lambda p: p.next_seq)
            assert rig.flowing_again(resume_at, None, timeout=30), "no traffic on a new Reader"
            guard.reconnects += 1
        guard.rounds += 1
        if rnd == 0:
            guard.warmed_up()
    rig.drain()
    guard.measure_end()
    rig.close()
    guard.finish()


def test_restarts_keep_what_python_sent_while_stopped(link_dir, guard, budget):
    """stop()/start() cycles while both sides stream, each stop cutting a large
    outbound frame: every start serves the device at once, and everything
    Python sent (the cut frame, and what it sent while stopped) reaches the
    device whole, with no fault window on that direction. Only device frames
    written while the tty was closed may be missing."""
    b = budget(SHARES["restarts"])
    rng = random.Random(21)
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, send_hz=200)
    rig.peer.call(lambda p: setattr(p, "generating", True))
    rig.start()
    assert rig.flowing_again(0, None)
    first_inbound_s: list[float] = []
    for rnd in b.rounds(5):
        rig.stop_sender()
        wd = rig.peer.down.open_window()
        rig.send_one(3 << 20)  # a large frame, cut by the stop that follows
        time.sleep(rng.uniform(0, 0.02))  # a random point inside that frame
        # Without a linger, so that the stop cuts the frame whatever the
        # machine's load (a lingering stop finishes it, or on a starved
        # machine gives it up, counted), and the start sends it again.
        rig.reader.stop(linger_ms=0)
        for _ in range(rng.randrange(1, 20)):
            last = rig.send_one(rng.randrange(2000))
        t0 = time.monotonic()
        rig.reader.start()
        resume_at = rig.peer.call(lambda p: p.next_seq)
        rig.peer.down.close_window(wd, resume_at)
        assert rig.flowing_again(resume_at, None, timeout=30), "no traffic after start"
        first_inbound_s.append(time.monotonic() - t0)
        assert wait_for(lambda: rig.peer.up.next_expected() > last, timeout=30), "sends made while stopped missing"
        rig.start_sender()
        guard.rounds += 1
        guard.reconnects += 1
        if rnd == 0:
            guard.warmed_up()
    rig.drain()
    guard.measure_end()
    stats = rig.reader.stats()
    rig.close()
    fig = guard.finish()
    assert fig["lost_outside_counted_by_dropped"] == 0 and stats["outbound_dropped"] == 0
    fig["first_inbound_after_start_max_s"] = round(max(first_inbound_s), 3)


def test_large_and_oversized_frames(link_dir, guard, budget):
    """With a 1 MiB frame bound: frames just under it arrive whole, a valid
    2 MiB frame and a 3 MiB run without a zero byte are each dropped and
    counted once, and the stream goes on; large frames from Python arrive."""
    b = budget(SHARES["sizes"])
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, max_frame_bytes=1 << 20, send_hz=20, send_body_max=300_000)
    rig.start()

    def inject(p):
        p.queue_frames(2)
        p.queue_frames(1, body_len=1_000_000)
        p.queue_frames(1, body_len=2 << 20)
        p.write_raw(b"\x55" * (3 << 20) + b"\0")
        p.queue_frames(2)

    for rnd in b.rounds(3):
        oversized0 = rig.reader.stats()["oversized"]
        rig.peer.call(inject)
        assert wait_for(lambda: rig.peer.down.next_expected() == rig.peer.next_seq, timeout=60)
        assert rig.reader.stats()["oversized"] - oversized0 == 2
        guard.rounds += 1
        if rnd == 0:
            guard.warmed_up()
    rig.drain()
    guard.measure_end()
    rig.close()
    fig = guard.finish()
    assert fig["lost_outside_counted_by_dropped"] == fig["rounds"]  # the 2 MiB frames, counted


def test_slow_consumer(link_dir, guard, budget):
    """Python takes 8 frames every 20 ms while the device sends 2000 a second
    into a 256-deep inbox: the oldest are evicted and counted, nothing else is
    lost, sending from Python goes on, memory stays flat."""
    b = budget(SHARES["slow_consumer"])
    rig = Rig(str(link_dir / "ttyGS0"), 0, guard, max_depth=256, peer_hz=2000, poll_pause=0.02)
    rig.peer.call(lambda p: setattr(p, "generating", True))
    rig.start()
    for rnd in b.rounds(3):
        dropped0 = rig.reader.dropped()
        assert wait_for(lambda: rig.reader.dropped() - dropped0 >= 2000, timeout=60)
        guard.rounds += 1
        if rnd == 0:
            guard.warmed_up()
    rig.peer.call(lambda p: setattr(p, "generating", False))
    rig.poll_pause = 0.0
    rig.drain()
    guard.measure_end()
    rig.close()
    fig = guard.finish()
    assert fig["dropped"] > 0


def test_unread_stderr_in_a_child(link_dir, guard, budget):
    """A Reader whose standard error is a full pipe nobody reads, flooded with
    bad segments: the good frames behind them arrive and stop() returns."""
    b = budget(SHARES["unread_stderr"])
    stop_s = []
    for rnd in b.rounds(2):
        dev = PtyDevice(str(link_dir / f"ttyUS{rnd}"), write_timeout=30)
        try:
            report = run_unread_stderr(dev.path, dev.write, junk=20000, good=50)
        finally:
            dev.close()
        assert report["seqs"] == list(range(1, 51)), report["seqs"][:10]
        assert report["stop_s"] < 5, report["stop_s"]
        stop_s.append(report["stop_s"])
        guard.rounds += 1
    fig = guard.finish()
    fig["stop_max_s"] = round(max(stop_s), 3)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit and ASan's shadow memory exclude each other")
def test_address_space_limit_in_a_child(link_dir, guard, budget):
    """A Reader limited to 160 MiB of address space above its start, fed 1 MiB
    frames while Python does not poll: the child lives, and every frame is
    delivered or counted."""
    b = budget(SHARES["memory_limit"])
    counted = 0
    for rnd in b.rounds(2):
        dev = PtyDevice(str(link_dir / f"ttyML{rnd}"), write_timeout=30)
        try:
            report = run_memory_limit(dev.path, dev.write, frames=300, size=1 << 20)
        finally:
            dev.close()
        assert losses_accounted(report) >= 300, report
        counted += report["inbox_dropped"] + report["inbound_alloc_failed"]
        guard.rounds += 1
    fig = guard.finish()
    fig["counted_losses"] = counted


def test_stop_start_with_sends_in_flight_accounts_for_every_frame_both_ways(link_dir, budget):
    """Python sends from one thread while another stops and starts the Reader,
    each stop landing on frames in flight both ways: every frame the device
    sent before a stop is polled, and every message Python sent is either
    received by the device or counted in outbound_dropped, exactly."""
    import _creader

    b = budget(SHARES["stop_start_counts"])
    rng = random.Random(31)
    device = PtyDevice(str(link_dir / "ttyGS0"), blocking=False)
    r = _creader.Reader(device.path, max_depth=1 << 20, linger_ms=rng.choice([20, 200]))
    r.start()
    received: list[int] = []
    sent = 0
    stop_peer = threading.Event()
    stop_sender = threading.Event()

    def peer() -> None:  # the device reads continuously
        while not stop_peer.is_set():
            try:
                data = os.read(device.master, 65536)
            except BlockingIOError:
                time.sleep(0.0005)  # pacing of a non-blocking read loop
                continue
            except OSError:  # EIO: the Reader's side is closed just now
                time.sleep(0.0005)
                continue
            received.extend(f.seq for f in device.decoder.feed(data))

    def sender() -> None:
        nonlocal sent
        while not stop_sender.is_set():
            r.send(9, sent, sent, b"s" * rng.randrange(1, 3000))
            sent += 1
            if sent % 64 == 0:
                time.sleep(0.001)  # keeps the tty from being the only bottleneck

    threads = [threading.Thread(target=peer), threading.Thread(target=sender)]
    for t in threads:
        t.start()
    inbound_sent = 0
    inbound_bytes = 0
    polled: list[int] = []
    try:
        for _ in b.rounds(150):
            burst = b"".join(wire_peer.encode(4, inbound_sent + i, 0, b"i" * 40) for i in range(rng.randrange(1, 300)))
            device.write(burst)
            inbound_sent += burst.count(0)  # one delimiter per frame
            inbound_bytes += len(burst)
            # Every byte has left the tty for the Reader, then the stop lands
            # while its frames may still be in flight inside the Reader.
            assert wait_for(lambda: r.stats()["bytes_in"] >= inbound_bytes), "device frames not read"
            r.stop()
            polled.extend(f.seq for f in r.poll_batch(0))
            r.start()
        stop_sender.set()
        threads[1].join()
        r.stop(linger_ms=5000)
        polled.extend(f.seq for f in r.poll_batch(0))
        stats = r.stats()
        assert wait_for(lambda: len(received) + stats["outbound_dropped"] >= sent, timeout=30)
    finally:
        stop_sender.set()
        stop_peer.set()
        for t in threads:
            t.join()
        r.stop(linger_ms=0)
        device.close()
    assert polled == list(range(inbound_sent)), "device frames lost or reordered at a stop"
    assert stats["inbox_dropped"] == 0 and stats["damaged"] == 0
    assert received == sorted(set(received)), "frames reordered or repeated"
    assert len(received) + stats["outbound_dropped"] == sent, (len(received), stats["outbound_dropped"], sent)


def test_bad_frames_between_good_ones_cost_little(link_dir, tmp_path, guard, budget):
    """A peer alternating valid frames and bad segments at full rate, beside a
    peer sending the valid frames alone, in interleaved rounds on one child
    Reader: every valid frame arrives in order, every bad segment is counted,
    standard error gets a burst and a summary a second, and the reading
    process spends at most 1.3 times the CPU per valid frame of the valid-only
    flood. Each flood's figure is its best round, so that the load of other
    programs on the machine, which only adds time, cancels out."""
    b = budget(SHARES["bad_frames"])
    per_round = 50000
    dev = PtyDevice(str(link_dir / "ttyBF0"), write_timeout=30)
    stderr_path = tmp_path / "child.stderr"
    child = FloodChild(dev, str(stderr_path))
    t0 = time.monotonic()
    best = {False: float("inf"), True: float("inf")}
    bad_total = 0
    try:
        # Ten pairs: a shared machine's load only adds CPU time, and the best
        # round of each flood needs enough tries to land in a quiet moment.
        for rnd in b.rounds(10):
            # Which flood goes first alternates, against drift within a pair.
            for bad_between in ((False, True) if rnd % 2 == 0 else (True, False)):
                r = child.run_round(per_round, bad_between=bad_between)
                assert r["next"] == r["first"] + per_round, r
                assert r["disorder"] == 0 and r["foreign"] == 0, r
                assert r["inbox_dropped"] == 0 and r["oversized"] == 0, r
                assert r["damaged"] == (per_round if bad_between else 0), r
                bad_total += r["damaged"]
                best[bad_between] = min(best[bad_between], r["cpu_s"] / per_round)
            guard.rounds += 1
        last = r
        elapsed_s = time.monotonic() - t0
        assert child.close() == 0
    finally:
        child.kill()  # after a failure; nothing left to do after close()
        dev.close()
    ratio = best[True] / best[False]

    lines = stderr_path.read_text().splitlines()
    cobs = [ln for ln in lines if ln.startswith("quelm-schema: COBS decode failed (")]
    summaries = [ln for ln in lines if ln.startswith("quelm-schema: suppressed ")]
    assert len(cobs) + len(summaries) == len(lines), lines[:20]
    # Every bad segment is a line written or a line counted as suppressed.
    assert len(cobs) + last["diagnostics_suppressed"] == bad_total
    # A burst per flood of bad segments at most, and a summary a second.
    assert len(cobs) <= BURST_LINES * guard.rounds, len(cobs)
    assert 1 <= len(summaries) <= elapsed_s + 2, (len(summaries), elapsed_s)
    # Summaries report suppressed lines once each (the last second's may be
    # unreported when the child exits).
    assert sum(int(ln.split()[2]) for ln in summaries) <= last["diagnostics_suppressed"]
    fig = guard.finish()
    fig.update(cpu_ns_per_valid_frame=round(best[False] * 1e9),
               cpu_ns_per_valid_frame_with_bad_between=round(best[True] * 1e9),
               cpu_ratio=round(ratio, 3), stderr_bytes=stderr_path.stat().st_size,
               elapsed_s=round(elapsed_s, 1))
    assert ratio <= 1.3, fig
