"""Per-connection cache of table column names, filled from the database catalog on first lookup."""

from __future__ import annotations

import weakref
from typing import Any, Callable

_CACHE_ATTR = "_table_columns_cache"

# raw DuckDB connection -> {lower-cased table name: [column names in ordinal order]}
_CACHES: "weakref.WeakKeyDictionary[Any, dict[str, list[str]]]" = weakref.WeakKeyDictionary()

_COLUMNS_SQL = (
    "SELECT database_name, schema_name, column_name FROM duckdb_columns() "
    "WHERE lower(table_name) = lower(?) AND NOT internal ORDER BY column_index"
)
_CURRENT_SCHEMA_SQL = "SELECT current_database(), current_schema()"
_PRIMARY_KEY_SQL = (
    "SELECT constraint_column_names FROM duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY' "
    "AND lower(table_name) = lower(?) AND database_name = current_database() AND schema_name = current_schema()"
)
_PRIMARY_KEYS_SQL = (
    "SELECT lower(table_name), constraint_column_names FROM duckdb_constraints() WHERE constraint_type = 'PRIMARY KEY' "
    "AND list_contains(?, lower(table_name)) AND database_name = current_database() "
    "AND schema_name = current_schema()"
)
# Primary keys share the per-connection cache under this prefix, which no table name starts with.
_PRIMARY_KEY_PREFIX = "\0primary key:"
# So do the identity columns' SQL types of a table the model made itself, under this one.
_KEY_TYPE_PREFIX = "\0key types:"


def _own_member(obj: Any, name: str) -> Any:
    """A member the object stores itself; never asks a proxy to forward the lookup."""
    try:
        return vars(obj).get(name)
    except TypeError:
        return None


def _stored_connection(owner: Any) -> Any:
    """The owner's ``con``: its own member, or a property its class defines (never a forwarded lookup)."""
    con = _own_member(owner, "con")
    if con is None and isinstance(getattr(type(owner), "con", None), property):
        try:
            con = owner.con
        except Exception:
            con = None
    return con


def _resolve_connection(owner: Any) -> Any:
    if owner is None:
        return None
    holder = _stored_connection(owner)
    obj = owner if holder is None else holder
    # A proxy keeps the raw connection in ``_con``; unwrap a short chain of such holders.
    for _ in range(3):
        inner = _own_member(obj, "_con")
        if inner is None or inner is obj:
            break
        obj = inner
    return obj


def _cache(owner: Any) -> dict[str, list[str]]:
    con = _resolve_connection(owner)
    if con is None:
        return {}
    try:
        columns_by_table = _CACHES.get(con)
        if columns_by_table is None:
            columns_by_table = {}
            _CACHES[con] = columns_by_table
    except TypeError:
        # Not weakly referenceable or not hashable: callers re-read on every lookup.
        return {}
    try:
        if _own_member(owner, _CACHE_ATTR) is not columns_by_table:
            setattr(owner, _CACHE_ATTR, columns_by_table)
    except Exception:
        pass  # an owner that refuses attributes keeps no shortcut; the per-connection cache still answers
    return columns_by_table


def _statement_runner(model: Any) -> Callable | None:
    con = getattr(model, "con", None)
    if con is None:
        return None
    run = getattr(con, "execute_catalog_neutral", None)
    return run if run is not None else getattr(con, "execute", None)


def get_columns(model: Any, table_name: str, run: Callable | None = None) -> list[str] | None:
    """Column names of ``table_name`` in declared order, or None when there is no such table.

    Read from the catalog with ``run`` (``run(sql, params)``) when given, else through the model's connection, which
    settles the rules before it reads."""
    if not table_name:
        return None
    columns_by_table = _cache(model)
    key = table_name.lower()
    cached = columns_by_table.get(key)
    if cached is not None:
        return cached
    if run is None:
        run = _statement_runner(model)
    if run is None:
        return None
    try:
        rows = run(_COLUMNS_SQL, [table_name]).fetchall()
    except Exception:
        return None
    if not rows:
        return None
    groups: dict[tuple[str, str], list[str]] = {}
    for database, schema, column in rows:
        groups.setdefault((database, schema), []).append(column)
    columns = next(iter(groups.values())) if len(groups) == 1 else _pick_owning_table(run, groups)
    columns_by_table[key] = columns
    return columns


