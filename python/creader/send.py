"""The send command: one message, a paced series, or one per line of
standard input, to a device; it ends once they have left the host.

The device is opened with a Reader as every command opens it (so a device
another program holds is refused with its holder named), the link is
waited for, the messages are queued, and the stop's linger waits for the
device to take them. What it could not deliver is the Reader's own count
(``outbound_dropped`` and ``outbound_alloc_failed``), read after the stop:
any such loss is reported and makes the status 1.

Payloads given on the command line are checked before the device is
opened; lines of standard input are read, checked and sent one by one, so
a script can feed it as it goes. A line that cannot be a payload ends the
command after what came before it has been delivered.
"""

from __future__ import annotations

import argparse
import os
import select
import sys
import textwrap
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, TextIO

from creader import _args, _command, _stream_options, payloads
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command
from creader.schema import SchemaError
from creader.session import ReaderSession
from creader.simulator import DeviceClock

# A small inbox: send does not read what the device says, only counts it.
_MAX_DEPTH = 64
DEFAULT_LINGER_S = 5.0
# How long a device that is there may take to open before send gives up.
LINK_UP_TIMEOUT_S = 10.0
# How often a wait (for the link, for standard input) looks at Ctrl-C.
_WAKE_S = 0.2

_EXAMPLES = """examples:
  {prog} send /dev/ttyACM0 --stream 3 --text 'led on'
  {prog} send /dev/ttyACM0 --stream 3 --hex 0x01ff --repeat 100 --rate 10
  {prog} send /dev/ttyACM0 --stream 2 --json '{{"speed": 1.5}}' --proto cmd.pb --type demo.v1.Drive
  printf 'a\\nb\\n' | {prog} send /dev/ttyACM0 --stream 3 -      (one text payload per line)
  {prog} send /dev/ttyACM0 --stream 3 --hex - < payloads.hex     (one hex payload per line)"""


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``send`` on an argparse subparsers object."""
    p = sub.add_parser(
        "send",
        help="send messages to a device: text, hex, a file, or JSON for a protobuf type",
        description=_wrap(
        "Sends a message to a device on stream ID and ends once it has left the host: the "
        "device has taken it, or --linger has passed and what is left is reported as lost (status 1). "
        "--repeat sends it N times, --rate HZ apart, the sequence number counting up from --seq. A "
        "payload of - (or a bare -) reads one payload per line of standard input, in the form given "
        "(--file -: all of standard input as one payload). Each message sent is printed, then a total." ),
        epilog=_EXAMPLES.format(prog="creader"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _stream_options.add_device(p, "send to")
    p.add_argument("stdin_lines", nargs="?", choices=["-"], metavar="-",
                   help="text payloads from standard input, one per line (as --text -)")
    p.add_argument("--stream", required=True, type=_stream_id, metavar="ID", help="the stream id to send on")
    p.add_argument("--seq", type=_seq, default=0, metavar="N",
                   help="the sequence number of the first message (default 0); each next one counts up")
    form = p.add_mutually_exclusive_group()
    form.add_argument("--text", metavar="TEXT", help="the payload as UTF-8 text")
    form.add_argument("--hex", metavar="HEX", help="the payload as hex bytes: 0x0102ff, 01 02 ff or 01:02:ff")
    form.add_argument("--file", metavar="FILE", help="the payload is the content of FILE")
    form.add_argument("--json", metavar="JSON",
                      help="the payload as JSON: with --proto/--type in that type's protobuf encoding, "
                      "else the JSON text itself")
    p.add_argument("--proto", metavar="DESCRIPTOR_SET",
                   help="a FileDescriptorSet (protoc --include_imports --descriptor_set_out) for --type")
    p.add_argument("--type", dest="message_type", metavar="package.Message", help="the protobuf type of --json")
    p.add_argument("--repeat", type=_count, default=1, metavar="N", help="send the message N times (default 1)")
    p.add_argument("--rate", type=_rate, metavar="HZ",
                   help="send repeated messages or lines at most HZ per second (default: as fast as queued)")
    p.add_argument("--linger", type=_command.offset_seconds, default=DEFAULT_LINGER_S, metavar="SECONDS",
                   help=f"wait up to SECONDS at the end for the device to take what was sent "
                   f"(default {DEFAULT_LINGER_S:g})")
    p.add_argument("--quiet", "-q", action="store_true", help="print only the total, not each message")
    p.set_defaults(func=_main, parser=p)
    return p


def _stream_id(text: str) -> int:
    return _int_in(text, 0, _args.UINT32_MAX, "a stream id")


def _seq(text: str) -> int:
    return _int_in(text, 0, _args.UINT32_MAX, "a sequence number")


def _count(text: str) -> int:
    return _int_in(text, 1, _args.UINT64_MAX, "a count")


def _int_in(text: str, lo: int, hi: int, what: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not lo <= value <= hi:
        raise argparse.ArgumentTypeError(f"{what} must be between {lo} and {hi}: {text!r}")
    return value


def _rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (0 < value < float("inf")):
        raise argparse.ArgumentTypeError(f"must be more than 0 per second: {text!r}")
    return value


# -- payloads ----------------------------------------------------------------

# A payload source: the payloads in order, read while ``stop`` is unset.
Source = Callable[[threading.Event], Iterator[bytes]]


def _source(args: argparse.Namespace, stdin_fd: int) -> Source:
    """The payloads the command line asks for; argparse's error for a wrong
    combination, PayloadError or SchemaError (one line) for a bad value."""
    if args.stdin_lines is not None and any(v is not None for v in (args.text, args.hex, args.file, args.json)):
        args.parser.error("a bare - reads text lines; give it or a payload option, not both")
    if (args.proto is None) != (args.message_type is None):
        args.parser.error("--proto and --type go together")
    if args.proto is not None and args.json is None:
        args.parser.error("--proto and --type are for --json")
    message_type: Any | None = None
    if args.proto is not None:
        message_type = payloads.load_types(args.proto, {args.stream: args.message_type})[args.stream]

    def convert(text: str) -> bytes:
        if args.hex is not None:
            return payloads.from_hex(text)
        if args.json is not None:
            return payloads.from_json(text, message_type)
        return payloads.from_text(text)

    given = next((v for v in (args.text, args.hex, args.json) if v is not None), None)
    if args.stdin_lines is not None or given == "-":
        if args.repeat != 1:
            args.parser.error("--repeat is for one payload, not for lines of standard input")
        return lambda stop: (_numbered(convert, number, line) for number, line in _stdin_lines(stdin_fd, stop))
    if args.file is not None:
        payload = _read_file(args.file, stdin_fd)
    elif given is not None:
        payload = convert(given)
    else:
        args.parser.error("give the payload: --text, --hex, --file, --json, or - for lines of standard input")
    return lambda stop: (payload for _ in range(args.repeat))


def _numbered(convert: Callable[[str], bytes], number: int, line: str) -> bytes:
    try:
        return convert(line)
    except payloads.PayloadError as e:
        raise payloads.PayloadError(f"standard input line {number}: {e}") from None


def _read_file(path: str, stdin_fd: int) -> bytes:
    try:
        if path == "-":
            with os.fdopen(os.dup(stdin_fd), "rb") as f:
                return f.read()
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise payloads.PayloadError(f"{path}: cannot read: {e.strerror or e}") from None


def _stdin_lines(fd: int, stop: threading.Event) -> Iterator[tuple[int, str]]:
    """Lines of ``fd`` with their numbers, without their line end, as they
    come; ends at end of input or once ``stop`` is set (the wait wakes to
    look at it)."""
    if fd < 0:
        raise payloads.PayloadError("standard input is closed")
    pending = b""
    number = 0
    while not stop.is_set():
        ready, _, _ = select.select([fd], [], [], _WAKE_S)
        if not ready:
            continue
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        *lines, pending = (pending + chunk).split(b"\n")
        for raw in lines:
            number += 1
            yield number, _decode_line(raw, number)
    if pending and not stop.is_set():
        yield number + 1, _decode_line(pending, number + 1)


def _decode_line(raw: bytes, number: int) -> str:
    try:
        return raw.removesuffix(b"\r").decode("utf-8")
    except UnicodeDecodeError:
        raise payloads.PayloadError(f"standard input line {number}: not UTF-8 text") from None


# -- the command -------------------------------------------------------------


def _wrap(text: str) -> str:
    """The description in lines of 78, as argparse would have wrapped it
    (the raw formatter kept for the examples wraps nothing)."""
    return textwrap.fill(text, width=78)


def _main(args: argparse.Namespace) -> int:
    if args.simulate and args.path == "-":  # `--simulate -`: the - is not a path
        args.path, args.stdin_lines = None, "-"
    _stream_options.check_source(args)
    try:
        source = _source(args, sys.stdin.fileno() if sys.stdin is not None else -1)
    except SchemaError as e:
        _command.complain(sys.stderr, "send", e)
        return _command.EXIT_USAGE
    except payloads.PayloadError as e:
        _command.complain(sys.stderr, "send", e)
        return _command.EXIT_FAILURE
    return run(args.path, args.stream, source, sim_clock=args.sim_clock, first_seq=args.seq, rate_hz=args.rate, linger_s=args.linger,
               wait=args.wait, reopen_interval_s=args.reopen_interval, quiet=args.quiet)


def run(
    path: str | None,
    stream_id: int,
    source: Source,
    *,
    first_seq: int = 0,
    rate_hz: float | None = None,
    linger_s: float = DEFAULT_LINGER_S,
    wait: bool = False,
    reopen_interval_s: float = 0.5,
    quiet: bool = False,
    out: TextIO | None = None,
    err: TextIO | None = None,
    sim_clock: DeviceClock | None = None,
) -> int:
    """Sends the payloads of ``source`` on ``stream_id`` to ``path`` (None: a
    simulated device); returns the exit status."""
    options = DeviceOptions(path, sim_clock=sim_clock, wait=wait, reopen_interval_s=reopen_interval_s,
                            max_depth=_MAX_DEPTH, linger_s=linger_s)
    sending = _Sending(stream_id, source, first_seq=first_seq, rate_hz=rate_hz, quiet=quiet)
    return run_device_command(sending, options, out=out, err=err)


class _Sending(DeviceCommand):
    """The payloads of ``source``, sent once the link is up, each printed
    unless ``quiet``. The run's stop (the session's, with its linger) waits
    for the device to take them; what it did not take is counted by then."""

    name = "send"

    def __init__(self, stream_id: int, source: Source, *, first_seq: int, rate_hz: float | None,
                 quiet: bool) -> None:
        self._stream_id = stream_id
        self._source = source
        self._first_seq = first_seq
        self._rate_hz = rate_hz
        self._quiet = quiet
        self._sent = self._sent_bytes = 0
        self._problem: str | None = None

    def drive(self, run: DeviceRun) -> None:
        session, stop, out = run.opened, run.stop, run.out
        _wait_for_link(session, run.label, None if run.options.wait else LINK_UP_TIMEOUT_S, stop)
        start = time.monotonic()
        try:
            for payload in self._source(stop):
                if self._rate_hz is not None and self._sent:
                    # Paced from the start, so a slow pass does not slow the rate.
                    stop.wait(max(0.0, start + self._sent / self._rate_hz - time.monotonic()))
                if stop.is_set():
                    break
                seq = (self._first_seq + self._sent) & _args.UINT32_MAX
                session.send(self._stream_id, seq, time.time_ns(), payload)
                self._sent += 1
                self._sent_bytes += len(payload)
                if not self._quiet:
                    print(f"stream {self._stream_id} seq {seq} {len(payload)} B {payloads.describe(payload)}",
                          file=out)
        except payloads.PayloadError as e:
            self._problem = str(e)
        except ValueError as e:  # a payload over the Reader's bound
            self._problem = f"cannot send: {e}"
        if stop.is_set() and self._problem is None:
            self._problem = f"interrupted after {_messages(self._sent)}"
        out.flush()

    def summary(self, run: DeviceRun) -> str:
        stats, sent, problem = run.link, self._sent, self._problem
        dropped, alloc_failed = stats["outbound_dropped"], stats["outbound_alloc_failed"]
        assert isinstance(dropped, int) and isinstance(alloc_failed, int)
        lost = dropped + alloc_failed
        if lost:
            problem = (f"{lost} of {_messages(sent)} not taken by the device within {run.options.linger_s:g} s "
                       f"(outbound_dropped {dropped}, outbound_alloc_failed {alloc_failed})"
                       ) + (f"; {problem}" if problem else "")
        run.failure = problem
        return (f"sent {_messages(sent)} ({self._sent_bytes} B) on stream {self._stream_id} to {run.label}"
                + (f", {lost} of them lost" if lost else ""))


def _messages(n: int) -> str:
    return f"{n} message{'' if n == 1 else 's'}"


def _wait_for_link(session: ReaderSession, label: str, timeout_s: float | None, stop: threading.Event) -> None:
    """Returns once the device is open; CommandFailed after ``timeout_s``
    (None: until Ctrl-C) or on Ctrl-C."""
    deadline = None if timeout_s is None else time.monotonic() + timeout_s
    while not session.native.stats()["link_up"]:
        if stop.is_set():
            raise _command.CommandFailed(f"{label}: interrupted while waiting for the device; nothing sent")
        if deadline is not None and time.monotonic() >= deadline:
            why = session.native.stats()["last_open_error"]
            raise _command.CommandFailed(f"{label}: the device did not open within {timeout_s:g} s"
                                         + (f" ({why})" if why else ""))
        stop.wait(0.01)
