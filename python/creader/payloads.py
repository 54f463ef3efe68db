"""Payloads as a person types and reads them: text, hex, JSON for a
protobuf type, and one line that shows what a payload holds.

What a person types becomes the bytes sent: text as UTF-8, hex (``0x``
optional, spaces and colons between bytes allowed) as those bytes, JSON
through a protobuf message type into its wire encoding. What arrives is
shown as that type's fields when the stream has one, else as text when it
decodes as printable UTF-8, else as hex.

protobuf is optional (``creader[proto]``); it is imported only when a
descriptor set is loaded.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from creader import schema


class PayloadError(Exception):
    """Text that cannot become a payload; the message is one line."""


def from_text(text: str) -> bytes:
    return text.encode("utf-8")


def from_hex(text: str) -> bytes:
    """``0x01 02``, ``01:02`` or ``0102`` as bytes."""
    digits = text.strip()
    if digits[:2].lower() == "0x":
        digits = digits[2:]
    digits = digits.replace(":", "").replace(" ", "").replace("\t", "")
    try:
        return bytes.fromhex(digits)
    except ValueError:
        raise PayloadError(f"not hex bytes such as 0x0102ff: {text!r}") from None


def from_json(text: str, message_type: Any | None) -> bytes:
    """JSON as ``message_type``'s wire encoding; without a type, the JSON
    text itself (checked, made compact)."""
    if message_type is None:
        try:
            value = json.loads(text)
        except ValueError as e:
            raise PayloadError(f"not JSON ({e}): {text!r}") from None
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    from google.protobuf import json_format

    try:
        message = json_format.Parse(text, message_type())
    except json_format.ParseError as e:
        first_line = str(e).splitlines()[0] if str(e) else "malformed"
        raise PayloadError(f"not a {message_type.DESCRIPTOR.full_name} in JSON: {first_line}") from None
    return bytes(message.SerializeToString())


def load_types(descriptor_set_path: str, mapping: Mapping[int, str]) -> dict[int, Any]:
    """The protobuf message class of each mapped stream id; SchemaError, one
    line, for a file or a type that cannot be used."""
    return message_classes(schema.load_typed(descriptor_set_path, mapping))


def message_classes(typed: Mapping[int, schema.TypedSchema]) -> dict[int, Any]:
    """The protobuf message class of each stream of ``typed`` (as
    ``schema.load_typed`` returns it)."""
    from google.protobuf import descriptor_pb2, descriptor_pool
    from google.protobuf.message_factory import GetMessageClass

    classes: dict[int, Any] = {}
    for stream_id, typed_schema in typed.items():
        fds = descriptor_pb2.FileDescriptorSet.FromString(typed_schema.descriptor_set)
        pool = descriptor_pool.DescriptorPool()
        for fd in fds.file:  # the type's file comes after its imports
            pool.Add(fd)
        classes[stream_id] = GetMessageClass(pool.FindMessageTypeByName(typed_schema.name))
    return classes


def describe(payload: bytes, message_type: Any | None = None) -> str:
    """One line for a payload: ``{"x": 1}`` (its type's fields, as compact
    JSON), ``"text"`` (printable UTF-8, quoted), ``0x0102`` (anything else),
    or ``(empty)``. A payload its type cannot decode is shown in hex, with
    a note."""
    if message_type is not None:
        from google.protobuf import json_format, message

        try:
            decoded = message_type.FromString(payload)
        except message.DecodeError:
            return f"(not a {message_type.DESCRIPTOR.full_name}) {_hex(payload)}"
        fields = json_format.MessageToDict(decoded, preserving_proto_field_name=True)
        return json.dumps(fields, separators=(",", ":"), ensure_ascii=False)
    if not payload:
        return "(empty)"
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        return _hex(payload)
    if text.translate(_LINE_CONTROLS).isprintable():  # line ends and tabs come out escaped
        return json.dumps(text, ensure_ascii=False)
    return _hex(payload)


_LINE_CONTROLS = str.maketrans("", "", "\r\n\t")


def _hex(payload: bytes) -> str:
    return "0x" + payload.hex() if payload else "(empty)"
