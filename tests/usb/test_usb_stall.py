"""The USB host stops reading while the device keeps sending."""

from __future__ import annotations

import time

from usb_link import (fresh_streams, RECOVERY_LINE_START, STALL_LINE, DevicePeer, FlowCheck,
                      HostPeer, SendPlan, wait_for)

CONTROL_QUEUE_DEPTH = 512  # the endpoint's bound on queued outbound frames
PROOF_BYTES = 262144  # accepted bytes after which the watchdog trusts a reader
SPACING_S = 10.0  # the watchdog's minimum interval between reopen decisions


def has_line(lines, start: str) -> bool:
    return any(line.startswith(start) for line in lines.refresh())


def start_link(readers, peers, *, host_reading: bool, rate_hz: float = 1000):
    dev_sid, host_sid = fresh_streams()
    reader = readers()
    reader.start()
    at_host = FlowCheck(dev_sid, echo_stream=host_sid)
    at_host.record = True
    host = HostPeer(at_host, None, stream_id=host_sid)
    if not host_reading:
        host.reading.clear()
    peers(host)
    assert host.connected.wait(10), "host port did not open"
    device = DevicePeer(reader, FlowCheck(host_sid, echo_stream=dev_sid), SendPlan(lambda seq: 1000, rate_hz=rate_hz),
                        stream_id=dev_sid)
    peers(device)
    return reader, host, device, at_host


def test_stall_is_detected_queue_stays_bounded_and_traffic_resumes(link_ready, readers, peers, tty_watch,
                                                                   stderr_lines, figures):
    # The host never reads, so less than the proof amount gets through and the
    # watchdog must leave the tty alone: only the endpoint's stall door acts.
    reader, host, device, at_host = start_link(readers, peers, host_reading=False)
    t0 = time.monotonic()
    assert wait_for(lambda: STALL_LINE in stderr_lines.refresh(), 15), stderr_lines.lines
    figures["stall line after host stopped reading s"] = round(time.monotonic() - t0, 2)
    at_stall = device.next_seq
    assert wait_for(lambda: device.next_seq > at_stall + 4 * CONTROL_QUEUE_DEPTH, 15)
    device.sending.clear()
    assert device.send_paused.wait(5)
    sent = device.next_seq
    assert tty_watch.times("open")[1:] == [], "the watchdog reopened without a proven reader"

    host.reading.set()
    assert wait_for(lambda: at_host.last_seq == sent - 1, 15), (at_host.last_seq, sent)
    assert wait_for(lambda: has_line(stderr_lines, RECOVERY_LINE_START), 10), stderr_lines.lines
    seqs = [seq for _, seq in at_host.arrivals]
    head = next((i for i in range(1, len(seqs)) if seqs[i] != seqs[i - 1] + 1), len(seqs))
    kept = seqs[head:]
    figures.update({
        "frames sent while the host was not reading": sent,
        "frames held in kernel buffers (head)": head,
        "kernel-buffered payload bytes": head * 1000,
        "newest frames kept by the queue": len(kept),
        "frames shed": at_host.lost,
        "lines": [line for line in stderr_lines.lines if line.startswith("quelm-schema: link")],
    })
    # Old frames were shed, and what the queue kept is the newest, within its bound
    # (plus the one frame being written when the stall began).
    assert at_host.lost > 0
    assert kept and kept[-1] == sent - 1
    assert len(kept) <= CONTROL_QUEUE_DEPTH + 1
    assert at_host.bad == []

    device.sending.set()
    assert wait_for(lambda: at_host.last_seq >= sent + 100, 15), "traffic did not resume"


def test_watchdog_reopens_once_when_a_proven_reader_stops_draining(link_ready, readers, peers, tty_watch,
                                                                     stderr_lines, figures):
    gadget = link_ready
    # A gentle rate, so that the reader is proven without ever filling the link.
    reader, host, device, at_host = start_link(readers, peers, host_reading=True, rate_hz=250)

    def proven_and_free() -> bool:
        # The reader counts as proven from what got through since the last
        # reopen decision, and decisions are 10 s apart; a reopen of any kind
        # starts both counts again.
        opens = tty_watch.times("open")
        last = opens[-1] if len(opens) > 1 else 0.0
        since = sum(1000 for t, _ in list(at_host.arrivals) if t > last)
        return since > PROOF_BYTES * 3 // 2 and time.monotonic() > last + SPACING_S + 0.3

    assert wait_for(proven_and_free, 45, 0.05), "the host never stayed a proven reader"
    t_stop = time.monotonic()
    figures["reopens while the host was reading (s before it stopped)"] = [
        round(t_stop - t, 2) for t in tty_watch.times("open")[1:]]
    host.reading.clear()
    # The reopen is decided once the tty has taken nothing for the 3 s stall
    # threshold (and three state reads more); the gadget driver's close() then
    # waits up to 15 s for the host to drain what it holds, so the open that
    # follows can come that late.
    reopened = wait_for(lambda: tty_watch.times("open", t_stop), 30)
    figures["device tty events (s after the host stopped reading)"] = [
        (round(t - t_stop, 3), kind) for t, kind in tty_watch.events]
    figures["stderr"] = stderr_lines.refresh()
    assert reopened, "no reopen after the reader stopped"
    t_reopen = tty_watch.times("open", t_stop)[0]
    closes = tty_watch.times("close", t_stop)
    assert closes, "reopened without closing"
    assert gadget.state() == "configured"
    # The stall door closed before the reopen. After it the reader is no
    # longer proven: the door closes again, and no second reopen however long
    # the host stays away.
    assert wait_for(lambda: stderr_lines.refresh().count(STALL_LINE) >= 2, 15), stderr_lines.lines
    assert len(tty_watch.times("open", t_stop)) == 1
    # inotify reports a close when it starts; the open comes once close() returned.
    figures["close (reopen decision) after the host stopped reading s"] = round(closes[0] - t_stop, 3)
    figures["reopened (open) after the host stopped reading s"] = round(t_reopen - t_stop, 3)
    figures["stall line after the reopen s"] = round(time.monotonic() - t_reopen, 2)

    resumed_from = at_host.last_seq
    host.reading.set()
    assert wait_for(lambda: has_line(stderr_lines, RECOVERY_LINE_START), 10), stderr_lines.lines
    assert wait_for(lambda: at_host.last_seq > resumed_from + 100, 15), "traffic did not resume"
    assert at_host.bad == []
    figures["frames lost across the reopen"] = at_host.lost
