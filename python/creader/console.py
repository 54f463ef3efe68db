"""The console command: a device on a terminal, as a serial terminal shows
one, but framed.

Incoming frames scroll above a prompt, one line each; the prompt takes
``STREAM PAYLOAD`` lines and sends them. prompt_toolkit keeps the prompt,
its editing and history, and prints the frames above it (``patch_stdout``),
so no escape code is written here; it honours NO_COLOR and TERM itself.

One asyncio loop runs both: the prompt, and a task that takes the frames
from the session and prints them. A flood is cut to ``MAX_LINES_PER_S``
lines a second, and what was not shown is said once a second, so the
terminal stays usable and nothing disappears unmentioned. The Reader's own
losses (inbox drops, damaged frames, messages the device did not take) are
printed when the console ends.

prompt_toolkit is optional (``creader[console]``), imported only by ``run``.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import shutil
import signal
import sys
import textwrap
import time
from collections.abc import Mapping
from typing import Any, TextIO

from _creader import Frame

from creader import _args, _command, _stream_options, payloads
from creader._device_command import DeviceCommand, DeviceOptions, DeviceRun, run_device_command
from creader.session import ReaderSession
from creader.simulator import DeviceClock

INSTALL_HINT = "creader console: needs prompt_toolkit, which is not installed: pip install 'creader[console]'"

PROMPT = "send> "
# More than this many frame lines in a second are counted, not shown.
MAX_LINES_PER_S = 200
_POLL_INTERVAL_S = 0.05

_EXAMPLES = """at the prompt:
  1 hello               the text "hello" on stream 1
  2 0x01ff              the bytes 01 ff on stream 2
  3 {"speed": 1.5}      JSON, for a stream mapped to a protobuf type (--map 3=...)
  4 "0x01"              a JSON string: the text 0x01
  help, quit            (Ctrl-D and Ctrl-C also quit)

examples:
  creader console /dev/ttyACM0
  creader console /dev/ttyACM0 --streams 1,3 --proto cmd.pb --map 3=demo.v1.Drive"""


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    """Registers ``console`` on an argparse subparsers object."""
    p = sub.add_parser(
        "console",
        help="talk to a device interactively: see its frames, type messages to send",
        description=textwrap.fill(
            "An interactive session with a device on a terminal. Each incoming frame is one line above the "
            "prompt: stream, seq, size and the payload (protobuf fields for a stream mapped with "
            "--proto/--map, else printable text in quotes, else hex). The prompt takes STREAM PAYLOAD lines "
            "and sends them; the sequence number counts up per stream from 0. Up and Down recall earlier "
            "lines. Needs prompt_toolkit (pip install 'creader[console]').", width=78),
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _stream_options.add_device(p, "talk to")
    p.add_argument("--streams", type=_command.stream_selection, metavar="IDS",
                   help="show only these streams' frames, e.g. 1,3-5 (default: all); sending is not limited")
    _stream_options.add(p, names=False)
    p.add_argument("--history", metavar="FILE", help="keep the prompt's history in FILE across sessions")
    p.add_argument("--max-depth", type=_command.depth, default=_command.MONITOR_MAX_DEPTH, metavar="N",
                   help=f"inbox depth (default {_command.MONITOR_MAX_DEPTH})")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    _stream_options.check_source(args)
    loaded = _stream_options.load(args, "console", sys.stderr, with_names=False)
    if isinstance(loaded, int):
        return loaded
    typed = loaded[0]
    types = payloads.message_classes(typed) if typed else {}
    return run(args.path, sim_clock=args.sim_clock, types=types, streams=args.streams, history_path=args.history, max_depth=args.max_depth,
               wait=args.wait, reopen_interval_s=args.reopen_interval)


def run(
    path: str | None,
    *,
    types: Mapping[int, Any] | None = None,
    streams: _command.StreamSelection | None = None,
    history_path: str | None = None,
    max_depth: int = _command.MONITOR_MAX_DEPTH,
    wait: bool = False,
    reopen_interval_s: float = 0.5,
    err: TextIO | None = None,
    sim_clock: DeviceClock | None = None,
) -> int:
    """Runs the console on the process's terminal until quit; the exit status."""
    err = sys.stderr if err is None else err
    try:
        import prompt_toolkit  # noqa: F401
    except ImportError:
        print(INSTALL_HINT, file=err)
        return _command.EXIT_USAGE
    if not (_is_terminal(sys.stdin) and _is_terminal(sys.stdout)):
        _command.complain(err, "console", "needs a terminal on standard input and output "
                          "(for scripts: creader send PATH --stream ID -)")
        return _command.EXIT_FAILURE
    options = DeviceOptions(path, sim_clock=sim_clock, wait=wait, reopen_interval_s=reopen_interval_s,
                            max_depth=max_depth)
    return run_device_command(_Prompting(types or {}, streams, history_path), options, err=err)


