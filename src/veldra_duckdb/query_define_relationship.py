"""Calls of a relationship between two concepts written at once: the typed edge table is made when missing and the
call's edges are added to it."""

from __future__ import annotations

from typing import Any

from pandas import Series

from .compiler.utils import get_pk_column
from .concept import Concept
from .concept_helpers import ConceptReference
from .loader_helpers import quote_identifier


def _pk_sql_type(concept: Any) -> str:
    """The SQL type of the concept's key column."""
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _lookup_fields(argument: Any) -> dict:
    fields = getattr(argument, "__dict__", {}).get("lookup_fields")
    return fields if isinstance(fields, dict) else {}


def _subject_concept_name(subject: Any) -> Any:
    """The concept name of the call's subject: its own for a concept, its concept's for a reference or creation."""
    if isinstance(subject, Concept):
        return subject._concept_name
    state = getattr(subject, "__dict__", {})
    for holder in (state.get("concept"), state.get("_concept")):
        name = getattr(holder, "__dict__", {}).get("_concept_name") if holder is not None else None
        if name:
            return name
    return None


def _key_type(model: Any, concept_name: Any) -> str:
    concept = model._concepts.get(concept_name) if concept_name is not None else None
    return _pk_sql_type(concept) if concept is not None else "VARCHAR"


def apply_relationship_call(self: Any, cons: Any) -> None:
    """Add the edges of ``cons`` to its relationship's edge table, creating the table when it is missing."""
    from .compiler.path_rewrite import resolve_edge_fields
    from .query import Query

    model = self.model
    rel, args = cons.rel, list(cons.args)
    series_len = None
    for argument in args:
        for value in _lookup_fields(argument).values():
            if isinstance(value, (Series, list, tuple)):
                series_len = len(value)
                break
        if series_len is not None:
            break
    subject = args[0] if len(args) > 0 else None
    subject_name = _subject_concept_name(subject) if subject is not None else None
    table_name, source_col, target_col = resolve_edge_fields(rel, model, subject_name)
    table = quote_identifier(table_name)
    if target_col is not None and len(args) == 3:
        columns = [source_col, "field_1", target_col]
    elif target_col is not None:
        columns = [source_col, target_col]
    else:
        columns = [source_col]
    column_list = ", ".join(quote_identifier(c) for c in columns)
    source_type = _key_type(model, subject_name if subject_name else rel.source_concept_name)
    types = [source_type]
    if len(columns) == 3:
        types.append("VARCHAR")
    if target_col is not None:
        types.append(_key_type(model, rel.target_concept_name))
    definitions = ", ".join(f"{quote_identifier(c)} {t}" for c, t in zip(columns, types))
    model.con.execute(f"CREATE TABLE IF NOT EXISTS {table} ({definitions}, PRIMARY KEY ({column_list}))")
    insert_sql = f"INSERT OR IGNORE INTO {table} ({column_list}) VALUES ({', '.join('?' for _ in columns)})"
    if series_len is not None:
        value_columns = [_series_values(argument, series_len) for argument in args]
        rows = [tuple(values) for values in zip(*value_columns)]
    else:
        projections = [
            getattr(argument, get_pk_column(argument)) if isinstance(argument, (Concept, ConceptReference)) else argument
            for argument in args
        ]
        query = Query(model, self.filters).select(*projections)
        query._allow_cross_join = True
        frame = query.to_df()
        rows = [tuple(str(cell) for cell in row) for row in frame.itertuples(index=False, name=None)]
    rows = _with_stored_keys(model, rel, subject_name, args, rows, target_col is not None)
    if len(rows) > 0:
        model.con.executemany(insert_sql, rows)
    return None


def _with_stored_keys(model: Any, rel: Any, subject_name: Any, args: list, rows: list, has_target: bool) -> list:
    """The rows with their end keys as the bridge stores them: "<Concept>:<key>" on an end that holds
    hierarchy-wide keys, the bare key otherwise."""
    from .bridge_format import JoinTable, resolve_bridge_qualification
    from .loader_helpers import get_concept_class

    mapping = rel.bridge_for(subject_name) if subject_name else rel.mapped_to
    if not isinstance(mapping, JoinTable):
        return rows
    mapping = resolve_bridge_qualification(model, mapping, rel.source_concept_name, rel.target_concept_name)
    source_name = subject_name if subject_name else rel.source_concept_name
    target = get_concept_class(args[-1]) if len(args) > 1 else None
    target_name = target._concept_name if isinstance(target, Concept) else rel.target_concept_name
    qualified_rows = []
    for row in rows:
        row = list(row)
        if mapping.source_qualified is True:
            row[0] = f"{source_name}:{row[0]}"
        if has_target and mapping.target_qualified is True:
            row[-1] = f"{target_name}:{row[-1]}"
        qualified_rows.append(tuple(row))
    return qualified_rows


def _series_values(argument: Any, series_len: int) -> list:
    fields = _lookup_fields(argument)
    if len(fields) > 0:
        value = next(iter(fields.values()))
        if isinstance(value, (Series, list, tuple)):
            return [str(item) for item in value]
        return [str(value)] * series_len
    return [str(argument)] * series_len
