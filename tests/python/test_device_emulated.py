"""The device library on an emulated Cortex-M3, over a real serial byte stream.

The README's UART example (device/examples/uart_bare_metal) is built with
arm-none-eabi-gcc and run in qemu-system-arm -M mps2-an385, whose UART is a
pseudo-terminal on this side; a Reader, `creader monitor` and `creader record`
open it like any device. The firmware's streams and answers are recomputed
here and checked byte for byte; what its transmit ring could not take it
counts, and received plus counted must equal made.
"""

from __future__ import annotations

import os
import random
import re
import select
import struct
import subprocess
import sys
import time

import pytest

import _creader
from support import device_build
from support.recordings import read_back
from support.waiting import wait_for

if not device_build.DEVICE.is_dir():  # a run against an installed wheel, from a copy of tests/ alone
    pytest.skip("the device library's sources are not beside these tests", allow_module_level=True)

EXAMPLE = device_build.DEVICE / "examples" / "uart_bare_metal"
STREAMS = (1, 2, 3)
ECHO, RATE, STATUS, UNKNOWN = 100, 101, 102, 199
MAX_PAYLOAD = 1024


def pattern(stream: int, seq: int) -> bytes:
    """The firmware's payload of (stream, seq): xorshift32 bytes, as main.c makes them."""
    m = 0xFFFFFFFF
    x = ((stream * 0x9E3779B1) ^ ((seq + 1) * 0x85EBCA6B)) & m or 1
    n = 16 if stream == 1 else 8 + seq % 57 if stream == 2 else MAX_PAYLOAD - seq % 16
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & m
        x ^= x >> 17
        x ^= (x << 5) & m
        out[i] = x >> 24
    return bytes(out)


@pytest.fixture(scope="module")
def firmware(tmp_path_factory):
    if device_build.arm_tools() is None:
        pytest.skip("arm-none-eabi-gcc or qemu-system-arm is not installed (tools/setup installs them)")
    out = tmp_path_factory.mktemp("firmware")
    subprocess.run(["make", "-s", "-C", str(EXAMPLE), f"OUT={out}"], check=True)
    return out / "firmware.elf"


