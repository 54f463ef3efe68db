"""The deframe command: a byte stream decoded, one line per frame.

(The module is not called ``deframe``: that name is the package's
``creader.deframe`` function, which a submodule would replace.)
"""

from __future__ import annotations

import argparse
import sys
import textwrap

import _creader


def _sample_stream() -> bytes:
    # The stream bytes of two messages: (stream 1, seq 2, 3 s + 4 ns, b"abc")
    # and a default message with an empty payload.
    return bytes.fromhex("11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00 03 02 1A 03 44 4E 00")


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``deframe`` on an argparse subparsers object."""
    p = sub.add_parser(
        "deframe",
        help="decode a byte stream and print its frames",
        description=textwrap.fill(
            "Decodes a byte stream of frames and prints one line per frame (stream, seq, timestamp, "
            "payload), then how many frames it found and how many bytes it consumed. Damaged frames are "
            "skipped with a line on standard error. Without --stdin it decodes a built-in sample of two "
            "frames.", width=78),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.epilog = f"examples:\n  {p.prog}\n  {p.prog} --stdin < capture.bin"  # p.prog: "creader deframe"
    p.add_argument("--stdin", action="store_true", help="read the stream from standard input")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    data = sys.stdin.buffer.read() if args.stdin else _sample_stream()
    frames, consumed = _creader.deframe(data)
    for f in frames:
        print(f"stream={f.stream_id} seq={f.seq} ts_ns={f.ts_ns} payload={bytes(f.payload)!r}")
    print(f"{len(frames)} frames, {consumed} of {len(data)} bytes consumed")
    return 0
