"""The SQL type names generated code may cast to: DuckDB's own built-in types, never one an extension brings.

Naming an extension's type (INET, GEOMETRY, JSON...) in a cast makes DuckDB install and load that extension on the
spot: a download attempt and new files under the caller's home directory, from a run that should only read.
"""

from __future__ import annotations

import functools
import re
from typing import Any

# Built into DuckDB itself, with their aliases; compared in upper case with blanks collapsed.
_CORE_TYPE_WORDS = frozenset({
    "BIGINT", "INT8", "INT64", "LONG", "OID", "BIGNUM", "VARINT", "BIT", "BITSTRING", "BLOB", "BYTEA", "BINARY",
    "VARBINARY", "BOOLEAN", "BOOL", "LOGICAL", "DATE", "DECIMAL", "DEC", "NUMERIC", "DOUBLE", "FLOAT8",
    "DOUBLE PRECISION", "FLOAT", "FLOAT4", "REAL", "HUGEINT", "INT128", "INTEGER", "INT", "INT4", "INT32",
    "INTEGRAL", "SIGNED", "INTERVAL", "SMALLINT", "INT2", "INT16", "SHORT", "TINYINT", "INT1", "TIME", "TIMETZ",
    "TIME WITH TIME ZONE", "TIME_NS", "TIMESTAMP", "DATETIME", "TIMESTAMP_US", "TIMESTAMP_MS", "TIMESTAMP_NS",
    "TIMESTAMP_S", "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE", "UBIGINT", "UINT64", "UHUGEINT", "UINT128",
    "UINTEGER", "UINT32", "USMALLINT", "UINT16", "UTINYINT", "UINT8", "UUID", "GUID", "VARCHAR", "CHAR", "BPCHAR",
    "NVARCHAR", "STRING", "TEXT",
})  # fmt: skip

# The words before an optional list of sizes, such as "DECIMAL(10, 2)".
_TYPE_SHAPE = re.compile(r"\s*([^()]*?)\s*(\(\s*\d+\s*(?:,\s*\d+\s*)?\))?\s*", re.ASCII)


def is_core_type_name(type_name: str) -> bool:
    """Whether `type_name` names one of DuckDB's built-in types, optionally with sizes."""
    shape = _TYPE_SHAPE.fullmatch(type_name)
    if shape is None:
        return False
    return " ".join(shape.group(1).upper().split()) in _CORE_TYPE_WORDS


def core_types_only(function: Any) -> Any:
    """`function` (a cast taking a value and a type name) refusing any type name but a built-in one."""

    @functools.wraps(function)
    def checked(value: Any, type_name: Any) -> Any:
        if isinstance(type_name, str) and not is_core_type_name(type_name):
            from .sandbox import SandboxExecutionError

            raise SandboxExecutionError(
                f"generated code may cast only to DuckDB's built-in types (such as INTEGER, BIGINT, DOUBLE, "
                f"DECIMAL(10, 2), VARCHAR, BOOLEAN, DATE, TIMESTAMP, INTERVAL, UUID); {type_name!r} is not one"
            )
        return function(value, type_name)

    return checked
