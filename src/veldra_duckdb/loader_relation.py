"""The relationship fact loader: one relationship fact of a ``define`` becomes a foreign-key update or
join-table rows, and the engine hears of each written link in both directions.

Both ends given as columns of one frame write every row of it with one statement over the registered
view; both ends given as single keys write one link. A fact that cannot be placed (no member of its
name, a mapping of another kind, a missing key) writes nothing.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from .inherited_storage import holder_table
from .link_set_inserts import insert_new_links
from .loader_helpers import (
    bridge_keys_sql,
    frame_lookup_subselect,
    get_concept_class,
    is_column_reference,
    lookup_fields_of,
    notify_edge,
    notify_edge_values,
    quote_identifier,
    source_of,
    sql_literal,
)
from .node_dispatch import is_exactly
from .member_endpoints import refuse_outside_union


class _CallAsFact:
    """A relationship call ``rel(source, target)`` seen as a relationship fact."""

    def __init__(self, call: Any) -> None:
        self.relationship_name = call.rel.name
        self._source = call.args[0]
        self._target = call.args[1] if len(call.args) > 1 else None


def _pk_column(concept: Any) -> str:
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _end_value(end: Any, key_column: str) -> Any:
    fields = lookup_fields_of(end)
    if fields:
        return next(iter(fields.values()))
    if is_column_reference(end):
        return end
    properties = end.__dict__.get("_properties") if hasattr(end, "__dict__") else None
    if isinstance(properties, dict) and key_column in properties:
        return properties[key_column]
    return None


def _key_of_literal_lookup(model: Any, end: Any, concept: Any, key_column: str, value: Any, fact_name: str) -> Any:
    """The key of the row a literal lookup on other fields than the key finds; ``value`` for any other end.

    Raises ``ValueError`` when such a lookup matches no row or more than one, before anything is written.
    """
    from .loader_helpers import _lookup_subselect, _literal_lookup_condition

    fields = lookup_fields_of(end)
    if len(fields) == 0 or any(is_column_reference(v) or isinstance(v, pd.Series) for v in fields.values()):
        return value
    if set(fields) == {key_column}:
        from .loader_unmatched import refuse_unmatched_literal_lookup

        refuse_unmatched_literal_lookup(model, end, f"model.define({fact_name}(...))", fact_name)
        return value
    found = model.con.execute(_lookup_subselect(end, _literal_lookup_condition)[1:-1] + " LIMIT 2").fetchall()
    if len(found) != 1:
        listed = ", ".join(f"{field}={field_value!r}" for field, field_value in fields.items())
        what = "matches no row" if len(found) == 0 else "matches more than one row"
        raise ValueError(f"{concept._concept_name}.lookup({listed}) {what}: a relationship fact needs exactly one "
                         "row to link. Nothing was written.")
    return found[0][0]


def _member_of(source_concept: Any, name: str) -> Any:
    member = source_concept.properties.get(name)
    if member is not None:
        return member
    for parent in source_concept.extends:
        member = parent.properties.get(name)
        if member is not None:
            return member
    return None


class _Fact:
    """The ends, member and mapping of one relationship fact."""

    def __init__(self, model: Any, rule: Any) -> None:
        from .bridge_format import JoinTable
        from .property import ForeignKey

        self.model = model
        self.source_end, self.target_end = rule._source, rule._target
        self.source = get_concept_class(self.source_end)
        self.target = get_concept_class(self.target_end)
        self.source_pk = _pk_column(self.source)
        self.target_pk = _pk_column(self.target)
        self.src_val = _end_value(self.source_end, self.source_pk)
        self.tgt_val = _end_value(self.target_end, self.target_pk)
        name = rule.relationship_name
        self.src_val = _key_of_literal_lookup(model, self.source_end, self.source, self.source_pk, self.src_val, name)
        self.tgt_val = _key_of_literal_lookup(model, self.target_end, self.target, self.target_pk, self.tgt_val, name)
        self.member = _member_of(self.source, rule.relationship_name)
        mapping = None
        if self.member is not None:
            bridge_for = getattr(self.member, "bridge_for", None)
            mapping = bridge_for(self.source._concept_name) if callable(bridge_for) else self.member.mapped_to
        self.mapping = mapping
        self.is_foreign_key = isinstance(mapping, ForeignKey)
        self.is_join_table = isinstance(mapping, JoinTable)
        self.is_union_typed = bool(getattr(self.member, "_is_union_typed", False))
        self.on_source = is_exactly(self.member, "Property") or bool(getattr(self.member, "fk_on_source", False)) or (
            self.member is not None and self.member.target_concept_name == self.member.source_concept_name)

    def foreign_key_triples(self) -> tuple:
        column = self.mapping.column_name
        return ((self.target.table_name, column, self.target_pk), (self.source.table_name, column, self.source_pk))


def _frame_columns(model: Any, fact: _Fact) -> tuple:
    """(wrapper, source column, target column) of a frame-driven fact: the column an end reads from the frame, None
    for an end given as a single key; the wrapper is None when no end reads a frame."""
    df_wrapper, columns = None, []
    for value, default in ((fact.src_val, "source_id"), (fact.tgt_val, "target_id")):
        if isinstance(value, pd.Series):
            columns.append(value.name if value.name else default)
        elif is_column_reference(value):
            df_wrapper = value.wrapper
            columns.append(value.name)
        else:
            columns.append(None)
    if isinstance(fact.src_val, pd.Series) and isinstance(fact.tgt_val, pd.Series):
        df_wrapper = model.data(pd.DataFrame({columns[0]: fact.src_val, columns[1]: fact.tgt_val}))
    return df_wrapper, columns[0], columns[1]


def _end_key_sql(end: Any, key_column: str, value: Any, column: Any, view: str) -> str:
    """The key of the entity an end names in a row of the frame ``view``: the frame's column, the key of the row a
    lookup by other fields than the key finds, or the single key the end gives."""
    if column is None:
        return sql_literal(value)
    if _is_lookup_end(end) and list(lookup_fields_of(end)) != [key_column]:
        return frame_lookup_subselect(end, view)
    return f"{view}.{quote_identifier(column)}"


def _write_from_frame(model: Any, fact: _Fact, df_wrapper: Any, src_col_name: Any, tgt_col_name: Any) -> None:
    view = source_of(model, df_wrapper)
    from .loader_unmatched import refuse_unmatched_frame_ends

    refuse_unmatched_frame_ends(model, (fact.source_end, fact.target_end), view,
                                f"model.define({fact.member.name}(...))", fact.member.name)
    src = _end_key_sql(fact.source_end, fact.source_pk, fact.src_val, src_col_name, view)
    tgt = _end_key_sql(fact.target_end, fact.target_pk, fact.tgt_val, tgt_col_name, view)
    tgt_table = quote_identifier(fact.target.table_name)
    src_key, tgt_key = quote_identifier(fact.source_pk), quote_identifier(fact.target_pk)
    from_sql = f" FROM {view}"
    if fact.is_foreign_key:
        fk_col = quote_identifier(fact.mapping.column_name)
        src_table = quote_identifier(holder_table(model, fact.source, fact.member))
        if fact.on_source or fact.is_union_typed:
            from .loader_one_value_per_key import refuse_two_member_values_per_key

            refuse_two_member_values_per_key(model, fact.source._concept_name, fact.member.name, fact.source_pk, view,
                                             src, tgt)
        if fact.is_union_typed:
            refuse_outside_union(fact.member, fact.target)
            model.con.execute(f"UPDATE {src_table} SET {fk_col} = CAST({tgt} AS VARCHAR) FROM {view} "
                              f"WHERE {src_table}.{src_key} = {src};")
            return
        if fact.on_source:
            model.con.execute(f"UPDATE {src_table} SET {fk_col} = {tgt} FROM {view} WHERE {src_table}.{src_key} = {src};")
        else:
            model.con.execute(f"UPDATE {tgt_table} SET {fk_col} = {src} FROM {view} WHERE {tgt_table}.{tgt_key} = {tgt};")
        to_target, to_source = fact.foreign_key_triples()
        notify_edge(model, to_target, src, tgt, from_sql)
        notify_edge(model, to_source, tgt, src, from_sql)
    elif fact.is_join_table:
        mapping = fact.mapping
        source_key_sql, target_key_sql = bridge_keys_sql(mapping, fact.source, fact.target, src, tgt)
        model.con.execute(insert_new_links(
            model, mapping.table_name, [mapping.target_key, mapping.source_key],
            f"SELECT {target_key_sql}, {source_key_sql} FROM {view} "
            f"WHERE ({src}) IS NOT NULL AND ({tgt}) IS NOT NULL"))  # a missing end is no link
        notify_edge(model, (mapping.table_name, mapping.target_key, mapping.source_key), tgt, src, from_sql)
        notify_edge(model, (mapping.table_name, mapping.source_key, mapping.target_key), src, tgt, from_sql)


def _is_lookup_end(end: Any) -> bool:
    return is_exactly(end, "ConceptReference") and len(lookup_fields_of(end)) > 0


def _write_literal(model: Any, fact: _Fact) -> None:
    source_value, target_value = fact.src_val, fact.tgt_val
    if source_value is None or target_value is None:
        return
    src_lit, tgt_lit = sql_literal(source_value), sql_literal(target_value)
    src_table, tgt_table = quote_identifier(fact.source.table_name), quote_identifier(fact.target.table_name)
    src_key, tgt_key = quote_identifier(fact.source_pk), quote_identifier(fact.target_pk)
    if fact.is_foreign_key:
        fk_col = quote_identifier(fact.mapping.column_name)
        src_table = quote_identifier(holder_table(model, fact.source, fact.member))
        if fact.is_union_typed:
            refuse_outside_union(fact.member, fact.target)
            model.con.execute(
                f"UPDATE {src_table} SET {fk_col} = CAST({tgt_lit} AS VARCHAR) WHERE {src_key} = {src_lit};")
            return
        if fact.on_source:
            model.con.execute(f"UPDATE {src_table} SET {fk_col} = {tgt_lit} WHERE {src_key} = {src_lit};")
        else:
            model.con.execute(f"UPDATE {tgt_table} SET {fk_col} = {src_lit} WHERE {tgt_key} = {tgt_lit};")
        to_target, to_source = fact.foreign_key_triples()
        notify_edge_values(model, to_target, source_value, target_value)
        notify_edge_values(model, to_source, target_value, source_value)
    elif fact.is_join_table:
        mapping = fact.mapping
        source_key_sql, target_key_sql = bridge_keys_sql(mapping, fact.source, fact.target, src_lit, tgt_lit)
        model.con.execute(insert_new_links(model, mapping.table_name, [mapping.source_key, mapping.target_key],
                                           f"VALUES ({source_key_sql}, {target_key_sql})"))
        notify_edge_values(model, (mapping.table_name, mapping.target_key, mapping.source_key),
                           target_value, source_value)
        notify_edge_values(model, (mapping.table_name, mapping.source_key, mapping.target_key),
                           source_value, target_value)


def _load_relationship_fact(model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Write one relationship fact (or a relationship call given as a fact) and notify the engine's edges.

    A union-typed member refuses a target outside its union with ``ValueError`` before anything is written;
    database errors propagate.
    """
    if is_exactly(rule, "RelationshipCall"):
        from .loader_weighted_link import weighted_link_fact, write_weighted_link

        weighted = weighted_link_fact(rule)
        if weighted is not None:
            write_weighted_link(model, rule, weighted)
            return
        if len(rule.args) > 2:
            _write_wide_literal(model, rule)
            return
        rule = _CallAsFact(rule)
    fact = _Fact(model, rule)
    df_wrapper, src_col, tgt_col = _frame_columns(model, fact)
    if df_wrapper is not None:
        if fact.member is not None:
            _write_from_frame(model, fact, df_wrapper, src_col, tgt_col)
        return
    if fact.member is not None:
        _write_literal(model, fact)


def _write_wide_literal(model: Any, call: Any) -> None:
    """Write one row of a relationship of three or more ends: source key, "field_1", ..., target key.

    Every end must name one entity (a lookup or an entity with its key); ends read from frames or columns are
    refused with ``ValueError`` before anything is written.
    """
    from .compiler.datalog_heads_stored import _concept_of
    from .compiler.path_rewrite import resolve_edge_fields

    table, source, target = resolve_edge_fields(call.rel, model)
    columns = [source] + [f"field_{i}" for i in range(1, len(call.args) - 1)] + [target]
    keys = []
    for position, end in enumerate(call.args):
        concept = _concept_of(end)
        value = None if concept is None else _end_value(end, _pk_column(concept))
        if value is None or is_column_reference(value) or isinstance(value, pd.Series):
            raise ValueError(f"End {position + 1} of the fact '{call.rel.name}' does not name one entity: a "
                             f"relationship of {len(call.args)} ends is written from lookups of single entities, "
                             f"or through a conditional rule")
        keys.append(_key_of_literal_lookup(model, end, concept, _pk_column(concept), value, call.rel.name))
    model.con.execute(insert_new_links(model, table, columns, f"VALUES ({', '.join(sql_literal(k) for k in keys)})"))
