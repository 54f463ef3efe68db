"""A simulated device on a pseudo-terminal, streaming a realistic mix.

Two pseudo-terminals are joined back to back: a relay thread copies bytes
between their controlling sides, so whatever is written to one slave comes
out of the other. The consumer opens ``path`` (the first slave); a second
``_creader.Reader`` on the second slave plays the device and its ``send``
produces the traffic, paced by one thread, so the frames on the wire come
from the same encoder a real peer build would use.

The device may keep a clock of its own (``DeviceClock``): ahead of the
host's by an offset, running fast or slow by a drift, with a one-sided link
delay (jitter) between stamping a frame and handing it to the link, so the
clock estimate can be watched without hardware. By default it stamps frames
with the host's wall clock as it sends them.

Threads: the relay thread and the pacing thread, both joined by ``close()``.
"""

from __future__ import annotations

import collections
import dataclasses
import errno
import math
import os
import random
import select
import struct
import threading
import time
import tty
from types import TracebackType
from typing import TYPE_CHECKING

import _creader

if TYPE_CHECKING:
    from typing_extensions import Self  # typing.Self is 3.11+


@dataclasses.dataclass(frozen=True)
class StreamPlan:
    """One simulated stream: ``rate_hz`` frames per second of
    ``min_bytes``..``max_bytes`` payload bytes."""

    stream_id: int
    name: str
    rate_hz: float
    min_bytes: int
    max_bytes: int


DEFAULT_PLAN: tuple[StreamPlan, ...] = (
    StreamPlan(1, "imu", 1000.0, 24, 24),
    StreamPlan(2, "power", 100.0, 32, 32),
    StreamPlan(3, "status", 10.0, 16, 16),
    StreamPlan(16, "bulk", 400.0, 1024, 4096),
)

@dataclasses.dataclass(frozen=True)
class DeviceClock:
    """The simulated device's clock against the host's wall clock.

    ``offset_s``: how far it is ahead at the start; ``drift_ppm``: how much
    faster it runs (millionths); ``jitter_s``: the mean of an exponential
    delay, on top of ``min_delay_s``, between stamping a frame and sending it
    (frames leave in order, so a late one holds back those behind it).
    With jitter the stamp is the frame's due time on the device's clock.
    """

    offset_s: float = 0.0
    drift_ppm: float = 0.0
    jitter_s: float = 0.0
    min_delay_s: float = 0.0

    @property
    def is_host_clock(self) -> bool:
        return self == DeviceClock()

    def stamp_ns(self, wall0_ns: int, mono0_s: float, mono_s: float) -> int:
        """The device's time at host monotonic time ``mono_s``, the device
        having started at wall time ``wall0_ns`` = monotonic ``mono0_s``."""
        elapsed_s = mono_s - mono0_s
        return wall0_ns + round((self.offset_s + elapsed_s * (1 + self.drift_ppm * 1e-6)) * 1e9)


# Pending bytes per relay direction before the relay stops reading that side,
# so a consumer that does not read pushes back on the device.
_RELAY_PENDING_LIMIT = 1 << 20
# The pacing thread never catches up on more than this much lost time; the
# frames it skips are never numbered, so they do not show up as gaps.
_MAX_CATCH_UP_S = 0.05


