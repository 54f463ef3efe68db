"""Command line entry points."""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import platform
import signal
import sys

from creader import (
    bridge,
    console,
    deframe_command,
    device_list,
    export,
    info,
    monitor,
    plot,
    record,
    recover,
    replay,
    send,
    serve,
)

# The commands, in the order --help lists them; each module registers its own
# parser, whose ``func`` runs the command and returns the exit status.
COMMANDS = (
    deframe_command, monitor, record, replay, plot, info, export, recover, serve, bridge, send, console, device_list,
)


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
    for command in COMMANDS:
        command.add_parser(sub)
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
