"""The isolated child's one reply: written as data the parent can check, never as objects the parent would rebuild.

A reply is one length-prefixed message: an 8-byte big-endian length of the rest, a 4-byte big-endian length of
the header, the header as UTF-8 JSON, then a body. The header carries the status and, for a failure, its text;
for a plain value it carries the value in a tagged JSON form (every container and non-JSON scalar is an object
with exactly one known tag); for a data frame or series the body is an Arrow IPC stream of primitive columns,
never compressed, and the header names the positions of the columns of pandas' nullable types. The parent checks
the header against this schema, the body's columns against the allowed Arrow types and its batches for
compression (before decoding any), and the whole message against a size cap; anything else is a failed run. Nothing in a reply can make the parent run code.
"""

from __future__ import annotations

import base64
import datetime
import decimal
import json
import math
import os
import select
import struct
import time
import uuid
from typing import Any

from . import arrow_compression, reply_bounds

REPLY_LIMIT_BYTES = 64 << 20
_STATUSES = ("ok", "violation", "execution_error", "error")
_KINDS = ("value", "frame", "series")
_LENGTH = struct.Struct("!Q")
_HEADER_LENGTH = struct.Struct("!I")
_NESTING_LIMIT = 64


class MalformedReply(Exception):
    """The child's bytes are not a reply of the agreed form."""


class UnsendableResult(Exception):
    """The child's result has a type that a reply cannot carry."""


# ---------------------------------------------------------------------------------------------------------------
# Plain values as tagged JSON


def _encode_float(value: float) -> Any:
    if math.isfinite(value):
        return value
    return {"float": "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")}


def _encode_scalar(value: Any) -> Any:
    """A tagged form of a non-container value; raises `UnsendableResult` for a type replies do not carry."""
    import numpy
    import pandas

    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return _encode_float(float(value))
    if isinstance(value, numpy.generic):
        return _encode_scalar(value.item())
    if value is pandas.NaT or value is pandas.NA:
        return None
    if isinstance(value, datetime.datetime):
        return {"datetime": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"date": value.isoformat()}
    if isinstance(value, datetime.time):
        return {"time": value.isoformat()}
    if isinstance(value, datetime.timedelta):
        return {"timedelta": [value.days, value.seconds, value.microseconds]}
    if isinstance(value, decimal.Decimal):
        if value.is_snan():
            raise UnsendableResult("a signalling NaN decimal cannot be sent from the isolated process")
        return {"decimal": str(value)}
    if isinstance(value, uuid.UUID):
        return {"uuid": str(value)}
    if isinstance(value, (bytes, bytearray)):
        return {"bytes": base64.b64encode(bytes(value)).decode("ascii")}
    raise UnsendableResult(f"a value of type '{type(value).__name__}' cannot be sent from the isolated process")


def encode_value(value: Any, depth: int = 0) -> Any:
    """`value` in the tagged JSON form; raises `UnsendableResult` for what a reply cannot carry."""
    if depth > _NESTING_LIMIT:
        raise UnsendableResult(f"the result is nested more than {_NESTING_LIMIT} levels deep")
    if isinstance(value, list):
        return [encode_value(item, depth + 1) for item in value]
    if isinstance(value, tuple):
        return {"tuple": [encode_value(item, depth + 1) for item in value]}
    if isinstance(value, (set, frozenset)):
        return {"set": [encode_value(item, depth + 1) for item in value]}
    if isinstance(value, dict):
        return {"dict": [[encode_value(k, depth + 1), encode_value(v, depth + 1)] for k, v in value.items()]}
    return _encode_scalar(value)


def _expect(condition: bool, what: str) -> None:
    if not condition:
        raise MalformedReply(what)


def _hashable(value: Any, where: str) -> Any:
    try:
        hash(value)
    except TypeError as exc:
        raise MalformedReply(f"{where} holds an item that cannot be a set item, a key or a name: {exc}") from exc
    return value


def _decimal(text: str) -> decimal.Decimal:
    value = decimal.Decimal(text)
    if value.is_snan():
        raise ValueError("a signalling NaN is not a value")
    return value


