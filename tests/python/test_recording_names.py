"""``creader.recording`` keeps every name programs import from it, each the
very object of the module that now owns it (a copy would drift)."""

from __future__ import annotations

import importlib

import pytest

import creader.recording

# (name, the module that owns it)
NAMES = [
    ("COMPRESSIONS", "recording_layout"),
    ("INTERNAL_TOPICS", "recording_layout"),
    ("RAW_DESCRIPTOR_SET", "recording_layout"),
    ("RAW_SCHEMA_NAME", "recording_layout"),
    ("SESSION_METADATA", "recording_layout"),
    ("TOPIC_PREFIX", "recording_layout"),
    ("package_version", "recording_layout"),
    ("parse_raw_frame", "recording_layout"),
    ("raw_payload", "recording_layout"),
    ("stream_id_of", "recording_layout"),
    ("topic_for", "recording_layout"),
    ("ts_ns_of", "recording_layout"),
    ("DEFAULT_CHUNK_AGE_NS", "recording_writer"),
    ("DEFAULT_CHUNK_BYTES", "recording_writer"),
    ("FrameWriter", "recording_writer"),
    ("UnrecordedStreams", "recording_writer"),
    ("LogClock", "recording_listener"),
    ("RecordingListener", "recording_listener"),
    ("RecordedFrame", "recording_reader"),
    ("Recording", "recording_reader"),
    ("RecordingError", "recording_reader"),
]


@pytest.mark.parametrize(("name", "home"), NAMES)
def test_recording_exports_the_name_its_home_owns(name, home):
    owner = importlib.import_module(f"creader.{home}")
    assert getattr(creader.recording, name) is getattr(owner, name)


def test_all_lists_exactly_these_names():
    assert sorted(creader.recording.__all__) == sorted(name for name, _ in NAMES)
