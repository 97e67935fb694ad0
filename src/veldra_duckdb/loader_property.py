"""The property loader: member values of new entities, and member facts ``P(source)(target)`` of a ``define``.

A member fact is written by the first case that applies: both ends keyed by literal lookups (one
parameterised statement), a plain value of a column-stored member (count, then UPDATE or INSERT), a
target looked up through a member of the source concept (one join statement), or the rows of a driving
frame (one set-based statement, then the engine's edge notifications). Otherwise nothing is written.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from .inherited_rows import lookup_match_sql, lookup_rows_sql
from .inherited_storage import (
    holder_concept,
    holder_table,
    keeps_own_copy,
    key_owner_name,
)
from .loader_float_range import float_type, refuse_double_overflow
from .loader_integer_range import refuse_out_of_range
from .loader_whole_numbers import integer_type, refuse_fractions
from .link_set_inserts import insert_new_links
from .loader_helpers import (
    _WRITABLE_SCALARS,
    RenderedSQL,
    as_host_scalar,
    bridge_keys_sql,
    frame_lookup_subselect,
    get_concept_class,
    is_column_reference,
    lookup_fields_of,
    notify_edges_both_ways,
    quote_identifier,
    source_of,
    sql_literal,
)
from .node_dispatch import is_exactly


def _pk_column(concept: Any) -> str:
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _mapping_kinds(mapping: Any) -> tuple:
    from .bridge_format import JoinTable
    from .property import ForeignKey

    return isinstance(mapping, JoinTable), isinstance(mapping, ForeignKey)


def _is_writable(value: Any) -> bool:
    return isinstance(value, _WRITABLE_SCALARS)


def _literal_lookup(ref: Any) -> list | None:
    """The (field, plain value) pairs of a lookup whose every value is a writable scalar; else None."""
    fields = lookup_fields_of(ref)
    if not fields:
        return None
    pairs = [(field, as_host_scalar(value)) for field, value in fields.items()]
    return pairs if all(_is_writable(value) for _, value in pairs) else None


def _first_concept_row(concept: Any, concept_literal_rows: dict) -> dict:
    rows = concept_literal_rows.setdefault(concept, [])
    if not rows:
        rows.append({})
    return rows[0]


def _load_property_definition(model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Record a member value of new entities in the concept's first queued row (no statement runs).

    A frame column makes its wrapper drive the concept's rows; any other value is queued as rendered SQL.
    """
    prop_ref = rule.prop_ref
    concept = get_concept_class(prop_ref.concept_ref)
    column = prop_ref.prop_obj.column_name
    value = rule.value
    if isinstance(value, tuple) and len(value) == 0:
        value = True
    row = _first_concept_row(concept, concept_literal_rows)
    if is_column_reference(value):
        concept_df[concept] = value.wrapper
        row[column] = value.name
    else:
        row[column] = RenderedSQL(sql_literal(value))


class _MemberFact:
    """The operands of one member fact ``P(source)(target)``, as the write cases read them."""

    def __init__(self, rule: Any) -> None:
        self.prop_ref = rule.prop_ref
        self.source_ref = self.prop_ref.concept_ref
        self.target_ref = rule.target
        if isinstance(self.target_ref, tuple) and len(self.target_ref) == 2:
            self.source_ref, self.target_ref = self.target_ref
        self.prop = self.prop_ref.prop_obj
        try:
            source_concept_name = getattr(get_concept_class(self.source_ref), "_concept_name", None)
        except Exception:
            source_concept_name = None
        bridge_for = getattr(self.prop, "bridge_for", None)
        if source_concept_name and callable(bridge_for):
            self.mapping = bridge_for(source_concept_name)
        else:
            self.mapping = self.prop.mapped_to
        self.is_join_table, self.is_foreign_key = _mapping_kinds(self.mapping)
        self.src_keys = _literal_lookup(self.source_ref)
        self.tgt_keys = _literal_lookup(self.target_ref) if self.target_ref is not None else None


def _subject_name(rule: Any) -> Any:
    try:
        return getattr(get_concept_class(rule.prop_ref.concept_ref), "_concept_name", None)
    except Exception:
        return None


def _subject(fact: _MemberFact) -> str:
    source = getattr(get_concept_class(fact.source_ref), "_concept_name", None)
    return f"model.define({source}.{fact.prop_ref._name}(...))"


def _refuse_unmatched_literal_ends(model: Any, fact: _MemberFact, *ends: Any) -> None:
    from .loader_unmatched import refuse_unmatched_literal_lookup

    for end in ends:
        refuse_unmatched_literal_lookup(model, end, _subject(fact), fact.prop_ref._name)


