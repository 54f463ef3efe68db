"""Device clocks over the fleet bus: two pseudo-terminal devices whose
clocks are ahead of and behind the host's, each behind a bridge process; a
subscriber in this process gets each device's estimate and puts the frames
of both on the host's timeline.

Every session has multicast scouting off and uses explicit tcp/127.0.0.1
endpoints: nothing leaves this machine.
"""

from __future__ import annotations

import json
import subprocess
import time

import pytest

from support.command_process import finish, free_port
from support.pty_device import PtyDevice
from support.waiting import wait_for

zenoh = pytest.importorskip("zenoh")

from creader import _bus, fleet  # noqa: E402  (after the skip: fleet needs zenoh)
from test_bridge import start_bridge  # noqa: E402

# A device's clock against this host's: (offset) ahead; the stream a frame
# every 10 ms, stamped as it is written.
OFFSETS_NS = {"ahead": 2_500_000_000, "behind": -4_000_000_000}
# The least delay from a write to the bridge's read stays well within this
# on a loaded 2-core machine.
WITHIN_NS = 50_000_000


@pytest.fixture
def devices(tmp_path):
    devs = {name: PtyDevice(str(tmp_path / f"tty-{name}")) for name in OFFSETS_NS}
    yield devs
    for d in devs.values():
        d.close()


def test_a_subscriber_puts_the_frames_of_two_devices_on_the_hosts_timeline(devices):
    bus_port = free_port()
    procs: list[subprocess.Popen[str]] = []
    sent: dict[tuple[str, int], int] = {}  # (device, seq) -> host time of its writing
    seqs = dict.fromkeys(OFFSETS_NS, 0)
    got: list[tuple[fleet.FleetFrame, int | None]] = []

    def send_each() -> None:
        for name, dev in devices.items():
            now = time.time_ns()
            dev.send(1, seqs[name], now + OFFSETS_NS[name], b"x")
            sent[(name, seqs[name])] = now
            seqs[name] += 1

    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus:
        sub = bus.subscribe(timeout=0.01)
        try:
            procs = [start_bridge(dev, name, bus_port) for name, dev in devices.items()]

            def both_known() -> bool:
                send_each()
                try:
                    while True:
                        frame = next(sub)
                        got.append((frame, sub.to_host(frame)))
                except TimeoutError:
                    pass
                return all(sub.clock(name) is not None for name in OFFSETS_NS)

            # 100 frames/s of each until both estimates came (after a second of frames).
            assert wait_for(both_known, 60, interval=0.01)
            clocks = sub.clocks()
            assert sorted(clocks) == sorted(OFFSETS_NS)
            for name, est in clocks.items():
                assert est is not None and abs(est.offset_ns - OFFSETS_NS[name]) < WITHIN_NS, (name, est)
                assert est.bound_ns < WITHIN_NS
            # Frames from now on map onto when they were written, whichever device.
            mapped_from = len(got)
            assert wait_for(lambda: both_known() and {f.device for f, _ in got[mapped_from:]} == set(OFFSETS_NS),
                            30, interval=0.01)
        finally:
            outs = [finish(p) for p in procs]
    for p, (_, err) in zip(procs, outs):
        assert p.returncode == 0, err
    assert sub.malformed_clocks == 0
    # Before an estimate, nothing is mapped; after, every frame is, within the link's delay.
    assert any(t is None for _, t in got[:mapped_from])
    for frame, t in got[mapped_from:]:
        assert t is not None
        assert abs(t - sent[(frame.device, frame.seq)]) < WITHIN_NS, frame


def test_clock_messages_that_cannot_be_read_are_counted_not_taken():
    bus_port = free_port()
    with fleet.Fleet(listen=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as bus, \
            fleet.Fleet(connect=[f"tcp/127.0.0.1:{bus_port}"], scouting=False) as other:
        sub = bus.subscribe(timeout=0.01)
        bad = [b"not json", b"[1]", json.dumps({"known": True, "segment": 0}).encode(),
               json.dumps({"segment": 0}).encode()]
        unknown = json.dumps({"segment": 1, "segment_start_ns": 5, "reason": "first", "known": False}).encode()

        def all_counted() -> bool:
            for data in bad:
                other.session.put(_bus.clock_key("dev"), data)
            other.session.put(_bus.clock_key("young"), unknown)
            return sub.malformed_clocks >= len(bad) and "young" in sub.clocks()

        assert wait_for(all_counted, 30, interval=0.05)
        assert sub.clocks() == {"young": None}
        assert sub.to_host(fleet.FleetFrame("young", 1, 0, 123, b"")) is None
