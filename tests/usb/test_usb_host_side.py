"""The Reader on the USB host side, behind a /dev/serial/by-id style link.

The host's tty node changes across replugs (/dev/ttyACM0, then ACM1 while
an old descriptor is still open, ...); users reach it through the stable
link udev keeps under /dev/serial/by-id. Here a thread keeps such a link
pointing at the node that appeared last, and removes it while there is none,
as udev does. The Reader runs in a process of its own that hides the USB
device controller's state from itself (a host has none; in the VM both ends
share one kernel), so it reopens on the watchdog's retries only, as on a
real host. The device side is the peer: pyserial on /dev/ttyGS0 with the
independent encoder and decoder. Each replug cycle measures the time from
the replug until frames flow again each way; the figures are reported.
"""

from __future__ import annotations

import glob
import os
import subprocess
import sys
import threading
import time

import pytest

from usb_link import (GADGET_TTY, HOST_TTY_GLOB, FlowCheck, HostPeer, SendPlan, fresh_streams,
                      wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))


class ByIdLink(threading.Thread):
    """Keeps `path` pointing at the /dev/ttyACM* node that appeared last."""

    def __init__(self, path: str) -> None:
        super().__init__(name="by-id-link", daemon=True)
        self.path = path
        self.changes: list[tuple[float, str | None]] = []
        self._stop_event = threading.Event()
        self.error: BaseException | None = None

    def stop(self) -> None:
        self._stop_event.set()
        self.join(10)
        if os.path.lexists(self.path):
            os.unlink(self.path)

    def run(self) -> None:
        try:
            seen: set[str] = set()
            target: str | None = None
            while not self._stop_event.wait(0.02):
                nodes = set(glob.glob(HOST_TTY_GLOB))
                new = sorted(nodes - seen)
                seen = nodes
                if new:
                    target = new[-1]
                elif target not in nodes:
                    target = max(nodes) if nodes else None
                current = os.readlink(self.path) if os.path.lexists(self.path) else None
                if current == target:
                    continue
                if target is None:
                    os.unlink(self.path)
                else:
                    tmp = self.path + ".new"
                    os.symlink(target, tmp)
                    os.replace(tmp, self.path)
                self.changes.append((time.monotonic(), target))
        except BaseException as e:  # noqa: BLE001 - reported by the test
            self.error = e


class GadgetPeer(HostPeer):
    """The device application on /dev/ttyGS0, with pyserial; otherwise the
    host peer's loop (a hang-up closes the port, which is opened again at
    once: the gadget tty can be opened while unplugged)."""

    def _try_open(self) -> bool:
        import serial

        try:
            ser = serial.Serial(GADGET_TTY, timeout=0)
        except (serial.SerialException, OSError):
            return False
        self._ser = ser
        self._decoder = type(self._decoder)()
        self._pending.clear()
        self.opens.append((time.monotonic(), GADGET_TTY))
        self.connected.set()
        return True


class HostReaderProcess:
    """tests/usb/host_reader.py, with its output lines collected by a thread."""

    def __init__(self, link: str, interval_ms: int, rx_stream: int, tx_stream: int) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "host_reader.py"), link, str(interval_ms), str(rx_stream),
             str(tx_stream), "100", "1000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.hidden: bool | None = None
        self.rx: list[tuple[int, bool, float]] = []
        self.stderr: list[str] = []
        self.damaged = 0
        self.other = 0
        self.sent: int | None = None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        self._err_thread = threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)
        self._err_thread.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            kind, *rest = line.split()
            if kind == "ready":
                self.hidden = rest[0] == "1"
            elif kind == "rx":
                seq, ok, t = int(rest[0]), rest[1] == "1", float(rest[2])
                self.rx.append((seq, ok, t))
                self.damaged += not ok
            elif kind == "other":
                self.other += 1
            elif kind == "sent":
                self.sent = int(rest[0])

    def first_after(self, t: float) -> float | None:
        return next((when for _, _, when in list(self.rx) if when >= t), None)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._thread.join(10)
        self._err_thread.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


# (reopen_interval_ms, replug cycles, seconds unplugged)
CASES = [
    pytest.param(500, 6, 0.5, id="interval-500ms"),
    pytest.param(10000, 3, 0.5, id="interval-default-10s"),
]


