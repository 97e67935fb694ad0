"""Calls of a relationship between two concepts written at once: the typed edge table is made when missing and the
call's edges are added to it."""

from __future__ import annotations

from typing import Any

from .compiler.utils import get_pk_column
from .concept import Concept
from .concept_helpers import ConceptReference
from .loader_helpers import quote_identifier


def _pk_sql_type(concept: Any) -> str:
    """The SQL type of the concept's key column."""
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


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
    subject = args[0] if len(args) > 0 else None
    subject_name = _subject_concept_name(subject) if subject is not None else None
    key_column = _foreign_key_column(model, rel, subject_name) if len(args) == 2 else None
    if key_column is not None:
        _write_foreign_keys(model, rel, args, key_column, _call_rows(self, model, args))
        return None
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
    from .link_set_inserts import insert_new_links

    insert_sql = insert_new_links(model, table_name, columns, f"VALUES ({', '.join('?' for _ in columns)})")
    rows = _with_stored_keys(model, rel, subject_name, args, _call_rows(self, model, args),
                             target_col is not None)
    if len(rows) > 0:
        model.con.executemany(insert_sql, rows)
    return None


def _call_rows(self: Any, model: Any, args: list) -> list:
    """The rows of key texts the call's arguments stand for, one value per argument (lists of values reach here as
    the columns of one frame, so a query pairs them element by element)."""
    from .query import Query

    projections = [
        getattr(argument, get_pk_column(argument)) if isinstance(argument, (Concept, ConceptReference)) else argument
        for argument in args
    ]
    query = Query(model, self.filters).select(*projections)
    query._allow_cross_join = True
    frame = query.to_df()
    return [tuple(str(cell) for cell in row) for row in frame.itertuples(index=False, name=None)]


def _foreign_key_column(model: Any, rel: Any, subject_name: Any) -> Any:
    """The (column, whether it lies on the source's table) of a member stored as a key column, else None."""
    from .bridge_format import JoinTable
    from .property import ForeignKey, Property

    if not getattr(rel, "is_concept_to_concept", False) or getattr(rel, "target_concept_name", None) is None:
        return None
    bridge_for = getattr(rel, "bridge_for", None)
    mapping = bridge_for(subject_name) if subject_name and callable(bridge_for) else rel.mapped_to
    if isinstance(mapping, JoinTable):
        return None
    if isinstance(rel, Property):
        if getattr(rel, "target_type", None) is not None:
            return None
        return (mapping.column_name if isinstance(mapping, ForeignKey) else rel.column_name), True
    if not isinstance(mapping, ForeignKey):
        return None
    return mapping.column_name, bool(rel.fk_on_source) or rel.source_concept_name == rel.target_concept_name


def _write_foreign_keys(model: Any, rel: Any, args: list, key_column: tuple, rows: list) -> None:
    """Write each (source key, target key) row into the member's key column and tell the engine of the edges."""
    from .loader_helpers import get_concept_class, notify_edge_values

    column, on_source = key_column
    source = model._concepts.get(_subject_concept_name(args[0]))
    if source is None:
        source = model._concepts[rel.source_concept_name]
    target = get_concept_class(args[1])
    if not isinstance(target, Concept):
        target = model._concepts[rel.target_concept_name]
    source_key, target_key = get_pk_column(source), get_pk_column(target)
    holder, holder_key = (source, source_key) if on_source else (target, target_key)
    update = (f"UPDATE {quote_identifier(holder.table_name)} SET {quote_identifier(column)} = ? "
              f"WHERE {quote_identifier(holder_key)} = ?")
    for source_value, target_value in rows:
        model.con.execute(update, [target_value, source_value] if on_source else [source_value, target_value])
        notify_edge_values(model, (target.table_name, column, target_key), source_value, target_value)
        notify_edge_values(model, (source.table_name, column, source_key), target_value, source_value)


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
