"""Facts of a link that carries a value: a member between two concepts with a value of its own (`Node.w`, read
"{Node} costs {Node:dst} {Float:w}"), given as `a.w(b, 1.5)` or `Node.w(a, b, 1.5)`.

Each end names its entities by a lookup of literal values, and the link's row in the member's join table gets the
value (the value of a pair already linked is set again). A frame of such facts (ends or value read from frame
columns) is not read: it is refused when it is defined, before anything is held or written.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from .node_dispatch import is_exactly
from .loader_helpers import (
    _WRITABLE_SCALARS,
    as_host_scalar,
    bridge_keys_sql,
    get_concept_class,
    is_column_reference,
    is_lookup,
    lookup_fields_of,
    notify_edge_values,
    quote_identifier,
)


def weighted_link_fact(rule: Any) -> tuple | None:
    """(source, target, value) of a fact of a link that carries a value, stated through the member (`a.w(b, 1.5)`,
    `Node.w(a, b, 1.5)`) or through the relationship's own call; None for any other fact."""
    from .member_call import PropertyReferenceCall
    from .property import _index_roles, _is_weighted_binary

    if is_exactly(rule, "RelationshipCall"):
        if not _is_weighted_binary(rule.rel) or len(_index_roles(rule.rel)) > 0 or len(rule.args) != 3:
            return None
        return tuple(rule.args)
    if not isinstance(rule, PropertyReferenceCall):
        return None
    prop = rule.prop_ref.prop_obj
    target = rule.target
    if not _is_weighted_binary(prop) or len(_index_roles(prop)) > 0 or not isinstance(target, tuple) \
            or len(target) != 2:
        return None
    return rule.prop_ref.concept_ref, target[0], target[1]


def _member_and_subject(rule: Any) -> tuple:
    """The member a fact of `weighted_link_fact` states, and the end it is stated of."""
    if is_exactly(rule, "RelationshipCall"):
        return rule.rel, rule.args[0]
    return rule.prop_ref.prop_obj, rule.prop_ref.concept_ref


def refuse_weighted_link_frames(rules: tuple) -> None:
    """Refuse a define among whose facts is a frame of links that carry a value (`ValueError`), before anything of it
    is held or written."""
    for rule in rules:
        fact = weighted_link_fact(rule)
        if fact is not None and any(_reads_frame(part) for part in fact):
            raise ValueError(_frame_refusal(rule))


def _reads_frame(value: Any) -> bool:
    """Whether an end or the value reads many facts: a frame column, or a list of values (`lookup(nid=[1, 2])`)."""
    values = [value, *lookup_fields_of(value).values()]
    return any(isinstance(item, (pd.Series, list, tuple, np.ndarray)) or is_column_reference(item) for item in values)


def _describe(rule: Any) -> tuple[str, str]:
    prop, subject = _member_and_subject(rule)
    source = getattr(get_concept_class(subject), "_concept_name", None) or prop.source_concept_name
    return source, prop.name


def _frame_refusal(rule: Any) -> str:
    source, name = _describe(rule)
    return (f"model.define({source}.{name}(...)) was given a frame of facts for {name!r}, a link that carries a value "
            "(2 concepts + 1 value): frames of such facts are not read, and nothing was stored. Define each link from "
            f"lookups of single entities ({source}.lookup(...).{name}(<target>.lookup(...), value)), or insert the "
            f"frame's rows into the link's table with SQL.")


def write_weighted_link(model: Any, rule: Any, fact: tuple) -> None:
    """Write one link that carries a value: both ends lookups of literal values, the value a plain value."""
    from .compiler.utils import get_pk_column
    from .loader_unmatched import refuse_unmatched_literal_lookup

    source_ref, target_ref, value = fact
    value = as_host_scalar(value)
    source_name, name = _describe(rule)
    ends = (source_ref, target_ref)
    keys = [_literal_keys(end) for end in ends]
    if any(key is None for key in keys) or not (value is None or isinstance(value, _WRITABLE_SCALARS)):
        raise ValueError(
            f"model.define({source_name}.{name}(...)) cannot be written: each end of a link that carries a value must "
            f"be a lookup of literal values ({source_name}.lookup(...)), and its value a plain value. Nothing was "
            "stored.")
    subject = f"model.define({source_name}.{name}(...))"
    for end in ends:
        refuse_unmatched_literal_lookup(model, end, subject, name)
    source, target = (get_concept_class(end) for end in ends)
    member = _member_and_subject(rule)[0]
    mapping = member.bridge_for(source._concept_name) if callable(getattr(member, "bridge_for", None)) \
        else member.mapped_to
    bridge = quote_identifier(mapping.table_name)
    src_col, tgt_col = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
    # A relationship's value has the name its reading gives it ({Float:cost}); a member's is the member's own.
    value_col = quote_identifier(getattr(member, "value_column_name", None) or getattr(member, "column_name", None)
                                 or name)
    src_expr, tgt_expr = bridge_keys_sql(mapping, source, target, f"__s.{quote_identifier(get_pk_column(source))}",
                                         f"__t.{quote_identifier(get_pk_column(target))}")
    conditions = " AND ".join([*(f"__s.{quote_identifier(field)} = ?" for field, _ in keys[0]),
                               *(f"__t.{quote_identifier(field)} = ?" for field, _ in keys[1])])
    pairs = model.con.execute(
        f"SELECT DISTINCT {src_expr}, {tgt_expr} FROM {quote_identifier(source.table_name)} AS __s, "
        f"{quote_identifier(target.table_name)} AS __t WHERE {conditions}",
        [key for end_keys in keys for _, key in end_keys]).fetchall()
    linked = f"{src_col} = ? AND {tgt_col} = ?"
    for source_key, target_key in pairs:
        present = model.con.execute(f"SELECT count(*) FROM {bridge} WHERE {linked}", [source_key, target_key])
        if present.fetchone()[0] > 0:
            model.con.execute(f"UPDATE {bridge} SET {value_col} = ? WHERE {linked}", [value, source_key, target_key])
        else:
            model.con.execute(f"INSERT INTO {bridge} ({src_col}, {tgt_col}, {value_col}) VALUES (?, ?, ?)",
                              [source_key, target_key, value])
        triple = (mapping.table_name, mapping.source_key, mapping.target_key)
        notify_edge_values(model, triple, source_key, target_key)
        notify_edge_values(model, (triple[0], triple[2], triple[1]), target_key, source_key)


def _literal_keys(end: Any) -> list | None:
    """The (field, value) pairs of a lookup of literal values; None for any other end."""
    if not is_lookup(end):
        return None
    pairs = [(field, as_host_scalar(value)) for field, value in lookup_fields_of(end).items()]
    return pairs if all(isinstance(value, _WRITABLE_SCALARS) for _, value in pairs) else None
