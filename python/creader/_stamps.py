"""The device times of a ``FrameArrays`` as the stamped frames a
``LinkClock`` reads: the clock looks at a few of a batch's last frames, so
the batch's ``ts_ns`` array is wrapped, never turned into objects whole."""

from __future__ import annotations

from collections.abc import Sequence
from typing import NamedTuple, overload

from _creader import FrameArrays


class Stamp(NamedTuple):
    ts_ns: int


class Stamps(Sequence[Stamp]):
    """A read-only sequence of objects with ``ts_ns``, one per frame."""

    __slots__ = ("_ts_ns",)

    def __init__(self, arrays: FrameArrays) -> None:
        self._ts_ns = arrays.ts_ns

    def __len__(self) -> int:
        return len(self._ts_ns)

    @overload
    def __getitem__(self, i: int) -> Stamp: ...
    @overload
    def __getitem__(self, i: slice) -> list[Stamp]: ...
    def __getitem__(self, i: int | slice) -> Stamp | list[Stamp]:
        if isinstance(i, slice):
            return [Stamp(ts) for ts in self._ts_ns[i].tolist()]
        return Stamp(self._ts_ns[i])