_FLOAT_WORDS = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}
_TEXT_TAGS = {
    "float": lambda text: _FLOAT_WORDS[text] if text in _FLOAT_WORDS else _reject_float_word(text),
    "datetime": datetime.datetime.fromisoformat,
    "date": datetime.date.fromisoformat,
    "time": datetime.time.fromisoformat,
    "decimal": _decimal,
    "uuid": uuid.UUID,
    "bytes": lambda text: base64.b64decode(text.encode("ascii"), validate=True),
}
_TAGS = frozenset({"tuple", "set", "dict", "timedelta", *_TEXT_TAGS})


def _reject_float_word(text: str) -> float:
    raise ValueError(f"{text!r} is not one of nan, inf, -inf")


_PLAIN = frozenset({type(None), bool, str, int, float})


class _Decoder:
    """One decoding of a tagged value, kept to a deadline."""

    def __init__(self, deadline: reply_bounds.Deadline) -> None:
        self._deadline = deadline

    def value(self, encoded: Any, depth: int) -> Any:
        kind = type(encoded)
        if kind in _PLAIN:  # what JSON decoding made: these exact types
            return encoded
        if depth > _NESTING_LIMIT:
            raise MalformedReply("the value is nested too deeply")
        self._deadline.step()
        if kind is list:
            return [self.value(item, depth + 1) for item in encoded]
        _expect(kind is dict and len(encoded) == 1, "an object of the value must hold exactly one tag")
        (tag, body), = encoded.items()
        _expect(tag in _TAGS, f"unknown tag {tag!r}")
        return self._tagged(tag, body, depth)

    def _tagged(self, tag: str, body: Any, depth: int) -> Any:
        if tag in ("tuple", "set"):
            _expect(isinstance(body, list), f"the '{tag}' tag must hold a list")
            items = [self.value(item, depth + 1) for item in body]
            return tuple(items) if tag == "tuple" else {_hashable(item, "the 'set' tag") for item in items}
        if tag == "dict":
            _expect(isinstance(body, list), "the 'dict' tag must hold a list of pairs")
            pairs = {}
            for pair in body:
                _expect(isinstance(pair, list) and len(pair) == 2, "a 'dict' entry must be a pair")
                key = _hashable(self.value(pair[0], depth + 1), "the 'dict' tag")
                pairs[key] = self.value(pair[1], depth + 1)
            return pairs
        if tag == "timedelta":
            _expect(isinstance(body, list) and len(body) == 3 and all(type(n) is int for n in body),
                    "the 'timedelta' tag must hold three integers")
            try:
                return datetime.timedelta(days=body[0], seconds=body[1], microseconds=body[2])
            except (OverflowError, ValueError) as exc:
                raise MalformedReply(f"the 'timedelta' tag holds no valid duration: {exc}") from exc
        _expect(isinstance(body, str), f"the '{tag}' tag must hold a text")
        try:
            return _TEXT_TAGS[tag](body)
        except (ValueError, TypeError, ArithmeticError) as exc:
            raise MalformedReply(f"the '{tag}' tag holds an invalid text: {exc}") from exc


def decode_value(encoded: Any, deadline: float | None = None) -> Any:
    """The value that `encode_value` wrote; raises `MalformedReply` for anything outside the tagged form, and
    `reply_bounds.DecodingOverdue` once `deadline` (a monotonic time) has passed."""
    return _Decoder(reply_bounds.Deadline(deadline)).value(encoded, 0)


# ---------------------------------------------------------------------------------------------------------------
# Frames as Arrow IPC


