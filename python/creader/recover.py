"""recover: a complete, indexed recording rebuilt from one cut short.

A recorder killed without warning leaves its complete chunks but no
summary, so ``Recording`` refuses the file. ``recover`` reads it record by
record from the start (``creader._checked_mcap``: every length checked
against the file, every chunk decompressed within its bounds and its CRC
checked) up to the first record that is cut short or cannot be parsed, and
writes what came before into a new file with the ``mcap`` library's
``Writer``: every message of each complete chunk whose checks hold, with
its channel (topic, message encoding, metadata) and schema, the metadata
and attachment records, and the header's profile and library. Channel and
schema ids are given in the order they first appear, which is how
``record`` numbers them, so its files keep theirs. A chunk that fails its
checks but whose record is whole is skipped, its messages left out, and
counted: the last line says how many (status 1).

The last line counts the messages of streams and the streams they are of;
those of the link's events and the device clock (``INTERNAL_TOPICS``) are
copied too and counted apart.

The new file is written beside ``--out`` under a temporary name and renamed
into place once complete; an existing ``--out`` is kept unless ``--force``.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import sys
from collections.abc import Iterator
from typing import Any, BinaryIO, TextIO

from mcap.opcode import Opcode
from mcap.records import Attachment, Channel, Chunk, Header, Message, Metadata, Schema
from mcap.writer import CompressionType, Writer

from creader import _command
from creader._checked_mcap import (
    MAGIC,
    DamagedError,
    TruncatedError,
    chunk_record_heads,
    chunk_records,
    iter_records,
    parse,
)
from creader.recording_layout import INTERNAL_TOPICS

_COMPRESSION = {"zstd": CompressionType.ZSTD, "lz4": CompressionType.LZ4, "": CompressionType.NONE}


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = sub.add_parser(
        "recover",
        help="rebuild a complete recording from one cut short",
        description="Reads BROKEN.mcap (e.g. left by a recorder that was killed) up to its first "
        "damaged or truncated record, and writes every message of its complete chunks, with their "
        "channels, schemas and metadata, into a complete, indexed FIXED.mcap.",
    )
    p.add_argument("file", metavar="BROKEN.mcap")
    p.add_argument("--out", required=True, metavar="FIXED.mcap", help="the file to write")
    p.add_argument("--force", action="store_true", help="overwrite --out if it exists")
    p.set_defaults(func=_main, parser=p)
    return p


# The records a data section may hold; anything else means the reading lost its way.
_DATA_OPCODES = frozenset(int(op) for op in (
    Opcode.SCHEMA, Opcode.CHANNEL, Opcode.MESSAGE, Opcode.CHUNK, Opcode.MESSAGE_INDEX, Opcode.ATTACHMENT,
    Opcode.METADATA, Opcode.DATA_END, Opcode.FOOTER, Opcode.CHUNK_INDEX, Opcode.ATTACHMENT_INDEX,
    Opcode.METADATA_INDEX, Opcode.STATISTICS, Opcode.SUMMARY_OFFSET))
_RECORD_TYPES: dict[int, Any] = {int(Opcode.SCHEMA): Schema, int(Opcode.CHANNEL): Channel,
                                 int(Opcode.MESSAGE): Message, int(Opcode.METADATA): Metadata,
                                 int(Opcode.ATTACHMENT): Attachment}


def _main(args: argparse.Namespace) -> int:
    return run(args.file, out_path=args.out, force=args.force)


@dataclasses.dataclass
class Recovered:
    messages: int = 0  # of streams
    channels_used: set[int] = dataclasses.field(default_factory=set)  # of streams
    internal_messages: int = 0  # of INTERNAL_TOPICS' channels
    readable_bytes: int = 0  # up to the end of the last record taken
    size: int = 0
    stop_reason: str = ""  # why reading stopped early; empty when it reached the data's end
    skipped: list[str] = dataclasses.field(default_factory=list)  # why each damaged chunk was left out


def run(file: str, *, out_path: str, force: bool = False, out: TextIO | None = None,
        err: TextIO | None = None) -> int:
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        source: BinaryIO = open(file, "rb")  # noqa: SIM115 - closed below
    except OSError as e:
        _command.complain(err, "recover", f"{file}: cannot open: {e.strerror}")
        return _command.EXIT_FAILURE
    with source:
        try:
            _command.check_not_an_input(out_path, [file])
        except _command.UsageError as e:
            _command.complain(err, "recover", e)
            return _command.EXIT_USAGE
        if os.path.lexists(out_path) and not force:
            _command.complain(err, "recover", f"{out_path}: exists (--force overwrites it)")
            return _command.EXIT_FAILURE
        try:
            result = _recover(source, out_path)
        except _command.CommandFailed as e:
            _command.complain(err, "recover", e)
            return _command.EXIT_FAILURE
    lost = result.size - result.readable_bytes
    n = len(result.channels_used)
    line = f"recovered {result.messages} messages of {n} stream{'' if n == 1 else 's'}"
    if result.internal_messages:
        line += f" (and {result.internal_messages} of the link's events and the device clock)"
    line += f" into {out_path}"
    if result.stop_reason and lost:
        line += f"; the last {lost} bytes of {file} were unreadable ({result.stop_reason})"
    elif result.stop_reason:
        line += f"; {file} ends at offset {result.readable_bytes} without a summary"
    print(line, file=out)
    if result.skipped:
        n = len(result.skipped)
        out.flush()
        _command.complain(err, "recover", f"{file}: {n} damaged chunk{'' if n == 1 else 's'} skipped, their "
                                          f"messages left out (first: {result.skipped[0]})")
        return _command.EXIT_FAILURE
    return _command.EXIT_OK


def _recover(source: BinaryIO, out_path: str) -> Recovered:
    result = Recovered(size=os.fstat(source.fileno()).st_size)
    if source.read(len(MAGIC)) != MAGIC:
        raise _command.CommandFailed(f"{source.name}: not an MCAP file")
    records = iter_records(source, len(MAGIC), result.size)
    try:
        offset, op, body = next(records)
        header = parse(Header, body, offset) if op == Opcode.HEADER else None
    except StopIteration:
        raise _command.CommandFailed(f"{source.name}: cut short inside its header: nothing to recover") from None
    except TruncatedError:
        raise _command.CommandFailed(f"{source.name}: cut short inside its header: nothing to recover") from None
    except DamagedError:
        raise _command.CommandFailed(f"{source.name}: damaged inside its header: nothing to recover") from None
    if header is None:
        raise _command.CommandFailed(f"{source.name}: not an MCAP file (no header record)")
    result.readable_bytes = offset + 9 + len(body)
    directory = os.path.dirname(out_path) or "."
    temp = os.path.join(directory, f".{os.path.basename(out_path)}.{os.getpid()}.part")
    try:
        target = open(temp, "xb")  # noqa: SIM115 - closed below
    except OSError as e:
        raise _command.CommandFailed(f"{out_path}: cannot create: {e.strerror}") from None
    try:
        with target:
            _copy(records, header, target, result)
        os.replace(temp, out_path)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise _command.CommandFailed(f"{out_path}: cannot write: {e.strerror or e}") from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    return result


class _Copier:
    """Registers schemas and channels with ``writer`` as they first appear."""

    def __init__(self, writer: Writer) -> None:
        self.writer = writer
        self.schema_ids: dict[int, int] = {}
        self.channel_ids: dict[int, int] = {}
        self.internal: set[int] = set()  # ids of INTERNAL_TOPICS' channels
        self._schemas: dict[int, Schema] = {}

    def schema(self, s: Schema) -> None:
        self._schemas.setdefault(s.id, s)

    def channel(self, c: Channel) -> None:
        if c.id in self.channel_ids:
            return
        schema_id = 0
        if c.schema_id:
            schema_id = self.schema_ids.get(c.schema_id, 0)
            if not schema_id:
                s = self._schemas.get(c.schema_id)
                if s is None:
                    return  # its messages cannot be described: they are left out
                schema_id = self.schema_ids[c.schema_id] = self.writer.register_schema(s.name, s.encoding, s.data)
        if c.topic in INTERNAL_TOPICS:
            self.internal.add(c.id)
        self.channel_ids[c.id] = self.writer.register_channel(c.topic, c.message_encoding, schema_id,
                                                              dict(c.metadata))


def _copy(records: Iterator[tuple[int, int, bytes]], header: Header, target: BinaryIO, result: Recovered) -> None:
    writer: Writer | None = None
    copier: _Copier | None = None
    pending: list[Any] = []  # records met before the first chunk says which compression to use

    def start(compression: str) -> _Copier:
        nonlocal writer
        writer = Writer(target, compression=_COMPRESSION.get(compression, CompressionType.ZSTD))
        writer.start(profile=header.profile, library=header.library)
        c = _Copier(writer)
        for r in pending:
            _take(c, r, result)
        return c

    while True:
        try:
            offset, op, body = next(records)
        except StopIteration:  # the end of the file, with no summary
            result.stop_reason = "no summary"
            break
        except DamagedError as e:  # cut short, or a length no file of this size can hold
            result.stop_reason = str(e)
            break
        if op in (Opcode.DATA_END, Opcode.FOOTER) or op not in _DATA_OPCODES:
            if op in _DATA_OPCODES:
                result.readable_bytes = result.size  # the rest is the summary, rebuilt anew
            else:
                result.stop_reason = f"a damaged record at offset {offset}"
            break
        try:
            if op == Opcode.CHUNK:
                chunk = parse(Chunk, body, offset)
                try:
                    inner = _chunk_contents(chunk, offset)
                except DamagedError as e:
                    result.skipped.append(str(e))  # its record is whole: the next one can be read
                    inner = None
                if inner is not None:
                    if copier is None:
                        copier = start(chunk.compression)
                    for r in inner:
                        _take(copier, r, result)
            elif op in _RECORD_TYPES:
                record = parse(_RECORD_TYPES[op], body, offset)
                if copier is None:
                    pending.append(record)
                else:
                    _take(copier, record, result)
        except DamagedError as e:
            result.stop_reason = str(e)
            break
        result.readable_bytes = offset + 9 + len(body)
    if copier is None:
        copier = start("zstd")
    assert writer is not None
    writer.finish()  # type: ignore[no-untyped-call]


def _chunk_contents(chunk: Chunk, offset: int) -> list[Any]:
    """The schema, channel and message records of a chunk, all checked
    before any is taken: a chunk is used whole or not at all."""
    data = chunk_records(chunk, offset)
    return [parse(_RECORD_TYPES[op], data[begin:end], offset) for op, begin, end in chunk_record_heads(data, offset)]


def _take(copier: _Copier, record: Any, result: Recovered) -> None:
    writer = copier.writer
    if isinstance(record, Schema):
        copier.schema(record)
    elif isinstance(record, Channel):
        copier.channel(record)
    elif isinstance(record, Message):
        channel = copier.channel_ids.get(record.channel_id)
        if channel is None:
            return  # a message whose channel never appeared
        writer.add_message(channel, record.log_time, record.data, record.publish_time, record.sequence)
        if record.channel_id in copier.internal:
            result.internal_messages += 1
        else:
            result.messages += 1
            result.channels_used.add(record.channel_id)
    elif isinstance(record, Metadata):
        writer.add_metadata(record.name, dict(record.metadata))
    elif isinstance(record, Attachment):
        writer.add_attachment(record.create_time, record.log_time, record.name, record.media_type, record.data)


__all__ = ["add_parser", "run"]