def primary_key_columns(model: Any, table_name: str) -> frozenset[str]:
    """Lower-cased primary-key column names of ``table_name`` in the current schema; empty when it has none."""
    columns_by_table = _cache(model)
    key = _PRIMARY_KEY_PREFIX + table_name.lower()
    cached = columns_by_table.get(key)
    if cached is not None:
        return cached
    run = _statement_runner(model)
    if run is None:
        return frozenset()
    rows = run(_PRIMARY_KEY_SQL, [table_name]).fetchall()
    columns = frozenset(name.lower() for name in rows[0][0]) if len(rows) > 0 else frozenset()
    columns_by_table[key] = columns
    return columns


def prefetch_primary_keys(model: Any, table_names: list[str]) -> None:
    """Read into the cache, by one statement, the primary keys of those of ``table_names`` not cached yet: each
    later ``primary_key_columns`` of one of them asks nothing. Best effort: a failure leaves them to be asked one
    by one."""
    columns_by_table = _cache(model)
    wanted = sorted({name.lower() for name in table_names if name}
                    - {key[len(_PRIMARY_KEY_PREFIX):] for key in columns_by_table if key.startswith(_PRIMARY_KEY_PREFIX)})
    run = _statement_runner(model)
    if len(wanted) < 2 or run is None:
        return
    try:
        rows = run(_PRIMARY_KEYS_SQL, [wanted]).fetchall()
    except Exception:
        return
    found = {str(table).lower(): frozenset(name.lower() for name in columns) for table, columns in rows}
    for table in wanted:
        columns_by_table[_PRIMARY_KEY_PREFIX + table] = found.get(table, frozenset())


def _pick_owning_table(run: Callable, groups: dict[tuple[str, str], list[str]]) -> list[str]:
    """The one table an unqualified name means when several databases or schemas hold it."""
    try:
        row = run(_CURRENT_SCHEMA_SQL).fetchone()
    except Exception:
        row = None
    if row:
        current = (row[0], row[1])
        if current in groups:
            return groups[current]
        in_schema = [key for key in groups if key[1] == current[1]]
        if len(in_schema) == 1:
            return groups[in_schema[0]]
    return groups[min(groups)]


def column_exists(model: Any, table_name: str, column_name: str) -> bool:
    if not column_name:
        return False
    columns = get_columns(model, table_name)
    if columns is None:
        return False
    wanted = column_name.lower()
    return any(name.lower() == wanted for name in columns)


def note_column_added(owner: Any, table_name: str, column_name: str) -> None:
    """Extend an already cached column list in place; an uncached table stays uncached."""
    if not table_name or not column_name:
        return
    columns = _cache(owner).get(table_name.lower())
    if columns is None:
        return
    wanted = column_name.lower()
    if not any(name.lower() == wanted for name in columns):
        columns.append(column_name)


def note_table_created(owner: Any, table_name: str, columns: list[str], primary_key: list[str]) -> None:
    """Cache the columns and primary key of a table the caller has just created with exactly those."""
    if not table_name:
        return
    cache = _cache(owner)
    cache[table_name.lower()] = list(columns)
    cache[_PRIMARY_KEY_PREFIX + table_name.lower()] = frozenset(str(column).lower() for column in primary_key)


def note_key_types(owner: Any, table_name: str, key_types: dict) -> None:
    """Cache the SQL type of each identity column (name -> type) of a table the caller has just made with them;
    forgotten with the table's other entries at its next DDL."""
    if not table_name:
        return
    _cache(owner)[_KEY_TYPE_PREFIX + table_name.lower()] = {str(name).lower(): str(kind).upper()
                                                            for name, kind in key_types.items()}


def key_column_type(owner: Any, table_name: str, column_name: str) -> str | None:
    """The SQL type the model made ``table_name``'s identity column ``column_name`` with, upper-cased; None when
    the model did not make the table itself or DDL has touched it since."""
    if not table_name or not column_name:
        return None
    types = _cache(owner).get(_KEY_TYPE_PREFIX + table_name.lower())
    return None if types is None else types.get(column_name.lower())


def invalidate(owner: Any, table_name: str) -> None:
    if not table_name:
        return
    cache = _cache(owner)
    cache.pop(table_name.lower(), None)
    cache.pop(_PRIMARY_KEY_PREFIX + table_name.lower(), None)
    cache.pop(_KEY_TYPE_PREFIX + table_name.lower(), None)


def invalidate_all(owner: Any) -> None:
    _cache(owner).clear()
