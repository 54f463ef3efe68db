"""One owner per device: a second Reader or program is refused, and says who holds it."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import textwrap

import pytest

import _creader
import creader
from support.waiting import wait_for


@pytest.mark.parametrize("second_starts_first", [False, True])
def test_a_second_reader_in_the_same_process_is_refused(device, reader_factory, second_starts_first):
    first = reader_factory(device.path)
    if second_starts_first:
        first.start()
    with pytest.raises(creader.DeviceBusyError) as raised:
        reader_factory(device.path)
    e = raised.value
    assert isinstance(e, OSError) and e.errno == errno.EBUSY
    assert e.filename == device.path
    assert f"held by this process (pid {os.getpid()})" in e.strerror


def test_another_program_is_refused_and_named(device, tmp_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, _creader
            r = _creader.Reader({device.path!r})
            r.start()
            print("holding", flush=True)
            sys.stdin.read()
            """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "holding"
        with pytest.raises(_creader.DeviceBusyError) as raised:
            _creader.Reader(device.path)
        assert f"held by process {holder.pid}" in str(raised.value)
        # The commands say so in one line and exit 1.
        recording = tmp_path / "x.mcap"
        for command in (["monitor", device.path, "--duration", "1"], ["record", device.path, "--out", str(recording)]):
            out = subprocess.run([sys.executable, "-m", "creader", *command], capture_output=True, text=True, timeout=60)
            assert out.returncode == 1, out
            assert out.stderr.count("\n") == 1, out.stderr
            assert f"{device.path}: device is busy: held by process {holder.pid}" in out.stderr
        assert not recording.exists(), "record left a file with nothing recorded"
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
        holder.stdout.close()


def test_the_device_is_free_again_once_its_owner_stops(device, reader_factory):
    first = reader_factory(device.path)
    first.start()
    first.stop()
    second = reader_factory(device.path)
    second.start()
    device.send(1, 1, 0, b"to the new owner")
    assert wait_for(lambda: second.poll_batch(0))


def test_a_start_that_finds_the_device_held_raises_and_a_later_start_retries(device, reader_factory):
    first = reader_factory(device.path)
    first.start()
    first.stop(linger_ms=0)
    second = _creader.Reader(device.path)  # constructed while the first was stopped
    with pytest.raises(_creader.DeviceBusyError):
        first.start()
    del second
    first.start()
    assert wait_for(lambda: first.stats()["link_up"])


def test_exclusive_false_shares_the_device(device, reader_factory):
    reader_factory(device.path).start()
    shared = reader_factory(device.path, exclusive=False)
    shared.start()
    assert wait_for(lambda: shared.stats()["link_up"])


def test_a_reopen_that_finds_the_device_held_is_counted_and_reported_once(capfd, device, reader_factory):
    r = reader_factory(device.path, reopen_interval_ms=100)
    r.start()
    assert wait_for(lambda: r.stats()["link_up"])
    # The device vanishes; while it is gone, another program takes the new one.
    device.vanish()
    assert wait_for(lambda: not r.stats()["link_up"])
    device.replace()
    holder = _creader.Reader(device.path)
    assert wait_for(lambda: r.stats()["last_open_error"] == "EBUSY")
    failures = r.stats()["open_failures"]
    assert wait_for(lambda: r.stats()["open_failures"] >= failures + 2), "not retried"
    err = capfd.readouterr().err
    assert err.count(f"quelm-schema: cannot open {device.path}: Device or resource busy (held by process {os.getpid()})") == 1, err
    del holder
    assert wait_for(lambda: r.stats()["link_up"])
    assert r.stats()["last_open_error"] == ""
