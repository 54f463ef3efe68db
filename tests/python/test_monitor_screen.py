"""The monitor's full screen, as a person sees it: run in a real terminal
emulator (tmux) at several sizes, driven with keys and read back."""

from __future__ import annotations

import io
import re
import sys
import time

import pytest
import _creader
from rich.console import Console

from creader.link_events import LinkEvents
from creader.monitor_screen import ScreenState, render
from creader.stats import StreamStats
from support import wire_peer
from support.tmux_terminal import TMUX, Terminal


@pytest.fixture
def terminal(tmp_path):
    if TMUX is None:
        # tools/setup installs it for the main run; a bare interpreter root
        # for a wheel's tests may lack it.
        pytest.skip("tmux is not installed")
    made: list[Terminal] = []

    def make(width: int, height: int, args: list[str], env: dict[str, str]) -> Terminal:
        t = Terminal(tmp_path, width, height, [sys.executable, "-m", "creader", "monitor", *args], env)
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()


# Colour in tmux's escapes: a foreground or background colour of the 16, 256
# or true colour sets. Bold and reverse are no colour.
COLOUR = re.compile(r"\x1b\[[0-9;]*(?:(?<=[\[;])(?:3[0-7]|9[0-7]|4[0-7]|10[0-7]|38;|48;))")


@pytest.mark.parametrize("width, height, no_color", [(80, 24, True), (200, 50, False)])
def test_the_screen_fits_follows_the_link_and_takes_keys(terminal, device, width, height, no_color):
    env = {"NO_COLOR": "1"} if no_color else {}
    term = terminal(width, height, [device.path, "--reopen-interval", "0.1"], env)
    for seq in (0, 1, 5):  # three frames missing on stream 2
        device.send(2, seq, 0, b"x" * 40)
    for seq in range(20):
        device.send(1, seq, 0, b"y" * 8)
    screen = term.wait_for_text("total")
    assert re.search(r"^\s+2\s+\S+.*\b3\b", screen, re.M), screen

    device.vanish()
    term.wait_for_text("link down")
    device.replace()
    device.send(1, 20, 0, b"y")
    screen = term.wait_for_text("link up")
    assert "link DOWN" not in screen

    for line in screen.splitlines():
        assert len(line) <= width, f"a line wrapped:\n{screen}"
    coloured = COLOUR.search(term.screen(escapes=True))
    assert (coloured is None) == no_color, repr(term.screen(escapes=True))

    term.keys("?")
    term.wait_for_text("this help")
    term.keys("x", "p")  # any key closes the help; p pauses
    term.wait_for_text("PAUSED")
    term.keys("p", "r")
    screen = term.wait_for_text("waiting for the first frame")
    assert "PAUSED" not in screen
    for seq in range(21, 24):
        device.send(1, seq, 0, b"y")
    term.wait_for_text("frames flowing")
    term.keys("q")
    screen = term.wait_for_text("exit status 0")
    # After a reset every figure of the summary is one since the reset: the
    # streams' and the wire's alike.
    assert re.search(r"summary since the reset \(r\): \S+ s, 1 streams, frames=3 ", screen), screen
    assert "reopens: 0  wire in: 3 frames" in screen, screen
    # The full screen used the alternate screen: no copy of it was left in
    # the scrollback.
    assert "frames/s" not in term.scrollback()


@pytest.mark.parametrize("width", [40, 60, 80, 100, 132, 200])
def test_no_line_is_wider_than_the_terminal(width):
    stats = StreamStats()
    data = b"".join(wire_peer.encode(sid, seq, 0, b"z" * 1000) for sid in (1, 7, 4294967295) for seq in (0, 3))
    stats.update(_creader.deframe(data)[0])
    link = {
        "link_up": False, "reopens": 12345, "frames_in": 10**12, "bytes_in": 10**15, "frames_out": 10**9,
        "bytes_out": 10**12, "damaged": 10**6, "oversized": 7, "inbox_dropped": 10**8,
        "inbound_alloc_failed": 0, "outbound_alloc_failed": 0, "outbound_dropped": 3,
        "diagnostics_suppressed": 99, "open_failures": 0, "last_open_error": "",
    }
    events = LinkEvents()
    events.update({**link, "link_up": True, "damaged": 0}, time.time())
    events.update(link, time.time())
    state = ScreenState(
        label="/dev/serial/by-id/usb-a-very-long-device-name-0123456789-if00", elapsed_s=123456.0,
        snapshot=stats.snapshot(), link=link, events=events.events, history={1: [1.0, 5.0, 3.0]},
        paused=True, recording=None,
        clock="device clock: offset -1234567.123456 s  drift -150.2 ppm  bound 12.345 ms  (3 clock steps; last: x)",
    )
    out = io.StringIO()
    Console(file=out, width=width, force_terminal=True, color_system=None).print(render(state, width))
    lines = out.getvalue().splitlines()
    assert lines and max(len(line) for line in lines) <= width, out.getvalue()