def _allowed_arrow_type(arrow_type: Any) -> bool:
    import pyarrow.types as t

    if t.is_dictionary(arrow_type):
        return _allowed_arrow_type(arrow_type.value_type) and t.is_integer(arrow_type.index_type)
    if t.is_timestamp(arrow_type) and arrow_type.tz is not None:
        # A zone name is looked up as a file of the time-zone database: only the database's own names pass.
        return reply_bounds.is_known_time_zone(arrow_type.tz)
    checks = (t.is_null, t.is_boolean, t.is_integer, t.is_floating, t.is_decimal, t.is_string, t.is_large_string,
              t.is_binary, t.is_large_binary, t.is_date, t.is_timestamp, t.is_time, t.is_duration)
    return any(check(arrow_type) for check in checks)


def _nullable_positions(frame: Any) -> list[int]:
    """Positions of the columns of pandas' nullable integer, boolean and float types: an Arrow reader would
    turn the first into floats (rounding integers past 2**53) and the second into objects."""
    from pandas.api import types

    positions = []
    for position, dtype in enumerate(frame.dtypes):
        nullable_kind = types.is_integer_dtype(dtype) or types.is_bool_dtype(dtype) or types.is_float_dtype(dtype)
        if nullable_kind and types.is_extension_array_dtype(dtype):
            positions.append(position)
    return positions


def _nullable_dtype(arrow_type: Any) -> Any:
    """pandas' nullable type for an Arrow integer, boolean or float type, else None."""
    import pandas
    import pyarrow.types as t

    if t.is_integer(arrow_type):
        return pandas.api.types.pandas_dtype(("UInt" if t.is_unsigned_integer(arrow_type) else "Int")
                                             + str(arrow_type.bit_width))
    if t.is_boolean(arrow_type):
        return pandas.BooleanDtype()
    if t.is_floating(arrow_type) and arrow_type.bit_width in (32, 64):
        return pandas.api.types.pandas_dtype(f"Float{arrow_type.bit_width}")
    return None


def _frame_to_arrow(frame: Any) -> tuple[list, list, bytes, list]:
    """The frame's index names, column names (tagged), Arrow IPC bytes of its positional columns and the
    positions of its nullable columns."""
    import pandas
    import pyarrow

    index_names: list = []
    if not (isinstance(frame.index, pandas.RangeIndex) and frame.index.start == 0 and frame.index.step == 1):
        index_names = [encode_value(name) for name in frame.index.names]
        columns = list(frame.columns)
        # reset_index would turn an object level of integers and None into floats, rounding past 2**53.
        levels = frame.index.to_frame(index=False, name=list(range(len(index_names))))
        frame = pandas.concat([levels, frame.reset_index(drop=True)], axis=1)
    else:
        columns = list(frame.columns)
    positional = frame.copy(deep=False)
    positional.columns = [f"c{position}" for position in range(positional.shape[1])]
    nullable = _nullable_positions(positional)
    try:
        table = pyarrow.Table.from_pandas(positional, preserve_index=False)
    except (pyarrow.ArrowException, TypeError, ValueError) as exc:
        raise UnsendableResult(f"the result frame cannot be sent from the isolated process: {exc}") from exc
    for field in table.schema:
        if not _allowed_arrow_type(field.type):
            raise UnsendableResult(
                f"the result frame's column of type {field.type} cannot be sent from the isolated process"
            )
    reply_bounds.check_cell_count(table.num_rows, table.num_columns, UnsendableResult)
    table = table.replace_schema_metadata(None)
    sink = pyarrow.BufferOutputStream()
    with pyarrow.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return index_names, [encode_value(name) for name in columns], sink.getvalue().to_pybytes(), nullable


