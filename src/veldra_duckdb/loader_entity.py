"""The entity-creation loader: ``Concept.new(...)`` facts become concept rows, bridge rows and refusals.

A creation is either written at once from another concept's table, or queued as one row for the batched
inserts. Fields stored in a join table become bridge rows: set-based over all the literal creations of
a load (per entity when a caller runs a creation alone), and over the frame for a frame-driven one
(``loader_bridges``). Every refusal of a creation comes before its first write.
"""

from __future__ import annotations

import uuid
from typing import Any

from .inherited_rows import lookup_match_sql, lookup_rows_sql
from .inherited_storage import key_owner_name
from .loader_bridges import (
    bridge_of,
    inline_bridge_batch,
    plan_bulk_bridge_rows,
    refuse_missing_inline_target,
    run_writes,
)
from .loader_integer_range import refuse_out_of_range
from .loader_missing_keys import refuse_missing_key
from .loader_float_range import float_type, refuse_double_overflow
from .loader_whole_numbers import integer_type, refuse_fractions
from .loader_helpers import (
    RenderedSQL,
    RenderedValue,
    get_concept_class,
    is_column_reference,
    is_lookup,
    lookup_condition,
    lookup_fields_of,
    quote_identifier,
    sql_literal,
    sql_string_literal,
)
from .node_dispatch import is_exactly

_REF_HINT = "populate the relationship via a separate model.define(ref.<name>(target)) call instead."


def _pk_column(concept: Any) -> str:
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _is_join_table(mapping: Any) -> bool:
    from .bridge_format import JoinTable

    return isinstance(mapping, JoinTable)


def _lookup_condition(field_name: Any, field_val: Any) -> str:
    """One condition of a ``Target.lookup(field=value)``: ``"<field>" = <literal>``, or ``IS NULL``."""
    return lookup_condition(quote_identifier(field_name), field_val)


def _refuse_unevaluatable_field(value: Any, concept_name: str, field_name: str) -> None:
    """Refuse a query-expression node as a field value: a literal write would store the expression's text."""
    from .expression import BaseExpression

    if not isinstance(value, BaseExpression):
        return
    rendered = str(value)
    shown = "" if rendered.startswith("<") else f" ({rendered})"
    raise ValueError(
        f"{concept_name}.new({field_name}=...) was given a {type(value).__name__}{shown}, which is not supported "
        "as an entity-creation field value. It has to be evaluated against a query, but this write goes through "
        "the bulk literal loader, which would store the TEXT of the expression rather than its value. Supported "
        "field values are plain values (str/int/date/None), column references, arithmetic, function calls, "
        "aggregates, and concept references. Rather than write the wrong data silently, this refuses."
    )


def _refuse_inline_weighted_binary(concept: Any, join_table_inserts: list) -> None:
    """Refuse an inline field whose member needs both a target reference and a value."""
    for member, _value in join_table_inserts:
        has_target_concept = getattr(member, "target_concept_name", None) is not None
        has_value = getattr(member, "target_type", None) is not None or getattr(member, "value_type", None) is not None
        if has_target_concept and has_value:
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) sets {member.name!r}, a weighted-binary "
                "(2 concepts + 1 value) relationship -- not supported inline in Concept.new(...) (it needs both a "
                "target reference and a value, and a single field can only carry one). Populate it via a separate "
                f"model.define(ref.{member.name}(target, value)) call instead."
            )


def _refuse_unresolvable_inline_targets(model: Any, concept: Any, join_table_inserts: list) -> None:
    """Refuse an inline ``Target.lookup(...)`` that matches no row, probing each lookup before any write."""
    for member, value in join_table_inserts:
        if not is_lookup(value):
            continue
        fields = value.lookup_fields
        conditions = " AND ".join(_lookup_condition(k, v) for k, v in fields.items())
        target = value.concept
        probe = model.con.execute(
            f"SELECT {quote_identifier(_pk_column(target))} FROM {lookup_rows_sql(target, fields)} "
            f"WHERE {conditions} LIMIT 1"
        ).fetchone()
        if probe is None or probe[0] is None:
            refuse_missing_inline_target(concept, member, value)


def _queue_inline_bridge_rows(model: Any, concept: Any, join_table_inserts: list, source_id_sql: str,
                              bridge_writes: list) -> None:
    """Add the inline bridge rows of one creation to the load's batch, which writes them all set-based."""
    batch = inline_bridge_batch(model, bridge_writes)
    for prop_obj, val in join_table_inserts:
        if is_lookup(val):
            batch.add(concept, prop_obj, source_id_sql, val)
        else:
            is_value_bridge = bool(getattr(prop_obj, "is_primitive_valued", False))
            target_sql = _inline_bridge_target_sql(model, concept, prop_obj, val, is_value_bridge)
            batch.add(concept, prop_obj, source_id_sql,
                      target_sql if isinstance(target_sql, RenderedSQL) else RenderedSQL(target_sql))


