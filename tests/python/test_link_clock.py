"""The session's live clock estimate, fed by a simulated device whose clock
is ahead of the host's by a known offset, over a jittery link."""

from __future__ import annotations

import asyncio
import time

import pytest

import creader
from creader.link_clock import HostClock
from creader.simulator import DeviceClock, SimulatedDevice, StreamPlan
from support.waiting import wait_for

OFFSET_S = 3.2
PLAN = (StreamPlan(1, "imu", 200.0, 24, 24),)
# A loaded 2-core machine delays the device's sends by tens of ms at times;
# the least delay over a second stays well within this.
WITHIN_S = 0.05


def _consume(session: creader.ReaderSession, kind: str) -> None:
    """Takes frames the way ``kind`` does until the estimate is known."""
    if kind == "poll":
        assert wait_for(lambda: session.poll(0.05) is not None and session.time_estimate(), timeout=20)
    elif kind == "frames":
        deadline = time.monotonic() + 20
        for _ in session.frames(timeout=10):
            if session.time_estimate() is not None or time.monotonic() > deadline:
                break
    else:

        async def run() -> None:
            deadline = time.monotonic() + 20
            async for _ in session.abatches(timeout=10):
                if session.time_estimate() is not None or time.monotonic() > deadline:
                    break

        asyncio.run(run())


@pytest.mark.parametrize("kind", ["poll", "frames", "abatches"])
def test_session_estimates_the_simulated_device_clock(kind: str) -> None:
    clock = DeviceClock(offset_s=OFFSET_S, drift_ppm=150, jitter_s=0.001, min_delay_s=0.0001)
    with SimulatedDevice(PLAN, clock=clock) as sim, creader.open(sim.path, reopen_interval=0.5) as session:
        _consume(session, kind)
        est = session.time_estimate()
        assert est is not None
        assert abs(est.offset_ns / 1e9 - OFFSET_S) < WITHIN_S
        assert [s.reason for s in session.clock.segments()] == ["first"]
        # A frame stamped now by the device maps onto about now on the host.
        device_now_ns = round(est.device_ns + (session.clock.now_ns() - est.host_ns) * (1 + 150e-6))
        assert abs(session.clock.to_host(device_now_ns) - session.clock.now_ns()) < WITHIN_S * 1e9


def test_a_device_on_the_host_clock_shows_no_offset() -> None:
    with SimulatedDevice(PLAN) as sim, creader.open(sim.path, reopen_interval=0.5) as session:
        assert wait_for(lambda: session.poll(0.05) is not None and session.time_estimate(), timeout=20)
        assert abs(session.time_estimate().offset_ns) < WITHIN_S * 1e9


def test_host_clock_is_on_the_wall_timeline_and_never_goes_back() -> None:
    clock = HostClock()
    readings = [clock.now_ns() for _ in range(1000)]
    assert readings == sorted(readings)
    assert abs(readings[-1] - time.time_ns()) < 1e9


@pytest.mark.parametrize(
    ("clock", "elapsed_s", "expected_ns"),
    [
        (DeviceClock(), 2.0, 2_000_000_000),
        (DeviceClock(offset_s=3.2), 0.0, 3_200_000_000),
        (DeviceClock(offset_s=3.2, drift_ppm=150), 10.0, 13_201_500_000),
        (DeviceClock(offset_s=-1.0, drift_ppm=-200), 100.0, 98_980_000_000),
    ],
)
def test_the_simulated_clock_runs_ahead_and_fast_as_told(clock: DeviceClock, elapsed_s: float, expected_ns: int) -> None:
    wall0_ns, mono0_s = 1_000_000_000_000, 50.0
    assert clock.stamp_ns(wall0_ns, mono0_s, mono0_s + elapsed_s) - wall0_ns == expected_ns


def test_the_command_line_gives_the_simulated_device_its_clock(tmp_path) -> None:
    """record --simulate --sim-clock: the file's kept estimate (plain info) is
    the clock asked for; the option is refused without --simulate or malformed."""
    import re

    from support.recordings import run_cli

    out = str(tmp_path / "sim.mcap")
    proc = run_cli("record", "--simulate", "--sim-clock=-2.5,2000,0.5", "--duration", "3", "--out", out)
    assert proc.returncode == 0, proc.stderr
    info = run_cli("info", out)
    assert info.returncode == 0, info.stderr
    m = re.search(r"device clock: offset ([+-][\d.]+) s  drift ([+-][\d.]+) ppm", info.stdout)
    assert m, info.stdout
    # The offset is the device's time less the host's: a little less than -2.5 s by the link's delay.
    assert abs(float(m.group(1)) + 2.5) < 0.05 and abs(float(m.group(2)) - 2000) < 400
    for args, says in ((["monitor", str(tmp_path), "--sim-clock", "1,2"], "--sim-clock is for --simulate"),
                       (["monitor", "--simulate", "--sim-clock", "1"], "is not OFFSET_S,DRIFT_PPM[,JITTER_MS]"),
                       (["monitor", "--simulate", "--sim-clock", "1,inf"], "the drift within")):
        bad = run_cli(*args)
        assert bad.returncode == 2 and says in bad.stderr.splitlines()[-1], bad.stderr
