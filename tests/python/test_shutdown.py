"""A program whose daemon thread is inside a native call when the main thread
ends exits with its own status: no abort while the interpreter shuts down."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

# Each body runs forever on a daemon thread; `ready` is set once it has been
# through the native call a few times, and the main thread then exits with
# status 7 without stopping anything.
BODIES = {
    "poll_batch": "r.poll_batch(1)",
    "batches": "next(session.batches(timeout=0.001))",
    "frames_without_timeout": "ready.set(); next(session.frames())",  # waits for good
    "stop_and_start": "r.stop(); r.start()",
    "deframe": "_creader.deframe(stream)",
    "create_and_drop_readers": "x = _creader.Reader(missing); x.start(); del x",
}

CHILD = textwrap.dedent(
    """
    import sys, threading, _creader, creader
    missing = sys.argv[1]
    r = _creader.Reader(missing)
    r.start()
    session = creader.open(missing)
    stream = bytes.fromhex("11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00") * 20_000
    ready = threading.Event()

    def run():
        rounds = 0
        while True:
            {body}
            rounds += 1
            if rounds == 3:
                ready.set()

    threading.Thread(target=run, daemon=True).start()
    ready.wait()
    sys.exit(7)
    """
)

# Each run is a fresh interpreter. Under emulation (the wheel tests of
# another architecture) one takes seconds, so fewer runs there, each case kept.
RUNS = 4 if os.environ.get("CREADER_EMULATED") else 20


@pytest.mark.parametrize("kind", BODIES)
def test_exit_with_a_daemon_thread_in_a_native_call(tmp_path, kind):
    code = CHILD.replace("{body}", BODIES[kind])
    outcomes = []
    for _ in range(RUNS):
        proc = subprocess.run(
            [sys.executable, "-c", code, str(tmp_path / "missing")], capture_output=True, text=True, timeout=60
        )
        outcomes.append((proc.returncode, proc.stderr.strip()))
    assert outcomes == [(7, "")] * RUNS
