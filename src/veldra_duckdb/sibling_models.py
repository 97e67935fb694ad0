"""Models of one process over one database file follow each other's writes.

Two models opened on the same file share DuckDB's database, each through its own connection: a write through one is
in the tables the other reads, but not in what the other keeps (its rule-derived rows, its incremental views). Each write a model's connection sees is therefore noted on the other models of that file, and each
of them, at its next settle, takes it as a write it could not follow row by row: its rules are due again and the
views that read the written tables are built afresh.

Notes are only queued here (under a small lock of their own), never applied on the writer's thread: applying them
takes the other model's statement lock, and two models writing at once would each wait for the other's.
"""

from __future__ import annotations

import os
import threading
import weakref
from typing import Any

import duckdb

__all__ = ["follow_other_models_writes", "join_database", "other_models", "tell_other_models"]

_guard = threading.Lock()
_models_by_file: dict[str, "weakref.WeakSet[Any]"] = {}
_ANY_TABLE = None


def join_database(model: Any) -> None:
    """Enter ``model`` among the models of its database file (a database in memory is the model's own)."""
    try:
        row = model.con.execute(
            "SELECT path FROM duckdb_databases() WHERE database_name = current_database()").fetchone()
    except duckdb.InterruptException:
        raise
    except duckdb.Error:
        return
    path = None if row is None else row[0]
    if not isinstance(path, str) or path == "" or path == ":memory:":
        return
    key = os.path.realpath(path)
    with _guard:
        models = _models_by_file.setdefault(key, weakref.WeakSet())
        models.add(model)
    model.__dict__["_database_file"] = key


def other_models(model: Any) -> list:
    """The other live models of ``model``'s database file."""
    key = model.__dict__.get("_database_file") if model is not None else None
    if key is None:
        return []
    with _guard:
        return [other for other in _models_by_file.get(key, ()) if other is not model]


def tell_other_models(model: Any, tables: Any) -> None:
    """Note on the other models of ``model``'s file that ``tables`` (lower-case names; None: any) were written."""
    others = other_models(model)
    if len(others) == 0:
        return
    with _guard:
        for other in others:
            noted = other.__dict__.get("_written_by_other_models", frozenset())
            other.__dict__["_written_by_other_models"] = (
                _ANY_TABLE if noted is _ANY_TABLE or tables is _ANY_TABLE else noted | frozenset(tables))
    for other in others:
        # Flags only: the next settle of the other model evaluates its rules again.
        other._datalog_data_dirty = True
        if not getattr(other, "_evaluating_datalog", False):
            other.datalog_dirty = True


def follow_other_models_writes(model: Any) -> None:
    """Take in what other models of the file wrote since the last settle (the caller holds the statement lock)."""
    if "_written_by_other_models" not in model.__dict__:
        return
    with _guard:
        tables = model.__dict__.pop("_written_by_other_models", frozenset())
    from .compiler.datalog_fivm_bridge import after_users_write, rebuild_views, views_reading
    from .write_generation import note_write

    views = views_reading(model, tables)
    if len(views) > 0:
        rebuild_views(model, views)
    after_users_write(model, tables)
    note_write(model)
    model._datalog_data_dirty = True
    model.datalog_dirty = True
