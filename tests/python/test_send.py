"""send as a script uses it: every payload form reaches a pseudo-terminal
device byte for byte, lines of standard input and repeats count the
sequence number up, a real Reader on the other end of a null-modem link
receives them, and what the device does not take is reported as lost."""

from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import threading

import pytest

import creader
from support.late_device import run_with_a_late_device
from support.pty_device import PtyDevice
from support.waiting import wait_for


def send(*args: str, stdin: str | bytes | None = None, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    data = stdin.encode() if isinstance(stdin, str) else stdin
    proc = subprocess.run([sys.executable, "-m", "creader", "send", *args], input=data, capture_output=True,
                          timeout=timeout)
    return subprocess.CompletedProcess(proc.args, proc.returncode, proc.stdout.decode(), proc.stderr.decode())


@pytest.mark.parametrize("form, payload", [
    (["--text", "led on"], b"led on"),
    (["--text", ""], b""),
    (["--text", "grüße"], "grüße".encode()),
    (["--hex", "0x01ff00"], b"\x01\xff\x00"),
    (["--hex", "01 FF 00"], b"\x01\xff\x00"),
    (["--hex", "01:ff:00"], b"\x01\xff\x00"),
    (["--json", '{ "a": [1, 2] }'], b'{"a":[1,2]}'),
])
def test_each_payload_form_reaches_the_device_byte_for_byte(device, form, payload):
    result = send(device.path, "--stream", "3", "--seq", "41", *form)
    assert result.returncode == 0, result.stderr
    [frame] = device.read_frames(1)
    assert (frame.stream_id, frame.seq, frame.payload) == (3, 41, payload)
    assert result.stdout.splitlines()[-1] == f"sent 1 message ({len(payload)} B) on stream 3 to {device.path}"
    assert result.stderr == ""


def test_a_file_and_standard_input_as_one_payload(device, tmp_path):
    blob = bytes(range(256)) * 3 + b"\n\x00"
    (tmp_path / "blob.bin").write_bytes(blob)
    assert send(device.path, "--stream", "1", "--file", str(tmp_path / "blob.bin")).returncode == 0
    assert send(device.path, "--stream", "1", "--file", "-", stdin=blob).returncode == 0
    assert [f.payload for f in device.read_frames(2)] == [blob, blob]


def test_json_through_a_protobuf_type(device, imu_descriptor_set):
    proto, imu = imu_descriptor_set
    result = send(device.path, "--stream", "2", "--json", '{"ax": 0.5, "count": 7, "status": {"ok": true}}',
                  "--proto", proto, "--type", "demo.v1.Imu")
    assert result.returncode == 0, result.stderr
    [frame] = device.read_frames(1)
    assert imu.FromString(frame.payload) == imu(ax=0.5, count=7, status={"ok": True})


@pytest.mark.parametrize("form, lines, payloads", [
    (["-"], "a\r\nb c\n\nlast", [b"a", b"b c", b"", b"last"]),
    (["--text", "-"], "x\ny\n", [b"x", b"y"]),
    (["--hex", "-"], "0x01\n02 03\n", [b"\x01", b"\x02\x03"]),
    (["--json", "-"], '{"k": 1}\n[true]\n', [b'{"k":1}', b"[true]"]),
])
def test_standard_input_one_payload_per_line(device, form, lines, payloads):
    result = send(device.path, "--stream", "9", "--seq", "4294967295", *form, stdin=lines)
    assert result.returncode == 0, result.stderr
    frames = device.read_frames(len(payloads))
    assert [(f.seq, f.payload) for f in frames] == list(zip([4294967295, *range(len(payloads) - 1)], payloads))
    assert f"sent {len(payloads)} messages" in result.stdout


def test_a_bad_line_stops_after_delivering_the_ones_before(device):
    result = send(device.path, "--stream", "1", "--hex", "-", stdin="01\nzz\n02\n")
    assert result.returncode == 1
    assert result.stderr == "creader send: standard input line 2: not hex bytes such as 0x0102ff: 'zz'\n"
    assert [f.payload for f in device.read_frames(1)] == [b"\x01"]
    assert "sent 1 message (1 B)" in result.stdout


def test_repeat_paces_and_counts_the_seq_up(device):
    rate = 20.0
    result = send(device.path, "--stream", "5", "--hex", "aa", "--repeat", "5", "--rate", str(rate),
                  "--seq", "4294967294", "--quiet")
    assert result.returncode == 0, result.stderr
    frames = device.read_frames(5)
    assert [f.seq for f in frames] == [4294967294, 4294967295, 0, 1, 2]
    stamps = [f.seconds * 10**9 + f.nanos for f in frames]
    # Paced from the first send, so one late message is followed by a shorter
    # gap; the series as a whole takes as long as the rate asks (less a
    # margin for a first send that came late after the pacing began).
    assert stamps[-1] - stamps[0] >= 0.75 * (len(stamps) - 1) * 1e9 / rate, stamps
    assert result.stdout == f"sent 5 messages (5 B) on stream 5 to {device.path}\n"


class NullModem:
    """Two pseudo-terminals whose controlling sides are wired together, one
    way: what is written to ``near`` comes out of ``far``'s terminal."""

    def __init__(self, tmp_path) -> None:
        self.near = PtyDevice(str(tmp_path / "near"))
        self.far = PtyDevice(str(tmp_path / "far"))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._copy, daemon=True)
        self._thread.start()

    def _copy(self) -> None:
        while not self._stop.is_set():
            ready, _, _ = select.select([self.near.master], [], [], 0.1)
            if ready:
                try:
                    data = os.read(self.near.master, 1 << 16)
                except OSError:  # the sender closed its end for a moment
                    continue
                self.far.write(data)

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        self.near.close()
        self.far.close()


