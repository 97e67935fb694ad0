"""Concept tables: creation or adoption, identity-type checks, and the engine registration of a concept."""

from __future__ import annotations

import warnings
from typing import Any

from .loader_helpers import quote_identifier, validate_sql_type_name

_UUID_ID_COLUMN_TYPE = " VARCHAR DEFAULT (uuid()::VARCHAR)"

# SQL type heads by family, consulted in this order; a head belongs to one family at most.
_TYPE_FAMILIES: dict[str, frozenset[str]] = {
    "integer": frozenset({
        "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
        "UBIGINT", "UHUGEINT", "INT1", "INT2", "INT4", "INT8", "INT", "SHORT", "LONG", "SIGNED",
    }),
    "fractional": frozenset({"DECIMAL", "NUMERIC", "REAL", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE"}),
    "string": frozenset({"VARCHAR", "CHAR", "BPCHAR", "TEXT", "STRING", "UUID", "ENUM"}),
    "boolean": frozenset({"BOOLEAN", "BOOL", "LOGICAL"}),
    "temporal": frozenset({
        "DATE", "TIME", "TIMETZ", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_S", "TIMESTAMP_MS",
        "TIMESTAMP_NS", "DATETIME", "INTERVAL",
    }),
    "binary": frozenset({"BLOB", "BYTEA", "BINARY", "VARBINARY", "BIT"}),
}
_TYPE_HEAD_CUTS = ("(", "[", "<", " ")


def _is_concept(value: Any) -> bool:
    # Looked up on the class: a concept answers unknown instance attributes with member lookups.
    return callable(getattr(type(value), "get_identity_scheme", None))


def _identity_key_sql_type(type_value: Any) -> str:
    if _is_concept(type_value):
        return _resolve_concept_identity_sql_type(type_value)
    sql_type = getattr(type_value, "sql_type", None)
    return sql_type if sql_type is not None else "VARCHAR"


def _resolve_concept_identity_sql_type(target_concept: Any, _seen: tuple = ()) -> str:
    """SQL type of a column that holds a key of ``target_concept``, from the declarations alone.

    One key: its type (a concept-typed key is followed down the chain); several keys: VARCHAR (the
    generated text key); no key: the single key type shared by the direct subtypes that have one key,
    else VARCHAR. Raises ``ValueError`` when concept-typed identities lead back to a concept.
    """
    if any(target_concept is seen for seen in _seen):
        chain = " -> ".join(repr(c._concept_name) for c in (*_seen, target_concept))
        raise ValueError(
            f"Concept {target_concept._concept_name!r} is keyed, through its identity, by itself "
            f"({chain}), so no column type can hold its key. Give one of these concepts an identity "
            "of a primitive type."
        )
    seen = (*_seen, target_concept)
    id_scheme = target_concept.get_identity_scheme()
    if len(id_scheme) == 1:
        (value,) = id_scheme.values()
        if _is_concept(value):
            return _resolve_concept_identity_sql_type(value, seen)
        sql_type = getattr(value, "sql_type", None)
        return sql_type if sql_type is not None else "VARCHAR"
    if len(id_scheme) > 1:
        return "VARCHAR"

    from .expression import declares_direct_supertype

    subtype_types = {
        _resolve_concept_identity_sql_type(sub, seen)
        for sub in list(target_concept.model._concepts.values())
        if declares_direct_supertype(sub, target_concept) and len(sub.get_identity_scheme()) == 1
    }
    if len(subtype_types) == 1:
        return next(iter(subtype_types))
    return "VARCHAR"


def _table_exists(concept: Any) -> bool:
    try:
        rows = concept.model.con.execute_catalog_neutral(
            "SELECT * FROM information_schema.tables WHERE table_name = ?"
            " AND table_catalog = current_database() AND table_schema = current_schema()",
            [concept.table_name.lower()],
        ).fetchall()
    except Exception:
        return False
    return len(rows) > 0


def _create_table_sql(concept: Any, identity: dict, extra_columns: dict | None = None) -> str:
    """The CREATE TABLE of the concept's identity; `extra_columns` (name -> SQL type) are made with it."""
    from .composite_key import composite_key_sql

    table_name = concept.table_name
    col_defs: list[str] = []
    pk_cols: list[str] = []
    for prop_name, prop_type in identity.items():
        sql_type = _identity_key_sql_type(prop_type)
        validate_sql_type_name(sql_type, context=f"{table_name}.{prop_name}")
        col_defs.append(f"{quote_identifier(prop_name)} {sql_type}")
        pk_cols.append(quote_identifier(prop_name))
    id_column = quote_identifier("id")
    if len(identity) > 1 and "id" not in identity:
        concat_expr = composite_key_sql([quote_identifier(k) for k in identity])
        col_defs.append(f"{id_column} VARCHAR GENERATED ALWAYS AS ({concat_expr})")
    if not identity:
        col_defs.append(id_column + _UUID_ID_COLUMN_TYPE)
        pk_cols.append(id_column)
    for column, sql_type in (extra_columns or {}).items():
        validate_sql_type_name(sql_type, context=f"{table_name}.{column}")
        col_defs.append(f"{quote_identifier(column)} {sql_type}")
    return (
        f"CREATE TABLE IF NOT EXISTS {quote_identifier(table_name)} "
        f"({', '.join(col_defs)}, PRIMARY KEY ({', '.join(pk_cols)}));"
    )


def _note_created_table(concept: Any, identity: dict, extra_columns: dict) -> None:
    """Cache the columns and key of the table `_create_table_sql` has just made: the members that come next find
    their columns there without asking the catalog."""
    from .column_cache import note_table_created

    columns = list(identity)
    if len(identity) > 1 and "id" not in identity:
        columns.append("id")
    key = list(identity) if identity else ["id"]
    if not identity:
        columns.append("id")
    note_table_created(concept.model, concept.table_name, columns + list(extra_columns), key)


def _note_key_types(concept: Any, identity: dict) -> None:
    """Cache the types the identity columns of the table just made have (those `_create_table_sql` wrote)."""
    from .column_cache import note_key_types

    note_key_types(concept.model, concept.table_name,
                   {name: _identity_key_sql_type(kind) for name, kind in identity.items()})


def _registered_key_columns(concept: Any, identity: dict) -> str:
    pk_cols: list[str] = []
    for key in identity:
        member = concept.properties.get(key)
        column = getattr(member, "column_name", None) if member is not None else None
        pk_cols.append(column if column is not None else key)
    return ",".join(pk_cols) if pk_cols else "id"


def _queue_concept_registration(concept: Any, identity: dict) -> None:
    from .catalog_batch import queue, unqueue

    from .compiler.catalog_sync import rows_keyed

    pkeys_str = _registered_key_columns(concept, identity)
    parents_str = ",".join(parent._concept_name for parent in concept.extends)
    queue(concept.model, "vesk_register_concept",
          (concept._concept_name, concept.table_name, pkeys_str, parents_str))
    # The mark follows the registration it belongs to: one queued for an earlier registration is dropped.
    if rows_keyed(concept, pkeys_str.split(",")):
        queue(concept.model, "vesk_mark_concept_rows_keyed", (concept._concept_name,))
    else:
        unqueue(concept.model, "vesk_mark_concept_rows_keyed", (concept._concept_name,))


def sync_concept_schema(concept: Any) -> None:
    """Create the concept's table, or adopt and check an existing one, then queue its registration.

    Raises the ``ValueError`` of ``validate_sql_type_name`` for an identity key whose type is not a plain
    type name (before any statement runs), and DuckDB's error for a failing CREATE TABLE. The existence
    check, the identity check of an adopted table and the registration are best effort.
    """
    from .read_only_database import database_is_read_only

    # A caller that has just seen no table or view of the concept's name hands over the columns to make with it.
    absent_columns = concept.__dict__.pop("_absent_table_columns", None)
    exists = False if absent_columns is not None else _table_exists(concept)
    concept._table_pre_existed = exists
    identity = concept.get_identity_scheme()
    if exists:
        try:
            _warn_on_brownfield_identity_type_mismatch(concept, identity)
        except Exception:
            pass  # the warning is advice only; adopting the existing table goes on without it
    elif not database_is_read_only(concept.model):
        concept.model.con.execute(_create_table_sql(concept, identity, absent_columns))
        concept.model.__dict__.setdefault("_created_tables", set()).add(concept.table_name.lower())
        _note_key_types(concept, identity)
        if absent_columns is not None:
            _note_created_table(concept, identity, absent_columns)
    # A table missing from a database opened read-only is left missing, as a member's is: it holds no rows to read,
    # and a query that reads it fails with DuckDB's error naming it.
    try:
        _queue_concept_registration(concept, identity)
    except Exception:
        pass  # best effort: the next catalog resync registers the concept again


def _type_family(sql_type: Any) -> str | None:
    """Family of a SQL type spelling ("integer", "string", ...), or None when it is not recognised."""
    if not sql_type:
        return None
    head = str(sql_type).strip().upper()
    for cut in _TYPE_HEAD_CUTS:
        position = head.find(cut)
        if position > 0:
            head = head[:position]
    for family, heads in _TYPE_FAMILIES.items():
        if head in heads:
            return family
    return None


def _checked_column_name(concept: Any, key: str) -> str:
    try:
        member = concept.properties.get(key)
        column = getattr(member, "column_name", None) if member is not None else None
        return column if column else key
    except Exception:
        return key


def _warn_on_brownfield_identity_type_mismatch(concept: Any, identity: dict) -> None:
    """Warn once when declared identity types disagree in family with the real columns of an adopted table."""
    if not identity:
        return
    try:
        rows = concept.model.con.execute(f"PRAGMA table_info({quote_identifier(concept.table_name)})").fetchall()
    except Exception:
        return
    real_types = {str(row[1]).lower(): row[2] for row in rows}
    if not real_types:
        return
    mismatches: list[str] = []
    for key, declared in identity.items():
        column = _checked_column_name(concept, key)
        real_type = real_types.get(str(column).lower())
        if real_type is None:
            continue
        if _is_concept(declared):
            declared_sql = _resolve_concept_identity_sql_type(declared)
        else:
            declared_sql = getattr(declared, "sql_type", None)
        if not declared_sql:
            continue
        declared_family, real_family = _type_family(declared_sql), _type_family(real_type)
        if declared_family is None or real_family is None or declared_family == real_family:
            continue
        mismatches.append(f"{key!r} declared {declared_sql} but column {column!r} is {real_type}")
    if not mismatches:
        return
    warnings.warn(
        f"vesk: concept {concept._concept_name!r} is declared over the pre-existing table "
        f"{concept.table_name!r} with an identify_by type that disagrees with the real column: "
        f"{'; '.join(mismatches)}. Comparisons still work (DuckDB casts across types), but the model's "
        "idea of the key's type is what propagates to generated identity columns and to any concept keyed "
        "on this one, so the two will stay out of step. Declare the type the column actually has, or "
        "change the column.",
        UserWarning,
        stacklevel=2,
    )
