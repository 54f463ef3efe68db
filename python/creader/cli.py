"""Command line entry points."""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import platform
import signal
import sys
import textwrap

import _creader

from creader import _command, _stream_options, bridge, console, device_list, export, info, recording_set, recover, send, serve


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

    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "monitor", sys.stderr, with_names=False)
    if isinstance(loaded, int):
        return loaded
    return monitor.run(args.path, sim_clock=args.sim_clock, duration_s=args.duration, max_depth=args.max_depth,
                       reopen_interval_s=args.reopen_interval, wait=args.wait, record_path=args.record,
                       force=args.force, typed=loaded[0])


def cmd_record(args: argparse.Namespace) -> int:
    from creader import record

    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "record", sys.stderr)
    if isinstance(loaded, int):
        return loaded
    typed, names = loaded
    return record.run(args.path, args.out, sim_clock=args.sim_clock, duration_s=args.duration, max_depth=args.max_depth,
                      compression=args.compression, typed=typed, names=names, streams=args.streams,
                      force=args.force, split_bytes=args.split_size, split_s=args.split_duration,
                      reopen_interval_s=args.reopen_interval, wait=args.wait)


def cmd_replay(args: argparse.Namespace) -> int:
    from creader import replay

    if args.end is not None and args.end <= args.start:
        args.parser.error("--end must be after --start")
    return replay.run(args.file, link=args.link, speed=args.speed, loop=args.loop, streams=args.streams,
                      start_s=args.start, end_s=args.end)


def cmd_plot(args: argparse.Namespace) -> int:
    from creader import plot

    if args.end is not None and args.end <= args.start:
        args.parser.error("--end must be after --start")
    return plot.run(args.file, args.out, streams=args.streams, start_s=args.start, end_s=args.end, time=args.time)


def _add_recording_commands(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    r = sub.add_parser(
        "record",
        help="record every frame of a device into an MCAP file",
        description="Records every frame into FILE.mcap: one channel per stream (topic /stream/<id>), "
        "one message per frame. Ends with a complete, indexed file on Ctrl-C, SIGTERM or after "
        "--duration.",
    )
    _stream_options.add_device(r, "record")
    r.add_argument("--out", required=True, metavar="FILE.mcap", help="the file to write")
    r.add_argument("--force", action="store_true", help="replace FILE.mcap if it exists")
    r.add_argument("--name", type=_command.stream_name, action="append", metavar="ID=NAME",
                   help="name a stream: kept in the file and shown by every command (repeatable)")
    r.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="record only these streams, e.g. 1,3-5 (default: all)")
    r.add_argument("--split-size", type=_command.split_size, metavar="SIZE",
                   help="write a series of complete files (FILE-0001.mcap, ...), each started once the one "
                   "before holds SIZE, e.g. 500M (at least 1M)")
    r.add_argument("--split-duration", type=_command.split_duration, metavar="DURATION",
                   help="the same, each file lasting DURATION, e.g. 600, 10m or 1h "
                   f"(at least {_command.MIN_SPLIT_S:g} s)")
    r.add_argument("--duration", type=_command.positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    r.add_argument("--compression", choices=_command.COMPRESSIONS, default=_command.COMPRESSIONS[0],
                   help=f"chunk compression (default {_command.COMPRESSIONS[0]})")
    r.add_argument("--max-depth", type=_command.depth, default=_command.RECORD_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.RECORD_MAX_DEPTH})")
    r.add_argument("--proto", metavar="DESCRIPTOR_SET",
                   help="a FileDescriptorSet (protoc --include_imports --descriptor_set_out) for --map")
    r.add_argument("--map", type=_command.stream_map, action="append", metavar="STREAM_ID=package.Message",
                   help="write that stream with protobuf encoding and the type's schema (repeatable)")
    r.set_defaults(func=cmd_record, parser=r)
    p = sub.add_parser(
        "replay",
        help="serve a recording on a pseudo-terminal as the device would",
        description="Serves FILE.mcap on a new pseudo-terminal, frame by frame with the recorded "
        "spacing, and prints its path on the first line. It sends the first frame once a reader has "
        "opened the terminal; on a terminal a progress line follows. Ctrl-C ends it.",
    )
    p.add_argument("file", nargs="+", metavar="FILE.mcap", help=recording_set.PARTS_HELP)
    p.add_argument("--link", metavar="PATH", help="keep a symbolic link at PATH to the device while serving")
    p.add_argument("--speed", type=_command.speed, default=1.0, metavar="X",
                   help="play X times as fast (default 1; 0: as fast as the reader takes it)")
    p.add_argument("--loop", action="store_true",
                   help="start over at the end, until Ctrl-C (with nothing to serve: one line, status 1)")
    p.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="serve only these streams, e.g. 1,3-5 (default: all)")
    p.add_argument("--start", type=_command.offset_seconds, default=0.0, metavar="S",
                   help="begin with the frames received S seconds after the recording's start")
    p.add_argument("--end", type=_command.offset_seconds, metavar="S",
                   help="stop before the frames received S seconds after the recording's start")
    p.set_defaults(func=cmd_replay, parser=p)
    g = sub.add_parser(
        "plot",
        help="draw frames/s per stream, gaps and silences of a recording into a PNG",
        description="Draws one picture of FILE.mcap: frames/s per stream over time, missing sequence "
        "numbers and silences marked on the time axis, and a table of totals. Needs matplotlib "
        "(pip install 'creader[plot]').",
    )
    g.add_argument("file", nargs="+", metavar="FILE.mcap", help=recording_set.PARTS_HELP)
    g.add_argument("--out", required=True, metavar="FILE.png",
                   help="the picture to write: a file whose extension names the format (.png, .svg, .pdf, ...), "
                   "or a directory, into which it writes RECORDING.png")
    g.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="draw only these streams, e.g. 1,3-5 (default: all)")
    g.add_argument("--start", type=_command.offset_seconds, default=0.0, metavar="S",
                   help="from the frames received S seconds after the recording's start")
    g.add_argument("--end", type=_command.offset_seconds, metavar="S",
                   help="up to the frames received S seconds after the recording's start")
    g.add_argument("--time", choices=("device", "host", "aligned"), default="host",
                   help="the time axis: the host's receive time (default), the device's own, or the device's "
                   "aligned onto the host's timeline as export --time aligned maps it")
    g.set_defaults(func=cmd_plot, parser=g)
    info.add_parser(sub)
    export.add_parser(sub)
    recover.add_parser(sub)
    serve.add_parser(sub)
    bridge.add_parser(sub)
    send.add_parser(sub)
    console.add_parser(sub)
    device_list.add_parser(sub)


