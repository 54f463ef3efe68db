"""Command line entry points."""

from __future__ import annotations

import argparse
import sys

import _creader


def _sample_stream() -> bytes:
    # The stream bytes of two messages: (stream 1, seq 2, 3 s + 4 ns, b"abc")
    # and a default message with an empty payload.
    return bytes.fromhex("11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00 03 02 1A 03 44 4E 00")


def cmd_deframe(args: argparse.Namespace) -> int:
    data = sys.stdin.buffer.read() if args.stdin else _sample_stream()
    frames, consumed = _creader.deframe(data)
    for f in frames:
        print(f"stream={f.stream_id} seq={f.seq} ts_ns={f.ts_ns} payload={bytes(f.payload)!r}")
    print(f"{len(frames)} frames, {consumed} of {len(data)} bytes consumed")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m creader")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("deframe", help="decode a byte stream and print its frames")
    p.add_argument("--stdin", action="store_true", help="read the stream from standard input")
    p.set_defaults(func=cmd_deframe)
    args = parser.parse_args(argv)
    return args.func(args)
