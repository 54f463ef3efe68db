"""Unplugging and replugging the USB device while frames flow both ways.

Every reopen decision of the endpoint's watchdog comes at least 10 s after
the one before, so the cycles are laid out around that: most unplug the
device once 10 s have passed since the last reopen (the reopen then follows
the hang-up at once), one comes right after a recovery (its reopen waits for
the 10 s to pass), and the last stays unplugged for longer than 10 s, so that
the re-enumeration on replug is itself allowed to cause a reopen.
"""

from __future__ import annotations

import dataclasses
import time

from usb_link import (GADGET_TTY, fresh_streams, DevicePeer, FlowCheck, HostPeer, SendPlan,
                      wait_for)

SPACING_S = 10.0  # the watchdog's minimum interval between reopen decisions


@dataclasses.dataclass(frozen=True)
class Cycle:
    spaced: bool  # unplug only once SPACING_S has passed since the last reopen
    host_mid_frame: bool  # the host has sent half a frame when the device goes
    unplugged_s: float


CYCLES = [
    Cycle(spaced=True, host_mid_frame=False, unplugged_s=0.5),
    Cycle(spaced=True, host_mid_frame=True, unplugged_s=0.5),
    Cycle(spaced=True, host_mid_frame=False, unplugged_s=0.2),
    Cycle(spaced=True, host_mid_frame=True, unplugged_s=1.0),
    Cycle(spaced=True, host_mid_frame=False, unplugged_s=0.5),
    Cycle(spaced=True, host_mid_frame=True, unplugged_s=0.5),
    Cycle(spaced=True, host_mid_frame=False, unplugged_s=2.0),
    Cycle(spaced=False, host_mid_frame=True, unplugged_s=0.5),
    Cycle(spaced=True, host_mid_frame=False, unplugged_s=0.5),
    Cycle(spaced=True, host_mid_frame=False, unplugged_s=SPACING_S + 1.5),
]


def sample_states(gadget, seconds: float) -> list[str]:
    """The controller's states seen every 10 ms over `seconds` (the unplugged time)."""
    seen: list[str] = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        state = gadget.state()
        if not seen or seen[-1] != state:
            seen.append(state)
        time.sleep(0.01)
    return seen


def stuck_report(n, t_unplug, t_replug, reader, host, at_host, at_device, tty_watch, states) -> str:
    """What a cycle that did not recover left behind, for the failure message."""
    def since(times):
        return [round(t - t_unplug, 3) for t in times if t >= t_unplug]

    def flow(check):
        return {"frames": check.frames, "lost": check.lost, "echoed": check.echoed,
                "foreign": check.foreign, "bad": check.bad_count}

    return (f"cycle {n}: frames did not flow again both ways; replug at {round(t_replug - t_unplug, 3)} s "
            f"after unplug; tty opens {since(tty_watch.times('open'))}, closes {since(tty_watch.times('close'))}; "
            f"host port opens {since(t for t, _ in host.opens)}, hang-ups {since(host.hangups)}, "
            f"damaged {host.damaged_total()}; states {states}; at host {flow(at_host)}; "
            f"at device {flow(at_device)}; Reader {reader.stats()}")


