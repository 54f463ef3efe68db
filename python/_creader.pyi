"""Native GIL-free CDC-ACM frame reader for quelm_schema."""

import sys
from collections.abc import Iterable
from typing import TypedDict, final

from typing_extensions import Buffer  # collections.abc.Buffer is 3.12+

@final
class Frame(Buffer):
    """One decoded frame. Immutable; ``payload`` is a read-only view of its bytes."""

    @property
    def stream_id(self) -> int: ...
    @property
    def seq(self) -> int: ...
    @property
    def ts_ns(self) -> int: ...
    @property
    def payload(self) -> memoryview: ...
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class FrameArrays:
    """One batch of frames as arrays, from ``Reader.poll_arrays``; one object
    per batch, none per frame. Each property is a new read-only memoryview
    with a format code over the batch's one block of memory, which lives as
    long as any view of it (``numpy.frombuffer`` reads one without a copy).
    ``len()`` is the number of frames; frame ``i``'s payload is
    ``payload[offsets[i]:offsets[i + 1]]``."""

    def __len__(self) -> int: ...
    @property
    def stream_id(self) -> memoryview:
        """uint32 per frame (format ``"I"``)."""
    @property
    def seq(self) -> memoryview:
        """uint32 per frame (format ``"I"``)."""
    @property
    def ts_ns(self) -> memoryview:
        """int64 per frame (format ``"q"``): the device's time in ns."""
    @property
    def offsets(self) -> memoryview:
        """uint64, ``len() + 1`` entries (format ``"Q"``), from 0 to the payload bytes."""
    @property
    def payload(self) -> memoryview:
        """Every payload, one after another (format ``"B"``)."""

class ReaderStats(TypedDict):
    """What ``Reader.stats()`` returns; every count is cumulative."""

    link_up: bool
    reopens: int
    frames_in: int
    bytes_in: int
    frames_out: int
    bytes_out: int
    damaged: int
    oversized: int
    inbox_dropped: int
    inbound_alloc_failed: int
    outbound_alloc_failed: int
    outbound_dropped: int
    diagnostics_suppressed: int
    open_failures: int
    last_open_error: str

DEFAULT_MAX_DEPTH: int
DEFAULT_MAX_BYTES: int
DEFAULT_REOPEN_INTERVAL_MS: int
DEFAULT_MAX_FRAME_BYTES: int
DEFAULT_LINGER_MS: int
# The bounds of the Reader's settings: a shorter reopen_interval_ms counts
# as MIN_REOPEN_INTERVAL_MS; coalesce_us above MAX_COALESCE_US is refused.
MIN_REOPEN_INTERVAL_MS: int
MAX_COALESCE_US: int
# The keys of Reader.stats(), in its order (ReaderStats' fields).
STATS_KEYS: tuple[str, ...]

class DeviceBusyError(OSError):
    """The device is held by another owner (errno EBUSY)."""

class NotADeviceError(OSError):
    """The path is missing or is not a terminal device."""

@final
class Reader:
    """A device at ``path``: frames are read and sent on a background thread.

    ``max_bytes`` bounds the payload bytes queued for ``poll_batch``
    (default 64 MiB) beside the ``max_depth`` count; the oldest frames go
    first and are counted in ``dropped()``.
    ``reopen_interval_ms`` is the least time between two reopen decisions of
    the device (default 10000; values below 100 count as 100); the pause
    while reopening keeps failing grows from it, up to 30 times it.
    ``stop()`` (and so the destructor) first writes what was sent, waiting
    up to ``linger_ms`` (default 1000; 0: no wait) for the peer to take it,
    and counts what it cannot deliver in ``outbound_dropped``.
    ``exclusive`` (default True) makes the Reader the device's one owner: a
    device another owner holds raises ``DeviceBusyError``.
    ``bulk_max_depth`` bounds the outbound bulk queue in frames (None: the
    ``max_depth`` value).
    ``coalesce_us`` (default 0, at most 1000000): after a read that empties
    the device, the I/O thread waits this long before it reads again, so
    that frames arriving one by one are read and handed over together:
    fewer wake-ups for at most that much added latency. Sends, a hang-up and
    ``stop()`` are not delayed by it.
    """

    def __init__(
        self,
        path: str | bytes | bytearray,
        max_depth: int = 4096,
        *,
        max_bytes: int = 67108864,
        reopen_interval_ms: int = 10000,
        max_frame_bytes: int = 17825792,
        linger_ms: int = 1000,
        exclusive: bool = True,
        bulk_max_depth: int | None = None,
        coalesce_us: int = 0,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self, linger_ms: int | None = None) -> None: ...
    def poll_batch(self, timeout_ms: int, max_frames: int = 0, *, linger_us: int = 0) -> list[Frame]:
        """Waits up to ``timeout_ms`` for frames and takes the ``max_frames``
        oldest (0: all). With ``linger_us``, it returns once the first has
        waited that long since it arrived, or ``max_frames`` are in: fewer,
        larger batches and fewer wake-ups of the interpreter, for up to
        ``linger_us`` of latency."""
    def send(self, stream_id: int, seq: int, ts_ns: int, payload: str | bytes | bytearray) -> None: ...
    def dropped(self) -> int: ...
    def stats(self) -> ReaderStats: ...
    def poll_into(self, out: list[Frame], timeout_ms: int, max_frames: int = 0, *, linger_us: int = 0) -> int:
        """``poll_batch`` that appends to ``out``; returns how many frames it appended."""
    def poll_arrays(self, timeout_ms: int, max_frames: int = 0, *, linger_us: int = 0) -> FrameArrays:
        """``poll_batch`` with the frames as one ``FrameArrays`` (empty when
        none came): the same wait, order, loss counts and stop. Payloads are
        copied once, without the GIL, into the batch's block."""
    def poll_arrays_into(
        self, out: list[FrameArrays], timeout_ms: int, max_frames: int = 0, *, linger_us: int = 0
    ) -> int:
        """``poll_arrays`` that appends its batch to ``out``; returns how many frames it holds."""
    def requeue(self, frames: FrameArrays | Iterable[Frame | FrameArrays]) -> None:
        """Puts frames from a poll back at the front of the inbox, in order:
        Frames, or whole ``FrameArrays``."""

def deframe(data: str | bytes | bytearray) -> tuple[list[Frame], int]:
    """Decodes every complete frame in ``data``; returns the frames and the consumed byte count."""

def encode(stream_id: int, seq: int, ts_ns: int, payload: str | bytes | bytearray) -> bytes:
    """The stream bytes of one message as a Reader sends it: the frame and its zero delimiter."""
