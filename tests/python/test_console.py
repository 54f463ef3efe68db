"""The console as a person uses it: in a real terminal emulator (tmux) at
80x24, lines typed at the prompt reach a pseudo-terminal device byte for
byte, and frames from the device scroll above the prompt."""

from __future__ import annotations

import subprocess
import sys
import time

import pytest

from creader import console
from support import wire_peer
from support.late_device import settled
from support.pty_device import PtyDevice
from support.tmux_terminal import TMUX, Terminal
from support.waiting import wait_for


@pytest.fixture
def terminal(tmp_path):
    pytest.importorskip("prompt_toolkit")
    if TMUX is None:
        pytest.skip("tmux is not installed")
    made: list[Terminal] = []

    def make(*args: str, env: dict[str, str] | None = None) -> Terminal:
        t = Terminal(tmp_path, 80, 24, [sys.executable, "-m", "creader", "console", *args], env or {})
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()


def _last_line(screen: str) -> str:
    return [line for line in screen.splitlines() if line.strip()][-1]


def test_typed_lines_reach_the_device_and_history_recalls_them(terminal, device):
    term = terminal(device.path)
    term.wait_for_text("send>")
    lines = [("1 hello", 1, 0, b"hello"), ("2 0x01 ff 00", 2, 0, b"\x01\xff\x00"),
             ('1 "0x41"', 1, 1, b"0x41"), ("4294967295 é", 4294967295, 0, "é".encode())]
    for typed, stream_id, seq, payload in lines:
        term.type(typed)
        term.keys("Enter")
        [frame] = device.read_frames(1)
        assert (frame.stream_id, frame.seq, frame.payload) == (stream_id, seq, payload), typed
    term.wait_for_text('> 2 #0 3 B 0x01ff00')
    # Up twice: the line before the last, sent again with the next seq.
    term.keys("Up", "Up", "Enter")
    [frame] = device.read_frames(1)
    assert (frame.stream_id, frame.seq, frame.payload) == (1, 2, b"0x41")
    term.wait_for_text('> 1 #2 4 B "0x41"')
    term.keys("C-d")
    screen = term.wait_for_text("exit status 0")
    assert "received 0 frames, sent 5 messages" in screen


def test_incoming_frames_scroll_above_the_prompt_and_keep_the_typed_line(terminal, device):
    term = terminal(device.path, "--streams", "7")
    term.wait_for_text("send>")
    term.type("3 half typ")
    device.send(8, 1, payload=b"filtered out")
    for seq in range(30):  # more than a screen: the first ones scroll away
        device.send(7, seq, payload=b"world %d" % seq if seq % 2 else b"\x00\x01")
    # The last frame printed and the prompt redrawn under it, with what was typed.
    screen = term.wait_for_screen(lambda s: '< 7 #29 8 B "world 29"' in s and _last_line(s) == "send> 3 half typ",
                                  "the last frame above the prompt with its typed line")
    assert "< 7 #28 2 B 0x0001" in screen
    assert "filtered out" not in term.scrollback()
    assert all(len(line) <= 80 for line in screen.splitlines())
    term.keys("Enter")
    [frame] = device.read_frames(1)
    assert (frame.stream_id, frame.payload) == (3, b"half typ")
    term.keys("C-c")
    term.wait_for_text("received 31 frames, sent 1 message")


def test_a_long_payload_is_cut_to_one_line(terminal, device):
    term = terminal(device.path)
    term.wait_for_text("send>")
    device.send(5, 0, payload=b"x" * 300)
    screen = term.wait_for_text("< 5 #0 300 B")
    [line] = [line for line in screen.splitlines() if line.startswith("< 5")]
    assert len(line) < 80 and line.endswith("…")


def test_mapped_stream_takes_and_shows_json(terminal, device, imu_descriptor_set):
    proto, imu = imu_descriptor_set
    term = terminal(device.path, "--proto", proto, "--map", "3=demo.v1.Imu")
    term.wait_for_text("send>")
    term.type('3 {"ax": 1.5, "label": "up"}')
    term.keys("Enter")
    [frame] = device.read_frames(1)
    assert imu.FromString(frame.payload) == imu(ax=1.5, label="up")
    device.send(3, 9, payload=imu(count=4).SerializeToString())
    term.wait_for_text('< 3 #9 2 B {"count":4}')
    term.type('3 {"nope": 1}')
    term.keys("Enter")
    term.wait_for_text("! not a demo.v1.Imu in JSON")


