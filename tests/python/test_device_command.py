"""The run every device command shares: the order of its phases, what a
failure in each leaves behind, and the exit status."""

from __future__ import annotations

import contextlib
import io
import os

import pytest

import creader
from creader import _command
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command
from creader.listener import Listener


class Probe(DeviceCommand, Listener):
    """A command that notes each call, and fails where it is told to."""

    name = "probe"

    def __init__(self, *, fail_in: str = "", failure: str | None = None) -> None:
        self.calls: list[str] = []
        self.fail_in = fail_in
        self.failure = failure
        self.guarded: BaseException | None = None  # what the opening raised, as prepare's guard saw it
        self.session_stopped_at_summary: bool | None = None
        self.frames = 0

    def _step(self, name: str) -> None:
        self.calls.append(name)
        if self.fail_in == name:
            raise _command.CommandFailed(f"{name} failed")

    @contextlib.contextmanager
    def _guard(self):
        try:
            yield
        except BaseException as e:
            self.guarded = e
            raise

    def prepare(self, run: DeviceRun):
        self._step("prepare")
        return self._guard()

    def waiting(self, run: DeviceRun) -> None:
        self._step("waiting")
        run.stop.set()  # the user gives up the wait

    def listeners(self, run: DeviceRun):
        self._step("listeners")
        return [self]

    def on_batch(self, frames, now_s: float) -> None:
        self.frames += len(frames)
        self._run.stop.set()  # one batch is enough

    def drive(self, run: DeviceRun) -> None:
        self._run = run
        super().drive(run)

    def summary(self, run: DeviceRun) -> str:
        self._step("summary")
        self.session_stopped_at_summary = not run.opened.native.stats()["link_up"]
        run.failure = self.failure
        return f"{self.frames} frames"


def run_probe(probe: Probe, options: DeviceOptions) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    status = run_device_command(probe, options, out=out, err=err)
    return status, out.getvalue(), err.getvalue()


def test_a_run_on_the_simulated_device_goes_through_every_phase_in_order():
    probe = Probe()
    status, out, err = run_probe(probe, DeviceOptions(None))
    assert (status, err) == (_command.EXIT_OK, "")
    assert probe.calls == ["prepare", "listeners", "summary"]
    assert probe.frames > 0 and out == f"{probe.frames} frames\n"
    assert probe.session_stopped_at_summary  # the summary reads final counts


@pytest.mark.parametrize(
    ("fail_in", "failure", "calls", "out", "err"),
    [
        ("prepare", None, ["prepare"], "", "creader probe: prepare failed\n"),
        ("listeners", None, ["prepare", "listeners"], "", "creader probe: listeners failed\n"),
        ("summary", None, ["prepare", "listeners", "summary"], "", "creader probe: summary failed\n"),
        # A failure the command found: its summary first, then the one line.
        ("", "2 messages lost", ["prepare", "listeners", "summary"], "frames\n", "creader probe: 2 messages lost\n"),
    ],
    ids=["prepare", "listeners", "summary", "failure after the summary"],
)
def test_a_failure_is_one_line_and_status_1(fail_in, failure, calls, out, err):
    probe = Probe(fail_in=fail_in, failure=failure)
    status, printed, complaint = run_probe(probe, DeviceOptions(None))
    assert (status, probe.calls, complaint) == (_command.EXIT_FAILURE, calls, err)
    assert printed.endswith(out)


def test_a_path_that_is_no_device_is_refused_before_anything_is_made(tmp_path):
    path = tmp_path / "not-a-tty"
    path.write_text("")
    probe = Probe()
    status, out, err = run_probe(probe, DeviceOptions(str(path)))
    assert (status, out, probe.calls) == (_command.EXIT_FAILURE, "", [])
    assert err.startswith(f"creader probe: {path}") and err.count("\n") == 1


def test_a_busy_device_fails_inside_the_guard_of_what_was_made_for_it(device):
    probe = Probe()
    with creader.open(device.path):
        status, out, err = run_probe(probe, DeviceOptions(device.path))
    assert (status, out, probe.calls) == (_command.EXIT_FAILURE, "", ["prepare"])
    assert err == f"creader probe: {device.path}: device is busy: held by this process (pid {os.getpid()})\n"
    assert isinstance(probe.guarded, _command.CommandFailed)


def test_a_wait_given_up_is_told_first_and_fails_inside_the_guard(tmp_path):
    path = str(tmp_path / "ttyACM9")
    probe = Probe()
    status, out, err = run_probe(probe, DeviceOptions(path, wait=True))
    assert (status, out, probe.calls) == (_command.EXIT_FAILURE, "", ["prepare", "waiting"])
    assert err == (f"creader probe: {path}: waiting for the device to appear (Ctrl-C to give up)\n"
                   f"creader probe: {path}: the device did not appear before the wait was given up\n")
    assert isinstance(probe.guarded, _command.CommandFailed)
