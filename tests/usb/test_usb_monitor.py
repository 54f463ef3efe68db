"""Smoke run of the monitor command on the device side of the link."""

from __future__ import annotations

import subprocess
import sys

from usb_link import GADGET_TTY, FlowCheck, fresh_streams, HostPeer, SendPlan


def test_monitor_runs_against_the_device_tty(link_ready, peers):
    dev_sid, host_sid = fresh_streams()
    host = HostPeer(FlowCheck(host_sid, echo_stream=dev_sid), SendPlan(lambda seq: 100, rate_hz=50), stream_id=host_sid)
    peers(host)
    assert host.connected.wait(10), "host port did not open"
    run = subprocess.run([sys.executable, "-m", "creader", "monitor", GADGET_TTY, "--duration", "3"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip(), "the monitor printed nothing"