def test_ten_unplug_replug_cycles(link_ready, readers, peers, tty_watch, stderr_lines, figures):
    dev_sid, host_sid = fresh_streams()
    gadget = link_ready
    reader = readers()
    reader.start()
    at_host, at_device = FlowCheck(dev_sid, echo_stream=host_sid), FlowCheck(host_sid, echo_stream=dev_sid)
    at_host.record = at_device.record = True
    host = HostPeer(at_host, SendPlan(lambda seq: 2000, rate_hz=100), stream_id=host_sid)
    device = DevicePeer(reader, at_device, SendPlan(lambda seq: 8000, rate_hz=100), stream_id=dev_sid)
    peers(host)
    assert host.connected.wait(10), "host port did not open"
    peers(device)
    assert wait_for(lambda: at_host.frames and at_device.frames, 20), "no traffic before the first cycle"

    rows = figures.setdefault("cycles", [])
    for n, cycle in enumerate(CYCLES):
        decisions = tty_watch.times("open")[1:]  # the first open is the Reader's own
        if cycle.spaced and decisions:
            wait_for(lambda: time.monotonic() >= decisions[-1] + SPACING_S + 0.3, SPACING_S + 1, 0.05)
        h0, d0 = at_host.frames, at_device.frames
        assert wait_for(lambda: at_host.frames > h0 and at_device.frames > d0, 10), f"cycle {n}: not flowing"
        if cycle.host_mid_frame:
            host.hold_request.set()
            assert host.held.wait(10), f"cycle {n}: host could not hold half a frame"
        lost_before = (at_host.lost, at_device.lost)
        t_unplug = gadget.unplug()
        host.hold_request.clear()
        states_unplugged = sample_states(gadget, cycle.unplugged_s)
        t_replug = gadget.replug()
        states_replug = sample_states(gadget, 1.0)
        assert wait_for(lambda: at_host.first_arrival_after(t_replug) and at_device.first_arrival_after(t_replug),
                        SPACING_S + 10), stuck_report(n, t_unplug, t_replug, reader, host, at_host, at_device,
                                                      tty_watch, states_unplugged + ["|replug|"] + states_replug)
        first_d2h = at_host.first_arrival_after(t_replug) - t_replug
        first_h2d = at_device.first_arrival_after(t_replug) - t_replug
        closes = tty_watch.times("close", t_unplug)
        reopens = tty_watch.times("open", t_unplug)
        rows.append({
            "cycle": n,
            "spaced": cycle.spaced,
            "host mid-frame": cycle.host_mid_frame,
            "device partial frame at host": host.partial_at_hangup[-1] if host.partial_at_hangup else None,
            "unplugged s": cycle.unplugged_s,
            "closes after unplug s": [round(t - t_unplug, 3) for t in closes],
            "reopens after unplug s": [round(t - t_unplug, 3) for t in reopens],
            "states": states_unplugged + ["|replug|"] + states_replug,
            "host port back after replug s": round(next((t for t, _ in host.opens if t >= t_replug), 0) - t_replug, 3),
            "host port": host.opens[-1][1],
            "first frame device->host after replug s": round(first_d2h, 3),
            "first frame host->device after replug s": round(first_h2d, 3),
            "lost device->host": at_host.lost - lost_before[0],
            "lost host->device": at_device.lost - lost_before[1],
        })

    d2h = sorted(r["first frame device->host after replug s"] for r in rows)
    h2d = sorted(r["first frame host->device after replug s"] for r in rows)
    figures["replug->first frame device->host s (min/median/max)"] = (d2h[0], d2h[len(d2h) // 2], d2h[-1])
    figures["replug->first frame host->device s (min/median/max)"] = (h2d[0], h2d[len(h2d) // 2], h2d[-1])
    figures["damaged segments discarded by the host"] = host.damaged_total()
    figures["damaged frames discarded by the Reader"] = stderr_lines.damaged_frames()
    figures["echoed frames at device/host"] = (at_device.echoed, at_host.echoed)
    figures["frames left in the link by earlier tests"] = at_device.foreign + at_host.foreign
    figures["stderr"] = sorted(set(stderr_lines.lines))

    assert at_host.bad == [] and at_device.bad == [], (at_host.bad[:5], at_device.bad[:5])
    # Each cycle ended with frames flowing both ways (asserted above); the
    # endpoint must have dropped and reopened the tty in at least the cycles
    # where the kernel hung the descriptor up.
    hung_up = [r for r in rows if r["closes after unplug s"]]
    assert all(r["reopens after unplug s"] for r in hung_up), hung_up
    figures["cycles where the device tty was hung up"] = f"{len(hung_up)} of {len(rows)}"
    # Reopen decisions, whatever their reason, are never closer than the
    # spacing. They are seen here as the opens that follow them, and an open
    # can lag its decision by the gadget's own open and close (tenths of a
    # second on the emulated VM under load): the watchdog's exact spacing is
    # checked on a test clock by its own tests; here, no pair of decisions
    # may come a good deal closer than the spacing.
    decisions = tty_watch.times("open")[1:]
    gaps = [round(b - a, 3) for a, b in zip(decisions, decisions[1:])]
    figures["gaps between device tty opens s"] = gaps
    assert all(gap >= SPACING_S - 0.5 for gap in gaps), gaps
    host.stop()
    device.stop()