def _write_keyed(model: Any, fact: _MemberFact) -> None:
    _refuse_unmatched_literal_ends(model, fact, fact.source_ref, fact.target_ref)
    source, target = get_concept_class(fact.source_ref), get_concept_class(fact.target_ref)
    src_fields, tgt_fields = [field for field, _ in fact.src_keys], [field for field, _ in fact.tgt_keys]
    src_pk, tgt_pk = quote_identifier(_pk_column(source)), quote_identifier(_pk_column(target))
    src_conditions = " AND ".join(f"__s.{quote_identifier(field)} = ?" for field, _ in fact.src_keys)
    tgt_conditions = " AND ".join(f"__t.{quote_identifier(field)} = ?" for field, _ in fact.tgt_keys)
    src_values = [value for _, value in fact.src_keys]
    tgt_values = [value for _, value in fact.tgt_keys]
    mapping = fact.mapping
    if fact.is_join_table:
        src_expr, tgt_expr = bridge_keys_sql(mapping, source, target, f"__s.{src_pk}", f"__t.{tgt_pk}")
        sql = insert_new_links(model, mapping.table_name, [mapping.source_key, mapping.target_key],
                               f"SELECT {src_expr}, {tgt_expr} FROM "
                               f"{lookup_rows_sql(source, src_fields, '__s')}, {lookup_rows_sql(target, tgt_fields, '__t')} "
                               f"WHERE {src_conditions} AND {tgt_conditions}")
        model.con.execute(sql, src_values + tgt_values)
    else:
        holder = holder_concept(model, source, fact.prop)
        outer = lookup_match_sql(source, src_fields, lambda over: " AND ".join(
            f"{over}.{quote_identifier(field)} = ?" for field in src_fields), holder)
        sql = (f"UPDATE {quote_identifier(holder.table_name)} SET {quote_identifier(mapping.column_name)} = (SELECT "
               f"__t.{tgt_pk} FROM {lookup_rows_sql(target, tgt_fields, '__t')} WHERE {tgt_conditions}) WHERE {outer}")
        model.con.execute(sql, tgt_values + src_values)


def _takes_value_bridge_write(fact: _MemberFact) -> bool:
    target = fact.target_ref
    return (fact.is_join_table and bool(getattr(fact.prop, "is_primitive_valued", False))
            and fact.src_keys is not None and target is not None and _is_writable(target))


def _write_value_bridge(model: Any, fact: _MemberFact) -> None:
    """Add the value to the bridge rows of the entities a literal lookup finds (one statement)."""
    from .bridge_format import bridge_endpoint_key_sql
    from .loader_bridges import bridge_of

    _refuse_unmatched_literal_ends(model, fact, fact.source_ref)
    source = get_concept_class(fact.source_ref)
    bridge = bridge_of(model, source, fact.prop)
    source_value = bridge_endpoint_key_sql(f"__s.{quote_identifier(_pk_column(source))}", key_owner_name(source),
                                           bridge.source_qualified)
    conditions = " AND ".join(f"__s.{quote_identifier(field)} = ?" for field, _ in fact.src_keys)
    rows = lookup_rows_sql(source, [field for field, _ in fact.src_keys], "__s")
    bridge.ddl_write()()
    model.con.execute(
        insert_new_links(model, bridge.table, [bridge.source_key, bridge.target_key],
                         f"SELECT {source_value}, ? FROM {rows} WHERE {conditions}"),
        [fact.target_ref, *(value for _, value in fact.src_keys)])


def _takes_scalar_write(fact: _MemberFact) -> bool:
    target = fact.target_ref
    scalar_target = (target is None or _is_writable(target)) and not isinstance(target, pd.Series)
    fields = lookup_fields_of(fact.source_ref)
    return (
        fact.mapping is None
        and len(fields) > 0
        and scalar_target
        and all(_is_writable(as_host_scalar(value)) for value in fields.values())
    )


