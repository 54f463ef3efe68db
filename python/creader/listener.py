"""What a ``PollLoop`` calls: the interface of every consumer of a stream
of frames (statistics, a view, a file writer, a server).

All calls come from the thread that runs the loop, one at a time, so a
listener needs no lock of its own for them.
"""

from __future__ import annotations

from _creader import Frame, FrameArrays


class Listener:
    """What the loop calls. Every method does nothing unless overridden.

    ``now_s`` is ``time.monotonic()``, read once per pass of the loop.
    """

    def on_batch(self, frames: list[Frame], now_s: float) -> None:
        """Frames that arrived, oldest first; never an empty list. The list
        is the listener's to read only: every listener sees the same one."""

    def on_arrays(self, arrays: FrameArrays, now_s: float) -> None:
        """``on_batch`` in a loop that polls arrays (``PollLoop(arrays=True)``):
        the same frames as one ``FrameArrays``, never empty, the same
        object for every listener."""

    def on_tick(self, now_s: float) -> None:
        """Once per refresh period, whether or not frames came."""

    def on_stop(self, now_s: float) -> None:
        """Once, after the session stopped and its last frames were handed out."""
