"""The monitor command: simulated device, a real pty device, bad paths."""

from __future__ import annotations

import io
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from creader import _command, clock_text, monitor
from support.waiting import io_threads, wait_for

SUMMARY = re.compile(
    r"^summary: .* (\d+) streams, frames=(\d+) bytes=(\d+) gaps=(-?\d+) duplicates=(\d+) "
    r"reordered=(\d+) dropped=(\d+)$",
    re.M,
)


def run_cli(*args: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "creader", *args], capture_output=True, text=True, timeout=timeout
    )


def test_simulate_for_two_seconds():
    proc = run_cli("monitor", "--simulate", "--duration", "2")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    m = SUMMARY.search(proc.stdout)
    assert m, proc.stdout
    streams, frames, nbytes, gaps, dups, reordered, dropped = map(int, m.groups())
    assert streams == 4 and frames > 0 and nbytes > 0
    assert (gaps, dups, reordered, dropped) == (0, 0, 0, 0)
    # Not a terminal: plain tables, no cursor movement.
    assert "frames flowing" in proc.stdout and "\x1b" not in proc.stdout


def test_ctrl_c_exits_cleanly():
    proc = subprocess.Popen(
        [sys.executable, "-m", "creader", "monitor", "--simulate"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        # Wait for the first table, which proves the loop is running.
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready and proc.stdout.readline().startswith("creader monitor")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    m = SUMMARY.search(out)
    assert m and int(m.group(2)) > 0 and int(m.group(4)) == 0, out


@pytest.mark.parametrize(
    "make_path, message",
    [
        (lambda d: str(d / "missing"), "no such device"),
        (lambda d: (d / "file").write_text("x") and str(d / "file"), "not a character device"),
        (lambda d: str(d), "not a character device"),
        (lambda d: "/dev/null", "not a terminal (a mem device)"),
    ],
)
def test_a_path_that_cannot_be_a_device_fails(tmp_path, make_path, message):
    path = make_path(tmp_path)
    proc = run_cli("monitor", path, "--duration", "1")
    assert proc.returncode == _command.EXIT_FAILURE
    assert proc.stderr == f"creader monitor: {path}: {message}\n"
    assert proc.stdout == ""


@pytest.mark.parametrize(
    "args",
    [
        [],  # neither a device nor the simulator
        ["/dev/null", "--simulate"],
        ["--simulate", "--wait"],
        ["--simulate", "--duration", "0"],
        ["--simulate", "--duration", "x"],
        ["--simulate", "--max-depth", "0"],
        ["--simulate", "--reopen-interval", "0.05"],
        ["--simulate", "--reopen-interval", "nan"],
    ],
)
def test_usage_errors(args):
    proc = run_cli("monitor", *args)
    assert proc.returncode == 2 and "usage:" in proc.stderr


def test_monitor_counts_gaps_of_a_real_device(device):
    out = io.StringIO()
    stop = threading.Event()
    result: list[int] = []
    thread = threading.Thread(
        target=lambda: result.append(monitor.run(device.path, refresh_s=0.05, out=out, stop=stop))
    )
    thread.start()
    try:
        assert wait_for(lambda: io_threads() == 1)
        for seq in (0, 1, 4):
            device.send(7, seq, 0, b"abcd")
        row = re.compile(r"^\s+7\s+\S+\s+\S+ \S+\s+3\s+12\s+2\s+0\s+0\s+flowing$", re.M)
        assert wait_for(lambda: row.search(out.getvalue())), out.getvalue()
        # Link state and losses: one damaged segment from the device.
        device.write(b"\x05\x11\x22\0")
        assert wait_for(lambda: "damaged=1 " in out.getvalue()), out.getvalue()
        assert "link: up  reopens: 0" in out.getvalue()
    finally:
        stop.set()
        thread.join(timeout=30)
    assert result == [0]
    assert "summary:" in out.getvalue() and "frames=3 bytes=12 gaps=2 " in out.getvalue()
    assert "  lost: damaged=1 oversized=0 inbox_dropped=0" in out.getvalue()
    # Frames without a device time tell nothing of its clock.
    assert "  " + clock_text.UNKNOWN in out.getvalue()
    assert wait_for(lambda: io_threads() == 0)


def test_monitor_shows_the_device_clock(device):
    """A device whose clock is 3.2 s ahead of the host's: the line goes from
    unknown to that offset, and the summary keeps it."""
    out = io.StringIO()
    stop = threading.Event()
    result: list[int] = []
    thread = threading.Thread(
        target=lambda: result.append(monitor.run(device.path, refresh_s=0.05, out=out, stop=stop))
    )
    thread.start()
    offset = re.compile(r"^device clock: offset ([+-]\d+\.\d+) s  drift ([+-]\d+\.\d) ppm  bound (\d+\.\d+) ms$", re.M)
    try:
        assert wait_for(lambda: io_threads() == 1)
        assert wait_for(lambda: clock_text.UNKNOWN in out.getvalue())
        seq = 0
        deadline = time.monotonic() + 30
        while not offset.search(out.getvalue()) and time.monotonic() < deadline:
            device.send(1, seq, time.time_ns() + 3_200_000_000, b"x")
            seq += 1
            time.sleep(0.01)  # the device's pace, not a wait for the monitor
        m = offset.search(out.getvalue())
        assert m, out.getvalue()[-2000:]
        assert abs(float(m.group(1)) - 3.2) < 0.05
    finally:
        stop.set()
        thread.join(timeout=30)
    assert result == [0]
    summary = out.getvalue().split("summary:")[-1]
    assert re.search(r"^  device clock: offset \+3\.\d+ s", summary, re.M), summary


def test_wait_for_a_device_that_is_plugged_in_later(tmp_path):
    from support.pty_device import PtyDevice

    path = str(tmp_path / "ttyACM0")
    out, err = io.StringIO(), io.StringIO()
    stop = threading.Event()
    result: list[int] = []
    thread = threading.Thread(
        target=lambda: result.append(
            monitor.run(path, wait=True, reopen_interval_s=0.1, refresh_s=0.05, out=out, err=err, stop=stop)
        )
    )
    thread.start()
    device = None
    try:
        assert wait_for(lambda: "waiting for the device" in err.getvalue())
        assert err.getvalue() == f"creader monitor: {path}: waiting for the device to appear (Ctrl-C to give up)\n"
        device = PtyDevice(path)
        assert wait_for(lambda: "link: up" in out.getvalue(), timeout=30), out.getvalue()
        device.send(3, 0, 0, b"abc")
        assert wait_for(lambda: re.search(r"^\s+3\s", out.getvalue(), re.M)), out.getvalue()
    finally:
        stop.set()
        thread.join(timeout=30)
        if device is not None:
            device.close()
    assert result == [0]


def _close_stdout() -> None:
    os.close(1)


@pytest.mark.parametrize(
    "args, preexec, message",
    [
        (["monitor", ""], None, "path must not be empty"),
        (["monitor", "--simulate", "--duration", "1"], _close_stdout, "standard output is closed"),
        (["monitor", "--simulate", "--record", "/dev/full"], None, "/dev/full: cannot write: No space left on device"),
        (["monitor", "--simulate", "--record", "/nonexistent/x.mcap"], None,
         "/nonexistent/x.mcap: cannot create: No such file or directory"),
    ],
)
def test_an_unusable_path_or_output_is_one_line(args, preexec, message):
    proc = subprocess.run(
        [sys.executable, "-m", "creader", *args],
        stdout=subprocess.PIPE if preexec is None else None,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=preexec,
        timeout=60,
    )
    assert (proc.returncode, proc.stderr) == (_command.EXIT_FAILURE, f"creader monitor: {message}\n")


def test_a_reader_that_goes_away_ends_the_monitor_quietly():
    proc = subprocess.Popen(
        [sys.executable, "-m", "creader", "monitor", "--simulate", "--duration", "60"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready and proc.stdout.readline().startswith(b"creader monitor")
        proc.stdout.close()  # as `| head -1` does
        returncode = proc.wait(timeout=30)
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    assert (returncode, err) == (128 + signal.SIGPIPE, b"")
