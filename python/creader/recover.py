"""recover: a complete, indexed recording rebuilt from one cut short.

A recorder killed without warning leaves its complete chunks but no
summary, so ``Recording`` refuses the file. ``recover`` reads it record by
record from the start (the ``mcap`` library's ``StreamReader``) up to the
first record that is cut short or damaged, and writes what came before into
a new file with the library's ``Writer``: every message of each complete
chunk whose checksum holds, with its channel (topic, message encoding,
metadata) and schema, the metadata and attachment records, and the header's
profile and library. Channel and schema ids are given in the order they
first appear, which is how ``record`` numbers them, so its files keep
theirs. A damaged chunk ends the reading: nothing after it is trusted.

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
import struct
import sys
from typing import Any, BinaryIO, TextIO

from mcap.exceptions import EndOfFile, InvalidMagic, McapError
from mcap.records import Attachment, Channel, Chunk, DataEnd, Footer, Header, Message, Metadata, Schema
from mcap.stream_reader import StreamReader, breakup_chunk
from mcap.writer import CompressionType, Writer

from creader import _command
from creader.recording import INTERNAL_TOPICS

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
        if os.path.lexists(out_path):
            if not force:
                _command.complain(err, "recover", f"{out_path}: exists (--force overwrites it)")
                return _command.EXIT_FAILURE
            with contextlib.suppress(OSError):
                if os.path.samefile(out_path, file):
                    _command.complain(err, "recover", f"{out_path}: is the file being recovered")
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
    return _command.EXIT_OK


def _recover(source: BinaryIO, out_path: str) -> Recovered:
    result = Recovered(size=os.fstat(source.fileno()).st_size)
    records = StreamReader(source, emit_chunks=True).records
    try:
        header = next(records)
    except (McapError, EndOfFile, struct.error, ValueError) as e:
        if source.tell() < 8 or isinstance(e, InvalidMagic):
            raise _command.CommandFailed(f"{source.name}: not an MCAP file") from None
        raise _command.CommandFailed(f"{source.name}: cut short inside its header: nothing to recover") from None
    if not isinstance(header, Header):
        raise _command.CommandFailed(f"{source.name}: not an MCAP file (no header record)")
    result.readable_bytes = source.tell()
    directory = os.path.dirname(out_path) or "."
    temp = os.path.join(directory, f".{os.path.basename(out_path)}.{os.getpid()}.part")
    try:
        target = open(temp, "xb")  # noqa: SIM115 - closed below
    except OSError as e:
        raise _command.CommandFailed(f"{out_path}: cannot create: {e.strerror}") from None
    try:
        with target:
            _copy(records, header, source, target, result)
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


def _copy(records: Any, header: Header, source: BinaryIO, target: BinaryIO, result: Recovered) -> None:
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
            record = next(records)
        except StopIteration:
            break
        except OSError:
            raise
        except Exception as e:  # noqa: BLE001 - a cut or damaged record shows as any of several errors
            result.stop_reason = _reason(e, result.readable_bytes)
            break
        if isinstance(record, (DataEnd, Footer)):
            result.readable_bytes = result.size  # the rest is the summary, rebuilt anew
            break
        if isinstance(record, Chunk):
            try:
                inner = breakup_chunk(record, validate_crc=True)
            except Exception as e:  # noqa: BLE001 - a decompressor or checksum failure is damage
                result.stop_reason = f"the chunk at offset {result.readable_bytes} is damaged: {e}"
                break
            if copier is None:
                copier = start(record.compression)
            for r in inner:
                _take(copier, r, result)
        elif copier is None:
            pending.append(record)
        else:
            _take(copier, record, result)
        result.readable_bytes = source.tell()
    if copier is None:
        copier = start("zstd")
    assert writer is not None
    writer.finish()  # type: ignore[no-untyped-call]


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


def _reason(e: Exception, offset: int) -> str:
    if isinstance(e, (EndOfFile, struct.error)):
        return f"a record cut short at offset {offset}"
    return f"a damaged record at offset {offset}: {e}"


__all__ = ["add_parser", "run"]
