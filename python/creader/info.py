"""info: what a recording holds, from its summary alone (or, with --scan,
from every message).

Without ``--scan`` only the footer, the summary section and the metadata
records are read, however long the recording: per stream its frames (the
statistics' channel message count) and mean frames/s over the whole
recording. Byte counts are not in an MCAP summary, so they and everything
that needs the frames themselves come with ``--scan``, which reads every
chunk: payload bytes, missing frames (the sequence accounting of
``creader.sequence``, as monitor and plot count them), silences (spans
without a frame, judged against the stream's usual spacing, as plot draws
them: ``creader.silences``) and the longest silence, and the device
clock against the log time (offset, drift, bound, and its steps).

A recording with the link's channel (``creader.link_channel``) also gets
the link's outages, each with its start and length, and their total.

A recording whose session metadata keeps the device clock's segments
(``creader.clock_channel``) shows them without ``--scan`` too; ``--scan``
estimates them again from the frames.

The summary is believed only when its CRC holds (a file written without
one is shown, and says so), and every chunk ``--scan`` reads is checked
(``creader._checked_mcap``): a damaged one is left out of the counts, and
the block's last line and one line on standard error say how many were,
with status 1. A file from another program (topics other than
``/stream/<id>``) is shown by topic. A file that cannot be read gets one
line on standard error and makes the status 1; the other files are still
shown.

Directories and glob patterns are expanded in name order
(``creader.recording_set``). When the files are the parts of one split run
(their session metadata says part 1, 2, ... of one session), or with
``--as-one``, a last block shows them as one run: its span, frames per
stream, and where a stream's numbering breaks between two parts (read from
the chunks holding each stream's first and last frame of each part).
"""

from __future__ import annotations

import argparse
import array
import dataclasses
import datetime
import os
import sys
from collections.abc import Sequence
from typing import Any, BinaryIO, TextIO

from mcap.opcode import Opcode
from mcap.records import Header, Metadata
from mcap.summary import Summary

from creader import _command
from creader._checked_mcap import (
    MAGIC,
    Checked,
    DamagedError,
    NoSummaryError,
    NotMcapError,
    parse,
    read_metadata,
    read_record_at,
    read_summary,
)
from creader._messages import is_raw_frame, iter_message_batches
from creader._time_range import span
from creader.clock_channel import SEGMENT_PREFIX, SEGMENTS_KEY, segments_of
from creader.clock_json import ClockJsonError
from creader.clock_text import clock_line
from creader.link_channel import LINK_TOPIC, describe as describe_outages, outages as find_outages
from creader.recording_clock import clock_of_recording
from creader.recording_layout import INTERNAL_TOPICS, stream_id_of
from creader.recording_reader import RecordingError
from creader.recording_set import RecordingSet, expand_paths
from creader.sequence import DEFAULT_REORDER_WINDOW, SequenceTracker
from creader.silences import silences
from creader.timesync import ClockEstimate, Segment

SESSION_METADATA = "creader.session"
# A device whose stamps are noise has a clock segment per frame.
_CLOCK_SEGMENTS_SHOWN = 20


def add_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> argparse.ArgumentParser:
    p = sub.add_parser(
        "info",
        help="show what recordings hold: time span, streams, frames",
        description="Shows each FILE.mcap: size, the program that wrote it, start and end (local "
        "time), duration, compression, messages, the recording session, and per stream its name, type, "
        "frames and mean frames/s, read from the summary at the end of the file. --scan reads every frame "
        "as well, for the bytes, missing frames and silences of each stream and the device clock's "
        "offset, drift and steps against the host's receive time.",
    )
    p.add_argument("files", nargs="+", metavar="FILE.mcap",
                   help="recordings: files, directories (their .mcap files), glob patterns (in name order), or "
                        "the name a split run was recorded as (its parts)")
    p.add_argument("--as-one", action="store_true",
                   help="also show the files together as one run, even when their session metadata does not "
                        "say they are the parts of one (record --split-size/--split-duration)")
    p.add_argument("--scan", action="store_true",
                   help="also read every frame: bytes, missing frames and silences per stream, "
                        "and the device clock against the receive time")
    p.set_defaults(func=_main, parser=p)
    return p


