"""Command line entry points."""

from __future__ import annotations

import argparse
import math
import os
import signal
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


def cmd_monitor(args: argparse.Namespace) -> int:
    from creader import monitor

    if args.path is not None and args.simulate:
        args.parser.error("give either PATH or --simulate, not both")
    return monitor.run(args.path, duration_s=args.duration, max_depth=args.max_depth)


def _positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be more than 0 seconds: {text!r}")
    return value


def _depth(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 1 <= value < 1 << 64:
        raise argparse.ArgumentTypeError(f"must be between 1 and {(1 << 64) - 1}: {text!r}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m creader")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("deframe", help="decode a byte stream and print its frames")
    p.add_argument("--stdin", action="store_true", help="read the stream from standard input")
    p.set_defaults(func=cmd_deframe)
    m = sub.add_parser(
        "monitor",
        help="show live per-stream rates, gaps and drops of a device",
        description="Shows per-stream frame and byte rates, sequence gaps and the drop counter of "
        "a device, refreshed once per second. Without PATH, or with --simulate, a built-in "
        "simulated device streams a mix of telemetry and bulk frames. Ctrl-C ends it.",
    )
    m.add_argument("path", nargs="?", metavar="PATH", help="the serial device, e.g. /dev/ttyGS0")
    m.add_argument("--simulate", action="store_true", help="monitor a built-in simulated device")
    m.add_argument("--duration", type=_positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    m.add_argument("--max-depth", type=_depth, default=4096, metavar="N", help="inbox depth (default 4096)")
    m.set_defaults(func=cmd_monitor, parser=m)
    args = parser.parse_args(argv)
    try:
        return int(args.func(args))
    except BrokenPipeError:
        # The reader of standard output went away (``| head``): end quietly,
        # as a Unix tool killed by SIGPIPE does, with the status a shell
        # reports for one. The reader and the device are stopped by now.
        _discard_stdout()
        return 128 + signal.SIGPIPE


def _discard_stdout() -> None:
    """Points descriptor 1 at /dev/null, so the flush at exit cannot fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, AttributeError, ValueError):
        pass
