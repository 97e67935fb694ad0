"""Interrupting the engine's native loops (graph algorithms, path searches) with the statement that runs them.

DuckDB's own interrupt reaches a running engine function only once it returns. The engine keeps its long loops by
the connection that runs them; an interrupt tells it, through a second connection to the same database (the first
one is busy), to stop the loops of the interrupted connection.
"""

from __future__ import annotations

from typing import Any

import duckdb

__all__ = ["engine_connection_id", "interrupt_native_runs"]


def engine_connection_id(raw_con: Any) -> int | None:
    """The engine's id of the connection, read once the engine is loaded; None when the engine cannot tell."""
    try:
        row = raw_con.execute("SELECT vesk_connection_id()").fetchone()
    except duckdb.Error:
        return None
    return None if row is None else int(row[0])


def interrupt_native_runs(raw_con: Any, connection_id: int | None, asked_ns: int) -> None:
    """Stop the engine loops that the connection with ``connection_id`` started before ``asked_ns``.

    ``asked_ns`` is ``time.monotonic_ns()`` read before DuckDB's interrupt: a loop started later belongs to a
    statement that began after the interrupt, which DuckDB lets run, so the engine lets it run too.
    """
    if connection_id is None:
        return
    try:
        cursor = raw_con.cursor()
    except duckdb.Error:
        return  # a closed connection runs nothing
    try:
        cursor.execute("SELECT vesk_interrupt_native_runs(?, ?)", [connection_id, asked_ns]).fetchall()
    except duckdb.Error:
        pass  # an engine that is not loaded runs no loops
    finally:
        cursor.close()