def test_a_reader_on_the_other_end_receives_every_message(tmp_path):
    modem = NullModem(tmp_path)
    try:
        with creader.open(modem.far.path) as reader:
            result = send(modem.near.path, "--stream", "7", "--text", "-", "--quiet",
                          stdin="".join(f"message {i}\n" for i in range(50)))
            assert result.returncode == 0, result.stderr
            got: list = []
            assert wait_for(lambda: got.extend(reader.poll(0.1)) or len(got) >= 50, timeout=20), len(got)
        assert [(f.stream_id, f.seq, bytes(f)) for f in got] == [(7, i, b"message %d" % i) for i in range(50)]
    finally:
        modem.close()


def test_what_the_device_does_not_take_is_reported_as_lost(tmp_path):
    device = PtyDevice(str(tmp_path / "ttyACM0"))  # nobody reads it: its buffer fills
    try:
        result = send(device.path, "--stream", "1", "--hex", "ab" * 4000, "--repeat", "200", "--linger", "0.2",
                      "--quiet")
        assert result.returncode == 1
        [line] = result.stderr.splitlines()
        lost = int(line.split("creader send: ")[1].split(" of ")[0])
        assert lost > 0 and "not taken by the device within 0.2 s" in line
        assert f"{lost} of them lost" in result.stdout
        delivered = device.read_frames(200, timeout=2)
        assert len(delivered) + lost == 200
    finally:
        device.close()


@pytest.mark.parametrize("args, status, message", [
    (["--stream", "1"], 2, "give the payload"),
    (["--stream", "1", "--hex", "0x1"], 1, "creader send: not hex bytes such as 0x0102ff: '0x1'"),
    (["--stream", "1", "--json", "{nope"], 1, "creader send: not JSON"),
    (["--stream", "1", "--file", "/nonexistent/x"], 1, "creader send: /nonexistent/x: cannot read: No such file"),
    (["--stream", "1", "--text", "a", "--proto", "x.pb"], 2, "--proto and --type go together"),
    (["--stream", "1", "--text", "a", "--proto", "x.pb", "--type", "a.B"], 2, "--proto and --type are for --json"),
    (["--stream", "1", "--text", "-", "--repeat", "2"], 2, "--repeat is for one payload"),
    (["--stream", "4294967296", "--text", "a"], 2, "a stream id must be between 0 and 4294967295"),
    (["--stream", "1", "--text", "a", "--rate", "0"], 2, "must be more than 0 per second"),
    (["--stream", "1", "--text", "a", "--hex", "01"], 2, "not allowed with argument"),
    # "unrecognized arguments: extra", or from 3.14 on "invalid choice: 'extra'"
    (["--stream", "1", "--text", "a", "extra"], 2, "extra"),
])
def test_command_line_mistakes(device, args, status, message):
    result = send(device.path, *args)
    assert result.returncode == status
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    if status == 2:
        assert result.stderr.startswith("usage: python -m creader send")


def test_a_missing_type_in_the_descriptor_set(device, imu_descriptor_set):
    proto, _ = imu_descriptor_set
    result = send(device.path, "--stream", "1", "--json", "{}", "--proto", proto, "--type", "demo.v1.Nope")
    assert result.returncode == 2
    assert result.stderr == f"creader send: {proto}: has no message type demo.v1.Nope (mapped to stream 1)\n"


@pytest.mark.parametrize("path, message", [
    ("missing", "no such device"),
    ("regular", "not a character device"),
])
def test_a_path_that_is_no_device(tmp_path, path, message):
    (tmp_path / "regular").write_text("")
    result = send(str(tmp_path / path), "--stream", "1", "--text", "a")
    assert result.returncode == 1
    assert result.stderr == f"creader send: {tmp_path / path}: {message}\n"


def test_a_busy_device_names_its_holder(device):
    with creader.open(device.path):
        result = send(device.path, "--stream", "1", "--text", "a")
    assert result.returncode == 1
    assert result.stderr == f"creader send: {device.path}: device is busy: held by process {os.getpid()}\n"
    assert result.stdout == ""


@pytest.mark.parametrize("form, payload", [(["--text", "late"], b"late"), (["--hex", "01ff"], b"\x01\xff")],
                         ids=["text", "hex"])
def test_wait_sends_once_the_device_appears_whatever_the_reopen_interval(tmp_path, form, payload):
    path = str(tmp_path / "ttyACM0")
    run = run_with_a_late_device(path, ["send", "--reopen-interval", "10", "--stream", "2", *form],
                                 ends_by_itself=True)
    assert run.status == 0, run.stderr
    assert [(f.stream_id, f.payload) for f in run.frames] == [(2, payload)]
    assert run.stdout.endswith(f"sent 1 message ({len(payload)} B) on stream 2 to {path}\n"), run.stdout


def test_json_payload_is_shown_as_sent(device):
    result = send(device.path, "--stream", "1", "--text", "a\tb")
    assert result.stdout.splitlines()[0] == f"stream 1 seq 0 3 B {json.dumps('a' + chr(9) + 'b')}"


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_series_delivers_what_was_sent_and_says_so(device, signum):
    proc = subprocess.Popen([sys.executable, "-m", "creader", "send", device.path, "--stream", "1", "--text", "x",
                             "--repeat", "1000", "--rate", "20"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline() == 'stream 1 seq 0 1 B "x"\n'
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    sent = out.count("\n")  # the first message line was read; the others, then the total
    assert proc.returncode == 1
    assert out.splitlines()[-1] == f"sent {sent} message{'s' * (sent != 1)} ({sent} B) on stream 1 to {device.path}"
    assert err == f"creader send: interrupted after {sent} message{'s' * (sent != 1)}\n"
    assert len(device.read_frames(sent)) == sent
