"""Smoke run of the monitor command on the device side of the link.

PENDING: `python -m creader monitor` is being built on another branch; until
it is merged this test skips (saying so), and then runs unchanged.
"""

from __future__ import annotations

import subprocess
import sys

import pytest

from usb_link import GADGET_TTY, HOST_STREAM, FlowCheck, HostPeer, SendPlan

MONITOR = [sys.executable, "-m", "creader", "monitor"]


def monitor_available() -> bool:
    probe = subprocess.run(MONITOR + ["--help"], capture_output=True, text=True, timeout=60)
    return probe.returncode == 0


def test_monitor_runs_against_the_device_tty(link_ready, peers):
    if not monitor_available():
        pytest.skip("PENDING: `python -m creader monitor` does not exist yet on this branch")
    host = HostPeer(FlowCheck(HOST_STREAM), SendPlan(lambda seq: 100, rate_hz=50))
    peers(host)
    assert host.connected.wait(10), "host port did not open"
    run = subprocess.run(MONITOR + [GADGET_TTY, "--duration", "3"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip(), "the monitor printed nothing"
