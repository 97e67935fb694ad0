"""The time zone a model's database reads zoned values in: UTC, whatever the machine's zone.

DateTime members are TIMESTAMP columns that hold the instant in UTC (a zoned Python date-time is stored as its UTC
instant). DuckDB converts between TIMESTAMP and TIMESTAMP WITH TIME ZONE in the connection's TimeZone setting, whose
default is the machine's zone: comparing a member with ``now()``, reading a value parsed with ``%z``, or loading a
zone-aware frame column into a member would read or write the member as the machine's wall time. In UTC each of these
keeps the instant. Zone-naive values are never converted, so they stay as written.
"""

from __future__ import annotations

from typing import Any

_ZONE = "UTC"


def read_zoned_values_in_utc(connection: Any) -> None:
    """Set the database's TimeZone, and that of ``connection``'s own session, to UTC.

    The database-wide setting reaches the connection's cursors and the engine's own connections; the session setting
    overrides a zone the caller set on this connection. A build of DuckDB without time-zone support has no such
    setting and already converts in UTC.
    """
    known = connection.execute("SELECT count(*) FROM duckdb_settings() WHERE name = 'TimeZone'").fetchone()[0]
    if known == 0:
        return
    connection.execute(f"SET GLOBAL TimeZone = '{_ZONE}'")
    connection.execute(f"SET SESSION TimeZone = '{_ZONE}'")


__all__ = ["read_zoned_values_in_utc"]
