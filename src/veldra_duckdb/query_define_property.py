"""Member calls and primitive-valued relationship calls written at once: a column update, a foreign-key update,
a ternary edge row or an edge row, for every entity the call speaks of."""

from __future__ import annotations

from typing import Any

import pandas as pd

from .node_dispatch import is_exactly
from .compiler.utils import get_pk_column
from .concept import Concept
from .inherited_storage import holder_table
from .loader_helpers import quote_identifier
from .member_call import PropertyReferenceCall
from .property import ForeignKey


def _reset_navigation(variable: Any) -> None:
    """Forget the targets a member call cached on ``variable`` and any relationship path it carries."""
    state = getattr(variable, "__dict__", None)
    if state is None:
        return
    targets = state.get("_traversed_targets")
    if targets is not None:
        try:
            targets.clear()
        except Exception:
            pass  # a holder without clear(): there are no cached targets to forget
    if "relationship_path" in state:
        variable.relationship_path = None


def _pk_cols(concept: Any, scheme: dict, variable: Any) -> list:
    return list(scheme) if len(scheme) > 0 else [get_pk_column(variable)]


def _key_condition(scheme: dict, variable: Any) -> str:
    if len(scheme) > 1:
        return " AND ".join(f"{quote_identifier(name)} = ?" for name in scheme)
    return f"{quote_identifier(get_pk_column(variable))} = ?"


def apply_property_or_primitive_relationship(self: Any, cons: Any) -> None:
    """Write what ``cons`` asserts for every entity it speaks of; nothing is registered as a rule."""
    from .loader_helpers import get_concept_class
    from .query import Query

    model = self.model
    if isinstance(cons, PropertyReferenceCall):
        member, target_value, source_var = cons.prop_ref.prop_obj, cons.target, cons.prop_ref.concept_ref
    else:
        member, source_var = cons.rel, cons.args[0]
        target_value = cons.args[1] if len(cons.args) > 1 else ()  # a one-concept flag states itself
    explicit_null_target = target_value is None
    roles = getattr(member, "concepts_and_roles", None)
    is_ternary = roles is not None and len(roles) > 2
    if is_ternary:
        target_var = target_value
    elif isinstance(target_value, tuple) and len(target_value) == 2:
        source_var, target_var = target_value
    elif isinstance(target_value, tuple) and len(target_value) == 0:
        target_var = None
    else:
        target_var = target_value
    _reset_navigation(source_var)
    for variable in (target_var if isinstance(target_var, (list, tuple)) else (target_var,)):
        if variable is not None:
            _reset_navigation(variable)

    src_concept = get_concept_class(source_var)
    src_id_scheme = src_concept.get_identity_scheme()
    src_pk_cols = _pk_cols(src_concept, src_id_scheme, source_var)
    is_concept_target = False
    tgt_concept, tgt_id_scheme, tgt_pk_cols = None, {}, []
    if is_ternary:
        t0, t1 = target_var[0], target_var[1]
        sel_exprs = [
            getattr(source_var, src_pk_cols[0]),
            getattr(t0, get_pk_column(t0)),
            getattr(t1, get_pk_column(t1)),
        ]
    else:
        is_concept_target = target_var is not None and isinstance(get_concept_class(target_var), Concept)
        if is_concept_target:
            tgt_concept = get_concept_class(target_var)
            tgt_id_scheme = tgt_concept.get_identity_scheme()
            tgt_pk_cols = _pk_cols(tgt_concept, tgt_id_scheme, target_var)
        sel_exprs = [getattr(source_var, c) for c in src_pk_cols]
        if is_concept_target:
            sel_exprs += [getattr(target_var, c) for c in tgt_pk_cols]
        elif target_var is not None:
            sel_exprs.append(target_var)

    # Lists of values reach here as the columns of one frame, so the query pairs them element by element.
    query = Query(model, self.filters).select(*sel_exprs)
    query._allow_cross_join = True
    pairs_df = query.to_df()
    rows = list(pairs_df.itertuples(index=False, name=None))

    n_src = len(src_pk_cols)
    if is_ternary:
        _write_ternary(model, member, rows)
    elif not getattr(member, "is_concept_to_concept", False) and _value_bridge(model, member, src_concept) is not None:
        _write_value_bridge(_value_bridge(model, member, src_concept), src_concept, rows, n_src, model)
    elif not getattr(member, "is_concept_to_concept", False):
        _write_column(model, member, src_concept, src_id_scheme, source_var, rows, n_src, explicit_null_target)
    elif isinstance(getattr(member, "mapped_to", None), ForeignKey):
        _write_foreign_key(model, member, src_concept, src_id_scheme, source_var, tgt_concept, tgt_id_scheme,
                           target_var, rows, n_src, len(tgt_pk_cols))
    else:
        _write_edges(model, member, rows, n_src, len(tgt_pk_cols), src_concept, tgt_concept)


def _value_bridge(model: Any, member: Any, src_concept: Any) -> Any:
    """The bridge table that stores a multi-valued primitive member's values, with its key formats; else None."""
    from .bridge_format import JoinTable, resolve_bridge_qualification

    bridge_for = getattr(member, "bridge_for", None)
    mapping = bridge_for(src_concept._concept_name) if callable(bridge_for) else getattr(member, "mapped_to", None)
    if not isinstance(mapping, JoinTable):
        return None
    return resolve_bridge_qualification(model, mapping, getattr(member, "source_concept_name", None), None)