@pytest.mark.parametrize("interval_ms, cycles, unplugged_s", CASES)
def test_host_side_reader_behind_a_by_id_link(link_ready, tmp_path, figures, interval_ms, cycles, unplugged_s):
    gadget = link_ready
    dev_sid, host_sid = fresh_streams()
    link = ByIdLink(str(tmp_path / "usb-quelm_device-if00"))
    at_device = FlowCheck(host_sid, echo_stream=dev_sid)
    at_device.record = True
    device = GadgetPeer(at_device, SendPlan(lambda seq: 1000, rate_hz=100), stream_id=dev_sid)
    host = HostReaderProcess(link.path, interval_ms, rx_stream=dev_sid, tx_stream=host_sid)
    try:
        # The Reader starts on a missing path and opens it once the link is
        # there: its first open is never delayed.
        assert wait_for(lambda: host.hidden is not None or host.proc.poll() is not None, 120), (
            f"host reader did not start: {host.stderr}")
        assert host.proc.poll() is None, host.stderr
        link.start()
        assert wait_for(lambda: os.path.lexists(link.path), 10), "no by-id link"
        device.start()
        assert wait_for(lambda: host.rx and at_device.frames, 60), (
            f"no frames both ways before the first cycle: {len(host.rx)}, {at_device.frames}, {host.stderr}")
        rows = figures.setdefault("cycles", [])
        for n in range(cycles):
            rx0, d0 = len(host.rx), at_device.frames
            assert wait_for(lambda: len(host.rx) > rx0 and at_device.frames > d0, 30), f"cycle {n}: not flowing"
            gadget.unplug()
            time.sleep(unplugged_s)  # the outage itself, not a wait for a condition
            t_replug = gadget.replug()
            assert wait_for(lambda: host.first_after(t_replug) and at_device.first_arrival_after(t_replug), 60), (
                f"cycle {n}: frames did not flow again both ways within 60 s")
            node_back = next((t for t, target in link.changes if t >= t_replug and target), None)
            rows.append({
                "cycle": n,
                "host node back after replug s": round(node_back - t_replug, 3) if node_back else None,
                "host node": next((tg for t, tg in reversed(link.changes) if tg), None),
                "first frame device->host after replug s": round(host.first_after(t_replug) - t_replug, 3),
                "first frame host->device after replug s": round(at_device.first_arrival_after(t_replug) - t_replug, 3),
            })
        d2h = sorted(r["first frame device->host after replug s"] for r in rows)
        h2d = sorted(r["first frame host->device after replug s"] for r in rows)
        figures["reopen_interval_ms"] = interval_ms
        figures["controller state hidden from the host Reader"] = host.hidden
        figures["replug->frames device->host s (min/median/max)"] = (d2h[0], d2h[len(d2h) // 2], d2h[-1])
        figures["replug->frames host->device s (min/median/max)"] = (h2d[0], h2d[len(h2d) // 2], h2d[-1])
        figures["frames: at host, at device"] = (len(host.rx), at_device.frames)
        figures["damaged or out of order: at host, at device"] = (host.damaged, len(at_device.bad))
        figures["damaged segments discarded by the device peer"] = device.damaged_total()
        figures["host Reader stderr"] = sorted(set(line.strip() for line in host.stderr))
    finally:
        host.close()
        device.stop()
        link.stop()
    seqs = [s for s, _, _ in host.rx]
    # Frames sent while the link is down are discarded at the reopen, and the
    # host starts sending before the device peer is up: most of the missing.
    figures["device->host: sent, received, missing in the sequence"] = (
        device.next_seq, len(seqs), (seqs[-1] - seqs[0] + 1 - len(seqs)) if seqs else 0)
    figures["host->device: sent, received, missing in the sequence"] = (host.sent, at_device.frames, at_device.lost)
    assert host.damaged == 0
    assert at_device.bad == [], at_device.bad[:5]
    assert seqs == sorted(set(seqs)), "frames at the host out of order or repeated"
    if device.error is not None:
        raise device.error
    if link.error is not None:
        raise link.error