def _write_scalar(model: Any, fact: _MemberFact) -> None:
    concept = get_concept_class(fact.source_ref)
    keys = list(fact.source_ref.lookup_fields.items())
    if not keeps_own_copy(concept, fact.prop):
        _write_inherited_scalar(model, fact, concept, keys)
        return
    table, col = quote_identifier(concept.table_name), quote_identifier(fact.prop.column_name)
    fields = [field for field, _ in keys]
    where = " AND ".join(f"{quote_identifier(field)} = ?" for field in fields)
    key_vals = [as_host_scalar(value) for _, value in keys]
    rows = lookup_rows_sql(concept, fields)
    existing = model.con.execute(f"SELECT count(*) FROM {rows} WHERE {where}", key_vals).fetchone()[0]
    if existing:
        matched = lookup_match_sql(concept, fields, lambda over: " AND ".join(
            f"{over}.{quote_identifier(field)} = ?" for field in fields))
        model.con.execute(f"UPDATE {table} SET {col} = ? WHERE {matched}", [fact.target_ref, *key_vals])
        return
    if set(concept.get_identity_scheme()) <= {field for field, _ in keys}:
        cols = [quote_identifier(field) for field, _ in keys] + [col]
        marks = ", ".join("?" for _ in cols)
        model.con.execute(f"INSERT INTO {table} ({', '.join(cols)}) VALUES ({marks})", [*key_vals, fact.target_ref])
        return
    _refuse_unmatched_literal_ends(model, fact, fact.source_ref)


def _write_inherited_scalar(model: Any, fact: _MemberFact, concept: Any, keys: list) -> None:
    """A member value of a subtype's entity, for a member the subtype inherits: the entity (and its row in each
    ancestor) is written as an entity creation stating that one member would write it. A lookup by other fields than
    the identity names the stored entities it finds (it is refused when it finds none)."""
    from .loader_entity_rows import entity_row_writes

    fields = [field for field, _ in keys]
    identity = [str(key) for key in concept.get_identity_scheme()]
    values = [as_host_scalar(value) for _, value in keys]
    if set(fields) == set(identity):
        columns = fields + [fact.prop.column_name]
        rows = "VALUES (" + ", ".join("?" for _ in columns) + ")"
        values = values + [fact.target_ref]
    else:
        where = " AND ".join(f"{quote_identifier(field)} = ?" for field in fields)
        found = f"FROM {lookup_rows_sql(concept, fields)} WHERE {where}"
        if model.con.execute(f"SELECT count(*) {found}", values).fetchone()[0] == 0:
            _refuse_unmatched_literal_ends(model, fact, fact.source_ref)
            return
        columns = identity + [fact.prop.column_name]
        rows = f"SELECT {', '.join(quote_identifier(key) for key in identity)}, ? {found}"
        values = [fact.target_ref] + values
    for statement in entity_row_writes(model, concept, columns, rows):
        model.con.execute(statement, values)


class _Frame:
    """The driving frame of a member fact and the names of its source and target columns."""

    def __init__(self, model: Any, fact: _MemberFact) -> None:
        self.wrapper = None
        self.src_val = self._end_value(fact.source_ref)
        self.tgt_val = self._end_value(fact.target_ref)
        self.src_col = self._column(self.src_val, "source_id")
        self.tgt_col = self._column(self.tgt_val, "target_id")
        if isinstance(self.src_val, pd.Series) and isinstance(self.tgt_val, pd.Series):
            self.wrapper = model.data(pd.DataFrame({self.src_col: self.src_val, self.tgt_col: self.tgt_val}))

    @staticmethod
    def _end_value(end: Any) -> Any:
        fields = lookup_fields_of(end)
        if fields:
            return next(iter(fields.values()))
        return end if is_column_reference(end) else None

    def _column(self, value: Any, default: str) -> Any:
        if isinstance(value, pd.Series):
            return value.name if value.name else default
        if is_column_reference(value):
            self.wrapper = value.wrapper
            return value.name
        return None


def _frame_of_load(concept_df: dict, concept: Any) -> Any:
    name = getattr(concept, "_concept_name", None) if concept is not None else None
    if name is None:
        return None
    for candidate, wrapper in concept_df.items():
        if getattr(candidate, "_concept_name", None) == name:
            return wrapper
    return None


def _write_reference_lookup(model: Any, fact: _MemberFact, source: Any, target: Any) -> bool:
    """Write a target looked up through a member of the source concept with one join; false when it does not apply."""
    fields = lookup_fields_of(fact.target_ref)
    if target is None or not fields:
        return False
    field, value = next(iter(fields.items()))
    if not is_exactly(value, "PropertyReference") or get_concept_class(value.concept_ref) is not source:
        return False
    if not (fact.is_join_table or fact.is_foreign_key):
        return False
    s_table, t_table = quote_identifier(source.table_name), quote_identifier(target.table_name)
    s_key, t_key = quote_identifier(_pk_column(source)), quote_identifier(_pk_column(target))
    join = f"{t_table}.{quote_identifier(field)} = {s_table}.{quote_identifier(value.prop_obj.column_name)}"
    mapping = fact.mapping
    if fact.is_join_table:
        source_value, target_value = bridge_keys_sql(mapping, source, target, f"{s_table}.{s_key}",
                                                     f"{t_table}.{t_key}")
        model.con.execute(insert_new_links(
            model, mapping.table_name, [mapping.source_key, mapping.target_key],
            f"SELECT {source_value}, {target_value} FROM {s_table} JOIN {t_table} ON {join}"))
    elif is_exactly(fact.prop, "Property"):
        model.con.execute(f"UPDATE {s_table} SET {quote_identifier(mapping.column_name)} = {t_table}.{t_key} "
                          f"FROM {t_table} WHERE {join};")
    else:
        model.con.execute(f"UPDATE {t_table} SET {quote_identifier(mapping.column_name)} = {s_table}.{s_key} "
                          f"FROM {s_table} WHERE {join};")
    return True


