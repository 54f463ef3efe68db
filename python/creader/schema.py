"""Protobuf schemas for recorded streams: a stream mapped to a message type
is written with that type's schema, so that MCAP tools decode its payloads.

protobuf and mcap-protobuf-support are optional (``creader[proto]``); they
are imported only when a schema is loaded.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping


@dataclasses.dataclass(frozen=True)
class TypedSchema:
    """A protobuf message type for one stream: its full name and the
    serialized FileDescriptorSet of its file and that file's imports."""

    name: str
    descriptor_set: bytes


class SchemaError(Exception):
    """A descriptor set or a mapping that cannot be used; one line."""


def load_typed(descriptor_set_path: str, mapping: Mapping[int, str]) -> dict[int, TypedSchema]:
    """The schema of each mapped stream, from a FileDescriptorSet file (as
    ``protoc --include_imports --descriptor_set_out`` writes it)."""
    try:
        from google.protobuf import descriptor_pb2, descriptor_pool, message
        from google.protobuf.message_factory import GetMessageClass
        from mcap_protobuf.schema import build_file_descriptor_set
    except ImportError as e:
        missing = "mcap-protobuf-support" if (e.name or "").startswith("mcap_protobuf") else "protobuf"
        raise SchemaError(f"--proto needs the {missing} package: pip install 'creader[proto]'") from None

    try:
        with open(descriptor_set_path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise SchemaError(f"{descriptor_set_path}: cannot read: {e.strerror}") from None
    fds = descriptor_pb2.FileDescriptorSet()
    try:
        fds.ParseFromString(raw)
    except message.DecodeError:
        raise SchemaError(f"{descriptor_set_path}: not a protobuf FileDescriptorSet") from None
    pool = descriptor_pool.DescriptorPool()
    by_name = {fd.name: fd for fd in fds.file}

    def add(fd: descriptor_pb2.FileDescriptorProto) -> None:
        for dep in fd.dependency:
            if dep in by_name:
                add(by_name.pop(dep))
        pool.Add(fd)

    try:
        while by_name:
            add(by_name.popitem()[1])
    except (TypeError, ValueError) as e:
        raise SchemaError(f"{descriptor_set_path}: unusable descriptor set ({e}); "
                          f"build it with protoc --include_imports") from None
    typed: dict[int, TypedSchema] = {}
    for stream_id, type_name in mapping.items():
        try:
            desc = pool.FindMessageTypeByName(type_name)
        except KeyError:
            raise SchemaError(f"{descriptor_set_path}: has no message type {type_name} "
                              f"(mapped to stream {stream_id})") from None
        data = build_file_descriptor_set(GetMessageClass(desc)).SerializeToString()
        typed[stream_id] = TypedSchema(desc.full_name, data)
    return typed