def _frame_from_arrow(body: bytes, index_names: list, columns: list, deadline: reply_bounds.Deadline,
                      nullable: tuple = ()) -> Any:
    import pyarrow

    try:
        arrow_compression.refuse_compressed_buffers(body, MalformedReply)
        source = pyarrow.BufferReader(pyarrow.py_buffer(body))
        reader = pyarrow.ipc.open_stream(source)
        for field in reader.schema:
            _expect(_allowed_arrow_type(field.type), f"the frame holds a column of type {field.type}")
        table = reader.read_all()
        _expect(source.tell() == len(body), "the frame's body goes on after its Arrow stream")
        # Rows cost nothing in the stream (a null column has no buffers), but one object each in a data frame.
        reply_bounds.check_cell_count(table.num_rows, table.num_columns, MalformedReply)
        # Offsets, lengths and texts checked before any of it is read into Python objects.
        table.validate(full=True)
    except (pyarrow.ArrowException, OSError) as exc:
        # pyarrow raises a short read (a body shorter than its message says) as an OSError of its own.
        raise MalformedReply(f"the frame is not a valid Arrow stream: {exc}") from exc
    names = [_hashable(_Decoder(deadline).value(name, 0), "the frame's header") for name in index_names + columns]
    _expect(table.num_columns == len(names), "the frame's column count differs from its header")
    _expect(all(type(position) is int and 0 <= position < table.num_columns for position in nullable)
            and len(set(nullable)) == len(nullable), "the frame's nullable columns are no positions of its own")
    for position in nullable:
        _expect(_nullable_dtype(table.schema.field(position).type) is not None,
                f"the frame's nullable column {position} is of type {table.schema.field(position).type}")
    deadline.check()
    try:
        # An integer column with missing values that is not of a nullable type held Python integers and None in
        # the child (an object column): as floats they would round past 2**53.
        frame = table.replace_schema_metadata(None).to_pandas(integer_object_nulls=True)
        frame.columns = list(range(len(names)))
        for position in nullable:
            frame[position] = table.column(position).to_pandas(types_mapper=_nullable_dtype)
        if index_names:
            frame = frame.set_index(list(range(len(index_names))))
            frame.index.names = names[: len(index_names)]
        frame.columns = names[len(index_names):]
    except Exception as exc:
        # Values Python cannot hold (a date past the year 9999), names pandas refuses: a reply of another form.
        raise MalformedReply(f"the frame cannot be read as a data frame: {type(exc).__name__}: {exc}") from exc
    deadline.check()
    return frame


# ---------------------------------------------------------------------------------------------------------------
# Whole messages


def _pack(header: dict, body: bytes = b"") -> bytes:
    header_bytes = json.dumps(header, allow_nan=False, separators=(",", ":")).encode("utf-8")
    rest = _HEADER_LENGTH.pack(len(header_bytes)) + header_bytes + body
    return _LENGTH.pack(len(rest)) + rest


def failure_message(status: str, text: str) -> bytes:
    """A reply for a run that did not succeed."""
    return _pack({"status": status, "message": text})


def success_message(result: Any) -> bytes:
    """A reply carrying `result`; raises `UnsendableResult` for a result a reply cannot carry or one over the cap."""
    import pandas

    if isinstance(result, pandas.Series):
        index_names, _, body, nullable = _frame_to_arrow(result.to_frame())
        message = _pack({"status": "ok", "kind": "series", "index": index_names,
                         "columns": [encode_value(result.name)], "nullable": nullable}, body)
    elif isinstance(result, pandas.DataFrame):
        index_names, columns, body, nullable = _frame_to_arrow(result)
        message = _pack({"status": "ok", "kind": "frame", "index": index_names, "columns": columns,
                         "nullable": nullable}, body)
    else:
        message = _pack({"status": "ok", "kind": "value", "value": encode_value(result)})
        reply_bounds.check_value_count(message[_LENGTH.size + _HEADER_LENGTH.size:], UnsendableResult)
    if len(message) > REPLY_LIMIT_BYTES:
        raise UnsendableResult(
            f"the result takes {len(message)} bytes, more than the {REPLY_LIMIT_BYTES >> 20} MiB a reply may carry"
        )
    return message


def write_message(fd: int, message: bytes) -> None:
    """Write the whole message to the pipe `fd`."""
    view = memoryview(message)
    while view:
        written = os.write(fd, view)
        view = view[written:]


class NoReply(Exception):
    """The child closed the pipe without a complete reply, or sent none before the deadline."""

    def __init__(self, timed_out: bool) -> None:
        super().__init__("the isolated worker sent no reply" + (" in time" if timed_out else ""))
        self.timed_out = timed_out