def _write_from_frame(model: Any, fact: _MemberFact, frame: _Frame, source: Any, target: Any) -> None:
    if frame.wrapper is None or not frame.src_col or not frame.tgt_col:
        _refuse_value_no_load_reads(fact, frame, target)
        return
    view = source_of(model, frame.wrapper)
    from .loader_unmatched import refuse_unmatched_frame_ends

    refuse_unmatched_frame_ends(model, (fact.source_ref, fact.target_ref), view, _subject(fact), fact.prop_ref._name)
    src_col, tgt_col = quote_identifier(frame.src_col), quote_identifier(frame.tgt_col)
    mapping = fact.mapping
    if fact.is_foreign_key:
        column = mapping.column_name
        if is_exactly(fact.prop, "Property"):
            owner = get_concept_class(fact.source_ref)
            key = _pk_column(owner)
            end, fallback, match_col, value_col = fact.target_ref, f"{view}.{tgt_col}", src_col, tgt_col
            triple = (owner.table_name, key, column)
        else:
            owner = get_concept_class(fact.target_ref)
            key = _pk_column(owner)
            end, fallback, match_col, value_col = fact.source_ref, f"{view}.{src_col}", tgt_col, src_col
            triple = (owner.table_name, column, key)
        _refuse_two_values(model, fact, view, match_col, value_col, owner)
        value = frame_lookup_subselect(end, view) if is_exactly(end, "ConceptReference") and lookup_fields_of(end) \
            else fallback
        table = quote_identifier(holder_table(model, owner, fact.prop) if is_exactly(fact.prop, "Property")
                                 else owner.table_name)
        model.con.execute(f"UPDATE {table} SET {quote_identifier(column)} = {value} FROM {view} "
                          f"WHERE {table}.{quote_identifier(key)} = {view}.{match_col};")
    elif fact.is_join_table:
        # A text key or value reads the text of a frame column of Decimals.
        src_col = _text_or_value_column(model, view, source.table_name, _pk_column(source), frame.src_col)
        if target is None:
            tgt_col = _text_or_value_column(model, view, mapping.table_name, mapping.target_key, frame.tgt_col)
        else:
            tgt_col = _text_or_value_column(model, view, target.table_name, _pk_column(target), frame.tgt_col)
        source_value, target_value = bridge_keys_sql(mapping, source, target, src_col, tgt_col)
        model.con.execute(insert_new_links(
            model, mapping.table_name, [mapping.source_key, mapping.target_key],
            f"SELECT {source_value}, {target_value} FROM {view} "
            f"WHERE {view}.{src_col} IS NOT NULL AND {view}.{tgt_col} IS NOT NULL"))  # a missing end is no link
        triple = (mapping.table_name, mapping.source_key, mapping.target_key)
    else:
        owner = get_concept_class(fact.source_ref)
        fields = lookup_fields_of(fact.source_ref)
        match = next(iter(fields)) if fields else _pk_column(owner)
        holder = holder_concept(model, owner, fact.prop)
        _refuse_two_values(model, fact, view, src_col, tgt_col, owner, match)
        matched = lookup_match_sql(owner, [match], lambda over: f"{over}.{quote_identifier(match)} = {view}.{src_col}",
                                   holder)
        value = f"{view}.{_text_or_value_column(model, view, holder.table_name, fact.prop.column_name, frame.tgt_col)}"
        model.con.execute(f"UPDATE {quote_identifier(holder.table_name)} SET {quote_identifier(fact.prop.column_name)} "
                          f"= {value} FROM {view} WHERE {matched};")
        return
    notify_edges_both_ways(model, triple, src_col, tgt_col, f" FROM {view}")


