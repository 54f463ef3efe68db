"""Frames both ways at full rate over the real USB link."""

from __future__ import annotations

import time

import pytest

from usb_link import fresh_streams, DevicePeer, FlowCheck, HostPeer, SendPlan, wait_for


def mixed_size(seq: int) -> int:
    # Empty, small, around the COBS group size and multi-kilobyte payloads.
    return (0, 1, 40, 253, 254, 255, 1000, 4000, 16000)[seq % 9]


@pytest.mark.parametrize("host_sends, device_sends", [
    pytest.param(False, True, id="device-to-host"),
    pytest.param(True, False, id="host-to-device"),
    pytest.param(True, True, id="both-ways"),
])
def test_full_rate_delivers_intact_frames_in_order(link_ready, readers, peers, tty_watch, stderr_lines, figures,
                                                   host_sends, device_sends):
    dev_sid, host_sid = fresh_streams()
    reader = readers()
    reader.start()
    at_host, at_device = FlowCheck(dev_sid, echo_stream=host_sid), FlowCheck(host_sid, echo_stream=dev_sid)
    host = HostPeer(at_host, SendPlan(mixed_size) if host_sends else None, stream_id=host_sid)
    # The device keeps a window of frames ahead of what the host has received,
    # so the Reader's outbound queue never evicts and every gap is the link's.
    device = DevicePeer(reader, at_device, SendPlan(mixed_size) if device_sends else None,
                        acked=lambda: at_host.last_seq, window=256, window_stale_s=float("inf"),
                        stream_id=dev_sid)
    peers(host)
    assert host.connected.wait(10), "host port did not open"
    peers(device)
    assert wait_for(lambda: (at_host.frames or not device_sends) and (at_device.frames or not host_sends), 20), (
        "no traffic within 20 s")

    def snapshot():
        return (time.monotonic(), at_host.frames, at_host.payload_bytes, at_host.lost,
                at_device.frames, at_device.payload_bytes, at_device.lost)

    # Once a second: where each direction stands, so that a stop shows whether
    # the application, the Reader or the link held the frames.
    timeline: list[tuple] = []

    def sample():
        stats = reader.stats()
        timeline.append((round(time.monotonic() - before[0], 1), device.next_seq, at_host.last_seq,
                         stats["frames_out"], stats["bytes_out"], host.next_seq, at_device.last_seq,
                         stats["frames_in"], stats["link_up"]))

    before = snapshot()
    for _ in range(10):
        sample()
        time.sleep(1)  # the measured period itself, not a wait for an event
    after = snapshot()
    sample()
    host.stop()
    device.stop()
    seconds = after[0] - before[0]
    delta = [a - b for a, b in zip(after, before)]
    damaged_at_device = stderr_lines.damaged_frames()
    figures.update({
        "seconds": round(seconds, 2),
        "device->host frames": delta[1],
        "device->host payload MB/s": round(delta[2] / seconds / 1e6, 2),
        "device->host lost (seq gaps)": at_host.lost,
        "device->host damaged segments discarded by the host": host.damaged_total(),
        "host->device frames": delta[4],
        "host->device payload MB/s": round(delta[5] / seconds / 1e6, 2),
        "host->device lost (seq gaps)": at_device.lost,
        "host->device damaged frames discarded by the Reader": damaged_at_device,
        "Reader inbox drops": reader.dropped(),
        "echoed frames (own stream come back)": at_host.echoed + at_device.echoed,
        "frames left in the link by earlier tests": at_host.foreign + at_device.foreign,
        "device tty reopens (s after start)": [round(t - before[0], 2) for t in tty_watch.times("open")[1:]],
        "device->host gaps (last seq, missing, s)": [(a, b, round(t - before[0], 2)) for a, b, t in at_host.gaps],
        "timeline (s, device sent, host got, Reader frames/bytes out, host sent, device got, Reader frames in, up)":
            timeline,
    })

    assert at_host.bad == [] and at_device.bad == [], (at_host.bad[:5], at_device.bad[:5])
    assert at_host.echoed == 0 and at_device.echoed == 0
    assert (delta[1] > 0) == device_sends and (delta[4] > 0) == host_sends
    # Each direction that sends is still flowing at the end of the period.
    for sends, check in ((device_sends, at_host), (host_sends, at_device)):
        assert not sends or check.last_t > after[0] - 2, f"stream {check.stream_id:#x} stopped flowing"
    # Every gap on the device side is explained: a frame the Reader dropped
    # as damaged (it says so on stderr) or one its full inbox evicted.
    assert at_device.lost <= damaged_at_device + reader.dropped()


# A full tty on a healthy link once read as a stalled reader: the watchdog
# reopened the tty every 10 s and discarded what was queued.
def test_saturated_healthy_link_is_not_reopened(link_ready, readers, peers, tty_watch, figures):
    dev_sid, host_sid = fresh_streams()
    reader = readers()
    reader.start()
    at_host = FlowCheck(dev_sid, echo_stream=host_sid)
    host = HostPeer(at_host, None, stream_id=host_sid)
    peers(host)
    assert host.connected.wait(10), "host port did not open"
    device = DevicePeer(reader, FlowCheck(host_sid, echo_stream=dev_sid), SendPlan(mixed_size),
                        acked=lambda: at_host.last_seq, window=256, window_stale_s=float("inf"), stream_id=dev_sid)
    peers(device)
    # Well past the amount after which the watchdog counts the host as a proven reader.
    assert wait_for(lambda: at_host.payload_bytes > 4 * 262144, 30), at_host.payload_bytes
    figures["device tty reopens"] = len(tty_watch.times("open")[1:])
    figures["frames lost"] = at_host.lost
    assert tty_watch.times("open")[1:] == []
    assert at_host.lost == 0