@pytest.mark.parametrize("typed, shown", [
    ("hello", "! expected STREAM PAYLOAD, e.g. 1 hello; 'hello' is no stream id"),
    ("-1 x", "no stream id"),
    ("1 0xabc", "! not hex bytes"),
    ('1 "open', "! not a JSON string"),
])
def test_a_bad_line_is_answered_and_nothing_is_sent(terminal, device, typed, shown):
    term = terminal(device.path)
    term.wait_for_text("send>")
    term.type(typed)
    term.keys("Enter")
    term.wait_for_text(shown)
    term.type("9 ok")
    term.keys("Enter")
    [frame] = device.read_frames(1)
    assert (frame.stream_id, frame.payload) == (9, b"ok")


def test_a_busy_device_is_one_line_and_status_1(terminal, device):
    import creader

    with creader.open(device.path):
        term = terminal(device.path)
        screen = term.wait_for_text("exit status 1")
    assert f"creader console: {device.path}: device is busy: held by process" in screen
    assert "Traceback" not in screen


def test_without_a_terminal_it_says_so(device):
    pytest.importorskip("prompt_toolkit")  # without it, that is what it says first
    proc = subprocess.run([sys.executable, "-m", "creader", "console", device.path], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.startswith("creader console: needs a terminal") and proc.stderr.count("\n") == 1


@pytest.mark.parametrize("line, expected", [
    ("1 hi there", (1, b"hi there")),
    ("0x10 0X0a0B", (16, b"\x0a\x0b")),
    ("2", (2, b"")),
    ('2 "\\u00e9 \\"q\\""', (2, 'é "q"'.encode())),
])
def test_parse_line(line, expected):
    assert console.parse_line(line, {}) == expected


def test_flood_is_cut_and_counted(device, terminal):
    term = terminal(device.path)
    term.wait_for_text("send>")
    count = console.MAX_LINES_PER_S * 3
    device.write(b"".join(wire_peer.encode(1, seq, 0, b"f") for seq in range(count)))
    term.wait_for_text("frames not shown")
    term.keys("C-d")
    screen = term.wait_for_text("exit status 0")
    assert wait_for(lambda: f"received {count} frames" in term.screen())
    assert "not shown (flood)" in screen


def test_without_prompt_toolkit_it_names_the_extra(device):
    code = ("import sys; sys.modules['prompt_toolkit'] = None; from creader.cli import main; "
            "sys.exit(main(sys.argv[1:]))")
    proc = subprocess.run([sys.executable, "-c", code, "console", device.path], capture_output=True, text=True,
                          timeout=60)
    assert (proc.returncode, proc.stderr) == (
        2, "creader console: needs prompt_toolkit, which is not installed: pip install 'creader[console]'\n")


def test_the_link_going_and_coming_back_is_said(terminal, device):
    term = terminal(device.path, "--reopen-interval", "0.1")
    term.wait_for_text("send>")
    device.send(1, 0, payload=b"before")
    term.wait_for_text('"before"')
    device.vanish()
    term.wait_for_text("-- link down: the device went away; reopening")
    device.replace()
    term.wait_for_text("-- link up")
    device.send(1, 1, payload=b"after")
    screen = term.wait_for_text('"after"')
    order = [screen.index(text) for text in ('"before"', "-- link down", "-- link up", '"after"')]
    assert order == sorted(order)


def test_wait_opens_a_late_device_at_once_whatever_the_reopen_interval(terminal, tmp_path):
    path = str(tmp_path / "ttyACM0")
    term = terminal(path, "--wait", "--reopen-interval", "10")
    term.wait_for_text(f"creader console: {path}: waiting for the device to appear")
    pid = term.command_pid()
    assert pid is not None
    # The device appears once the console waits, not while it starts.
    assert wait_for(lambda: settled(pid), 60)
    device = PtyDevice(path)
    try:
        appeared_s = time.monotonic()
        term.wait_for_text("send>")
        assert time.monotonic() - appeared_s < 5
        term.type("1 hi")
        term.keys("Enter")
        [frame] = device.read_frames(1)
        assert (frame.stream_id, frame.payload) == (1, b"hi")
        term.wait_for_text('> 1 #0 2 B "hi"')
        term.keys("C-d")
        term.wait_for_text("exit status 0")
    finally:
        device.close()
