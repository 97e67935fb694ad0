"""The bridge of a weighted property (a shortest distance, a sum of path products): a recursive tropical or real
view over the join table it propagates along, its constant base rules seeded into the view, and the view's
changes copied back into the property's column in every pass, then the constants folded into the column by the
semiring's addition. Only the minimum folds them: the view's rows hold the seeds already (combined with what reaches
them), so under "real" adding them again would count every seed twice (a seed of 1.0 read back as 2.0)."""

from __future__ import annotations

from typing import Any

from ..loader_helpers import quote_identifier as q
from .datalog_fivm_eligibility import join_table_of
from .datalog_derived_rows import update_values
from .datalog_fivm_weighted_shape import _base_rule_filter_literal, _weighted_eligibility_info, step_sql


def _text_form(value: Any) -> str:
    """A key or constant as the engine reads it: text unchanged, integers in digits, floats in their shortest form."""
    if isinstance(value, str):
        return value
    if isinstance(value, float):
        return repr(value)
    return str(int(value))


def _matching_keys(model: Any, base_rule: Any) -> list:
    """The keys of the instances a constant base rule gives its value to now."""
    from ..query import Query
    from .datalog_fivm_boolean import _pk_property
    from .main import compile_query

    head = base_rule.consequences[0]
    query = Query(base_rule.query.model, list(base_rule.query.filters)).select(_pk_property(head.prop_ref.concept_ref))
    return [row[0] for row in model.con.execute(compile_query(query)).fetchall()]


def _seed_constant_base_rule(model: Any, fivm_name: str, base_rule: Any) -> None:
    """Seed the view itself with the rule's constant for every instance its filter selects now."""
    constant = _text_form(base_rule.consequences[0].target)
    keys = [_text_form(key) for key in _matching_keys(model, base_rule)]
    if len(keys) > 0:
        model.con.execute("SELECT vesk_fivm_propagate(?, ?, 1, [k], ?) FROM unnest(CAST(? AS VARCHAR[])) AS t(k);",
                          [fivm_name, fivm_name, constant, keys]).fetchall()


def _sync_weighted_property_bridge(model: Any, p: Any, rules: list, registered: set) -> bool:
    """Register the property's view when its rules are new or changed, then copy it into the property's column.

    Returns False (and does nothing) when the property no longer has the weighted shape.
    """
    from .datalog_fivm_bridge import (_fivm_property_view_name, copy_back, keyless_tables_read, needs_registration,
                                      registered_rules,
                                      remember_own_table, views_in_step, writes_are_followed)

    record = _weighted_eligibility_info(model, p, rules)
    if record is None:
        return False
    node_table = record["concept"].table_name
    key = record["pk_name"]
    column = getattr(p, "column_name", None) or p.name
    view = _fivm_property_view_name(node_table, p.name)
    from .datalog_derived_values import holds_stated_values
    from .datalog_fivm_committed_shapes import shapes_as_committed

    written_before = (node_table, column) in set(getattr(model, "_rule_value_columns", None) or ())
    if holds_stated_values(model.con, node_table, [key], column, written_before):
        views_in_step(model).discard(view)
        return False  # the view reads the rules alone: values a user stated (facts folded in) take rule evaluation
    remember_own_table(model, view, node_table)
    mapping = join_table_of(model, record["structural_relation"])
    if not writes_are_followed([mapping.table_name, node_table]) or _has_loose_edges(model, mapping, node_table, key) \
            or keyless_tables_read(model, view, [mapping.table_name]):
        # Rule evaluation writes the column this pass, so the next pass the view keeps copies it whole: the
        # view's changes since its last copy no longer say how the column differs from it.
        views_in_step(model).discard(view)
        return False
    seeds = _seed_keys(model, record["base_rules"])
    seeded = _seeded_keys(model)
    # The view holds the seeds it was given; an instance a seed rule selected that is gone since (deleted, or its
    # filter no longer met) would keep its seed there, so a change of the seeded instances rebuilds the view.
    if needs_registration(model, view, rules, registered) or seeded.get(view) != seeds:
        registered.discard(view)
        views_in_step(model).discard(view)
        if not shapes_as_committed(model, [mapping.table_name, node_table]):
            return False  # a column changed in the open transaction: the view is built once it has ended
        if not _create_view(model, record, view, key):
            return False
        _register(model, p, record, view, node_table, key)
        registered_rules(model)[view] = list(rules)
        registered.add(view)
        seeded[view] = seeds
    copy_back(model, view, lambda: _copy_whole_view(model, view, node_table, key, column),
              lambda changes: _apply_changes(model, changes, node_table, key, column))
    if record["semiring_name"] == "tropical":
        _apply_constant_base_rules_to_column(model, record["base_rules"], node_table, key, column, "tropical")
    return True


def _seed_keys(model: Any, base_rules: list) -> list:
    """The instances each constant base rule selects now, in the engine's text form."""
    return [sorted(_text_form(k) for k in _matching_keys(model, rule)) for rule in base_rules]


def _seeded_keys(model: Any) -> dict:
    """Per weighted view, the instances its seeds were given for when it was last built."""
    held = getattr(model, "_fivm_weighted_seeded_keys", None)
    if held is None:
        held = {}
        model._fivm_weighted_seeded_keys = held
    return held