def _inline_bridge_source_id_sql(model: Any, concept: Any, rule: Any, row: dict) -> tuple:
    """The SQL literal that identifies the new entity in its bridge rows, and the id generated for it, if any."""
    name = concept._concept_name
    # A subtype of its parent's identity declares none of its own: its entities are keyed by the parent's fields.
    identity = list(concept.get_identity_scheme())
    if len(identity) == 0 and "id" not in rule._properties:
        generated = str(uuid.uuid4())
        return RenderedValue(generated), generated
    if len(identity) > 1:
        raise ValueError(
            f"model.define({name}.new(...)) sets a bridge-backed relationship, but {name!r} has a composite "
            f"identity ({', '.join(identity)}) -- there is no single column to key the join-table row by. "
            f"Populate the relationship via a separate model.define(ref.<name>(target)) call instead."
        )
    column = _pk_column(concept) if len(identity) > 0 else "id"
    if column not in row:
        raise ValueError(
            f"model.define({name}.new(...)) sets a bridge-backed relationship, but no value for the identity column "
            f"{column!r} was passed to .new(...) -- there is no id to correlate the join-table row against. Pass "
            f"{column}=... as well, or {_REF_HINT}"
        )
    entry = row[column]
    if not isinstance(entry, RenderedSQL):
        raise ValueError(
            f"model.define({name}.new(...)) sets a bridge-backed relationship, but the identity column {column!r} "
            "is not a literal value -- there is no id to correlate the join-table row against. Pass a literal "
            f"identity, or {_REF_HINT}"
        )
    return entry, None


def _nested_creation_identity_sql(name: str, member: str, val: Any, destination: str) -> RenderedValue:
    """The literal identity of a nested ``Target.new(...)`` field value; its own row is not written here."""
    target = val._concept
    # A subtype that takes its parent's identity is identified by the parent's fields.
    identity = [str(field) for field in target.get_identity_scheme()]
    if len(identity) > 1:
        raise ValueError(
            f"model.define({name}.new(...)) sets {member!r} to a {target._concept_name}.new(...) with a "
            f"composite identity -- there is no single column to write into {destination}. Populate the "
            f"relationship via a separate model.define(ref.{member}(target)) call instead."
        )
    column = identity[0] if len(identity) > 0 else "id"
    target_id = val._properties.get(column)
    if target_id is None or is_column_reference(target_id):
        raise ValueError(
            f"model.define({name}.new(...)) sets {member!r} to a {target._concept_name}.new(...) with no "
            f"literal {column!r} -- there is no id to write into {destination}. Pass an explicit identity to "
            f"that .new(...), or populate the relationship via a separate model.define(ref.{member}(target)) "
            "call instead."
        )
    _refuse_unevaluatable_field(target_id, name, member)
    return RenderedValue(target_id)


def _inline_bridge_target_sql(model: Any, concept: Any, prop_obj: Any, val: Any, is_value_bridge: bool) -> str:
    """The SQL of a bridge row's second column for one inline field value."""
    name, member = concept._concept_name, prop_obj.name
    if is_lookup(val):
        target = val.concept
        conditions = " AND ".join(_lookup_condition(k, v) for k, v in val.lookup_fields.items())
        return (f"(SELECT {quote_identifier(_pk_column(target))} FROM {lookup_rows_sql(target, val.lookup_fields)} "
                f"WHERE {conditions})")
    if is_value_bridge:
        _refuse_unevaluatable_field(val, name, member)
        return RenderedValue(val)
    if is_exactly(val, "EntityCreation"):
        return _nested_creation_identity_sql(name, member, val, "the join table")
    if val is None or isinstance(val, (str, int, float, bool)):
        return RenderedValue(val)
    raise ValueError(
        f"model.define({name}.new(...)) sets {member!r}, a bridge-backed relationship, to a {type(val).__name__} "
        f"-- not a value this can write into the join table. Use {member}=Target.lookup(...), a literal identity, "
        f"or populate the relationship via a separate model.define(ref.{member}(target)) call instead."
    )


