"""One consumer of the simulated device, measured in its own process.

The device is a fresh pseudo-terminal; pty_writer.py, in another process,
holds its controlling side. This process opens the terminal side with one of
three consumers and prints one JSON object with what it measured:

  raw       a plain read loop that only reads the bytes (the pty's limit)
  pyserial  what a Python user would write: pyserial reads the device and
            cobs + crcmod + protobuf (tests/support/wire_peer.py) decode it,
            in a loop on the main thread
  reader    _creader.Reader, polled in batches on the main thread

Tasks:

  throughput  the writer floods; frames/s, MB/s of stream bytes, CPU time
              per frame of the whole process (all threads) and of the
              interpreter's main thread, over a window after a warm-up.
  latency     the writer sends RATE frames/s stamped with CLOCK_MONOTONIC;
              microseconds from its write to the frame in Python.
  gil         the writer sends RATE frames/s while a pure-Python counting
              loop runs on a second thread; its count rate, to compare with
              the same loop's rate while nothing else runs (consumer idle).
  devices     COUNT devices (reader only), each with its own writer at
              RATE / COUNT frames/s, served by one process: one Reader and
              one polling thread per device; CPU time per frame of the
              process and of its I/O threads.

    PYTHONPATH=tests python bench/pty_side_by_side.py TASK CONSUMER --size N [--seconds S]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import tty

from pty_writer import flood_block
from support import wire_peer

HERE = os.path.dirname(os.path.abspath(__file__))

READ_BYTES = 64 * 1024


class Device:
    """A pty whose controlling side belongs to a writer process."""

    def __init__(self) -> None:
        master, self.slave = os.openpty()
        tty.setraw(master)
        tty.setraw(self.slave)
        self.master = master
        self.path = os.ttyname(self.slave)
        self.writer: subprocess.Popen | None = None

    def start_writer(self, *args: str) -> None:
        cpus = WRITER_CPUS
        self.writer = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "pty_writer.py"), str(self.master), *args],
            pass_fds=(self.master,),
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None,
        )
        os.close(self.master)  # the writer holds the only descriptor now
        self.master = -1

    def close(self) -> None:
        if self.writer is not None:
            self.writer.terminate()
            try:
                self.writer.wait(timeout=5)
            except subprocess.TimeoutExpired:
                # Seen once: a writer blocked in a pty write that its
                # SIGTERM handler never got to end.
                self.writer.kill()
                self.writer.wait()
        if self.master >= 0:
            os.close(self.master)
        os.close(self.slave)


# Each consumer opens the device when built and reads it with step(), which
# returns (frames, stamps): stamps is None when not timing, otherwise
# (arrival time ns, [send time ns of each frame]). Consumers are written as a
# user would write them; the loops below do the bookkeeping.


def stamp_of(segment: bytes) -> int:
    """The send time at the start of the payload of one COBS segment,
    decoding only as many groups as it takes to reach it."""
    out = bytearray()
    i = 0
    while i < len(segment):
        code = segment[i]
        out += segment[i + 1:i + code]
        i += code
        if code < 0xFF and i < len(segment):
            out.append(0)
        if len(out) >= 1 + out[0] + 8:
            break
    start = 1 + out[0]
    return struct.unpack_from("<q", out, start)[0]


class RawConsumer:
    def __init__(self, dev: Device, stamped: bool, avg_frame: float) -> None:
        self.fd = dev.slave
        self.buf = bytearray(READ_BYTES)
        self.avg_frame = avg_frame
        self.carry = 0.0
        self.pending = b""
        self.step = self.step_stamped if stamped else self.step_bytes

    def step_bytes(self):
        self.carry += os.readv(self.fd, [self.buf]) / self.avg_frame
        whole = int(self.carry)
        self.carry -= whole
        return whole, None

    def step_stamped(self):
        # The time is taken when the bytes arrive; finding the stamps comes
        # after, and decodes only the first bytes of each frame, so that this
        # loop stays a plain reader even for large frames.
        n = os.readv(self.fd, [self.buf])
        now = time.monotonic_ns()
        *segments, self.pending = (self.pending + self.buf[:n]).split(b"\0")
        stamps = [stamp_of(s) for s in segments if s]
        return len(stamps), (now, stamps)

    def close(self) -> None:
        pass

    dropped = 0


class PyserialConsumer:
    def __init__(self, dev: Device, stamped: bool, avg_frame: float) -> None:
        import serial

        self.ser = serial.Serial(dev.path, timeout=0.05)
        self.dec = wire_peer.StreamDecoder()
        self.step = self.step_stamped if stamped else self.step_bulk

    def step_bulk(self):
        return len(self.dec.feed(self.ser.read(READ_BYTES))), None

    def step_stamped(self):
        frames = self.dec.feed(self.ser.read(self.ser.in_waiting or 1))
        now = time.monotonic_ns()
        return len(frames), (now, [struct.unpack_from("<q", f.payload)[0] for f in frames])

    def close(self) -> None:
        self.ser.close()

    dropped = 0


class ReaderConsumer:
    def __init__(self, dev: Device, stamped: bool, avg_frame: float) -> None:
        import _creader

        self.r = _creader.Reader(dev.path, coalesce_us=COALESCE_US)
        self.r.start()
        if IO_NICE is not None:
            set_thread_nice("qs_ep_io", IO_NICE)
        self.step = self.step_stamped if stamped else self.step_count
        self.dropped = 0

    def step_count(self):
        return len(self.r.poll_batch(100, linger_us=LINGER_US)), None

    def step_stamped(self):
        batch = self.r.poll_batch(100, linger_us=LINGER_US)
        now = time.monotonic_ns()
        return len(batch), (now, [struct.unpack_from("<q", f.payload)[0] for f in batch])

    def close(self) -> None:
        self.dropped = self.r.dropped()
        self.r.stop()


CONSUMERS = {"raw": RawConsumer, "pyserial": PyserialConsumer, "reader": ReaderConsumer}


# The CPUs of the writer processes (--one-core); None: wherever the kernel puts them.
WRITER_CPUS: set[int] | None = None

# The reader consumer's coalesce_us (--coalesce-us).
COALESCE_US = 0

# The reader consumer's poll_batch linger (--linger-us).
LINGER_US = 0


def run_for(step, seconds: float, on_step=None, steps: list | None = None) -> int:
    """Calls step() until `seconds` have passed; returns the frames seen and
    adds the number of calls to steps[0]."""
    frames = 0
    calls = 0
    end = time.perf_counter() + seconds
    while True:
        n, stamps = step()
        frames += n
        calls += 1
        if on_step is not None:
            on_step(stamps)
        if time.perf_counter() >= end:
            if steps is not None:
                steps[0] += calls
            return frames


IO_NICE: int | None = None  # diagnostic: --io-nice


def set_thread_nice(name: str, nice: int) -> None:
    """Sets the nice value of this process's threads called `name` (waits
    for the thread to have named itself)."""
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as f:
                    if f.read().strip() == name:
                        os.setpriority(os.PRIO_PROCESS, int(tid), nice)
                        return
            except FileNotFoundError:
                pass
        time.sleep(0.001)
    raise RuntimeError(f"no thread {name}")


def thread_cpu_s(name: str) -> float:
    """CPU seconds (user + system) of this process's threads called `name`."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if comm == name:
            fields = stat[stat.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
    return total / tick


def throughput(consumer: str, size: int, seconds: float, warmup: float) -> dict:
    block, count = flood_block(size)
    avg_frame = len(block) / count
    dev = Device()
    c = CONSUMERS[consumer](dev, False, avg_frame)
    try:
        dev.start_writer("flood", str(size))
        # On a loaded machine the writer can take longer to start than the
        # warm-up lasts, and a window without frames says nothing.
        deadline = time.monotonic() + 20
        while c.step()[0] == 0 and time.monotonic() < deadline:
            pass
        run_for(c.step, warmup)
        steps = [0]
        t0, c0, th0 = time.perf_counter(), time.process_time(), time.thread_time()
        io0 = thread_cpu_s("qs_ep_io")
        frames = run_for(c.step, seconds, steps=steps)
        t1, c1, th1 = time.perf_counter(), time.process_time(), time.thread_time()
        io1 = thread_cpu_s("qs_ep_io")
    finally:
        c.close()
        dev.close()
    wall = t1 - t0
    return {
        "task": "throughput", "consumer": consumer, "size": size,
        "frames_per_s": frames / wall,
        "mb_per_s": frames * avg_frame / wall / 1e6,
        "cpu_us_per_frame": (c1 - c0) / max(frames, 1) * 1e6,
        "thread_cpu_us_per_frame": (th1 - th0) / max(frames, 1) * 1e6,
        "process_cpu_cores": (c1 - c0) / wall,
        "io_thread_cpu_cores": (io1 - io0) / wall,
        "frames_per_call": frames / max(steps[0], 1),
        "stream_bytes_per_frame": avg_frame,
        "dropped": c.dropped,
        "seconds": wall,
    }


def latency(consumer: str, size: int, seconds: float, warmup: float, rate: float) -> dict:
    dev = Device()
    c = CONSUMERS[consumer](dev, True, 0)
    lat_us: list[float] = []

    def record(stamps) -> None:
        now, sent = stamps
        lat_us.extend((now - s) / 1000 for s in sent)

    try:
        dev.start_writer("paced", str(size), str(rate))
        while c.step()[0] == 0:  # until the writer has started
            pass
        run_for(c.step, warmup)
        t0 = time.perf_counter()
        frames = run_for(c.step, seconds, record)
        wall = time.perf_counter() - t0
    finally:
        c.close()
        dev.close()
    lat_us.sort()
    nan = float("nan")
    return {
        "task": "latency", "consumer": consumer, "size": size, "rate": rate,
        "frames_per_s": frames / wall,
        "median_us": statistics.median(lat_us) if lat_us else nan,
        "p99_us": lat_us[int(len(lat_us) * 0.99)] if lat_us else nan,
        "max_us": lat_us[-1] if lat_us else nan,
        "samples": len(lat_us),
    }


def count_for(seconds: float, busy) -> tuple[int, float, float, object]:
    """Runs a pure-Python counting loop on a second thread while `busy` runs
    on this thread for `seconds`; returns (counts, wall seconds, CPU seconds
    of the counting thread, busy's result)."""
    stop = [False]
    result = [0, 1.0, 0.0]

    def counter() -> None:
        n = 0
        t0, c0 = time.perf_counter(), time.thread_time()
        while not stop[0]:
            n += 1
        result[:] = n, time.perf_counter() - t0, time.thread_time() - c0

    th = threading.Thread(target=counter)
    th.start()
    done = busy(seconds)
    stop[0] = True
    th.join()
    return result[0], result[1], result[2], done


def gil(consumer: str, size: int, seconds: float, warmup: float, rate: float) -> dict:
    """Alternates idle and busy slices of 0.25 s, so that load from elsewhere
    on the machine weighs on both alike. Idle: the writer is paused (SIGSTOP)
    and this thread sleeps. Busy: the writer sends and this thread consumes."""
    dev = Device()
    c = CONSUMERS[consumer](dev, False, 1.0)
    idle = [0, 0.0, 0.0]
    busy = [0, 0.0, 0.0]
    frames = 0
    slice_s = 0.25
    try:
        dev.start_writer("paced", str(size), str(rate))
        run_for(c.step, warmup)
        for _ in range(max(1, round(seconds / slice_s))):
            os.kill(dev.writer.pid, signal.SIGSTOP)
            c.step()  # take what was already queued
            n, wall, cpu, _ = count_for(slice_s, time.sleep)
            idle = [idle[0] + n, idle[1] + wall, idle[2] + cpu]
            os.kill(dev.writer.pid, signal.SIGCONT)
            n, wall, cpu, got = count_for(slice_s, lambda s: run_for(c.step, s))
            busy = [busy[0] + n, busy[1] + wall, busy[2] + cpu]
            frames += got
    finally:
        if dev.writer is not None:
            os.kill(dev.writer.pid, signal.SIGCONT)
        c.close()
        dev.close()
    idle_rate, busy_rate = idle[0] / idle[1], busy[0] / busy[1]
    return {
        "task": "gil", "consumer": consumer, "size": size, "rate": rate,
        "idle_counts_per_s": idle_rate, "busy_counts_per_s": busy_rate,
        "kept": busy_rate / idle_rate,
        # Share of a core the counting thread got, and its counts per CPU
        # second busy over idle: a loss to the interpreter lock lowers the
        # rate while the share stays; a loss to other processes lowers both.
        "idle_core_share": idle[2] / idle[1], "busy_core_share": busy[2] / busy[1],
        "kept_per_cpu": (busy[0] / busy[2]) / (idle[0] / idle[2]),
        "frames_per_s": frames / busy[1],
    }


def devices(count: int, size: int, seconds: float, warmup: float, rate: float) -> dict:
    """One process serving `count` devices whose writers send `rate` frames/s
    between them (rate 0: every writer floods), so that CPU per frame
    compares across counts."""
    import _creader

    devs = [Device() for _ in range(count)]
    readers = []
    frames = [0] * count
    stop = threading.Event()

    def serve(i: int, reader) -> None:
        while not stop.is_set():
            frames[i] += len(reader.poll_batch(100))

    threads = []
    try:
        for d in devs:
            readers.append(_creader.Reader(d.path))
            readers[-1].start()
            if rate > 0:
                d.start_writer("paced", str(size), str(rate / count))
            else:
                d.start_writer("flood", str(size))
        threads = [threading.Thread(target=serve, args=(i, r)) for i, r in enumerate(readers)]
        for th in threads:
            th.start()
        deadline = time.monotonic() + 20  # until every writer has started
        while not all(frames) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(warmup)
        d0 = sum(r.dropped() for r in readers)
        f0, t0, c0, io0 = sum(frames), time.perf_counter(), time.process_time(), thread_cpu_s("qs_ep_io")
        time.sleep(seconds)
        f1, t1, c1, io1 = sum(frames), time.perf_counter(), time.process_time(), thread_cpu_s("qs_ep_io")
        d1 = sum(r.dropped() for r in readers)
    finally:
        stop.set()
        for th in threads:
            th.join()
        for r in readers:
            r.stop()
        for d in devs:
            d.close()
    n = max(f1 - f0, 1)
    return {
        "task": "devices", "consumer": "reader", "count": count, "size": size, "rate": rate,
        "frames_per_s": (f1 - f0) / (t1 - t0),
        "cpu_us_per_frame": (c1 - c0) / n * 1e6,
        "io_cpu_us_per_frame": (io1 - io0) / n * 1e6,
        # Frames the full inboxes evicted in the window: decoded, never polled.
        "dropped": d1 - d0,
        "cpu_us_per_decoded_frame": (c1 - c0) / max(f1 - f0 + d1 - d0, 1) * 1e6,
    }


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("task", choices=["throughput", "latency", "gil", "devices"])
    ap.add_argument("consumer", choices=sorted(CONSUMERS))
    ap.add_argument("--size", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--rate", type=float, default=10_000)
    ap.add_argument("--count", type=int, default=16, help="devices: how many")
    ap.add_argument("--io-nice", type=int, default=None,
                    help="diagnostic: set the Reader's I/O thread to this nice value")
    ap.add_argument("--linger-us", type=int, default=0,
                    help="reader: poll_batch's linger_us (0: every frame at once)")
    ap.add_argument("--coalesce-us", type=int, default=0,
                    help="reader: the Reader's coalesce_us (0: every arrival read at once)")
    ap.add_argument("--one-core", action="store_true",
                    help="this process and all its threads on one CPU, the writer on the others: "
                         "a one-core board, whatever else the machine runs")
    a = ap.parse_args()
    global IO_NICE, LINGER_US, COALESCE_US, WRITER_CPUS
    IO_NICE = a.io_nice
    LINGER_US = a.linger_us
    COALESCE_US = a.coalesce_us
    if a.one_core:
        # Before any thread starts: threads inherit the mask of their creator.
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpus[0]})
        WRITER_CPUS = set(cpus[1:]) or {cpus[0]}
    if a.task == "throughput":
        out = throughput(a.consumer, a.size, a.seconds, a.warmup)
    elif a.task == "latency":
        out = latency(a.consumer, a.size, a.seconds, a.warmup, a.rate)
    elif a.task == "devices":
        out = devices(a.count, a.size, a.seconds, a.warmup, a.rate)
    else:
        out = gil(a.consumer, a.size, a.seconds, a.warmup, a.rate)
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