_EXAMPLES = """examples:
  watch the built-in simulated device:
    {prog} monitor --simulate
  watch a device, waiting until it is plugged in:
    {prog} monitor /dev/ttyACM0 --wait --reopen-interval 0.5
  record every frame of a device until Ctrl-C:
    {prog} record /dev/ttyACM0 --out run.mcap
  export the parts of a split run as one recording:
    {prog} export 'run-*.mcap' --out run.csv

'{prog} COMMAND --help' tells more about each command."""


def _version() -> str:
    try:
        version = importlib.metadata.version("creader")
    except importlib.metadata.PackageNotFoundError:  # run from a source tree
        version = "unknown"
    return f"{version} (CPython {platform.python_version()}, {platform.machine()})"


def script() -> int:
    """The ``creader`` console script."""
    return main(prog="creader")


def main(argv: list[str] | None = None, prog: str = "python -m creader") -> int:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Exchange framed messages with a device over a USB serial link: watch its\n"
        "streams live, record them into MCAP files, replay, plot and export recordings.",
        epilog=_EXAMPLES.format(prog=prog),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser(
        "deframe",
        help="decode a byte stream and print its frames",
        description=textwrap.fill(
            "Decodes a byte stream of frames and prints one line per frame (stream, seq, timestamp, "
            "payload), then how many frames it found and how many bytes it consumed. Damaged frames are "
            "skipped with a line on standard error. Without --stdin it decodes a built-in sample of two "
            "frames.", width=78),
        epilog=f"examples:\n  {prog} deframe\n  {prog} deframe --stdin < capture.bin",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--stdin", action="store_true", help="read the stream from standard input")
    p.set_defaults(func=cmd_deframe, parser=p)
    m = sub.add_parser(
        "monitor",
        help="show live per-stream rates, gaps and drops of a device",
        description="Shows per-stream frame and payload rates, sequence gaps, link events and every "
        "loss of a device, refreshed once per second. With --simulate, a built-in simulated device "
        "streams a mix of telemetry and bulk frames. On a terminal: q quits, r resets the counts, "
        "p pauses the screen, d shows the latest payload of each stream (decoded with --proto/--map, else "
        "text or hex) and s goes back to the rates, ? shows help; Ctrl-C also ends it. To a pipe or a file "
        "it writes plain tables. A summary is printed at the end.",
    )
    _stream_options.add_device(m, "monitor")
    m.add_argument("--record", metavar="FILE.mcap",
                   help="also write every frame into FILE.mcap, as the record command does")
    m.add_argument("--force", action="store_true", help="replace the --record file if it exists")
    _stream_options.add(m, names=False)
    m.add_argument("--duration", type=_command.positive_seconds, metavar="SECONDS", help="stop after SECONDS")
    m.add_argument("--max-depth", type=_command.depth, default=_command.MONITOR_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.MONITOR_MAX_DEPTH})")
    m.set_defaults(func=cmd_monitor, parser=m)
    _add_recording_commands(sub)
    args, extras = parser.parse_known_args(argv)
    if extras == ["-"] and getattr(args, "stdin_lines", "") is None:
        # send's bare - after its options: argparse gives a command's
        # positionals only the words before the first option.
        args.stdin_lines = "-"
    elif extras:
        # Words a command does not take: its own usage says what it does take.
        getattr(args, "parser", parser).error(f"unrecognized arguments: {' '.join(extras)}")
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
