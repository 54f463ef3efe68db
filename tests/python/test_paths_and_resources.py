"""Paths the native Reader refuses, resources that run out, and the small
argument cases: each an error that says what is wrong, never silence."""

from __future__ import annotations

import errno
import math
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import _creader
import creader
from support.waiting import wait_for


def _fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def _socket(tmp_path):
    path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))  # the name stays after the close
    return str(path)


@pytest.mark.parametrize(
    "make_path",
    [
        lambda tmp_path: os.devnull,
        lambda tmp_path: str(tmp_path),  # a directory
        _fifo,
        _socket,
    ],
)
def test_an_existing_path_that_is_not_a_terminal_raises(tmp_path, make_path):
    path = make_path(tmp_path)
    with pytest.raises(creader.NotADeviceError) as raised:
        _creader.Reader(path)
    assert raised.value.errno == errno.ENOTTY and raised.value.filename == path


@pytest.mark.parametrize("path", ["", b"", "/dev/null\0junk", b"/dev/ptmx\0"])
def test_an_empty_path_or_one_with_a_nul_raises_value_error(path):
    with pytest.raises(ValueError):
        _creader.Reader(path)


def test_a_path_that_does_not_exist_yet_is_waited_for(tmp_path):
    r = _creader.Reader(str(tmp_path / "ttyACM9"))
    r.start()
    assert r.stats()["link_up"] is False
    assert r.stats()["last_open_error"] == "ENOENT"
    r.stop()


# UBSan checks a dynamic type by reading the object through a pipe it makes:
# with no descriptor left, every check reports a false mismatch.
needs_descriptors_for_the_sanitizer = pytest.mark.skipif(
    "ubsan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime needs descriptors of its own to check dynamic types",
)

# Child-process code that takes every descriptor the limit leaves, into `hog`.
HOG_DESCRIPTORS = """
hog = []
try:
    while True:
        hog.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
"""


@needs_descriptors_for_the_sanitizer
def test_exhausted_descriptors_raise_at_start_and_a_later_start_serves_at_once(device):
    # In a child: the limit applies to the whole process.
    code = textwrap.dedent(
        f"""
        import errno, os, resource, _creader
        r = _creader.Reader({device.path!r})
        {{hog}}
        try:
            r.start()
            print("started")
        except OSError as e:
            print("start failed", errno.errorcode[e.errno])
        for fd in hog:
            os.close(fd)
        r.start()
        print("started again", r.stats()["link_up"])
        r.send(5, 1, 0, b"after the limit")
        r.stop()
        """
    ).replace("{hog}\n", HOG_DESCRIPTORS)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["start failed EMFILE", "started again True"], out.stdout + out.stderr
    assert [f.seq for f in device.read_frames(1)] == [1]


@needs_descriptors_for_the_sanitizer
def test_a_tty_that_cannot_be_opened_for_want_of_descriptors_is_reported(device):
    code = textwrap.dedent(
        f"""
        import os, _creader
        {{hog}}
        r = _creader.Reader({device.path!r})
        s = r.stats()
        print(s["link_up"], s["open_failures"], s["last_open_error"])
        """
    ).replace("{hog}\n", HOG_DESCRIPTORS)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["False", "1", "EMFILE"], out.stdout + out.stderr
    assert out.stderr.count("quelm-schema: cannot open") == 1, out.stderr
    assert "Too many open files" in out.stderr


def test_a_payload_with_a_lone_surrogate_names_the_argument(device, reader_factory):
    r = reader_factory(device.path)
    with pytest.raises(UnicodeEncodeError) as raised:
        r.send(1, 1, 0, "ok \udc80")
    assert "payload" in str(raised.value)
    assert (raised.value.start, raised.value.end) == (3, 4)


def test_an_infinite_timeout_waits_without_limit(device):
    with creader.open(device.path) as s:
        device.send(1, 1, 0, b"one")
        assert [f.seq for f in s.poll(math.inf)] == [1]
        device.send(1, 2, 0, b"two")
        assert next(s.frames(timeout=math.inf)).seq == 2
        device.send(1, 3, 0, b"three")
        assert [f.seq for f in next(s.batches(timeout=math.inf))] == [3]