def _refuse_value_no_load_reads(fact: _MemberFact, frame: _Frame, target: Any) -> None:
    """Refuse a member fact whose value is neither a literal, a frame's column nor an entity, and that a frame drives
    (`Emp.lookup(id=rows.id).salary(rows.salary + 1)`, `Emp.salary(rows)`): a load writes columns of a frame as
    they are, so it would write nothing and say nothing."""
    value = fact.target_ref
    if frame.wrapper is None or value is None or target is not None or _is_writable(as_host_scalar(value)):
        return
    name = fact.prop_ref._name
    raise ValueError(
        f"{_subject(fact)} gives {name!r} {type(value).__name__} {value!r}, which a load from a frame cannot write: "
        f"it writes a column of the frame as it is (rows.<column>) or one literal value. Nothing of the define was "
        f"written. Compute the value in a rule instead, e.g. where(x.<key> == ...).define(x.{name}(...)), or add "
        "the computed column to the frame before model.data(frame).")


def _text_or_value_column(model: Any, view: str, table: str, column: str, source: str) -> str:
    """The quoted column of the frame `view` a member stored in `column` of `table` reads for the frame column
    `source`: the text of its values when the member holds text or decimals and the column held Decimals."""
    from .frame_decimal_columns import reads_value_text, text_source_column
    from .loader_lookup_rows import column_types

    if reads_value_text(column_types(model, table).get(str(column).lower(), "")):
        text = text_source_column(model, view, source)
        if text is not None:
            return quote_identifier(text)
    return quote_identifier(source)


def _refuse_two_values(model: Any, fact: _MemberFact, view: str, key_col: str, value_col: str, owner: Any,
                       key: Any = None) -> None:
    """Refuse a frame giving one entity (its key column ``key_col``) two values (``value_col``) of the fact's
    member, which holds one per entity."""
    from .loader_one_value_per_key import refuse_two_member_values_per_key

    subject = getattr(owner, "_concept_name", None) or _subject(fact)
    refuse_two_member_values_per_key(model, subject, fact.prop_ref._name, key if key is not None else _pk_column(owner),
                                     view, f"{view}.{key_col}", f"{view}.{value_col}")


def _as_parameter(value: Any) -> Any:
    """A literal value as the statement parameter that stores what a literal of it stores (`sql_literal`): a Decimal
    as its text, which the column's type reads (DuckDB reads a Decimal parameter with a positive exponent wrong:
    Decimal('1E+2') as 1.00); a Decimal NaN is a missing value."""
    import decimal

    if isinstance(value, decimal.Decimal):
        return None if value.is_nan() else str(value)
    return value


def _load_property_reference_call(model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Write one member fact ``P(source)(target)`` by the first write case that applies; errors propagate."""
    from .loader_weighted_link import weighted_link_fact, write_weighted_link

    link = weighted_link_fact(rule)
    if link is not None:
        write_weighted_link(model, rule, link)
        return
    from .loader_member_values import refuse_unwritable_member_value

    refuse_unwritable_member_value(rule, f"model.define({_subject_name(rule)}.{rule.prop_ref._name}(...))")
    fact = _MemberFact(rule)
    source_name = getattr(get_concept_class(fact.source_ref), "_concept_name", None) or fact.prop.source_concept_name
    whole_type = integer_type(None, fact.prop.name, fact.prop)
    refuse_fractions(model, fact.target_ref, source_name, fact.prop.name, whole_type)
    refuse_out_of_range(model, fact.target_ref, source_name, fact.prop.name, whole_type)
    refuse_double_overflow(fact.target_ref, source_name, fact.prop.name, float_type(None, fact.prop.name, fact.prop))
    if fact.src_keys and fact.tgt_keys and (fact.is_join_table or fact.is_foreign_key):
        _write_keyed(model, fact)
        return
    fact.target_ref = _as_parameter(as_host_scalar(fact.target_ref))
    if _takes_value_bridge_write(fact):
        _write_value_bridge(model, fact)
        return
    if _takes_scalar_write(fact):
        _write_scalar(model, fact)
        return
    frame = _Frame(model, fact)
    source = get_concept_class(fact.source_ref)
    target = get_concept_class(fact.target_ref) if fact.target_ref is not None else None
    if not hasattr(type(target), "get_identity_scheme"):
        target = None  # a plain value has no concept, so no frame or key column of its own
    if frame.wrapper is None:
        frame.wrapper = _frame_of_load(concept_df, source)
        if frame.wrapper is None:
            frame.wrapper = _frame_of_load(concept_df, target)
    if frame.wrapper is not None:
        if frame.src_col is None:
            frame.src_col = _pk_column(source)
        if target is not None and frame.tgt_col is None:
            frame.tgt_col = _pk_column(target)
    elif _write_reference_lookup(model, fact, source, target):
        return
    _write_from_frame(model, fact, frame, source, target)
