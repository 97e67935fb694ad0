"""Models of one process over one database file follow each other's writes.

Two models opened on the same file share DuckDB's database, each through its own connection: a write through one is
in the tables the other reads, but not in what the other keeps (its rule-derived rows, its incremental views). Each write a model's connection sees is therefore noted on the other models of that file, and each
of them, at its next settle, takes it as a write it could not follow row by row: its rules are due again and the
views that read the written tables are built afresh.

Notes are only queued here (under a small lock of their own), never applied on the writer's thread: applying them
takes the other model's statement lock, and two models writing at once would each wait for the other's.

Connections that are no model's (a plain `duckdb.connect(path)` beside the model: DuckDB gives it the same database)
tell nobody. Their commits are seen on the file instead: every commit that changes data appends to the database's
write-ahead log, and a checkpoint rewrites the database file, so the two files' sizes, times and inodes (one `stat`
each) change with every such commit. Each outermost hold of a model's statement lock looks at them first: a change
since the model last looked is taken as a write to any table by another connection. A hold in which the model wrote
itself (a statement that may write, an evaluation of its rules) takes the files as they are at its end for its own
writes; a hold inside an open transaction of the model's connection takes nothing, since that transaction's reads do
not see what others commit meanwhile (the look after it ends follows them, and the model's own commit with them).
"""

from __future__ import annotations

import os
import threading
import weakref
from typing import Any

import duckdb

from .write_generation import write_generation

__all__ = [
    "follow_other_models_writes",
    "join_database",
    "leave_database",
    "look_at_the_file",
    "note_own_write",
    "other_models",
    "tell_other_models",
    "took_own_write",
    "took_the_file",
]

_guard = threading.Lock()
_models_by_file: dict[str, "weakref.WeakSet[Any]"] = {}
_ANY_TABLE = None
_NOT_LOOKED = object()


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
    model.__dict__["_database_files"] = (path, path + ".wal")  # DuckDB names the log after the path it reports
    model.__dict__["_database_files_seen"] = _files_state(model)  # what the model derives later follows these


def leave_database(model: Any) -> None:
    """Take ``model`` out of the models of its file: its connection is closed, so it neither reads nor derives again
    and what other models write later is no work of its own."""
    key = model.__dict__.get("_database_file")
    if key is None:
        return
    with _guard:
        models = _models_by_file.get(key)
        if models is not None:
            models.discard(model)
        model.__dict__.pop("_written_by_other_models", None)


def _file_state(name: str) -> Any:
    try:
        found = os.stat(name)
    except FileNotFoundError:
        return None
    except OSError as error:
        return ("unreadable", error.errno)
    return found.st_size, found.st_mtime_ns, found.st_ctime_ns, found.st_ino


def _files_state(model: Any) -> Any:
    names = model.__dict__.get("_database_files")
    return None if names is None else tuple(_file_state(name) for name in names)


def _own_writes(model: Any) -> tuple:
    return write_generation(model), model.__dict__.get("_own_write_count", 0)


def note_own_write(model: Any) -> None:
    """The model is about to write through a connection of its own (its engine's, for an evaluation)."""
    if model is not None:
        model.__dict__["_own_write_count"] = model.__dict__.get("_own_write_count", 0) + 1


def _note_outside_write(model: Any) -> None:
    with _guard:
        model.__dict__["_written_by_other_models"] = _ANY_TABLE
    model._datalog_data_dirty = True
    if not getattr(model, "_evaluating_datalog", False):
        model.datalog_dirty = True


def look_at_the_file(model: Any, transaction_open: bool) -> Any:
    """At the start of an outermost hold of one of ``model``'s statement locks: note a write by a connection that is
    no model's if the database files changed since the model last took them. Returns what `took_the_file` needs
    at the hold's end (None for a database in memory)."""
    if model is None or "_database_files" not in model.__dict__:
        return None
    state = _files_state(model)
    seen = model.__dict__.get("_database_files_seen", _NOT_LOOKED)
    if seen is _NOT_LOOKED:
        model.__dict__["_database_files_seen"] = state  # nothing derived yet can be older than this
    elif state != seen:
        _note_outside_write(model)
        if not transaction_open:
            model.__dict__["_database_files_seen"] = state
    return _own_writes(model), transaction_open


def took_own_write(model: Any, transaction_open: bool) -> None:
    """Just after a write of the model's own, in a hold that looked at the files first: they hold that write."""
    if model is not None and "_database_files" in model.__dict__ and not transaction_open:
        model.__dict__["_database_files_seen"] = _files_state(model)


def took_the_file(model: Any, look: Any, transaction_open: bool) -> None:
    """At the end of the hold that `look_at_the_file` began: when the model wrote in it, outside any transaction of
    its connection, the files as they are now hold its own writes."""
    if look is None:
        return
    before, opened = look
    if opened or transaction_open or _own_writes(model) == before:
        return
    model.__dict__["_database_files_seen"] = _files_state(model)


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
