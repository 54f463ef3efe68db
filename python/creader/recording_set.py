"""The parts of one run, read as one recording.

``record --split-size/--split-duration`` writes ``run-0001.mcap``,
``run-0002.mcap``, ... (``creader.recording_parts``). ``info``, ``export``,
``replay`` and ``plot`` take such parts as several files, a directory or a
glob pattern, expanded in name order, and read them here as one run: one
summary, one timeline of frames, and the places where a stream's sequence
numbers break from one part to the next.

Each part is opened and read as a ``Recording`` on its own, so every read
goes through the same checks as one file does, and a damaged part fails
with an error naming that part. A set of one file is that file, unchanged.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Generator, Sequence
from dataclasses import dataclass
from typing import BinaryIO

from mcap.records import Statistics
from mcap.summary import Summary

from creader import link_channel
from creader._checked_mcap import DamagedError, read_chunk
from creader._messages import iter_message_batches, messages_of_chunk, raw_channels
from creader.recording_layout import SESSION_METADATA
from creader.recording_parts import part_path
from creader.recording_reader import RecordedFrame, Recording, RecordingError
from creader.sequence import HALF_RANGE, SEQ_MODULUS

RECORDING_SUFFIX = ".mcap"


class NoRecordingsError(RecordingError):
    """An argument names no recording: an empty directory, a pattern matching nothing."""


def expand_paths(args: Sequence[str]) -> list[str]:
    """The files ``args`` name, in the order given: a directory gives its
    ``*.mcap`` files and a glob pattern (one that names no file as it is)
    its matches, each in name order; the path a split run was recorded as
    (``run.mcap``), when there is no such file, its parts (``run-0001.mcap``,
    ...). Any other path is kept as it is, so that opening it reports what
    is wrong with it."""
    paths: list[str] = []
    for arg in args:
        if os.path.isdir(arg):
            found = sorted(os.path.join(arg, name) for name in os.listdir(arg) if name.endswith(RECORDING_SUFFIX))
            if not found:
                raise NoRecordingsError(f"{arg}: a directory without {RECORDING_SUFFIX} files")
            paths += found
        elif not os.path.lexists(arg) and glob.has_magic(arg):
            found = sorted(glob.glob(arg))
            if not found:
                raise NoRecordingsError(f"{arg}: no file matches")
            paths += found
        elif not os.path.lexists(arg) and os.path.lexists(part_path(arg, 1)):
            paths += _parts_of(arg)
        else:
            paths.append(arg)
    return paths


def _parts_of(path: str) -> list[str]:
    """The parts ``record --out run.mcap --split-...`` wrote, in order."""
    stem, ext = os.path.splitext(path)
    return sorted(glob.glob(f"{glob.escape(stem)}-[0-9][0-9][0-9][0-9]{glob.escape(ext or RECORDING_SUFFIX)}"))


@dataclass(frozen=True)
class PartBreak:
    """A stream whose numbering does not go on from one part to the next:
    ``missing`` frames lost between them (a gap), or, when ``restart``,
    numbered anew."""

    stream_id: int
    before: str
    after: str
    last_seq: int
    first_seq: int
    missing: int
    restart: bool

    def describe(self) -> str:
        what = "restarts" if self.restart else f"misses {self.missing} frame{'' if self.missing == 1 else 's'}"
        return (f"stream {self.stream_id} {what} between {os.path.basename(self.before)} (last seq {self.last_seq}) "
                f"and {os.path.basename(self.after)} (first seq {self.first_seq})")


def part_break(stream_id: int, before: str, after: str, last_seq: int, first_seq: int) -> PartBreak | None:
    """The break between a part's last frame of a stream and the next part's
    first one, by the 32-bit wrapping rule of ``creader.sequence``; None
    when the second follows the first."""
    ahead = (first_seq - last_seq) % SEQ_MODULUS
    if ahead == 1:
        return None
    if 0 < ahead < HALF_RANGE:
        return PartBreak(stream_id, before, after, last_seq, first_seq, ahead - 1, False)
    return PartBreak(stream_id, before, after, last_seq, first_seq, 0, True)


class RecordingSet:
    """Recordings opened and checked, read as one run in the order given.

    Owns the open files; close them with ``close()`` or a ``with`` block.
    RecordingError (naming the part) when one cannot be opened."""

    def __init__(self, paths: Sequence[str]) -> None:
        paths = expand_paths(paths)
        if not paths:
            raise NoRecordingsError("no recording given")
        self.parts: list[Recording] = []
        try:
            for path in paths:
                self.parts.append(Recording(path))
        except BaseException:
            self.close()
            raise
        self.path = paths[0]
        self.paths = paths
        self.summary = self.parts[0].summary if len(self.parts) == 1 else _combined_summary(self.parts)

    @property
    def name(self) -> str:
        """The file, or the first and last part and how many there are."""
        return shown_name(self.paths)

    @property
    def message_count(self) -> int:
        return sum(p.message_count for p in self.parts)

    @property
    def stream_ids(self) -> set[int]:
        return {sid for p in self.parts for sid in p.stream_of_channel.values()}

    @property
    def stream_names(self) -> dict[int, str]:
        names: dict[int, str] = {}
        for p in self.parts:
            names.update(p.stream_names)
        return names

    def frames(self) -> Generator[RecordedFrame, None, None]:
        """Every frame of every part, part after part."""
        for part in self.parts:
            yield from part.frames()

    def link_outages(self) -> list[link_channel.Outage]:
        """The link's outages over the whole run: each part starts with the
        link's state, so an outage open at a boundary goes on into the
        next part as one outage."""
        stats = self.summary.statistics
        end_ns = stats.message_end_time if stats is not None else 0
        return link_channel.outages([e for p in self.parts for e in p.link_events()], end_ns)

    def frame_counts(self) -> dict[int, int]:
        """Frames per stream, from the parts' statistics."""
        counts: dict[int, int] = {}
        for part in self.parts:
            stats = part.summary.statistics
            if stats is None:
                continue
            for ch, sid in part.stream_of_channel.items():
                counts[sid] = counts.get(sid, 0) + stats.channel_message_counts.get(ch, 0)
        return counts

    def is_one_run(self) -> bool:
        """Whether the files are the parts of one split run, in order: each
        says in its session metadata that it is part 1, 2, ... of the same
        session (the same device and start)."""
        if len(self.parts) < 2:
            return False
        sessions = [p.metadata(SESSION_METADATA) or {} for p in self.parts]
        first = sessions[0]
        if "started" not in first:
            return False
        return all(s.get("started") == first["started"] and s.get("device") == first.get("device")
                   and s.get("part") == str(n) for n, s in enumerate(sessions, 1))

    def overlaps(self) -> list[tuple[str, str]]:
        """Consecutive parts whose times overlap: (earlier, later) file."""
        found = []
        for a, b in zip(self.parts, self.parts[1:]):
            sa, sb = a.summary.statistics, b.summary.statistics
            if sa is not None and sb is not None and sa.message_count and sb.message_count \
                    and sb.message_start_time < sa.message_end_time:
                found.append((a.path, b.path))
        return found

    def breaks(self) -> list[PartBreak]:
        """Where a stream's numbering breaks at a part boundary, in order;
        a stream absent from a part is compared across it. Only the chunks
        holding a stream's first and last frame of each part are read (all
        of a part without chunk indexes), checked as every read is."""
        found: list[PartBreak] = []
        if len(self.parts) < 2:
            return found  # nothing to read for a single file
        last: dict[int, tuple[str, int]] = {}
        for part in self.parts:
            try:
                with open(part.path, "rb") as f:
                    edges = _edge_seqs(f, part)
            except DamagedError as e:
                raise RecordingError(f"{part.path}: damaged: {e}") from None
            except OSError as e:
                raise RecordingError(f"{part.path}: cannot read: {e.strerror or e}") from None
            for sid, (first_seq, _) in sorted(edges.items()):
                if sid in last:
                    before, last_seq = last[sid]
                    b = part_break(sid, before, part.path, last_seq, first_seq)
                    if b is not None:
                        found.append(b)
            for sid, (_, last_seq) in edges.items():
                last[sid] = (part.path, last_seq)
        return found

    def close(self) -> None:
        for part in self.parts:
            part.close()

    def __enter__(self) -> RecordingSet:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _edge_seqs(f: BinaryIO, part: Recording) -> dict[int, tuple[int, int]]:
    """The first and the last seq of each stream of ``part``, in receive order."""
    streams = part.stream_of_channel
    edges: dict[int, tuple[int, int]] = {}
    indexes = part.summary.chunk_indexes
    if not indexes:
        for batch in iter_message_batches(f, part.checked, channels=streams):
            for channel, seq, *_ in batch:
                sid = streams[channel]
                edges[sid] = (edges[sid][0] if sid in edges else seq, seq)
        return edges
    raw = raw_channels(part.summary)
    ordered = sorted(indexes, key=lambda c: (c.message_start_time, c.chunk_start_offset))
    for channel, sid in streams.items():
        holding = [c for c in ordered if channel in c.message_index_offsets]
        if not holding:
            continue
        first = messages_of_chunk(read_chunk(f, part.checked, holding[0]), (channel,), raw=raw,
                                  offset=holding[0].chunk_start_offset)
        if holding[-1] is holding[0]:
            final = first
        else:
            final = messages_of_chunk(read_chunk(f, part.checked, holding[-1]), (channel,), raw=raw,
                                      offset=holding[-1].chunk_start_offset)
        if first and final:
            a, b = edges.get(sid, (first[0][1], final[-1][1]))
            edges[sid] = (a, final[-1][1])
    return edges