class Board:
    """One emulator run of the firmware; `pty` is its UART."""

    def __init__(self, elf) -> None:
        self.proc = subprocess.Popen(
            [device_build.arm_tools()["qemu"], "-M", "mps2-an385", "-nographic", "-monitor", "none",
             "-serial", "pty", "-kernel", str(elf)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        )
        self.pty = self._pty_path()

    def _pty_path(self, timeout: float = 30.0) -> str:
        text, deadline = b"", time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            text += chunk
            found = re.search(rb"redirected to (/dev/pts/\d+)", text)
            if found:
                return found.group(1).decode()
        self.close()
        raise AssertionError(f"qemu did not report its pty: {text!r}")

    def close(self) -> None:
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def board(firmware):
    b = Board(firmware)
    yield b
    b.close()


class Host:
    """A Reader on the board's UART that keeps every frame in arrival order."""

    def __init__(self, path: str) -> None:
        self.reader = _creader.Reader(path)
        self.reader.start()  # writes one zero byte: the firmware starts streaming
        self.frames: list[tuple[int, int, int, bytes]] = []
        self.seq = 0

    def pump(self) -> None:
        for f in self.reader.poll_batch(50):
            self.frames.append((f.stream_id, f.seq, f.ts_ns, bytes(f.payload)))

    def answers(self, stream: int) -> dict[int, bytes]:
        return {seq: p for s, seq, _, p in self.frames if s == stream}

    def command(self, stream: int, payload: bytes) -> int:
        self.seq += 1
        self.reader.send(stream, self.seq, 0, payload)
        return self.seq

    def wait(self, predicate, timeout: float = 60.0):
        def ready():
            self.pump()
            return predicate()

        assert wait_for(ready, timeout, interval=0), "the firmware did not answer in time"


def test_streams_and_commands_over_the_emulated_uart(board):
    host = Host(board.pty)
    rng = random.Random(3)
    try:
        started = time.monotonic()
        # Echoes of every size up to the largest command, while the streams run.
        echoes = {}
        for size in [0, 1, 253, 254, 255, 1024, *(rng.randrange(MAX_PAYLOAD + 1) for _ in range(14))]:
            payload = rng.randbytes(size)
            echoes[host.command(ECHO, payload)] = payload
            host.pump()
        rate = host.command(RATE, bytes([1, 1, 0]))  # stream 1 every millisecond
        bad_rate = host.command(RATE, bytes([9, 1, 0]))
        unknown = host.command(55, b"?")
        host.wait(lambda: len(host.answers(ECHO)) == len(echoes) and sum(s == 3 for s, *_ in host.frames) >= 40)
        # Then more than the link carries: 1 KiB every millisecond on stream 3.
        # What the transmit ring cannot take the firmware counts.
        flood = host.command(RATE, bytes([3, 1, 0]))
        host.wait(lambda: sum(s == 3 for s, *_ in host.frames) >= 400)
        # Stop the streams, then ask for the counters: the answers come after
        # every frame made before them.
        stops = {s: host.command(RATE, bytes([s, 0, 0])) for s in STREAMS}
        status = host.command(STATUS, b"")
        host.wait(lambda: status in host.answers(STATUS))
        elapsed = time.monotonic() - started
        stats = host.reader.stats()
    finally:
        host.reader.stop()

    assert {seq: p for seq, p in host.answers(ECHO).items()} == {
        seq: bytes((b + 1) & 0xFF for b in reversed(p)) for seq, p in echoes.items()
    }
    assert host.answers(RATE) == {rate: bytes([1, 1, 0, 1]), bad_rate: bytes([9, 1, 0, 0]), flood: bytes([3, 1, 0, 1]),
                                  **{seq: bytes([s, 0, 0, 1]) for s, seq in stops.items()}}
    assert host.answers(UNKNOWN) == {unknown: struct.pack("<I", 55)}

    counters = struct.unpack("<10I", host.answers(STATUS)[status])
    made = dict(zip(STREAMS, counters[0:6:2]))
    dropped = dict(zip(STREAMS, counters[1:6:2]))
    assert counters[6:] == (len(echoes) + 8, 0, 0, 1)  # commands received, damaged, oversized, unknown

    order = [(s, i) for i, (s, *_) in enumerate(host.frames)]
    for s in STREAMS:
        frames = [f for f in host.frames if f[0] == s]
        seqs = [seq for _, seq, _, _ in frames]
        # In order, each byte as made, and every one either received or counted.
        assert seqs == sorted(set(seqs)) and all(seq < made[s] for seq in seqs)
        assert [p for *_, p in frames] == [pattern(s, seq) for seq in seqs]
        assert len(frames) + dropped[s] == made[s], (s, len(frames), dropped[s], made[s])
        stamps = [ts for _, _, ts, _ in frames]
        assert stamps == sorted(stamps)
        # Nothing of a stream after the answer that stopped it.
        stop_at = next(i for i, f in enumerate(host.frames) if f[0] == RATE and f[1] == stops[s])
        assert max(i for t, i in order if t == s) < stop_at
    assert stats["damaged"] == 0 and stats["oversized"] == 0 and stats["inbox_dropped"] == 0
    received = sum(len(_creader.encode(*f)) for f in host.frames)
    print(f"emulated UART: {received / elapsed / 1e3:.0f} kB/s received in {elapsed:.1f} s; "
          f"made {sum(made.values())}, dropped {dropped}")


def cli(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "creader", *args], capture_output=True, text=True, timeout=timeout)


def test_monitor_shows_the_three_streams(board):
    done = cli("monitor", "--duration", "3", board.pty)
    assert done.returncode == 0, done.stderr
    summary = done.stdout[done.stdout.index("summary:"):]
    frames = {int(s): int(n) for s, n in re.findall(r"stream (\d+): frames=(\d+) .*duplicates=0 reordered=0", summary)}
    # Every 2, 5 and 20 ms: the faster stream has more frames (a lag of the
    # emulator shifts all three alike).
    assert set(frames) == set(STREAMS) and frames[1] > frames[2] > frames[3] > 0, summary
    assert "damaged=0 oversized=0" in summary
    assert done.stderr == ""


def test_record_writes_every_frame_as_made(board, tmp_path):
    out = tmp_path / "board.mcap"
    done = cli("record", "--out", str(out), "--duration", "3", board.pty)
    assert done.returncode == 0, done.stderr
    rows = read_back(str(out))
    for s in STREAMS:
        mine = [(seq, payload) for topic, seq, _, _, payload in rows if topic == f"/stream/{s}"]
        assert len(mine) >= 5, (s, len(mine))
        assert [p for _, p in mine] == [pattern(s, seq) for seq, _ in mine]
        assert [seq for seq, _ in mine] == sorted({seq for seq, _ in mine})
