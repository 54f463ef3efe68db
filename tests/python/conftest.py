"""Fixtures: a pseudo-terminal standing in for the USB device, behind a link."""

from __future__ import annotations

import dis
import subprocess
import sys
import threading
import time

import pytest

from support.pty_device import PtyDevice


class BackgroundPoll:
    """One poll_batch call on another thread, started before the constructor returns."""

    def __init__(self, reader, timeout_ms: int, max_frames: int = 0) -> None:
        self.result: list | None = None
        entered = threading.Event()

        def run() -> None:
            entered.set()
            self.result = reader.poll_batch(timeout_ms, max_frames)

        self.thread = threading.Thread(target=run)
        self.thread.start()
        entered.wait()

    def inside_the_call(self) -> bool:
        """Whether the thread is inside poll_batch with the GIL released.

        Seen from a thread that holds the GIL, a frame whose current
        instruction is the call to poll_batch is inside it, and the only
        place the call lets the GIL go is its wait."""
        frame = sys._current_frames().get(self.thread.ident)
        return frame is not None and frame.f_lasti == _poll_call_offset(frame.f_code)

    def join(self, timeout: float = 10.0) -> list | None:
        """The batch, or None when the poll is still waiting after `timeout`."""
        self.thread.join(timeout)
        return None if self.thread.is_alive() else self.result


def _poll_call_offset(code) -> int:
    instructions = list(dis.get_instructions(code))
    start = next((i for i, ins in enumerate(instructions) if ins.argval == "poll_batch"), None)
    if start is None:
        return -1
    # CALL from 3.11 on; 3.10 calls a method with CALL_METHOD.
    return next(ins.offset for ins in instructions[start:] if ins.opname in ("CALL", "CALL_METHOD"))


# The files whose subject is Python above the session: the commands and tools
# (the live view, the bridge, the screens, plots, replay and the recording
# tools, the device library's cross-checks, type checks, installs). They reach
# the module only through calls the other files make many times over, so the
# runs that repeat the suite for the module's sake (under the sanitizers, on
# each further interpreter) leave them out with --skip-tool-tests; the main
# run takes them all.
TOOL_TEST_FILES = frozenset(
    {
        "test_serve", "test_bridge", "test_monitor_screen", "test_plot", "test_replay", "test_export",
        "test_info", "test_recover", "test_typecheck", "test_install", "test_wheel",
        "test_send", "test_console", "test_list", "test_record_faults", "test_device_lib", "test_device_emulated",
        "test_hostile_recordings", "test_split_run", "test_record_clock", "test_fleet_clock",
    }
)


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--skip-tool-tests",
        action="store_true",
        help="leave out the test files of the commands and tools above the session",
    )


def pytest_ignore_collect(collection_path, config: pytest.Config) -> bool | None:
    if config.getoption("--skip-tool-tests") and collection_path.stem in TOOL_TEST_FILES:
        return True
    return None


@pytest.fixture
def device(tmp_path):
    dev = PtyDevice(str(tmp_path / "ttyGS0"))
    yield dev
    dev.close()


@pytest.fixture
def poll_until():
    """Polls a reader until `count` frames were collected or the deadline passes."""

    def poll(reader, count: int, timeout: float = 10.0):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            got += reader.poll_batch(100)
        return got

    return poll


# A typed stream's message type, shared by the recording and live-view tests.
IMU_PROTO = """
syntax = "proto3";
package demo.v1;
message Imu {
  double ax = 1;
  double ay = 2;
  uint32 count = 3;
  string label = 4;
  Status status = 5;
}
message Status { bool ok = 1; }
"""


@pytest.fixture
def imu_descriptor_set(tmp_path):
    """A FileDescriptorSet compiled by protoc now, and the Imu class made from it."""
    from google.protobuf import descriptor_pb2, descriptor_pool
    from google.protobuf.message_factory import GetMessageClass

    (tmp_path / "imu.proto").write_text(IMU_PROTO)
    out = tmp_path / "imu.pb"
    subprocess.run(["protoc", f"--proto_path={tmp_path}", "--include_imports", f"--descriptor_set_out={out}",
                    "imu.proto"], check=True, capture_output=True)
    fds = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    return str(out), GetMessageClass(pool.FindMessageTypeByName("demo.v1.Imu"))