class _Prompting(DeviceCommand):
    """The prompt and the frames above it (``Console``) on the open device;
    the summary once the session is stopped, when what the device did not
    take is counted."""

    name = "console"

    def __init__(self, types: Mapping[int, Any], streams: _command.StreamSelection | None,
                 history_path: str | None) -> None:
        self._types = types
        self._streams = streams
        self._history_path = history_path
        self._console: Console | None = None

    def drive(self, run: DeviceRun) -> None:
        self._console = Console(run.opened, self._types, self._streams)
        print(f"{run.label}: type STREAM PAYLOAD to send, help for more, Ctrl-D to quit", file=run.out, flush=True)
        # prompt_toolkit takes Ctrl-C as a key and the console SIGTERM, for as long as the prompt runs.
        asyncio.run(self._console.run(self._history_path))

    def summary(self, run: DeviceRun) -> str:
        assert self._console is not None
        return self._console.summary()


def _is_terminal(stream: TextIO | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False


class InputError(Exception):
    """A prompt line that cannot be sent; the message is one line."""


def parse_line(line: str, types: Mapping[int, Any]) -> tuple[int, bytes]:
    """``STREAM PAYLOAD`` as (stream id, payload bytes): ``0x`` hex, a JSON
    string in quotes for text that looks like something else, JSON for a
    mapped stream, else the text as it is."""
    head, _, rest = line.strip().partition(" ")
    try:
        stream_id = _args.check_int("stream id", int(head, 0), 0, _args.UINT32_MAX)
    except ValueError:
        raise InputError(f"expected STREAM PAYLOAD, e.g. 1 hello; {head!r} is no stream id") from None
    text = rest.strip()
    try:
        if text[:2].lower() == "0x":
            return stream_id, payloads.from_hex(text)
        if stream_id in types:
            return stream_id, payloads.from_json(text, types[stream_id])
        if text.startswith('"'):
            try:
                value = json.loads(text)
            except ValueError:
                raise InputError(f"not a JSON string: {text}") from None
            if not isinstance(value, str):
                raise InputError(f"not a JSON string: {text}")
            return stream_id, payloads.from_text(value)
        return stream_id, payloads.from_text(text)
    except payloads.PayloadError as e:
        raise InputError(str(e)) from None


class Console:
    """The prompt and the frames above it, on one asyncio loop."""

    def __init__(self, session: ReaderSession, types: Mapping[int, Any],
                 streams: _command.StreamSelection | None) -> None:
        self._session = session
        self._types = types
        self._streams = streams
        self._next_seq: dict[int, int] = {}
        self.received = 0
        self.hidden = 0  # frames received but not shown (a flood); filtered ones are not counted here
        self.sent = 0
        self._window_start = 0.0
        self._window_lines = 0
        self._window_hidden = 0
        self._link_up: bool | None = None  # not looked at yet

    async def run(self, history_path: str | None) -> None:
        from prompt_toolkit import PromptSession
        from prompt_toolkit.history import FileHistory, InMemoryHistory
        from prompt_toolkit.patch_stdout import patch_stdout

        history = FileHistory(os.path.expanduser(history_path)) if history_path else InMemoryHistory()
        prompt: PromptSession[str] = PromptSession(history=history)
        loop = asyncio.get_running_loop()

        def on_sigterm() -> None:
            if prompt.app.is_running:
                prompt.app.exit(exception=EOFError())

        loop.add_signal_handler(signal.SIGTERM, on_sigterm)
        with patch_stdout():
            shower = asyncio.create_task(self._show_frames())
            try:
                while True:
                    try:
                        line = await prompt.prompt_async(PROMPT)
                    except (EOFError, KeyboardInterrupt):
                        break
                    if not self._handle(line):
                        break
            finally:
                loop.remove_signal_handler(signal.SIGTERM)
                shower.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await shower

    def _handle(self, line: str) -> bool:
        """Sends or answers one prompt line; False to quit."""
        command = line.strip()
        if not command:
            return True
        if command in ("quit", "exit"):
            return False
        if command in ("help", "?"):
            print(_EXAMPLES.split("\n\n")[0])
            return True
        try:
            stream_id, payload = parse_line(command, self._types)
            seq = self._next_seq.get(stream_id, 0)
            self._session.send(stream_id, seq, time.time_ns(), payload)
        except InputError as e:
            print(f"! {e}")
            return True
        except ValueError as e:  # a payload over the Reader's bound
            print(f"! cannot send: {e}")
            return True
        self._next_seq[stream_id] = (seq + 1) & _args.UINT32_MAX
        self.sent += 1
        shown = payloads.describe(payload, self._types.get(stream_id))
        print(self._fit(f"> {stream_id} #{seq} {len(payload)} B {shown}"))
        return True

    async def _show_frames(self) -> None:
        async for batch in self._session.abatches(timeout=1.0, poll_interval=_POLL_INTERVAL_S):
            lines = [line for line in (self._frame_line(f) for f in batch) if line is not None]
            link_line = self._link_change()
            now = time.monotonic()
            if now - self._window_start >= 1.0:
                if self._window_hidden:
                    lines.insert(0, f"({self._window_hidden} frames not shown: more than {MAX_LINES_PER_S}/s)")
                self._window_start, self._window_lines, self._window_hidden = now, 0, 0
            room = max(0, MAX_LINES_PER_S - self._window_lines)
            if len(lines) > room:
                self._window_hidden += len(lines) - room
                self.hidden += len(lines) - room
                lines = lines[:room]
            self._window_lines += len(lines)
            if link_line is not None:
                lines.append(link_line)  # after the frames that came before it; within a second of it
            if lines:
                print("\n".join(lines), flush=True)

    def _link_change(self) -> str | None:
        """A line when the link came up or went down since the last look."""
        link_up = self._session.native.stats()["link_up"]
        before, self._link_up = self._link_up, link_up
        if link_up == before or (before is None and link_up):
            return None
        if link_up:
            return "-- link up"
        return "-- no device yet: waiting for it" if before is None else "-- link down: the device went away; reopening"

    def _frame_line(self, frame: Frame) -> str | None:
        self.received += 1
        if self._streams is not None and frame.stream_id not in self._streams:
            return None
        payload = bytes(frame)
        shown = payloads.describe(payload, self._types.get(frame.stream_id))
        return self._fit(f"< {frame.stream_id} #{frame.seq} {len(payload)} B {shown}")

    @staticmethod
    def _fit(line: str) -> str:
        """One terminal line: longer ones end in an ellipsis."""
        width = shutil.get_terminal_size().columns
        return line if len(line) < width else line[: max(1, width - 2)] + "…"

    def summary(self) -> str:
        stats = self._session.native.stats()
        losses = {
            "dropped (inbox full)": self._session.dropped(),
            "damaged": stats["damaged"],
            "oversized": stats["oversized"],
            "not taken by the device": stats["outbound_dropped"] + stats["outbound_alloc_failed"],
            "not shown (flood)": self.hidden,
        }
        lost = ", ".join(f"{n} {what}" for what, n in losses.items() if n)
        return (f"received {_plural(self.received, 'frame')}, sent {_plural(self.sent, 'message')}"
                + (f"; {lost}" if lost else ""))


def _plural(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"
