"""record under faults: a device that sends more streams than a file can
hold, an output file lost during the run, a device that goes away."""

from __future__ import annotations

import os
import pty
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest

from creader.recording import Recording
from support import wire_peer
from support.late_device import give_up_waiting, run_with_a_late_device
from support.late_device import stop as _stop
from support.recordings import cli, read_back, read_link_events, unread_bytes
from support.waiting import wait_for

STREAM_CHANNELS = 0xFFFF - 2  # channel ids stay for the link's events and the device clock


def test_streams_beyond_the_files_channels_are_counted_and_the_file_stays_complete(device, tmp_path):
    out = str(tmp_path / "many.mcap")
    extra = 1000
    proc = cli("record", device.path, "--out", out)
    try:
        # Every stream once, then one more frame of a stream that has a
        # channel and of one that has none.
        device.write(b"".join(wire_peer.encode(sid, 0, 0, b"") for sid in range(STREAM_CHANNELS + extra)))
        device.send(1, 1, 0, b"kept")
        device.send(STREAM_CHANNELS + 5, 1, 0, b"counted")
        assert wait_for(lambda: unread_bytes(device.path) == 0, 60)
    finally:
        stdout, stderr = _stop(proc)
    assert (proc.returncode, stderr) == (0, "")
    assert f"recorded {STREAM_CHANNELS + extra + 2} frames" in stdout
    assert f" unrecorded={extra + 1} " in stdout
    with Recording(out) as rec:
        assert len(rec.stream_of_channel) == STREAM_CHANNELS
        counts = rec.summary.statistics.channel_message_counts
        assert sum(counts[ch] for ch in rec.stream_of_channel) == STREAM_CHANNELS + 1
        meta = _session_metadata(out)
    assert meta["unrecorded.frames"] == str(extra + 1)
    assert meta[f"unrecorded.stream.{STREAM_CHANNELS + 5}"] == "2"
    assert meta[f"unrecorded.stream.{STREAM_CHANNELS}"] == "1"
    assert f"unrecorded.stream.{STREAM_CHANNELS - 1}" not in meta


def _session_metadata(path: str) -> dict[str, str]:
    from mcap.reader import make_reader

    with open(path, "rb") as f:
        for record in make_reader(f).iter_metadata():
            if record.name == "creader.session":
                return dict(record.metadata)
    raise AssertionError("no session metadata")


def _remove(path: str) -> None:
    os.unlink(path)


def _replace(path: str) -> None:
    with open(path + ".other", "wb") as f:
        f.write(b"someone else's")
    os.replace(path + ".other", path)


def _limit_file_size() -> None:
    # Python ignores SIGXFSZ, so a write past the limit fails with EFBIG,
    # as one onto a full disk fails with ENOSPC.
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))


REMOVED = "write failed: the file was removed during the run"
REPLACED = "write failed: the file was replaced by another during the run"


@pytest.mark.parametrize("split, fault, before_frames, reason", [
    (False, _remove, True, REMOVED),
    (False, _remove, False, REMOVED),
    (False, _replace, True, REPLACED),
    (False, _replace, False, REPLACED),
    (False, None, False, "write failed: File too large"),
    # A part of a split recording, the same.
    (True, _remove, True, REMOVED),
    (True, None, False, "write failed: File too large"),
])
def test_an_output_lost_during_the_run_fails_in_one_line(device, tmp_path, split, fault, before_frames, reason):
    out = str(tmp_path / "lost.mcap")
    written = str(tmp_path / "lost-0001.mcap") if split else out
    proc = cli("record", device.path, "--out", out, "--compression", "none",
               *(["--split-size", "100M"] if split else []),
               preexec_fn=_limit_file_size if fault is None else None)
    try:
        assert wait_for(lambda: os.path.exists(written) and os.path.getsize(written) > 0, 30)
        if fault is not None and before_frames:
            fault(written)
        payload = bytes(range(256)) * 4
        for seq in range(600):  # 600 kB: more than the file size limit
            device.send(1, seq, 0, payload)
        assert wait_for(lambda: unread_bytes(device.path) == 0 or proc.poll() is not None, 30)
        if fault is not None and not before_frames:
            fault(written)
    finally:
        stdout, stderr = _stop(proc)
    assert proc.returncode == 1, (stdout, stderr)
    assert stderr == f"creader record: {written}: {reason}\n"
    assert "recorded" not in stdout


def test_a_device_that_goes_away_is_an_outage_in_the_file_and_on_the_screen(device, tmp_path):
    out = str(tmp_path / "outage.mcap")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "creader", "record", device.path, "--out", out,
                             "--reopen-interval", "0.1"], stdout=slave, stderr=subprocess.PIPE, text=True)
    os.close(slave)
    screen = _Screen(master)
    try:
        device.send(1, 0, 0, b"before")
        assert wait_for(lambda: "frames 1 " in screen.text, 30)
        device.vanish()
        # The status line goes on, and says the link is down and for how long.
        assert wait_for(lambda: max(map(float, re.findall(r"LINK DOWN +([0-9.]+) s", screen.text)), default=0) >= 0.5,
                        30), screen.text
        device.replace()
        device.send(1, 1, 0, b"after")
        assert wait_for(lambda: "frames 2 " in screen.text, 30), screen.text
        proc.send_signal(signal.SIGINT)
        assert proc.wait(60) == 0
        assert proc.stderr.read() == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        screen.close()
    last = screen.text.rstrip().rsplit("\n", 1)[-1]
    assert last.startswith("recorded 2 frames") and "; outages=1 (" in last, last
    outage_s = float(last.rsplit("(", 1)[1].split()[0])
    assert outage_s >= 0.5
    events = [e["event"] for _, e in read_link_events(out)]
    assert events[0] == "up" and events[-1] == "up" and "down" in events, events
    assert [p for *_, p in read_back(out)] == [b"before", b"after"]
    with Recording(out) as rec:
        (outage,) = rec.link_outages()
    assert outage.ended and outage.length_s >= 0.5


class _Screen:
    """What a process writes to a pseudo-terminal, read by a thread."""

    def __init__(self, master: int) -> None:
        self._master = master
        self._chunks: list[bytes] = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        while True:
            try:
                data = os.read(self._master, 4096)
            except OSError:  # EIO: the writer has gone
                return
            if not data:
                return
            self._chunks.append(data)

    @property
    def text(self) -> str:
        return b"".join(self._chunks).decode(errors="replace")

    def close(self) -> None:
        self._thread.join(30)
        os.close(self._master)


@pytest.mark.parametrize("command", [["record", "--out", "{tmp}/late.mcap"], ["monitor"]])
def test_wait_opens_a_late_device_at_once_whatever_the_reopen_interval(tmp_path, command):
    path = str(tmp_path / "ttyACM0")
    run = run_with_a_late_device(path, [a.format(tmp=tmp_path) for a in command])
    assert run.status == 0, run.stderr
    if command[0] == "record":
        assert run.stdout.startswith("recorded 1 frames")
        assert [p for *_, p in read_back(str(tmp_path / "late.mcap"))] == [b"first"]


@pytest.mark.parametrize("command", [["record", "--out", "{tmp}/never.mcap"], ["monitor"]])
def test_a_wait_given_up_is_one_line_and_leaves_no_file(tmp_path, command):
    path = str(tmp_path / "ttyACM0")
    run = give_up_waiting(path, [a.format(tmp=tmp_path) for a in command])
    assert (run.status, run.stdout) == (1, "")
    assert run.stderr.splitlines()[1:] == [
        f"creader {command[0]}: {path}: the device did not appear before the wait was given up"]
    assert os.listdir(tmp_path) == []
