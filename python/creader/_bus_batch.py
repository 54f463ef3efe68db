"""A batch of frames of one stream in one bus sample: its attachment's
layout, how the bridge packs it from a poll's arrays, and how a subscriber
takes it apart. ``creader._bus`` has the rest of the bus layout.

A sample on ``creader/DEV/stream/<id>`` whose attachment is 16 bytes holds
one frame (``_bus.ATTACHMENT``). A batched sample holds ``n >= 1`` frames
of that stream: its payload is theirs, one after another, and its
attachment is this index, little-endian, every section 8-byte aligned::

    offset        size        field
    0             4           tag, the ASCII bytes "crb1" (layout 1)
    4             4           u32 stream id (the key's)
    8             4           u32 n, the frames in the sample
    12            4           u32 reserved, 0
    16            8 n         i64 ts_ns of each frame
    16 + 8 n      8 (n + 1)   u64 offsets: frame i's payload is the
                              sample's bytes [offsets[i] - offsets[0],
                              offsets[i + 1] - offsets[0])
    24 + 16 n     4 n         u32 seq of each frame

24 + 20 n bytes in all, never 16. The offsets need not start at 0 (they
are the Reader's own, copied as they are), but never go down, and
``offsets[n] - offsets[0]`` is the payload's length. Frames are in the
order the device sent them; a subscriber counts loss from their seq
exactly as from single frames. An attachment that breaks any of these
rules is malformed: the whole sample is dropped, and its frames show up
as a gap in the stream's seq.

Packing copies the Reader's arrays as they are: no work per frame.
"""

from __future__ import annotations

import array
import bisect
import struct
import sys
from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from typing_extensions import Buffer  # collections.abc.Buffer is 3.12+

TAG = b"crb1"
HEADER = struct.Struct("<4sIII")
# Index bytes per frame: ts_ns, an offset, seq.
INDEX_BYTES_PER_FRAME = 20
# What one sample carries at most: its payload bytes, and its frames. Under
# zenoh's 64 KiB batch, so a sample is never cut into fragments, which the
# bus would drop whole under congestion; a frame larger than this goes alone.
MAX_SAMPLE_PAYLOAD = 32 * 1024
MAX_SAMPLE_FRAMES = 1024

_LITTLE = sys.byteorder == "little"


def attachment_size(frames: int) -> int:
    return HEADER.size + 8 + INDEX_BYTES_PER_FRAME * frames


def _le(view: memoryview) -> Buffer:
    """``view``'s items little-endian: the view itself on a little-endian host."""
    if _LITTLE:
        return view
    swapped = array.array(view.format, view)
    swapped.byteswap()
    return swapped


def pack(stream_id: int, ts_ns: memoryview, offsets: memoryview, seq: memoryview) -> bytes:
    """The attachment of ``len(seq)`` frames: ``ts_ns`` and ``seq`` one
    item per frame, ``offsets`` one more (native-order arrays, a
    ``FrameArrays``'s slices)."""
    n = len(seq)
    assert n >= 1 and len(ts_ns) == n and len(offsets) == n + 1
    return b"".join((HEADER.pack(TAG, stream_id, n, 0), _le(ts_ns), _le(offsets), _le(seq)))


def spans(offsets: memoryview, start: int, end: int) -> list[tuple[int, int]]:
    """Frames ``start`` to ``end`` (indexes of ``offsets``, a FrameArrays's)
    cut into (first, past-last) pieces of at most MAX_SAMPLE_FRAMES frames
    and MAX_SAMPLE_PAYLOAD payload bytes, except a larger frame alone."""
    out = []
    while start < end:
        cut = min(end, start + MAX_SAMPLE_FRAMES)
        if offsets[cut] - offsets[start] > MAX_SAMPLE_PAYLOAD:
            # The last frame that ends within the bound; at least one frame.
            cut = max(start + 1, bisect.bisect_right(offsets, offsets[start] + MAX_SAMPLE_PAYLOAD, start, cut + 1) - 1)
        out.append((start, cut))
        start = cut
    return out


class Unpacked(NamedTuple):
    """The frames of one batched sample: the payload of frame i is
    ``payload[offsets[i]:offsets[i + 1]]``; offsets start at 0."""

    seq: tuple[int, ...]
    ts_ns: tuple[int, ...]
    offsets: tuple[int, ...]


def unpack(attachment: bytes, payload_size: int, stream_id: int) -> Unpacked:
    """The index of a batched sample of ``stream_id`` whose payload has
    ``payload_size`` bytes; ValueError, saying why, for one that breaks the
    layout. What it allocates is bounded by the attachment's size."""
    size = len(attachment)
    if size < attachment_size(1) or (size - attachment_size(0)) % INDEX_BYTES_PER_FRAME:
        raise ValueError(f"a batch index of {size} bytes")
    tag, sid, n, reserved = HEADER.unpack_from(attachment)
    if tag != TAG or reserved != 0:
        raise ValueError(f"not a batch index of layout 1 (tag {tag!r}, reserved {reserved})")
    if n != (size - attachment_size(0)) // INDEX_BYTES_PER_FRAME:
        raise ValueError(f"a batch index of {size} bytes for {n} frames")
    if sid != stream_id:
        raise ValueError(f"a batch of stream {sid} on the key of stream {stream_id}")
    at = HEADER.size
    ts_ns = struct.unpack_from(f"<{n}q", attachment, at)
    at += 8 * n
    raw_offsets = struct.unpack_from(f"<{n + 1}Q", attachment, at)
    at += 8 * (n + 1)
    seq = struct.unpack_from(f"<{n}I", attachment, at)
    base = raw_offsets[0]
    offsets = tuple(o - base for o in raw_offsets)
    if offsets[-1] != payload_size or any(a > b for a, b in zip(offsets, offsets[1:])):
        raise ValueError(f"batch offsets that do not cut a payload of {payload_size} bytes")
    return Unpacked(seq, ts_ns, offsets)
