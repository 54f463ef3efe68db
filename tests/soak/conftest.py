"""Soak and fault-injection suite: options, resource guard, Reader rig, figures.

Bounded by default (a few minutes in all). `--soak-minutes N` turns every
scenario into a loop that runs for its share of N minutes.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import random
import threading
import time
from pathlib import Path

import pytest

import soak_peer
from support.flow_check import FlowCheck, payload_for, ts_for
from support.waiting import io_threads, wait_for

# Share of a long run (--soak-minutes) that each scenario gets.
SHARES = {"vanish": 0.16, "stall": 0.10, "flood": 0.065, "garbage": 0.10, "lifecycle": 0.125,
          "restarts": 0.10, "sizes": 0.07, "slow_consumer": 0.08, "unread_stderr": 0.05,
          "memory_limit": 0.05, "bad_frames": 0.05, "stop_start_counts": 0.05}

_libc = ctypes.CDLL("libc.so.6")

# Resident memory may grow by this much between the end of a scenario's
# warm-up and its end: allocator caches and the kernel's pty buffers settle
# within it, a leak per frame or per reconnect does not.
RSS_GROWTH_LIMIT = 16 << 20

FIGURES: dict = {
    "scenarios": {},
    "reconnects": 0,
    "frames_checked": 0,
    "lost_in_fault_windows": 0,
    "lost_outside_windows_counted_by_dropped": 0,
    "dropped": 0,
}
_figures_lock = threading.Lock()


def pytest_addoption(parser):
    group = parser.getgroup("soak")
    group.addoption("--soak-minutes", type=float, default=0.0,
                    help="long run: loop every scenario for its share of this many minutes")
    group.addoption("--long", action="store_true", help="same as --soak-minutes 30")
    group.addoption("--soak-report", default=None, help="write the measured figures as JSON here")


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: soak and fault-injection scenarios (tests/soak)")


def soak_minutes(config) -> float:
    minutes = config.getoption("--soak-minutes")
    if config.getoption("--long") and minutes <= 0:
        minutes = 30.0
    return minutes


def pytest_terminal_summary(terminalreporter, config):
    if not FIGURES["scenarios"]:
        return
    terminalreporter.section("soak figures")
    terminalreporter.write_line(json.dumps(FIGURES, indent=1, sort_keys=True))
    path = config.getoption("--soak-report")
    if path:
        Path(path).write_text(json.dumps(FIGURES, indent=1, sort_keys=True) + "\n")


@pytest.fixture
def budget(request):
    """Rounds of the calling scenario: one in the bounded run, a time share in a long run."""
    minutes = soak_minutes(request.config)

    class Budget:
        long = minutes > 0

        def __init__(self, share: float) -> None:
            self.deadline = time.monotonic() + minutes * 60 * share

        def rounds(self, bounded: int):
            """Yields round numbers: `bounded` of them, or until the deadline in a long run."""
            i = 0
            while (i < bounded) if not self.long else (i == 0 or time.monotonic() < self.deadline):
                yield i
                i += 1

        def left(self) -> float:
            return self.deadline - time.monotonic()

    return Budget


def open_fds() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


def rss_bytes() -> int:
    # Free heap pages go back to the system first, so that what remains is
    # memory in use: the MiB-sized buffers of large frames otherwise stay in
    # the allocator's arenas and look like growth, while a leak cannot be
    # trimmed away.
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Guard:
    """Resources of one scenario: descriptors, I/O threads, resident memory, figures."""

    def __init__(self, name: str) -> None:
        self.name = name
        gc.collect()
        self.fds = open_fds()
        self.threads = io_threads()
        self.rss_warm: int | None = None
        self.rss_end: int | None = None
        self.checkers: list[tuple[FlowCheck, int, str]] = []  # (checker, dropped, direction)
        self.reconnects = 0
        self.rounds = 0
        self.damaged = 0  # damaged segments the peers decoded from Readers
        self.errors: list[str] = []
        self.lock = threading.Lock()

    def warmed_up(self) -> None:
        gc.collect()
        self.rss_warm = rss_bytes()

    def measure_end(self) -> None:
        """Resident memory at the end of the run, while its Readers still exist."""
        gc.collect()
        self.rss_end = rss_bytes()

    def error(self, text: str) -> None:
        with self.lock:
            self.errors.append(text)

    def account(self, checker: FlowCheck, dropped: int, direction: str) -> None:
        """Registers one direction ("to_python" or "to_device") of one link for the
        final loss check."""
        self.checkers.append((checker, dropped, direction))

    def finish(self) -> dict:
        gc.collect()
        assert not self.errors, self.errors[:5]
        assert wait_for(lambda: io_threads() == self.threads, timeout=10), "I/O thread left behind"
        # Terminals are closed on the library's closer thread: let it finish.
        wait_for(lambda: not (open_fds() - self.fds), timeout=10)
        leaked = open_fds() - self.fds
        assert not leaked, f"descriptors left open: {sorted(leaked)}"
        if self.rss_end is None:
            self.rss_end = rss_bytes()
        fig = {"rounds": self.rounds, "reconnects": self.reconnects, "frames_checked": 0,
               "lost_in_fault_windows": 0, "lost_outside_counted_by_dropped": 0, "dropped": 0,
               "rss_growth_kib": None, "peer_damaged_segments": self.damaged}
        for checker, dropped, direction in self.checkers:
            inside, outside, still_open = checker.window_losses()
            assert not checker.bad, f"stream {checker.stream_id}: {checker.bad_count} bad frames: {checker.bad}"
            assert not (checker.foreign or checker.echoed), (
                f"stream {checker.stream_id}: {checker.foreign + checker.echoed} frames of another stream")
            assert not still_open, f"stream {checker.stream_id}: fault windows never closed"
            assert outside <= dropped, (
                f"stream {checker.stream_id}: {outside} frames lost outside fault windows, "
                f"dropped() counted {dropped}; gaps {checker.gaps[:10]}, windows {checker.windows[:10]}")
            fig["frames_checked"] += checker.frames
            fig["lost_in_fault_windows"] += inside
            fig[f"frames_checked_{direction}"] = fig.get(f"frames_checked_{direction}", 0) + checker.frames
            fig[f"lost_in_fault_windows_{direction}"] = fig.get(f"lost_in_fault_windows_{direction}", 0) + inside
            fig["lost_outside_counted_by_dropped"] += outside
            fig["dropped"] += dropped
        if self.rss_warm is not None:
            growth = self.rss_end - self.rss_warm
            fig["rss_growth_kib"] = growth // 1024
            assert growth <= RSS_GROWTH_LIMIT, f"resident memory grew by {growth} bytes after warm-up"
        with _figures_lock:
            FIGURES["scenarios"][self.name] = fig
            FIGURES["reconnects"] += self.reconnects
            FIGURES["frames_checked"] += fig["frames_checked"]
            FIGURES["lost_in_fault_windows"] += fig["lost_in_fault_windows"]
            FIGURES["lost_outside_windows_counted_by_dropped"] += fig["lost_outside_counted_by_dropped"]
            FIGURES["dropped"] += fig["dropped"]
            FIGURES["rounds"] = FIGURES.get("rounds", 0) + self.rounds
        return fig


@pytest.fixture
def guard(request):
    """Measures resources before the scenario; the scenario calls finish() after teardown."""
    return Guard(request.node.name)


class Rig:
    """One Reader on one simulated device, with a polling and a sending Python thread.

    The poller feeds every frame into `peer.down`; the sender sends paced,
    self-checking frames on `stream_up`, which the peer checks into `peer.up`.
    """

    def __init__(self, link: str, index: int, guard: Guard, *, max_depth: int = 4096,
                 send_hz: float = 100, send_body_max: int = 1500, peer_hz: float | None = 200,
                 seed: int = 0, max_frame_bytes: int | None = None, poll_pause: float = 0.0,
                 peer_body_max: int = 600) -> None:
        import _creader

        self.guard = guard
        self.stream_down = 1000 + index
        self.stream_up = 2000 + index
        self.peer = soak_peer.PeerSim(link, self.stream_down, self.stream_up, rate_hz=peer_hz, seed=seed,
                                      body_max=peer_body_max)
        self.link = link
        self.max_depth = max_depth
        self.reader_kwargs = {"max_depth": max_depth}
        if max_frame_bytes is not None:
            self.reader_kwargs["max_frame_bytes"] = max_frame_bytes
        self.reader = _creader.Reader(link, **self.reader_kwargs)
        self.poll_pause = poll_pause  # a slow consumer: pause between small batches
        # Counted losses of Readers this rig has already replaced.
        self.counted_in_before = 0
        self.counted_out_before = 0
        self.send_hz = send_hz
        self.send_body_max = send_body_max
        self.rng = random.Random(seed + 1)
        self.send_seq = 0
        self.max_send_s = 0.0
        self._stop_poll = threading.Event()
        self._stop_send = threading.Event()
        self._threads: list[threading.Thread] = []

    def start(self, *, poll: bool = True, send: bool = True) -> None:
        self.reader.start()
        self._stop_poll.clear()
        self._stop_send.clear()
        if poll:
            self._spawn(self._poll_loop, "poller")
        if send:
            self._spawn(self._send_loop, "sender")

    def _spawn(self, fn, name: str) -> None:
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - the guard fails the test
                self.guard.error(f"{name} {self.stream_down}: {e!r}")

        t = threading.Thread(target=run, name=f"{name}-{self.stream_down}", daemon=True)
        t.start()
        self._threads.append(t)

    def _poll_loop(self) -> None:
        down = self.peer.down
        reader = self.reader
        while not self._stop_poll.is_set():
            for f in reader.poll_batch(50, 8 if self.poll_pause else 0):
                down.accept(f.stream_id, f.seq, f.ts_ns, bytes(f.payload))
            if self.poll_pause:
                time.sleep(self.poll_pause)  # the consumer's own work

    def poll_now(self) -> int:
        got = self.reader.poll_batch(0)
        for f in got:
            self.peer.down.accept(f.stream_id, f.seq, f.ts_ns, bytes(f.payload))
        return len(got)

    def _send_loop(self) -> None:
        period = 1.0 / self.send_hz
        next_at = time.monotonic()
        reader = self.reader
        while not self._stop_send.is_set():
            seq = self.send_seq
            payload = payload_for(self.stream_up, seq, self.rng.randrange(self.send_body_max + 1))
            t0 = time.monotonic()
            reader.send(self.stream_up, seq, ts_for(self.stream_up, seq), payload)
            self.max_send_s = max(self.max_send_s, time.monotonic() - t0)
            self.send_seq = seq + 1
            next_at += period
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # pacing of the traffic generator
            else:
                next_at = time.monotonic()

    def stop_sender(self) -> None:
        """Ends the sending thread only; send_one may then send in its place."""
        self._stop_send.set()
        for t in [t for t in self._threads if t.name.startswith("sender")]:
            t.join(timeout=30)
            assert not t.is_alive(), f"{t.name} did not finish"
            self._threads.remove(t)

    def start_sender(self) -> None:
        self._stop_send.clear()
        self._spawn(self._send_loop, "sender")

    def send_one(self, body_len: int) -> int:
        """Sends the next frame of stream_up with a payload of `body_len` bytes; returns its seq.
        REQUIRES: the sending thread is not running."""
        seq = self.send_seq
        payload = payload_for(self.stream_up, seq, body_len)
        self.reader.send(self.stream_up, seq, ts_for(self.stream_up, seq), payload)
        self.send_seq = seq + 1
        return seq

    def stop_threads(self) -> None:
        self._stop_send.set()
        self._stop_poll.set()
        for t in self._threads:
            t.join(timeout=30)
            assert not t.is_alive(), f"{t.name} did not finish"
        self._threads.clear()

    def drain(self, timeout: float = 60.0) -> None:
        """Ends the traffic and waits until every frame still on its way has arrived."""
        self._stop_send.set()
        self.peer.call(lambda p: setattr(p, "generating", False))
        sent_up = self.send_seq
        assert wait_for(lambda: self.peer.up.next_expected() >= sent_up
                        and self.peer.down.next_expected() >= self.peer.next_seq
                        and self.peer.call(lambda p: p.idle()),
                        timeout=timeout, interval=0.05), (
            f"stream {self.stream_down}: last frames never arrived: up {self.peer.up.next_expected()}"
            f"/{sent_up}, down {self.peer.down.next_expected()}/{self.peer.next_seq}")

    def flowing_again(self, down_from: int, up_window: list | None, timeout: float = 60.0) -> bool:
        """Waits until a frame written from `down_from` on reached Python and, when
        `up_window` is given, until a frame from Python reached the new device."""
        return wait_for(
            lambda: self.peer.down.next_expected() > down_from
            and (up_window is None or self.peer.up.window_closed(up_window)),
            timeout=timeout, interval=0.02)

    def renew_reader(self, *, explicit_stop: bool) -> None:
        """Destroys the Reader (stopped first, or straight from a started state)
        and makes a new one on the same device, inside a fault window."""
        import _creader

        self.stop_threads()
        wd = self.peer.down.open_window()
        wu = self.peer.up.open_window()
        if explicit_stop:
            self.reader.stop()
        self.counted_in_before += self.counted_in()
        self.counted_out_before += self.reader.stats()["outbound_dropped"]
        del self.reader
        gc.collect()
        assert wait_for(lambda: io_threads() == self.guard.threads), "I/O thread outlived its Reader"
        self.reader = _creader.Reader(self.link, **self.reader_kwargs)
        self.peer.down.close_window_on_next_frame(wd)
        self.peer.up.close_window_on_next_frame(wu)
        self.start()

    def counted_in(self) -> int:
        """Inbound frames the current Reader counted as lost: evicted from its inbox,
        dropped for their size, or lost to a failed allocation."""
        s = self.reader.stats()
        assert s["inbox_dropped"] == self.reader.dropped()
        return s["inbox_dropped"] + s["oversized"] + s["inbound_alloc_failed"]

    def close(self) -> None:
        """Stops everything; accounts both directions with the guard."""
        self.stop_threads()
        self.reader.stop()
        dropped = self.counted_in_before + self.counted_in()
        sent_lost = self.counted_out_before + self.reader.stats()["outbound_dropped"]
        self.poll_now()  # frames still queued in the inbox count as delivered
        self.guard.account(self.peer.down, dropped, "to_python")
        self.guard.account(self.peer.up, sent_lost, "to_device")
        self.guard.damaged += self.peer.damaged
        del self.reader
        self.peer.close()


@pytest.fixture
def link_dir(tmp_path):
    return tmp_path
