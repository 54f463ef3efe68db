"""A command started with ``--wait`` before its device exists: the device
must be opened at once when it appears, whatever the reopen interval (the
default, 10 s, applies only to a device that was up)."""

from __future__ import annotations

import dataclasses
import os
import signal
import subprocess
import time

from support import wire_peer
from support.pty_device import PtyDevice
from support.recordings import cli, unread_bytes
from support.waiting import wait_for


def stop(proc: subprocess.Popen[str]) -> tuple[str, str]:
    """SIGINT (unless it ended), then its standard output and error."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def _read_some(device: PtyDevice, frames: list[wire_peer.PeerFrame]) -> bool:
    """Whether anything came from the command; its frames go to ``frames``."""
    try:
        data = os.read(device.master, 4096)
    except (BlockingIOError, OSError):  # nothing yet; EIO: nobody has the terminal open
        return False
    frames += device.decoder.feed(data)
    return bool(data)


def _cpu_ticks(pid: int) -> int:
    """User and system time the process has used, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def settled(pid: int, looks: int = 5, interval_s: float = 0.05) -> bool:
    """Whether the process used no CPU over ``looks`` looks ``interval_s``
    apart: it has finished starting and waits (a command that starts its
    reader at once has tried the absent device by then)."""
    ticks = _cpu_ticks(pid)
    for _ in range(looks):
        time.sleep(interval_s)
        if _cpu_ticks(pid) != ticks:
            return False
    return True


@dataclasses.dataclass
class LateRun:
    status: int
    stdout: str
    stderr: str
    frames: list[wire_peer.PeerFrame]  # what the command sent to the device


def run_with_a_late_device(
    path: str, command: list[str], *, said_first: str = "", ends_by_itself: bool = False
) -> LateRun:
    """Runs ``creader COMMAND... PATH --wait``, makes the device once the
    command says it waits (and, with ``said_first``, once its standard
    output began with that, before the device), and checks that it was
    opened within seconds. Then a command that ``ends_by_itself`` is let
    end; any other is sent a frame, which it must read, and is stopped."""
    proc = cli(*command, path, "--wait")
    device = None
    first = ""
    frames: list[wire_peer.PeerFrame] = []
    try:
        assert proc.stdout is not None and proc.stderr is not None
        line = proc.stderr.readline()
        if said_first:
            first = proc.stdout.readline()
            assert first.startswith(said_first), first
        assert line == f"creader {command[0]}: {path}: waiting for the device to appear (Ctrl-C to give up)\n"
        # The device appears once the command waits, not while it starts.
        assert wait_for(lambda: settled(proc.pid), 60)
        device = PtyDevice(path, blocking=False)
        appeared_s = time.monotonic()
        # Opening the device writes one zero byte to it.
        assert wait_for(lambda: _read_some(device, frames), 30)
        opened_after_s = time.monotonic() - appeared_s
        assert opened_after_s < 5, opened_after_s
        if ends_by_itself:

            def ended() -> bool:
                _read_some(device, frames)  # the pty's queue must not fill up
                return proc.poll() is not None

            assert wait_for(ended, 60)
            while _read_some(device, frames):
                pass
        else:
            device.send(1, 0, 0, b"first")
            assert wait_for(lambda: unread_bytes(path) == 0, 30)
    finally:
        stdout, stderr = stop(proc)
        if device is not None:
            device.close()
    return LateRun(proc.returncode, first + stdout, line + stderr, frames)


def give_up_waiting(path: str, command: list[str]) -> LateRun:
    """Runs ``creader COMMAND... PATH --wait`` and interrupts it while it
    waits for the absent device; its (status, stdout, stderr)."""
    proc = cli(*command, path, "--wait")
    try:
        assert proc.stderr is not None
        line = proc.stderr.readline()
        assert "waiting for the device" in line, line
    finally:
        stdout, stderr = stop(proc)
    return LateRun(proc.returncode, stdout, line + stderr, [])