def _combined_summary(parts: Sequence[Recording]) -> Summary:
    """The statistics of the parts together (counts added, the time span
    from the first message of any to the last of any); the channels and
    schemas are the first part's, as the ids differ from part to part."""
    first = parts[0].summary
    combined = Summary()
    combined.schemas = dict(first.schemas)
    combined.channels = dict(first.channels)
    stats = [p.summary.statistics for p in parts if p.summary.statistics is not None]
    timed = [s for s in stats if s.message_count]
    combined.statistics = Statistics(
        message_count=sum(s.message_count for s in stats),
        schema_count=max((s.schema_count for s in stats), default=0),
        channel_count=max((s.channel_count for s in stats), default=0),
        attachment_count=sum(s.attachment_count for s in stats),
        metadata_count=sum(s.metadata_count for s in stats),
        chunk_count=sum(s.chunk_count for s in stats),
        message_start_time=min((s.message_start_time for s in timed), default=0),
        message_end_time=max((s.message_end_time for s in timed), default=0),
        channel_message_counts={},
    )
    combined.chunk_indexes = [c for p in parts for c in p.summary.chunk_indexes]
    return combined


def run_path(paths: Sequence[str]) -> str:
    """The path a run's parts were recorded as: ``run.mcap`` for
    ``run-0001.mcap``, ...; the one file, or the first of files that are
    not so named."""
    stem, ext = os.path.splitext(paths[0])
    base, _, number = stem.rpartition("-")
    if len(paths) > 1 and base and len(number) == 4 and number.isdigit():
        return base + ext
    return paths[0]


def files_of(file: str | Sequence[str]) -> list[str]:
    """A command's recording argument: one path, or several."""
    return [file] if isinstance(file, str) else list(file)


def shown_name(paths: Sequence[str]) -> str:
    """How a command names its recording in a message: the file, or the
    first and last part and how many there are."""
    if len(paths) == 1:
        return paths[0]
    return f"{paths[0]} .. {os.path.basename(paths[-1])} ({len(paths)} parts)"


PARTS_HELP = ("one recording, or the parts of a split run read as one: several files, a directory, a glob "
              "pattern (in name order), or the name the run was recorded as")