class _Relay:
    """Copies bytes both ways between two controlling descriptors."""

    def __init__(self, fd_a: int, fd_b: int) -> None:
        self._fds = (fd_a, fd_b)
        self._wake_r, self._wake_w = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
        self._thread = threading.Thread(target=self._run, name="creader-sim-relay", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        if self._wake_w >= 0:
            os.write(self._wake_w, b"x")
            self._thread.join()
            os.close(self._wake_r)
            os.close(self._wake_w)
            self._wake_r = self._wake_w = -1

    def _run(self) -> None:
        a, b = self._fds
        pending = {a: bytearray(), b: bytearray()}  # bytes waiting to be written to the key
        peer = {a: b, b: a}
        while True:
            readers = [self._wake_r] + [fd for fd in (a, b) if len(pending[peer[fd]]) < _RELAY_PENDING_LIMIT]
            writers = [fd for fd in (a, b) if pending[fd]]
            r, w, _ = select.select(readers, writers, [])
            if self._wake_r in r:
                return
            for fd in w:
                try:
                    n = os.write(fd, pending[fd])
                except BlockingIOError:
                    continue
                del pending[fd][:n]
            for fd in r:
                try:
                    data = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError as e:
                    if e.errno == errno.EIO:  # no slave open right now
                        continue
                    raise
                pending[peer[fd]] += data


class _Pacer:
    """Sends every planned stream at its rate through the device's Reader."""

    def __init__(
        self, device: _creader.Reader, plan: tuple[StreamPlan, ...], seed: int, clock: DeviceClock = DeviceClock()
    ) -> None:
        self._device = device
        self._plan = plan
        self._clock = clock
        self._rng = random.Random(seed)
        self._bulk_pool = self._rng.randbytes(2 * max(p.max_bytes for p in plan))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="creader-sim-pacer", daemon=True)
        self.sent = 0

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def _payload(self, plan: StreamPlan, seq: int, now_s: float) -> bytes:
        size = plan.min_bytes if plan.min_bytes == plan.max_bytes else self._rng.randint(plan.min_bytes, plan.max_bytes)
        if size < 24:
            return struct.pack("<I", seq).ljust(size, b"\0")[:size]
        # A telemetry record: three readings and a status word, padded.
        t = now_s * plan.rate_hz / 50.0
        if plan.max_bytes <= 64:
            return struct.pack("<fffI", math.sin(t), math.cos(t), 9.81, seq).ljust(size, b"\0")
        start = self._rng.randrange(len(self._bulk_pool) - size)
        return self._bulk_pool[start : start + size]

    def _run(self) -> None:
        start_s = time.monotonic()
        wall0_ns = time.time_ns()
        periods = [1.0 / p.rate_hz for p in self._plan]
        due = [start_s] * len(self._plan)
        seqs = [0] * len(self._plan)
        clock = self._clock
        host_clock = clock.is_host_clock
        # Frames stamped but still on their way: (leave at, stream, seq, stamp, payload).
        in_flight: collections.deque[tuple[float, int, int, int, bytes]] = collections.deque()
        while not self._stop.is_set():
            now_s = time.monotonic()
            for i, plan in enumerate(self._plan):
                if now_s - due[i] > _MAX_CATCH_UP_S:
                    due[i] = now_s
                while due[i] <= now_s:
                    payload = self._payload(plan, seqs[i], now_s)
                    if host_clock:
                        self._device.send(plan.stream_id, seqs[i], time.time_ns(), payload)
                        self.sent += 1
                    else:
                        leave_s = due[i] + clock.min_delay_s
                        if clock.jitter_s > 0:
                            leave_s += self._rng.expovariate(1.0 / clock.jitter_s)
                        if in_flight:
                            leave_s = max(leave_s, in_flight[-1][0])
                        stamp = clock.stamp_ns(wall0_ns, start_s, due[i])
                        in_flight.append((leave_s, plan.stream_id, seqs[i], stamp, payload))
                    seqs[i] = (seqs[i] + 1) & 0xFFFFFFFF
                    due[i] += periods[i]
            while in_flight and in_flight[0][0] <= now_s:
                _, stream_id, seq, stamp, payload = in_flight.popleft()
                self._device.send(stream_id, seq, stamp, payload)
                self.sent += 1
            next_s = min(due) if not in_flight else min(min(due), in_flight[0][0])
            self._stop.wait(max(0.0, next_s - time.monotonic()))


class SimulatedDevice:
    """A device at ``path`` that streams ``plan`` until closed.

    Owns two pseudo-terminals, the device's Reader, the relay and pacing
    threads; ``close()`` (or leaving the ``with`` block) stops and joins them
    and closes every descriptor. Close the consumer's Reader first, so that
    it does not see its device vanish.
    """

    def __init__(
        self, plan: tuple[StreamPlan, ...] = DEFAULT_PLAN, *, seed: int = 1, clock: DeviceClock = DeviceClock()
    ) -> None:
        self._fds: list[int] = []
        self._relay: _Relay | None = None
        self._device: _creader.Reader | None = None
        self._pacer: _Pacer | None = None
        try:
            master_a, slave_a = self._openpty()
            master_b, slave_b = self._openpty()
            self.path = os.ttyname(slave_a)
            self._relay = _Relay(master_a, master_b)
            self._relay.start()
            self._device = _creader.Reader(os.ttyname(slave_b))
            self._device.start()
            self._pacer = _Pacer(self._device, plan, seed, clock)
            self._pacer.start()
        except BaseException:
            self.close()
            raise
        self.plan = plan
        self.clock = clock

    def _openpty(self) -> tuple[int, int]:
        master, slave = os.openpty()
        self._fds += [master, slave]
        # Raw from the start, so nothing is echoed or translated before the
        # Readers open the slaves. The slave descriptors stay open so that a
        # controlling side never reads EIO between two opens of its slave.
        tty.setraw(slave)
        os.set_blocking(master, False)
        return master, slave

    @property
    def sent(self) -> int:
        """Frames handed to the device's Reader so far."""
        return self._pacer.sent if self._pacer else 0

    def close(self) -> None:
        if self._pacer is not None:
            self._pacer.stop()
            self._pacer = None
        if self._device is not None:
            self._device.stop()
            self._device = None
        if self._relay is not None:
            self._relay.stop()
            self._relay = None
        while self._fds:
            os.close(self._fds.pop())

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()
