"""The device and stream options a command that passes frames on shares with record:
``--name ID=NAME`` and ``--proto DESCRIPTOR_SET --map ID=Type``.

The checks match record's, so a stream layout that records also serves and
bridges.
"""

from __future__ import annotations

import argparse
from typing import TextIO

from creader import _command
from creader.schema import TypedSchema
from creader.session import DEFAULT_REOPEN_INTERVAL_S


def add_device(parser: argparse.ArgumentParser, verb: str) -> None:
    """PATH, --simulate, --wait and --reopen-interval, as every command that reads a device has them."""
    parser.add_argument("path", nargs="?", metavar="PATH", help="the serial device, e.g. /dev/ttyACM0")
    parser.add_argument("--simulate", action="store_true", help=f"{verb} a built-in simulated device")
    parser.add_argument("--sim-clock", type=_command.sim_clock, metavar="OFFSET_S,DRIFT_PPM[,JITTER_MS]",
                        help="with --simulate: the simulated device's own clock, ahead by OFFSET_S, DRIFT_PPM "
                        "faster, each frame delayed by a mean of JITTER_MS more (e.g. 3.2,150,1; a negative offset: "
                        "--sim-clock=-2.5,120)")
    parser.add_argument("--wait", action="store_true",
                        help="wait for a device that is not there yet, instead of failing")
    parser.add_argument(
        "--reopen-interval", type=_command.reopen_seconds, default=DEFAULT_REOPEN_INTERVAL_S, metavar="SECONDS",
        help=f"least time between two attempts to reopen a device that went away (default "
        f"{DEFAULT_REOPEN_INTERVAL_S:g}; on the host side 0.5 shortens an outage after a replug)",
    )


def add(parser: argparse.ArgumentParser, *, names: bool = True) -> None:
    """--proto and --map; with ``names``, --name ID=NAME too."""
    if names:
        parser.add_argument("--name", type=_command.stream_name, action="append", metavar="ID=NAME",
                            help="name a stream: kept in the channel's metadata (repeatable)")
    parser.add_argument("--proto", metavar="DESCRIPTOR_SET",
                        help="a FileDescriptorSet (protoc --include_imports --descriptor_set_out) for --map")
    parser.add_argument("--map", type=_command.stream_map, action="append", metavar="STREAM_ID=package.Message",
                        help="carry that stream's payloads as the given protobuf type (repeatable)")


def check_source(args: argparse.Namespace) -> None:
    """PATH or --simulate, exactly one; --wait only with a PATH."""
    if args.path is not None and args.simulate:
        args.parser.error("give either PATH or --simulate, not both")
    if args.path is None and not args.simulate:
        args.parser.error("give PATH or --simulate")
    if getattr(args, "wait", False) and args.simulate:
        args.parser.error("--wait is for a device PATH")
    if getattr(args, "sim_clock", None) is not None and not args.simulate:
        args.parser.error("--sim-clock is for --simulate")


def names(args: argparse.Namespace) -> dict[int, str]:
    out: dict[int, str] = {}
    for stream_id, name in args.name or []:
        if stream_id in out:
            args.parser.error(f"stream {stream_id} is named twice")
        out[stream_id] = name
    return out


class BadSchema(Exception):
    """A descriptor set that cannot be used; the message is one line."""


def typed(args: argparse.Namespace) -> dict[int, TypedSchema] | None:
    """The schema of each mapped stream (None without --proto); a mistake on
    the command line is argparse's, an unusable file BadSchema."""
    if args.map and not args.proto:
        args.parser.error("--map needs --proto DESCRIPTOR_SET")
    if not args.proto:
        return None
    mapping: dict[int, str] = {}
    for stream_id, type_name in args.map or []:
        if stream_id in mapping:
            args.parser.error(f"stream {stream_id} is mapped twice")
        mapping[stream_id] = type_name
    if not mapping:
        args.parser.error("--proto needs at least one --map STREAM_ID=package.Message")
    from creader import schema

    try:
        return schema.load_typed(args.proto, mapping)
    except schema.SchemaError as e:
        raise BadSchema(str(e)) from None


def load(
    args: argparse.Namespace, command: str, err: TextIO, *, with_names: bool = True
) -> tuple[dict[int, TypedSchema] | None, dict[int, str]] | int:
    """(typed, names) of the command line, or the exit status after one line on ``err``."""
    try:
        schemas = typed(args)
    except BadSchema as e:
        _command.complain(err, command, e)
        return _command.EXIT_USAGE
    return schemas, names(args) if with_names else {}