def _apply_constant_base_rules_to_column(model: Any, base_rules: list, node_table: str, pk_col: str, prop_col: str,
                                         semiring_name: str) -> None:
    """Fold each base rule's constant into the column of the instances its filter selects now, by the semiring's
    addition: the smaller value under "tropical", the sum under any other name."""
    column = q(prop_col)
    if semiring_name == "tropical":
        assigned, missing = f"{column} = LEAST(COALESCE({column}, ?), ?)", float("inf")
    else:
        assigned, missing = f"{column} = COALESCE({column}, ?) + ?", 0.0
    for rule in base_rules:
        keys = _matching_keys(model, rule)
        if len(keys) == 0:
            continue
        marks = ", ".join("?" for _ in keys)
        model.con.execute(f"UPDATE {q(node_table)} SET {assigned} WHERE {q(pk_col)} IN ({marks});",
                          [missing, rule.consequences[0].target, *keys])


def _copy_whole_view(model: Any, view: str, node_table: str, key: str, column: str) -> None:
    model.con.execute(f"UPDATE {q(node_table)} SET {q(column)} = NULL WHERE {q(column)} IS NOT NULL;")
    _set_values(model, node_table, key, column, "(SELECT * FROM vesk_fivm_view(?)) AS fivm(pk_val, payload)", [view])


def _apply_changes(model: Any, changes: list, node_table: str, key: str, column: str) -> None:
    """Give each instance whose value changed its new value, or none when the view lost it."""
    given = "(SELECT unnest(?) AS pk_val, unnest(CAST(? AS DOUBLE[])) AS payload) AS fivm"
    _set_values(model, node_table, key, column, given,
                [[row[0] for row in changes], [row[1] if row[2] > 0 else None for row in changes]])


def _set_values(model: Any, node_table: str, key: str, column: str, values: str, params: list) -> None:
    source = f"(SELECT fivm.pk_val AS {q(key)}, fivm.payload AS {q(column)} FROM {values}) AS c"
    update_values(model.con, node_table, source, f"t.{q(key)} = c.{q(key)}", [column], params=params)


def _has_loose_edges(model: Any, mapping: Any, node_table: str, key: str) -> bool:
    """Whether an edge has an end that is no instance: rule evaluation walks no such edge, while the view (which
    reads the edges alone) would; rule evaluation then keeps the property for this pass."""
    node = f"{q(node_table)} AS n WHERE n.{q(key)} = e."
    row = model.con.execute(
        f"SELECT EXISTS (SELECT 1 FROM {q(mapping.table_name)} AS e WHERE NOT EXISTS (SELECT 1 FROM {node}"
        f"{q(mapping.source_key)}) OR NOT EXISTS (SELECT 1 FROM {node}{q(mapping.target_key)}))").fetchone()
    return bool(row[0])


def _create_view(model: Any, record: dict, view: str, key: str) -> bool:
    """Create (or re-create) the view in the engine; False when the engine refuses it, leaving the property to rule
    evaluation this pass.

    The engine reads the tables' columns on a connection of its own, which sees committed tables only: inside a
    transaction the caller holds open, a table or column made in that transaction is missing there. The call runs on
    a cursor, so a refusal cannot abort the caller's transaction; a later pass asks again.
    """
    import duckdb

    from .datalog_fivm_bridge import engine_call
    from .datalog_fivm_committed_shapes import shapes_as_committed

    mapping = join_table_of(model, record["structural_relation"])
    edges, source, target = mapping.table_name, mapping.source_key, mapping.target_key
    if not shapes_as_committed(model, [edges]):
        return False  # a column of the links changed in the open transaction: a later pass builds the view
    schema = f"{q(key)} {record['pk_sql_type']}"
    recursive = (f"SELECT e.{q(target)} FROM {q(view)} AS p1 JOIN {q(edges)} AS e ON e.{q(source)} = p1.{q(key)}")
    try:
        engine_call(model, "SELECT vesk_create_incremental_view_recursive(?, ?, ?, ?);",
                    [view, schema, recursive, record["semiring_name"]])
    except duckdb.Error:
        return False
    return True


def _register(model: Any, p: Any, record: dict, view: str, node_table: str, key: str) -> None:
    """Record how the proxy keeps the created view in step, seed it and feed it the edges."""
    from ..fivm import fivm_bulk_load
    from .datalog_fivm_bridge import remember_base_tables

    mapping = join_table_of(model, record["structural_relation"])
    edges = mapping.table_name
    weight = record["weight_col"]
    payload_sql = step_sql(record["step"], q(weight))
    weights = _records_without(getattr(model, "_fivm_weighted_bridge_meta", None), view)
    model._fivm_weighted_bridge_meta = weights
    weights.setdefault(edges.lower(), []).append(
        {"fivm_name": view, "weight_col": weight, "payload_sql": payload_sql})
    reseeds = _records_without(getattr(model, "_fivm_base_rule_reseed_meta", None), view)
    model._fivm_base_rule_reseed_meta = reseeds
    for rule in record["base_rules"]:
        _seed_constant_base_rule(model, view, rule)
        reseeds.setdefault(node_table.lower(), []).append({
            "fivm_name": view, "pk_col": key, "filter_literal": _base_rule_filter_literal(p, rule, key),
            "payload": rule.consequences[0].target})
    fivm_bulk_load(model.con, view, edges, weight, payload_sql=payload_sql)
    remember_base_tables(model, view, [edges])


def _records_without(records: Any, view: str) -> dict:
    """The metadata map without the records of `view` (a re-registration must not propagate twice)."""
    kept: dict = {}
    for table, entries in (records or {}).items():
        rest = [entry for entry in entries if entry["fivm_name"] != view]
        if len(rest) > 0:
            kept[table] = rest
    return kept