@pytest.mark.parametrize(
    "before, after, texts",
    [
        ({"link_up": True}, {"link_up": False}, ["link down"]),
        # A link down at the first look is an event too.
        ({"link_up": False}, {"link_up": True, "reopens": 1}, ["link down", "reopened", "link up"]),
        # An outage shorter than the time between two looks: only the reopen.
        ({"link_up": True}, {"link_up": True, "reopens": 2}, ["reopened 2 times"]),
        ({"link_up": True}, {"link_up": True, "damaged": 4, "inbox_dropped": 1}, ["4 damaged", "1 dropped (inbox full)"]),
        ({"link_up": True, "damaged": 4}, {"link_up": True, "damaged": 4}, []),
    ],
)
def test_link_events_are_the_changes_between_two_looks(before, after, texts):
    events = LinkEvents()
    events.update(before, 1.0)
    events.update(after, 2.0)
    assert [e.text for e in events.events] == texts


@pytest.mark.parametrize("link_up, frames, header", [
    (False, False, "waiting for the device"),
    (True, False, "waiting for the first frame"),
    (False, True, "frames flowing"),
])
def test_the_header_says_what_is_awaited(link_up, frames, header):
    stats = StreamStats()
    if frames:
        stats.update(_creader.deframe(wire_peer.encode(1, 0, 0, b"a"))[0])
    link = {"link_up": link_up, "reopens": 0, "frames_in": 0, "bytes_in": 0, "frames_out": 0, "bytes_out": 0,
            "damaged": 0, "oversized": 0, "inbox_dropped": 0, "inbound_alloc_failed": 0, "outbound_dropped": 0,
            "diagnostics_suppressed": 0}
    state = ScreenState(label="dev", elapsed_s=1.0, snapshot=stats.snapshot(), link=link, events=[], history={})
    out = io.StringIO()
    Console(file=out, width=120, force_terminal=True, color_system=None).print(render(state, 120))
    assert header in out.getvalue().splitlines()[0]


@pytest.mark.parametrize("width, height, more_streams", [(80, 24, 0), (160, 40, 0), (80, 12, 20)])
def test_the_payload_view_shows_each_streams_latest_payload(terminal, device, imu_descriptor_set,
                                                            width, height, more_streams):
    proto, imu = imu_descriptor_set
    term = terminal(width, height, [device.path, "--reopen-interval", "0.1", "--proto", proto,
                                    "--map", "3=demo.v1.Imu"], {})
    for seq in range(3):
        device.send(1, seq, 0, b"hello %d" % seq)
    device.send(2, 7, 0, b"\x00\xff\x01")
    device.send(3, 4, 0, imu(ax=1.5, label="up").SerializeToString())
    device.send(4, 0, 0, b"long " * 100)
    for sid in range(100, 100 + more_streams):
        device.send(sid, 0, 0, b"filler")
    screen = term.wait_for_text("total")
    # On a short terminal the streams give way to the totals and the keys.
    assert ("more streams" in screen) == bool(more_streams), screen
    assert "d payloads" in screen
    term.keys("d")
    screen = term.wait_for_text("s rates")
    term.wait_for_text('"hello 2"')
    screen = term.screen()
    rows = {int(line.split()[0]): line.rstrip() for line in screen.splitlines() if re.match(r"\s+\d+ ", line)}
    age = r"\d+\.\d s"
    assert re.fullmatch(rf"\s+1\s+2\s+7\s+{age}  \"hello 2\"", rows[1]), screen
    assert re.fullmatch(rf"\s+2\s+7\s+3\s+{age}  0x00ff01", rows[2]), screen
    assert re.fullmatch(rf"\s+3\s+4\s+\d+\s+{age}  \{{\"ax\":1\.5,\"label\":\"up\"\}}", rows[3]), screen
    assert rows[4].endswith("…") and '"long long' in rows[4], screen
    for line in screen.splitlines():
        assert len(line) <= width, f"a line wrapped:\n{screen}"
    if more_streams:
        # What does not fit is counted, and the keys stay on the screen.
        assert re.search(r"… \d+ more streams", screen), screen
        assert len(screen.rstrip("\n").splitlines()) <= height

    device.send(1, 3, 0, b"changed")
    term.wait_for_text('"changed"')
    term.keys("s")
    screen = term.wait_for_text("d payloads")
    assert "frames/s" in screen and '"changed"' not in screen
    term.keys("q")
    term.wait_for_text("exit status 0")