def _main(args: argparse.Namespace) -> int:
    return run(args.files, scan=args.scan, as_one=args.as_one)


def run(files: Sequence[str], *, scan: bool = False, as_one: bool = False, out: TextIO | None = None,
        err: TextIO | None = None) -> int:
    """Shows each of ``files``, one block each, a blank line between; then,
    when they are the parts of one split run (or ``as_one``), a block of
    the run as a whole."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        files = expand_paths(files)
    except RecordingError as e:
        _command.complain(err, "info", e)
        return _command.EXIT_FAILURE
    status = _command.EXIT_OK
    shown = 0
    for path in files:
        skipped: list[str] = []
        try:
            lines = describe(path, scan=scan, skipped=skipped)
        except _command.CommandFailed as e:
            out.flush()
            _command.complain(err, "info", f"{path}: {e}")
            status = _command.EXIT_FAILURE
            continue
        if shown:
            print(file=out)
        out.write("".join(line + "\n" for line in lines))
        shown += 1
        if skipped:
            # Shown, but not whole: the status says so, and the last line why.
            out.flush()
            n = len(skipped)
            _command.complain(err, "info", f"{path}: {n} damaged chunk{'' if n == 1 else 's'} skipped, "
                                           f"not counted above (first: {skipped[0]})")
            status = _command.EXIT_FAILURE
    if len(files) > 1 and shown == len(files):
        try:
            lines = run_lines(files, as_one)
        except RecordingError as e:
            out.flush()
            _command.complain(err, "info", e)
            return _command.EXIT_FAILURE
        if lines:
            print(file=out)
            out.write("".join(line + "\n" for line in lines))
    return status


def run_lines(files: Sequence[str], as_one: bool) -> list[str]:
    """The block of ``files`` as one run: none when they are not the parts
    of one and ``as_one`` is not given. RecordingError names a bad part."""
    with RecordingSet(files) as run:
        if not as_one and not run.is_one_run():
            return []
        start, end = span(run.summary)
        counts = run.frame_counts()
        names = run.stream_names
        total = sum(counts.values())
        lines = [f"run of {len(run.parts)} parts: {run.name}"]
        if total:
            lines += [f"  start:       {local_time(start)}", f"  end:         {local_time(end)}",
                      f"  duration:    {(end - start) / 1e9:.3f} s"]
        lines.append(f"  frames:      {total}")
        lines.append(f"  streams:     {len(counts)}")
        for sid, n in sorted(counts.items()):
            name = f" {names[sid]}" if sid in names else ""
            lines.append(f"    {sid}{name}: {n} frame{'' if n == 1 else 's'}")
        breaks = run.breaks()
        overlaps = run.overlaps()
        boundaries = len(run.parts) - 1
        if not breaks and not overlaps:
            lines.append(f"  continuity:  every stream goes on across the {boundaries} part boundar"
                         f"{'y' if boundaries == 1 else 'ies'}")
        for a, b in overlaps:
            lines.append(f"  overlap:     {os.path.basename(b)} starts before {os.path.basename(a)} ends")
        lines += [f"  break:       {b.describe()}" for b in breaks]
        return lines


# -- one file ----------------------------------------------------------------


@dataclasses.dataclass
class _Scanned:
    """What reading every message of one channel found."""

    bytes: int = 0
    times: array.array[float] = dataclasses.field(default_factory=lambda: array.array("d"))
    seq: SequenceTracker | None = None


def describe(path: str, *, scan: bool = False, skipped: list[str] | None = None) -> list[str]:
    """The lines that show ``path``; CommandFailed says why there are none.
    With ``scan``, a damaged chunk is left out of the counts and said why in
    ``skipped`` (when given; else it fails the whole file)."""
    try:
        f: BinaryIO = open(path, "rb")  # noqa: SIM115 - closed below
    except OSError as e:
        raise _command.CommandFailed(f"cannot open: {e.strerror}") from None
    with f:
        try:
            checked = _read_summary(f)
            metadata, library = _read_metadata(f, checked)
            scanned = _scan(f, checked, skipped) if scan else None
            clock = _clock_lines(f, checked, skipped) if scan else _stored_clock_lines(metadata)
            outages = link_outage_lines(f, checked, skipped if scan else None)
        except OSError as e:
            raise _command.CommandFailed(f"cannot read: {e.strerror or e}") from None
    lines = _lines(path, checked.size, checked.summary, metadata, library, scanned) + clock + outages
    if not checked.summary_crc:
        lines.insert(2, "  checksums:   none in the summary: written without one, so it is not checked")
    if skipped:  # last, after everything it leaves out
        lines.append(f"  damaged:     {len(skipped)} chunk{'' if len(skipped) == 1 else 's'} skipped: "
                     f"their frames are not counted above")
    return lines


def _clock_lines(f: BinaryIO, checked: Checked, skipped: list[str] | None) -> list[str]:
    """The device clock against the log time, from every frame's ts_ns
    (``creader.timesync``); one line per clock segment when it stepped.
    Damaged chunks are left out as the scan leaves them out (counted once,
    by the scan)."""
    try:
        est = clock_of_recording(f, checked, skip=None if skipped is None else (lambda e: None))
    except DamagedError as e:
        raise _command.CommandFailed(f"damaged: {e}") from None
    return _segment_lines(est.estimate(), est.segments())


def _stored_clock_lines(metadata: list[Any]) -> list[str]:
    """The device clock as the recorder estimated it, from the session
    metadata; nothing for a file that keeps none."""
    session = next((r.metadata for r in metadata if r.name == SESSION_METADATA), None)
    if session is None:
        return []
    try:
        segments = segments_of(session)
    except ClockJsonError as e:
        raise _command.CommandFailed(f"damaged: the clock in the session metadata: {e}") from None
    if not segments:
        return []
    return _segment_lines(segments[-1].estimate, segments)


def _segment_lines(estimate: ClockEstimate | None, segments: list[Segment]) -> list[str]:
    lines = ["  " + clock_line(estimate, segments)]
    if len(segments) > 1:
        if segments[0].index > 0 or len(segments) > _CLOCK_SEGMENTS_SHOWN:
            lines.append(f"    clock segments: {segments[-1].index + 1}, the last {_CLOCK_SEGMENTS_SHOWN} shown")
        for seg in segments[-_CLOCK_SEGMENTS_SHOWN:]:
            known = seg.estimate
            fit = ("unknown" if known is None
                   else f"offset {known.offset_ns / 1e9:+.6f} s  drift {known.drift_ppm + 0.0:+.1f} ppm")
            lines.append(f"    clock segment {seg.index}: from {local_time(seg.start_host_ns)} ({seg.reason}): {fit}")
    return lines


def _read_summary(f: BinaryIO) -> Checked:
    try:
        return read_summary(f)
    except NotMcapError:
        raise _command.CommandFailed("not an MCAP file") from None
    except NoSummaryError as e:
        raise _command.CommandFailed(f"{e} (a recorder that was killed leaves none; creader recover rebuilds "
                                     f"one from its complete chunks)") from None
    except DamagedError as e:
        raise _command.CommandFailed(f"damaged: {e}") from None


def _read_metadata(f: BinaryIO, checked: Checked) -> tuple[list[Metadata], str]:
    """The metadata records the summary points at, and the header's library."""
    try:
        metadata = read_metadata(f, checked)
    except DamagedError as e:
        raise _command.CommandFailed(f"damaged: {e}") from None
    try:
        library = parse(Header, read_record_at(f, len(MAGIC), checked.summary_start, Opcode.HEADER), 8).library
    except DamagedError:
        library = ""
    return metadata, library


