"""Whether an Arrow IPC stream holds compressed buffers, read from its message headers before any batch is decoded.

A reader decompresses a batch's buffers as it decodes them, to whatever size the stream announces: a few
kilobytes of zstd or lz4 can become gigabytes. The isolated child never compresses its reply, so the parent
refuses a stream whose record or dictionary batches declare a body compression, reading only the flatbuffer of
each message header (every offset checked against its bounds).
"""

from __future__ import annotations

import struct
from typing import Any

_U16 = struct.Struct("<H")
_I32 = struct.Struct("<i")
_U32 = struct.Struct("<I")

# Field positions in the Arrow format's flatbuffer tables.
_MESSAGE_HEADER = 2
_DICTIONARY_BATCH_DATA = 1
_RECORD_BATCH_COMPRESSION = 3


class UnreadableHeader(Exception):
    """A message header that is no flatbuffer table of the expected form."""


class _Table:
    """One table of a flatbuffer, each read checked against the buffer's bounds."""

    def __init__(self, buffer: bytes, position: int) -> None:
        self._buffer = buffer
        self._position = position
        vtable = position - self._read(_I32, position)
        self._vtable = vtable
        self._vtable_size = self._read(_U16, vtable)

    def _read(self, shape: struct.Struct, at: int) -> int:
        if at < 0 or at + shape.size > len(self._buffer):
            raise UnreadableHeader("an offset of the message header points outside it")
        return shape.unpack_from(self._buffer, at)[0]

    def field_offset(self, field: int) -> int:
        """The field's offset in the table, or 0 when the table leaves it out."""
        entry = 4 + 2 * field
        if entry + 2 > self._vtable_size:
            return 0
        return self._read(_U16, self._vtable + entry)

    def table(self, field: int) -> _Table | None:
        offset = self.field_offset(field)
        if offset == 0:
            return None
        at = self._position + offset
        return _Table(self._buffer, at + self._read(_U32, at))


def _root(buffer: bytes) -> _Table:
    if len(buffer) < 4:
        raise UnreadableHeader("the message header is shorter than its root offset")
    return _Table(buffer, _U32.unpack_from(buffer, 0)[0])


def batch_is_compressed(metadata: bytes, message_type: str) -> bool:
    """Whether the header `metadata` of a message of `message_type` (as pyarrow names it) declares compression."""
    header = _root(metadata).table(_MESSAGE_HEADER)
    if header is None:
        return False
    if message_type == "dictionary":
        header = header.table(_DICTIONARY_BATCH_DATA)
        if header is None:
            return False
    return header.field_offset(_RECORD_BATCH_COMPRESSION) != 0


def refuse_compressed_buffers(body: bytes, refuse: Any) -> None:
    """Raise `refuse(message)` when the Arrow IPC stream `body` holds a batch with compressed buffers, or a batch
    header that cannot be read; decodes no batch."""
    import pyarrow

    reader = pyarrow.ipc.MessageReader.open_stream(pyarrow.BufferReader(pyarrow.py_buffer(body)))
    for message in reader:
        if message.type not in ("record batch", "dictionary"):
            continue
        try:
            compressed = batch_is_compressed(message.metadata.to_pybytes(), message.type)
        except UnreadableHeader as exc:
            raise refuse(f"the frame's Arrow stream has a batch header that cannot be read: {exc}") from exc
        if compressed:
            raise refuse(
                "the frame's Arrow stream holds compressed buffers, which a reply may not carry "
                "(their size is known only once they are decompressed)"
            )