def _plan_inline_bridge_rows(model: Any, concept: Any, join_table_inserts: list, source_id_sql: str) -> list:
    """Every statement of the inline bridge rows, worked out (and refused) before any of them runs."""
    from .bridge_format import bridge_endpoint_key_sql

    writes: list = []
    for prop_obj, val in join_table_inserts:
        bridge = bridge_of(model, concept, prop_obj)
        tgt_expr = _inline_bridge_target_sql(model, concept, prop_obj, val, bridge.is_value_bridge)
        source_value = bridge_endpoint_key_sql(source_id_sql, key_owner_name(concept), bridge.source_qualified)
        if bridge.is_value_bridge:
            target_value = tgt_expr
        else:
            looked_up = getattr(val, "concept", None) if is_lookup(val) else None
            target_name = key_owner_name(looked_up if looked_up is not None else bridge.target_concept)
            target_value = bridge_endpoint_key_sql(tgt_expr, target_name, bridge.target_qualified)
        writes.append(bridge.ddl_write())
        writes.append(bridge.insert_write(f"VALUES ({source_value}, {target_value})"))
        if not bridge.is_value_bridge:
            writes.append(bridge.notify_write(f"({source_value})", f"({target_value})", ""))
    return writes


def _write_inline_bridge_rows(model: Any, concept: Any, join_table_inserts: list, source_id_sql: str) -> None:
    """Write one bridge row per inline field (with its table's DDL and the engine's edge notifications)."""
    run_writes(_plan_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql))


def _keeps_key_on_target(member: Any) -> bool:
    """Whether a member is a relationship whose key column lies on its target's table (it names the source)."""
    from .property import ForeignKey

    return (is_exactly(member, "Relationship") and isinstance(getattr(member, "mapped_to", None), ForeignKey)
            and not member.fk_on_source and member.source_concept_name != member.target_concept_name)


def _plan_target_key_writes(model: Any, concept: Any, rule: Any, row: dict, df_wrapper: Any, fields: list) -> list:
    """The updates that put the new entity's key into the key column, on its target's table, of each field."""
    from .loader_helpers import source_of

    key = _pk_column(concept)
    if len(concept.identify_by) != 1 or key not in row:
        names = ", ".join(sorted(member.name for member, _ in fields))
        raise ValueError(
            f"model.define({concept._concept_name}.new(...)) sets '{names}', whose key column lies on the target's "
            f"table, but gives no single identity value to write there. Pass {key}=... as well, or {_REF_HINT}")
    view = source_of(model, df_wrapper) if df_wrapper is not None else None
    source_value = f"{view}.{quote_identifier(row[key])}" if view is not None else str(row[key])
    writes = []
    for member, value in fields:
        target = model._concepts[member.target_concept_name]
        table = quote_identifier(target.table_name)
        lookup = lookup_fields_of(value) if is_lookup(value) else {_pk_column(target): value}
        for field_value in lookup.values():
            if not is_column_reference(field_value):
                _refuse_unevaluatable_field(field_value, concept._concept_name, member.name)

        def condition_over(over, lookup=lookup):
            return " AND ".join(
                f"{over}.{quote_identifier(field)} = {view}.{quote_identifier(value.name)}"
                if is_column_reference(value) else lookup_condition(f"{over}.{quote_identifier(field)}", value)
                for field, value in lookup.items())

        matched = lookup_match_sql(target, lookup, condition_over)
        sql = (f"UPDATE {table} SET {quote_identifier(member.mapped_to.column_name)} = {source_value}"
               f"{f' FROM {view}' if view is not None else ''} WHERE {matched};")
        writes.append(lambda sql=sql: model.con.execute(sql))
    return writes


def _member_of(model: Any, concept: Any, field: str) -> Any:
    member = concept.properties.get(field)
    if member is None:
        from .property import Property

        member = Property(model, f"{{Concept:{concept._concept_name}}} has {{Primitive:String:{field}}}")
    return member


def _column_of(member: Any, field: str) -> str:
    column = getattr(member, "column_name", None)
    return column if column is not None else field


def _concept_source(rule: Any) -> Any:
    for value in rule._properties.values():
        if is_exactly(value, "Concept"):
            return value
        if is_exactly(value, "PropertyReference") and is_exactly(value.concept_ref, "Concept"):
            return value.concept_ref
    return None


def _insert_from_concept(model: Any, concept: Any, rule: Any, source: Any) -> None:
    from .loader_entity_rows import write_entity_rows
    from .loader_helpers import takes_generated_id

    src = quote_identifier(source.table_name)
    target_cols, select_exprs = [], []
    for field, value in rule._properties.items():
        member = _member_of(model, concept, field)
        target_cols.append(_column_of(member, field))
        if is_exactly(value, "Concept"):
            key = quote_identifier(_pk_column(value))
            if value.table_name == source.table_name:
                select_exprs.append(f"{src}.{key}")
            else:
                select_exprs.append(f"(SELECT {key} FROM {quote_identifier(value.table_name)})")
        elif (is_exactly(value, "PropertyReference") and is_exactly(value.concept_ref, "Concept")
              and value.concept_ref.table_name == source.table_name):
            column = getattr(value.prop_obj, "column_name", None)
            select_exprs.append(f"{src}.{quote_identifier(column if column else value.name)}")
        elif value is None:
            select_exprs.append("NULL")
        elif isinstance(value, str):
            select_exprs.append(sql_string_literal(value))
        else:
            _refuse_unevaluatable_field(value, concept._concept_name, field)
            select_exprs.append(sql_literal(value))
    if takes_generated_id(model, concept) and "id" not in target_cols:
        target_cols.append("id")
        select_exprs.append("uuid()")
    write_entity_rows(model, concept, target_cols, f"SELECT {', '.join(select_exprs)} FROM {src}")