def _scan(f: BinaryIO, checked: Checked, skipped: list[str] | None) -> dict[int, _Scanned]:
    summary = checked.summary
    # Made for the channels that have messages only: a file may list 65 535.
    found: dict[int, _Scanned] = {}
    t0 = span(summary)[0]
    window = DEFAULT_REORDER_WINDOW
    try:
        skip = None if skipped is None else (lambda e: skipped.append(str(e)))
        for batch in iter_message_batches(f, checked, skip=skip):
            for ch, seq, log_time, _, data in batch:
                s = found.get(ch)
                if s is None:
                    c = summary.channels.get(ch)
                    ours = c is not None and stream_id_of(c.topic) is not None
                    s = found[ch] = _Scanned(seq=SequenceTracker() if ours else None)
                s.bytes += len(data)
                s.times.append((log_time - t0) / 1e9)
                if s.seq is not None:
                    s.seq.count_seq(seq, window)
    except DamagedError as e:
        raise _command.CommandFailed(f"damaged: {e}") from None
    return found


def local_time(ns: int) -> str:
    """``ns`` since the epoch as ISO 8601 local time with its UTC offset, to the microsecond."""
    t = datetime.datetime.fromtimestamp(ns // 10**9).astimezone()
    offset = t.strftime("%z")  # +HHMM, or +HHMMSS for an odd zone of old
    return f"{t:%Y-%m-%dT%H:%M:%S}.{ns % 10**9 // 1000:06d}{offset[:3]}:{offset[3:5]}"


def _lines(path: str, size: int, summary: Summary, metadata: list[Any], library: str,
           scanned: dict[int, _Scanned] | None) -> list[str]:
    stats = summary.statistics
    start, end = span(summary)
    duration_s = (end - start) / 1e9
    has_messages = bool(stats.message_count) if stats is not None else bool(summary.chunk_indexes)
    lines = [path, f"  size:        {_command.format_size(size)} ({size} bytes)"]
    if library:
        lines.append(f"  written by:  {library}")
    if has_messages:
        lines += [f"  start:       {local_time(start)}", f"  end:         {local_time(end)}",
                  f"  duration:    {duration_s:.3f} s"]
    compressions = sorted({c.compression or "none" for c in summary.chunk_indexes})
    chunks = len(summary.chunk_indexes)
    lines.append(f"  compression: {', '.join(compressions) or '-'} ({chunks} chunk{'' if chunks == 1 else 's'})")
    messages = f"{stats.message_count}" if stats is not None else "-"
    internal = [c.id for c in summary.channels.values() if c.topic in INTERNAL_TOPICS]
    if stats is not None and internal:
        of_internal = sum(stats.channel_message_counts.get(ch, 0) for ch in internal)
        if of_internal:  # the frames apart from the link's events and the clock's estimates
            frames = stats.message_count - of_internal
            messages += f" ({frames} frame{'' if frames == 1 else 's'}, {of_internal} of the link and the clock)"
    lines.append(f"  messages:    {messages}")
    for record in metadata:
        label = "session" if record.name == SESSION_METADATA else f"metadata {record.name}"
        lines.append(f"  {label}:")
        # The clock's entries are shown as the clock lines, after the streams.
        shown = {k: v for k, v in record.metadata.items()
                 if record.name != SESSION_METADATA or not (k == SEGMENTS_KEY or k.startswith(SEGMENT_PREFIX))}
        width = max((len(k) for k in shown), default=0)
        lines += [f"    {k + ':':<{width + 1}} {v}" for k, v in shown.items()]
    counts = stats.channel_message_counts if stats is not None else {}
    # The link's (link_outage_lines) and the clock's (the clock lines) are no streams.
    streams = [c for c in summary.channels.values() if c.topic not in INTERNAL_TOPICS]
    ours = all(stream_id_of(c.topic) is not None for c in streams)
    channels = sorted(streams,
                      key=lambda c: (stream_id_of(c.topic), c.id) if ours else (c.topic, c.id))
    lines.append(f"  {'streams' if ours else 'topics'}:     {len(channels)}")
    if not channels:
        return lines
    head = ["stream", "name"] if ours else ["topic"]
    head += ["type", "frames" if ours else "messages", "frames/s" if ours else "msgs/s"]
    if scanned is not None:
        head += ["bytes", "missing", "duplicates", "restarts", "silences", "longest silence"]
    rows = []
    link: list[float] = []
    for c in channels:
        schema = summary.schemas.get(c.schema_id)
        if ours:
            kind = schema.name if schema is not None and not is_raw_frame(c, schema) else "raw"
            row = [str(stream_id_of(c.topic)), c.metadata.get("name") or "-"]
        else:
            kind = schema.name if schema is not None else (c.message_encoding or "-")
            row = [c.topic]
        n = counts.get(c.id)
        row += [kind, "-" if n is None else str(n),
                f"{n / duration_s:.1f}" if n is not None and duration_s > 0 else "-"]
        if scanned is not None:
            s = scanned.get(c.id) or _Scanned(seq=SequenceTracker() if stream_id_of(c.topic) is not None else None)
            quiet = silences(s.times)  # type: ignore[arg-type]
            longest = max((b - a for a, b in quiet), default=0.0)
            seq = s.seq
            row += [_command.format_size(s.bytes)]
            row += ["-"] * 3 if seq is None else [str(seq.gaps), str(seq.duplicates), str(seq.restarts)]
            row += [str(len(quiet)), f"{longest:.3f} s" if quiet else "-"]
            link.extend(s.times)
        rows.append(row)
    lines += _table(head, rows, left={1, 2} if ours else {0, 1})
    if scanned is not None:
        link.sort()
        quiet = silences(_distinct(link))
        longest = max((b - a for a, b in quiet), default=0.0)
        lines.append(f"  link silences: {len(quiet)}" + (f", longest {longest:.3f} s" if quiet else ""))
    return lines


def link_outage_lines(f: BinaryIO, checked: Checked, skipped: list[str] | None = None) -> list[str]:
    """The outages of the link, from its channel (nothing for a file without
    one): how many, their total, and when each began and how long it lasted.
    Only the chunks that hold link events are read. A damaged one fails,
    unless ``skipped`` is given: then it is left out (the scan counts it)."""
    summary = checked.summary
    link = [c.id for c in summary.channels.values() if c.topic == LINK_TOPIC]
    if not link:
        return []
    try:
        skip = None if skipped is None else (lambda e: None)
        events = [(log_time, bytes(data)) for batch in iter_message_batches(f, checked, link, skip=skip)
                  for _, _, log_time, _, data in batch]
    except DamagedError as e:
        raise _command.CommandFailed(f"damaged: the link's events cannot be read: {e}") from None
    events.sort(key=lambda e: e[0])
    found = find_outages(events, span(summary)[1])
    lines = [f"  link:        {describe_outages(found)} ({len(events)} event{'s' if len(events) != 1 else ''})"]
    for o in found:
        how = f"for {o.length_s:.3f} s" if o.ended else f"down to the end ({o.length_s:.3f} s)"
        lines.append(f"    outage at {local_time(o.start_ns)} {how}")
    return lines


def _distinct(times: list[float]) -> list[float]:
    """The sorted ``times`` without repeats: one arrival per receive time."""
    return [t for i, t in enumerate(times) if i == 0 or t != times[i - 1]]


def _table(head: list[str], rows: list[list[str]], left: set[int]) -> list[str]:
    """Columns padded to their widths: those in ``left`` aligned left, the rest right."""
    widths = [max(len(r[i]) for r in [head, *rows]) for i in range(len(head))]

    def line(cells: list[str]) -> str:
        return "    " + "  ".join(c.ljust(w) if i in left else c.rjust(w)
                                  for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return [line(head), *(line(r) for r in rows)]


__all__ = ["SESSION_METADATA", "add_parser", "describe", "local_time", "run"]