def _read_exactly(fd: int, count: int, deadline: float | None) -> bytes:
    chunks = []
    remaining = count
    while remaining > 0:
        wait = None if deadline is None else max(deadline - time.monotonic(), 0.0)
        readable, _, _ = select.select([fd], [], [], wait)
        if not readable:
            raise NoReply(timed_out=True)
        try:
            chunk = os.read(fd, min(remaining, 1 << 20))
        except ConnectionResetError:
            chunk = b""  # the child died with the pipe open
        if not chunk:
            raise NoReply(timed_out=False)
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def read_message(fd: int, deadline: float | None) -> bytes:
    """The bytes of one message from `fd`, its length checked against the cap before any of it is read."""
    (length,) = _LENGTH.unpack(_read_exactly(fd, _LENGTH.size, deadline))
    if length > REPLY_LIMIT_BYTES:
        raise MalformedReply(
            f"the reply announces {length} bytes, more than the {REPLY_LIMIT_BYTES >> 20} MiB limit"
        )
    return _read_exactly(fd, length, deadline)


def _check_header(header: Any) -> None:
    _expect(isinstance(header, dict), "the header must be an object")
    _expect(header.get("status") in _STATUSES, "the header's status is not one of " + ", ".join(_STATUSES))
    if header["status"] != "ok":
        _expect(set(header) == {"status", "message"} and isinstance(header["message"], str),
                "a failure header holds exactly a status and a message text")
        return
    _expect(header.get("kind") in _KINDS, "the header's kind is not one of " + ", ".join(_KINDS))
    if header["kind"] == "value":
        _expect(set(header) == {"status", "kind", "value"}, "a value header holds exactly status, kind and value")
        return
    _expect(set(header) - {"nullable"} == {"status", "kind", "index", "columns"},
            "a frame header holds exactly status, kind, index and columns, and the positions of nullable columns")
    _expect(isinstance(header["index"], list) and isinstance(header["columns"], list)
            and isinstance(header.get("nullable", []), list),
            "a frame header's index, columns and nullable columns must be lists")


def _refuse_constant(word: str) -> Any:
    raise MalformedReply(f"the header holds {word}, which is no JSON value")


def _parse(message: bytes, deadline: reply_bounds.Deadline) -> tuple[str, Any]:
    _expect(len(message) >= _HEADER_LENGTH.size, "the reply is shorter than its header length")
    (header_length,) = _HEADER_LENGTH.unpack(message[: _HEADER_LENGTH.size])
    end = _HEADER_LENGTH.size + header_length
    _expect(end <= len(message), "the header length runs past the end of the reply")
    header_bytes = message[_HEADER_LENGTH.size:end]
    reply_bounds.check_value_count(header_bytes, MalformedReply)
    try:
        header = json.loads(header_bytes.decode("utf-8"), parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as exc:
        raise MalformedReply(f"the header is not JSON: {exc}") from exc
    _check_header(header)
    body = message[end:]
    if header["status"] != "ok" or header["kind"] == "value":
        _expect(not body, "a reply without a frame must end after its header")
        payload = header["message"] if header["status"] != "ok" else _Decoder(deadline).value(header["value"], 0)
        return header["status"], payload
    frame = _frame_from_arrow(body, header["index"], header["columns"], deadline, tuple(header.get("nullable", ())))
    if header["kind"] == "series":
        _expect(frame.shape[1] == 1, "a series reply must hold exactly one column")
        return "ok", frame.iloc[:, 0]
    return "ok", frame


def parse_message(message: bytes, deadline: float | None = None) -> tuple[str, Any]:
    """(status, payload) of a message read by `read_message`; raises `MalformedReply` for anything else, and
    `NoReply` (timed out) when decoding is not done by `deadline`, a monotonic time."""
    try:
        return _parse(message, reply_bounds.Deadline(deadline))
    except reply_bounds.DecodingOverdue as exc:
        raise NoReply(timed_out=True) from exc
    except MemoryError as exc:
        raise MalformedReply("the reply does not fit in memory") from exc