def _refuse_bulk_without_identity(concept: Any, rule: Any, join_table_inserts: list) -> None:
    names = sorted({member.name for member, _ in join_table_inserts})
    name = concept._concept_name
    raise ValueError(
        f"model.define({name}.new(...)) sets '{', '.join(names)}', a many-to-many (JoinTable-mapped) relationship, "
        f"but '{name}' has no identify_by and no explicit id was passed to .new(...) -- there's no stable id to "
        "correlate the join-table row against on this build for a bulk (DataFrame-driven) load. Either give the "
        "concept an identify_by (and pass matching values to .new(...)), pass an explicit id=... column yourself, "
        f"or populate the relationship via a separate model.define(ref.{names[0]}(target)) call instead."
    )


def _load_entity_creation(model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict,
                          bridge_writes: list | None = None) -> None:
    """Load one ``Concept.new(...)``: insert it from another concept's table at once, or queue its row.

    Join-table fields become bridge rows. Their statements go to ``bridge_writes`` when the caller collects
    them (the fact-loading driver runs them once its first pass succeeded), else they run at once. Refusals
    are ``ValueError``s raised before the creation's first write.
    """
    concept = get_concept_class(rule)
    source = _concept_source(rule)
    if source is not None:
        _insert_from_concept(model, concept, rule, source)
        return

    row: dict = {}
    df_wrapper = None
    join_table_inserts: list = []
    target_key_fields: list = []
    for field, value in rule._properties.items():
        member = _member_of(model, concept, field)
        whole_type = integer_type(concept, field, member)
        refuse_fractions(model, value, concept._concept_name, field, whole_type)
        refuse_out_of_range(model, value, concept._concept_name, field, whole_type)
        refuse_double_overflow(value, concept._concept_name, field, float_type(concept, field, member))
        if field in concept.identify_by:
            refuse_missing_key(model, value, concept._concept_name, field)
        if _is_join_table(getattr(member, "mapped_to", None)):
            join_table_inserts.append((member, value))
            continue
        if _keeps_key_on_target(member):
            target_key_fields.append((member, value))
            continue
        col_name = _column_of(member, field)
        if isinstance(value, tuple) and len(value) == 0:
            value = True
        if is_lookup(value):
            row[col_name] = value
            first = next(iter(value.lookup_fields.values()))
            if is_column_reference(first):
                df_wrapper = first.wrapper
        elif is_column_reference(value):
            df_wrapper = value.wrapper
            row[col_name] = value.name
        elif is_exactly(value, "EntityCreation"):
            # A nested creation stands for its identity; rendering the object itself would store its text.
            row[col_name] = _nested_creation_identity_sql(concept._concept_name, field, value, "the key column")
        else:
            _refuse_unevaluatable_field(value, concept._concept_name, col_name)
            row[col_name] = RenderedValue(value)

    is_bulk = df_wrapper is not None or any(is_column_reference(value) for _, value in join_table_inserts)
    if join_table_inserts and len(concept.identify_by) == 0 and "id" not in rule._properties and is_bulk:
        _refuse_bulk_without_identity(concept, rule, join_table_inserts)

    writes: list = []
    if join_table_inserts and not is_bulk:
        _refuse_inline_weighted_binary(concept, join_table_inserts)
        source_id_sql, generated_id = _inline_bridge_source_id_sql(model, concept, rule, row)
        if generated_id is not None:
            row["id"] = sql_string_literal(generated_id)
        if bridge_writes is None:
            _refuse_unresolvable_inline_targets(model, concept, join_table_inserts)
            writes = _plan_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql)
        else:
            _queue_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql, bridge_writes)
    if df_wrapper is not None:
        concept_df[concept] = df_wrapper
        writes = plan_bulk_bridge_rows(model, rule, concept, df_wrapper, join_table_inserts)
    if target_key_fields:
        writes = writes + _plan_target_key_writes(model, concept, rule, row, df_wrapper, target_key_fields)
    if bridge_writes is None:
        run_writes(writes)
    else:
        bridge_writes.extend(writes)
    if df_wrapper is not None:
        from .loader_row_frames import FrameRow

        row = FrameRow(row, df_wrapper)
    concept_literal_rows.setdefault(concept, []).append(row)


__all__ = ["_load_entity_creation", "lookup_fields_of"]
