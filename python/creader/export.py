"""export: the frames of a recording as rows of text, for other tools.

One row per frame, in receive order: stream, name, seq, ts_ns, log_time_ns
(the host's receive time, ns since the epoch), size and payload. CSV has a
header line and the payload in hex; JSONL has one JSON object a line, the
payload in base64, and for a stream of a protobuf type (``record --proto
--map``) its decoded ``fields`` as well, which needs mcap-protobuf-support
(``pip install 'creader[proto]'``). A stream without a name has an empty
name in CSV and null in JSONL.

``--time device|host|aligned`` adds a ``time_ns`` column after
``log_time_ns``: the device's time (``ts_ns``), the host's (``log_time_ns``)
or the device's mapped onto the host's timeline by the device clock's
final estimate (``creader.recording_clock.time_of``: the segments the
recorder kept, else estimated from the whole recording), per clock
segment, so that recordings of several devices, or the parts of a split
run, line up. A frame without a device time (0) has none (empty in CSV,
null in JSONL); rows stay in receive order.

``--start``/``--end`` are seconds from the first message of the recording
(its statistics' message_start_time) and select by receive time:
``start <= t < end``. Each chunk is checked before any row of it is
written: a damaged one stops the export with one line naming the offset
(status 1), or with ``--skip-damaged`` is left out, and a last line counts
those left out (status 1). Rows are formatted a chunk at a time from the chunk's
own bytes (``creader._messages``): about 100 MB/s of 1 KiB payloads to CSV.

The parts of a split run are exported as one recording
(``creader.recording_set``): one header, the rows of each part in turn,
``--start``/``--end`` from the run's first message, and ``--time aligned``
by the last part's clock, which holds every segment of the run. With
``--out``, the breaks of a stream's numbering between two parts follow the
count line.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import csv
import dataclasses
import io
import json
import sys
from collections.abc import Callable, Collection, Iterable, Sequence
from typing import Any, BinaryIO, TextIO

from creader import _command
from creader._checked_mcap import Checked, DamagedError
from creader._messages import MessageRow, is_typed, iter_message_batches
from creader._time_range import time_range
from creader.recording_reader import RecordingError
from creader.recording_clock import TIMES, time_of
from creader.recording_set import PARTS_HELP, RecordingSet, expand_paths, files_of, shown_name

FORMATS = ("csv", "jsonl")
CSV_HEADER = b"stream,name,seq,ts_ns,log_time_ns,size,payload\n"
CSV_HEADER_WITH_TIME = b"stream,name,seq,ts_ns,log_time_ns,time_ns,size,payload\n"
_UINT32_MAX = (1 << 32) - 1
_U63 = 1 << 63
_U64 = 1 << 64


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = sub.add_parser(
        "export",
        help="write the frames of a recording as CSV or JSON lines",
        description="Writes one row per frame of FILE.mcap, in receive order: stream, name, seq, ts_ns, "
        "log_time_ns (host receive time), size and payload (hex in CSV, base64 in JSONL). In JSONL, "
        "streams recorded with a protobuf type also get their decoded fields, which needs "
        "mcap-protobuf-support (pip install 'creader[proto]').",
    )
    p.add_argument("file", nargs="+", metavar="FILE.mcap", help=PARTS_HELP)
    p.add_argument("--format", choices=FORMATS, default=FORMATS[0], help=f"row format (default {FORMATS[0]})")
    p.add_argument("--streams", type=_command.stream_selection, metavar="IDS", help="only these streams, e.g. 1,3-5")
    p.add_argument("--start", type=_command.offset_seconds, metavar="SECONDS",
                   help="only frames received at least SECONDS after the first one")
    p.add_argument("--end", type=_command.offset_seconds, metavar="SECONDS",
                   help="only frames received less than SECONDS after the first one")
    p.add_argument("--time", choices=TIMES,
                   help="add a time_ns column: the device's time, the host's receive time, or the device's "
                   "aligned onto the host's timeline by the clock estimated from the recording")
    p.add_argument("--out", metavar="FILE", help="write to FILE instead of standard output")
    p.add_argument("--skip-damaged", action="store_true",
                   help="leave out the frames of chunks that fail their checks, count them and say so at the "
                        "end (status 1), instead of stopping at the first")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    return run(args.file, format=args.format, streams=args.streams, start_s=args.start, end_s=args.end,
               out_path=args.out, time=args.time, skip_damaged=args.skip_damaged)


# -- the command -------------------------------------------------------------


def run(
    file: str | Sequence[str],
    *,
    format: str = "csv",
    streams: Collection[int] | None = None,
    start_s: float | None = None,
    end_s: float | None = None,
    out_path: str | None = None,
    out: TextIO | BinaryIO | None = None,
    err: TextIO | None = None,
    time: str | None = None,
    skip_damaged: bool = False,
) -> int:
    """Exports ``file`` (one recording, or the parts of a split run, read as
    one: ``creader.recording_set``); rows go to ``out_path``, else to
    ``out`` (standard output by default; a text or a binary stream).
    ``time``: one of ``TIMES`` adds the ``time_ns`` column. A chunk that
    fails its check stops the export (status 1); with ``skip_damaged`` its
    frames are left out and counted, and the last line says how many
    (status 1)."""
    err = sys.stderr if err is None else err
    out = sys.stdout if out is None else out
    if format not in FORMATS:
        _command.complain(err, "export", f"--format must be one of {', '.join(FORMATS)}, got {format!r}")
        return _command.EXIT_USAGE
    if time is not None and time not in TIMES:
        _command.complain(err, "export", f"--time must be one of {', '.join(TIMES)}, got {time!r}")
        return _command.EXIT_USAGE
    if start_s is not None and end_s is not None and start_s >= end_s:
        _command.complain(err, "export", f"--start {start_s:g} is not before --end {end_s:g}")
        return _command.EXIT_USAGE
    try:
        paths = expand_paths(files_of(file))
    except RecordingError as e:
        _command.complain(err, "export", e)
        return _command.EXIT_FAILURE
    name = shown_name(paths)
    if out_path is not None:
        try:
            _command.check_not_an_input(out_path, paths)
        except _command.UsageError as e:
            _command.complain(err, "export", e)
            return _command.EXIT_USAGE
    try:
        with RecordingSet(paths) as recording:
            parts = [_Part(part.path, part.checked, part.summary,
                           {ch: sid for ch, sid in part.stream_of_channel.items() if streams is None or sid in streams})
                     for part in recording.parts]
            summary = recording.summary
            have = recording.stream_ids
            breaks = recording.breaks() if out_path is not None else []
    except RecordingError as e:
        _command.complain(err, "export", e)
        return _command.EXIT_FAILURE
    if streams is not None and not any(p.selected for p in parts):
        listed = ", ".join(str(s) for s in sorted(have)) or "none"
        _command.complain(err, "export", f"{name}: has none of the streams asked for (its streams: {listed})")
        return _command.EXIT_FAILURE
    try:
        for part in parts:
            part.rows = _Rows(part.summary, part.selected, format)
    except _NeedsDecoder as e:
        _command.complain(err, "export", e)
        return _command.EXIT_USAGE
    except _command.CommandFailed as e:
        _command.complain(err, "export", f"{name}: {e}")
        return _command.EXIT_FAILURE
    try:
        lo, hi = time_range(summary, start_s, end_s)
    except _command.CommandFailed as e:
        _command.complain(err, "export", f"{name}: {e}")
        return _command.EXIT_FAILURE
    header = parts[0].rows.header
    if time is not None:
        # The last part's clock holds every segment of the run: it maps
        # the frames of each part (``creader.recording_parts``).
        last = parts[-1]
        try:
            with open(last.path, "rb") as source:
                of = time_of(time, source, last.checked, (lambda e: None) if skip_damaged else None)
        except OSError as e:
            _command.complain(err, "export", f"{last.path}: cannot open: {e.strerror}")
            return _command.EXIT_FAILURE
        except DamagedError as e:
            _command.complain(err, "export", f"{last.path}: damaged: {e}")
            return _command.EXIT_FAILURE
        for part in parts:
            part.rows.time_of = of
        header = CSV_HEADER_WITH_TIME if format == "csv" else b""
    skipped: list[str] | None = [] if skip_damaged else None
    if out_path is None:
        status = _export(parts, header, lo, hi, _sink_of(out), None, err, skipped)
        return _skipped(name, skipped, err) if status == _command.EXIT_OK else status
    try:
        target = open(out_path, "wb")  # noqa: SIM115 - closed below
    except OSError as e:
        _command.complain(err, "export", f"{out_path}: cannot create: {e.strerror}")
        return _command.EXIT_FAILURE
    status = _command.EXIT_OK
    try:
        with target:
            status = _export(parts, header, lo, hi, target.write, out_path, err, skipped)
    except OSError as e:  # the last buffered write, at close
        if status == _command.EXIT_OK:  # else the failure is told already
            _command.complain(err, "export", f"{out_path}: cannot write: {e.strerror or e}")
        return _command.EXIT_FAILURE
    if status != _command.EXIT_OK:
        return status
    count = sum(p.rows.count for p in parts)
    n = len({p.selected[ch] for p in parts for ch in p.rows.streams_seen})
    line = f"{out_path}: {count} frames of {n} stream{'' if n == 1 else 's'}\n"
    # A split run: where a stream's numbering breaks between two parts.
    line += "".join(f"  {b.describe()}\n" for b in breaks if streams is None or b.stream_id in streams)
    _sink_of(out)(line.encode())
    return _skipped(name, skipped, err)


@dataclasses.dataclass
class _Part:
    """One file of the export, and how its channels become rows."""

    path: str
    checked: Checked
    summary: Any
    selected: dict[int, int]
    rows: _Rows = dataclasses.field(init=False)


def _skipped(file: str, skipped: list[str] | None, err: TextIO) -> int:
    """The last line when damaged chunks were left out: how many, and the first."""
    if not skipped:
        return _command.EXIT_OK
    n = len(skipped)
    _command.complain(err, "export", f"{file}: {n} damaged chunk{'' if n == 1 else 's'} skipped, their frames "
                                     f"left out (first: {skipped[0]})")
    return _command.EXIT_FAILURE


def _export(parts: list[_Part], header: bytes, lo: int | None, hi: int | None, write: Callable[[bytes], Any],
            out_path: str | None, err: TextIO, skipped: list[str] | None) -> int:
    """The rows of every part, in order, under one header."""
    skip = None if skipped is None else (lambda e: skipped.append(str(e)))
    try:
        write(header)
        for part in parts:
            if not part.selected:
                continue
            try:
                source = open(part.path, "rb")  # noqa: SIM115 - closed below
            except OSError as e:
                _command.complain(err, "export", f"{part.path}: cannot open: {e.strerror}")
                return _command.EXIT_FAILURE
            with source:
                try:
                    for batch in iter_message_batches(source, part.checked, part.selected, lo, hi, skip):
                        if batch:
                            write(part.rows.format(batch))
                except DamagedError as e:
                    _command.complain(err, "export", f"{part.path}: damaged: {e}")
                    return _command.EXIT_FAILURE
    except OSError as e:
        if out_path is None:
            raise  # standard output: a closed pipe is the caller's to report
        _command.complain(err, "export", f"{out_path}: cannot write: {e.strerror or e}")
        return _command.EXIT_FAILURE
    return _command.EXIT_OK


def _sink_of(out: TextIO | BinaryIO) -> Callable[[bytes], Any]:
    """A bytes writer onto ``out``: its binary buffer when it has one."""
    if isinstance(out, io.TextIOBase):
        buffer = getattr(out, "buffer", None)
        if buffer is not None:
            out.flush()
            return buffer.write  # type: ignore[no-any-return]
        text = out
        return lambda data: text.write(data.decode())
    return out.write  # type: ignore[return-value]


# -- rows --------------------------------------------------------------------


class _NeedsDecoder(Exception):
    """A typed stream asked for in JSONL without the package that decodes it."""


class _Rows:
    """Formats messages of the selected channels as rows of one format."""

    def __init__(self, summary: Any, selected: dict[int, int], format: str) -> None:
        self.count = 0
        self.streams_seen: set[int] = set()
        self._format = format
        self.time_of: Callable[[int, int], int | None] | None = None  # the time_ns column, when asked for
        self._decoders: dict[int, Callable[[Any], Any]] = {}
        self._prefix: dict[int, bytes] = {}
        typed: list[tuple[int, Any, Any]] = []
        for ch, sid in selected.items():
            channel = summary.channels[ch]
            schema = summary.schemas.get(channel.schema_id)
            if is_typed(channel, schema):
                typed.append((ch, channel, schema))
            name = channel.metadata.get("name")
            if format == "csv":
                self._prefix[ch] = b"%d,%s," % (sid, _csv_field(name) if name else b"")
            else:
                self._prefix[ch] = b'{"stream":%d,"name":%s,' % (sid, json.dumps(name).encode())
        self.header = CSV_HEADER if format == "csv" else b""
        if format == "jsonl" and typed:
            self._decoders = _decoders(typed, selected)

    def format(self, batch: list[MessageRow]) -> bytes:
        self.count += len(batch)
        self.streams_seen.update(ch for ch, *_ in batch)
        if self._format == "csv":
            return self._csv(batch)
        return self._jsonl(batch)

    def _csv(self, batch: Iterable[MessageRow]) -> bytes:
        pieces: list[bytes] = []
        add = pieces.append
        prefix = self._prefix
        hexlify = binascii.hexlify
        time_of = self.time_of
        for ch, seq, log_time, publish_time, data in batch:
            ts = publish_time - _U64 if publish_time >= _U63 else publish_time
            if time_of is None:
                add(b"%s%d,%d,%d,%d," % (prefix[ch], seq, ts, log_time, len(data)))
            else:
                t = time_of(ts, log_time)
                add(b"%s%d,%d,%d,%s,%d," % (prefix[ch], seq, ts, log_time, b"" if t is None else b"%d" % t, len(data)))
            add(hexlify(data))
            add(b"\n")
        return b"".join(pieces)

    def _jsonl(self, batch: Iterable[MessageRow]) -> bytes:
        pieces: list[bytes] = []
        add = pieces.append
        prefix = self._prefix
        decoders = self._decoders
        b64 = base64.b64encode
        time_of = self.time_of
        for ch, seq, log_time, publish_time, data in batch:
            ts = publish_time - _U64 if publish_time >= _U63 else publish_time
            if time_of is None:
                add(b'%s"seq":%d,"ts_ns":%d,"log_time_ns":%d,"size":%d,"payload":"%s"' % (
                    prefix[ch], seq, ts, log_time, len(data), b64(data)))
            else:
                t = time_of(ts, log_time)
                add(b'%s"seq":%d,"ts_ns":%d,"log_time_ns":%d,"time_ns":%s,"size":%d,"payload":"%s"' % (
                    prefix[ch], seq, ts, log_time, b"null" if t is None else b"%d" % t, len(data), b64(data)))
            decode = decoders.get(ch)
            if decode is not None:
                add(b',"fields":')
                add(decode(data))
            add(b"}\n")
        return b"".join(pieces)


def _csv_field(text: str) -> bytes:
    buf = io.StringIO()
    csv.writer(buf, lineterminator="").writerow([text])
    return buf.getvalue().encode()


def _decoders(typed: list[tuple[int, Any, Any]], selected: dict[int, int]) -> dict[int, Callable[[Any], Any]]:
    """For each typed channel, a function from its message data to the
    JSON of its fields (bytes)."""
    try:
        from google.protobuf.json_format import MessageToDict
        from mcap_protobuf.decoder import DecoderFactory
    except ImportError:
        ch, _, schema = typed[0]
        raise _NeedsDecoder(
            f"stream {selected[ch]} has the protobuf type {schema.name}: decoding it to JSON needs "
            f"mcap-protobuf-support: pip install 'creader[proto]' (or export it --format csv)") from None
    factory = DecoderFactory()
    decoders: dict[int, Callable[[Any], Any]] = {}
    for ch, channel, schema in typed:
        try:
            decode_message = factory.decoder_for(channel.message_encoding, schema)
        except Exception as e:  # noqa: BLE001 - protobuf raises several kinds for a descriptor it cannot use
            raise _command.CommandFailed(
                f"stream {selected[ch]}: its schema {schema.name!r} cannot be read, so its frames cannot be "
                f"decoded ({type(e).__name__}); export it --format csv") from None
        if decode_message is None:
            continue

        def decode(data: Any, decode_message: Callable[[bytes], Any] = decode_message) -> bytes:
            try:
                fields = MessageToDict(decode_message(bytes(data)), preserving_proto_field_name=True)
            except Exception:  # noqa: BLE001 - a payload that is not of its type: the row says so
                return b"null"
            return json.dumps(fields, separators=(",", ":")).encode()

        decoders[ch] = decode
    return decoders


__all__ = ["CSV_HEADER", "CSV_HEADER_WITH_TIME", "FORMATS", "TIMES", "add_parser", "run"]