def _stored_key(text: str, concept: Any, qualified: Any) -> str:
    """A key as a bridge end stores it: bare, or "<Concept>:<key>" on an end that holds hierarchy-wide keys."""
    return f"{concept._concept_name}:{text}" if qualified is True and concept is not None else text


def _write_value_bridge(mapping: Any, src_concept: Any, rows: list, n_src: int, model: Any) -> None:
    table = quote_identifier(mapping.table_name)
    source, value = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
    params = []
    for row in rows:
        key = _stored_key("_".join(_texts(row[:n_src])), src_concept, mapping.source_qualified)
        cell = row[-1] if len(row) > n_src else True
        if hasattr(cell, "item"):
            cell = cell.item()
        params.append((key, None if _is_missing(cell) else cell))
    if len(params) > 0:
        model.con.executemany(f"INSERT OR IGNORE INTO {table} ({source}, {value}) VALUES (?, ?)", params)


def _texts(cells: tuple) -> list:
    return [str(cell) for cell in cells]


def _update_sql(table: str, column: str, condition: str) -> str:
    return f"UPDATE {quote_identifier(table)} SET {quote_identifier(column)} = ? WHERE {condition}"


def _write_ternary(model: Any, member: Any, rows: list) -> None:
    from .compiler.path_rewrite import resolve_edge_fields

    table = quote_identifier(resolve_edge_fields(member, model)[0])
    model.con.execute(
        f"CREATE TABLE IF NOT EXISTS {table} (source_id VARCHAR, field_1 VARCHAR, target_id VARCHAR, "
        "PRIMARY KEY (source_id, field_1, target_id))"
    )
    params = [tuple(_texts(row[:3])) for row in rows]
    if len(params) > 0:
        model.con.executemany(f"INSERT OR IGNORE INTO {table} (source_id, field_1, target_id) VALUES (?, ?, ?)", params)


def _write_column(model, member, src_concept, src_id_scheme, source_var, rows, n_src, explicit_null_target) -> None:
    column = getattr(member, "column_name", None)
    if column is None or column == "":
        column = member.name
    sql = _update_sql(holder_table(model, src_concept, member), column, _key_condition(src_id_scheme, source_var))
    params = []
    for row in rows:
        keys = _texts(row[:n_src])
        if len(row) == n_src:
            value = None if explicit_null_target else True
        else:
            value = row[-1]
            if hasattr(value, "item"):
                value = value.tolist() if getattr(value, "ndim", 0) > 0 else value.item()  # a list column's list
            if _is_missing(value):
                value = None
        params.append(tuple([value] + keys))
    if len(params) > 0:
        model.con.executemany(sql, params)


def _is_missing(value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _write_foreign_key(model, member, src_concept, src_id_scheme, source_var, tgt_concept, tgt_id_scheme, target_var,
                       rows, n_src, n_tgt) -> None:
    column = member.mapped_to.column_name
    params = []
    if is_exactly(member, "Property"):
        sql = _update_sql(holder_table(model, src_concept, member), column, _key_condition(src_id_scheme, source_var))
        for row in rows:
            params.append(tuple(["_".join(_texts(row[n_src:n_src + n_tgt]))] + _texts(row[:n_src])))
    else:
        sql = _update_sql(tgt_concept.table_name, column, _key_condition(tgt_id_scheme, target_var))
        for row in rows:
            params.append(tuple(["_".join(_texts(row[:n_src]))] + _texts(row[n_src:n_src + n_tgt])))
    if len(params) > 0:
        model.con.executemany(sql, params)


def _write_edges(model, member, rows, n_src, n_tgt, src_concept, tgt_concept) -> None:
    from .bridge_format import JoinTable, resolve_bridge_qualification
    from .compiler.path_rewrite import resolve_edge_fields

    table_name, source_col, target_col = resolve_edge_fields(member, model)
    mapping = getattr(member, "mapped_to", None)
    if isinstance(mapping, JoinTable):
        mapping = resolve_bridge_qualification(
            model, mapping, getattr(member, "source_concept_name", None), getattr(member, "target_concept_name", None)
        )
    src_qualified = getattr(mapping, "source_qualified", None)
    tgt_qualified = getattr(mapping, "target_qualified", None)
    table, source = quote_identifier(table_name), quote_identifier(source_col)
    if target_col is None:
        model.con.execute(f"CREATE TABLE IF NOT EXISTS {table} ({source} VARCHAR PRIMARY KEY)")
        params = [(_stored_key("_".join(_texts(row[:n_src])), src_concept, src_qualified),) for row in rows]
        if len(params) > 0:
            model.con.executemany(f"INSERT OR IGNORE INTO {table} ({source}) VALUES (?)", params)
        return
    target = quote_identifier(target_col)
    model.con.execute(
        f"CREATE TABLE IF NOT EXISTS {table} ({source} VARCHAR, {target} VARCHAR, PRIMARY KEY ({source}, {target}))"
    )
    params = [
        (
            _stored_key("_".join(_texts(row[:n_src])), src_concept, src_qualified),
            _stored_key("_".join(_texts(row[n_src:n_src + n_tgt])), tgt_concept, tgt_qualified),
        )
        for row in rows
    ]
    if len(params) > 0:
        model.con.executemany(f"INSERT OR IGNORE INTO {table} ({source}, {target}) VALUES (?, ?)", params)
