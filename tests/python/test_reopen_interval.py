"""Reader(reopen_interval_ms=...): the least time between reopen decisions."""

from __future__ import annotations

import pytest

import _creader


@pytest.mark.parametrize(
    "call",
    [
        lambda p: _creader.Reader(p, 16, 500),  # keyword-only
        lambda p: _creader.Reader(p, reopen_interval_ms=-1),
        lambda p: _creader.Reader(p, reopen_interval_ms=1 << 32),
        lambda p: _creader.Reader(p, reopen_interval_ms=0.5),
    ],
)
def test_wrong_reopen_interval_is_a_type_error(tmp_path, call):
    with pytest.raises(TypeError):
        call(str(tmp_path / "none"))


def flowing_again(device, reader, seq: int, timeout: float = 5.0) -> bool:
    """Sends a frame every 50 ms until the Reader delivers one of them."""
    import time

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        device.send(1, seq, 0, b"x")
        if any(f.seq == seq for f in reader.poll_batch(50)):
            return True
    return False


def test_a_short_interval_brings_back_a_device_replaced_twice_in_a_row(device, reader_factory):
    # The first reopen decision is never delayed; the second comes at least
    # one interval after it: 10 s by default, 200 ms here.
    reader = reader_factory(device.path, reopen_interval_ms=200)
    reader.start()
    assert flowing_again(device, reader, 1)
    device.replace()
    assert flowing_again(device, reader, 2)
    device.replace()
    assert flowing_again(device, reader, 3), "not back within 5 s of the second replacement"
