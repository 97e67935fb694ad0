"""The bridge of a reachability-shaped relationship: its rules as a recursive Boolean view in the engine, fed once
with the rows of the tables they read, and its changes copied back into the relationship's join table, and into the
table's record of rule-written rows, in every pass. While the join table holds rows a user wrote (facts the rules
read, which the view does not), rule evaluation derives the relation instead."""

from __future__ import annotations

import itertools
from typing import Any

import duckdb

from ..loader_helpers import quote_identifier as q
from .datalog_derived_rows import record_table
from .datalog_fivm_closure_seed import closure_sql, is_linear, loadable, seed_from_closure, table_columns
from .datalog_fivm_committed_shapes import shapes_as_committed
from .datalog_fivm_eligibility import _recursive_and_base, _rule_head_aliases, join_table_of


def _pk_property(concept_ref: Any) -> Any:
    """The reference to the key field of the instance `concept_ref` stands for."""
    from .utils import get_pk_column

    concept = concept_ref.concept
    scheme = concept.get_identity_scheme() or {}
    name = next(iter(scheme)) if len(scheme) > 0 else get_pk_column(concept)
    return getattr(concept_ref, name)


def _compile_rule_body_sql(rule: Any) -> str:
    """The rule's body as SQL listing (source key, target key) of each head row."""
    from ..query import Query
    from .main import compile_query

    aliases = _rule_head_aliases(rule)
    if aliases is None:
        raise ValueError(
            f"FIVM bridge: rule '{getattr(rule, 'name', rule)}' consequence is not a plain relationship call -- not "
            "eligible for the bridge (this should have been excluded by get_fivm_eligible_relations already)")
    query = Query(rule.query.model, list(rule.query.filters)).select(_pk_property(aliases[0]), _pk_property(aliases[1]))
    query._allow_cross_join = True
    return compile_query(query)


def _sync_boolean_relationship_bridge(model: Any, relation: Any, rules: list, registered: set) -> bool:
    """Register the relationship's view when its rules are new or changed, then copy the view into its table.

    Returns False (and leaves the relation to rule evaluation) when a table the rules read has a name whose writes
    the connection does not follow, or when the engine refuses a rule's body.
    """
    from .datalog_fivm_bridge import (_fivm_view_name, _redirect_self_reference, copy_back, holds_user_rows,
                                      needs_registration, remember_own_table, views_in_step)

    mapping = join_table_of(model, relation)
    table, source, target = mapping.table_name, mapping.source_key, mapping.target_key
    view = _fivm_view_name(table)
    remember_own_table(model, view, table)
    if holds_user_rows(model, table, [source, target]):
        # Rows a user wrote are facts its rules read, which the view does not: rule evaluation derives the relation
        # while they are there, and the view is copied whole once they are gone.
        views_in_step(model).discard(view)
        return False
    if needs_registration(model, view, rules, registered):
        registered.discard(view)
        views_in_step(model).discard(view)
        recursive, base = _recursive_and_base(rules, relation)
        sqls = [_redirect_self_reference(_compile_rule_body_sql(recursive[0]), table, view)]
        sqls += [_compile_rule_body_sql(rule) for rule in base]
        built = _register(model, view, rules, sqls, (table, source, target))
        if built is None:
            return False
        registered.add(view)
        if built:
            views_in_step(model).add(view)  # the table holds the view's rows, whose changes are remembered from now
            return True
    copy_back(model, view, lambda: _copy_whole_view(model, view, table, source, target),
              lambda changes: _apply_changes(model, changes, table, source, target))
    return True


def _register(model: Any, view: str, rules: list, sqls: list, ends: tuple) -> Any:
    """Create the view in the engine from the rule bodies `sqls` (the recursive one first) and fill it: from the
    closure computed in SQL, which is also written into the join table (True), or row by row from the tables the
    rules read (False, the table still to be copied). None: the relation stays with rule evaluation."""
    from .datalog_fivm_bridge import (_referenced_base_relations, engine_call, feed_view, keyless_tables_read,
                                      refused_before, registered_rules, remember_base_tables, remember_refusal,
                                      writes_are_followed)

    table, source, target = ends
    tables = _referenced_base_relations(sqls, view)
    if not writes_are_followed(tables) or keyless_tables_read(model, view, tables) or refused_before(model, view, rules):
        return None
    described = table_columns(model.con, [table] + tables)
    if not shapes_as_committed(model, [table] + tables, described):
        return None  # a column changed in the open transaction: the view is built once it has ended
    types = dict(described.get(table.lower(), ()))
    schema = f"{q(source)} {types[source]}, {q(target)} {types[target]}"
    try:
        engine_call(model, "SELECT vesk_create_incremental_view_recursive(?, ?, CAST(? AS VARCHAR[]), 'boolean');",
                    [view, schema, sqls])
    except duckdb.Error:
        # A body the views cannot compute (a comparison, a negation, ...): rule evaluation keeps it.
        remember_refusal(model, view, rules)
        return None
    seeded = (len(sqls) > 1 and is_linear(sqls[0], view) and all(base.lower() in described for base in tables)
              and loadable(model, view))
    if seeded:
        closure = closure_sql(view, source, target, types, sqls[0], sqls[1:])
        seed_from_closure(model, view, table, source, target, closure, described, tables)
    else:
        feed_view(model, view, tables)
    remember_base_tables(model, view, tables)
    registered_rules(model)[view] = list(rules)
    return seeded


def _apply_changes(model: Any, changes: list, table: str, source: str, target: str) -> None:
    """Delete the pairs the view lost from the join table and insert those it gained, and the same in the table's
    record of rule-written rows.

    The table held the view's rows as of the last pass, so a gained pair is not in it yet. Pairs without a missing
    end are matched with IN, which DuckDB answers without a join over the whole table.
    """
    pair = f"{q(source)}, {q(target)}"
    given = f"(SELECT unnest(?) AS {q(source)}, unnest(?) AS {q(target)}) AS v"
    gone = [row for row in changes if row[-1] < 0]
    whole = [row for row in gone if row[0] is not None and row[1] is not None]
    partial = [row for row in gone if row[0] is None or row[1] is None]
    gained = [row for row in changes if row[-1] > 0]
    for written in (table, record_table(table)):
        if len(whole) > 0:
            model.con.execute(f"DELETE FROM {q(written)} WHERE ({pair}) IN (SELECT unnest(?), unnest(?));",
                              [[row[0] for row in whole], [row[1] for row in whole]])
        if len(partial) > 0:
            match = (f"t.{q(source)} IS NOT DISTINCT FROM v.{q(source)} "
                     f"AND t.{q(target)} IS NOT DISTINCT FROM v.{q(target)}")
            model.con.execute(f"DELETE FROM {q(written)} AS t USING {given} WHERE {match};",
                              [[row[0] for row in partial], [row[1] for row in partial]])
        if len(gained) > 0:
            model.con.execute(f"INSERT INTO {q(written)} ({pair}) SELECT v.{q(source)}, v.{q(target)} FROM {given};",
                              [[row[0] for row in gained], [row[1] for row in gained]])


def _copy_whole_view(model: Any, view: str, table: str, source: str, target: str) -> None:
    """Make the join table, and its record of rule-written rows, hold exactly the view's rows, writing only the
    differences. The view is read once, into a temporary table the four statements compare against."""
    pair = f"{q(source)}, {q(target)}"
    rows = f"vesk_view_rows_{next(_copies)}"
    model.con.execute(f"CREATE TEMP TABLE {q(rows)} AS SELECT * EXCLUDE (payload) FROM vesk_fivm_view(?)", [view])
    try:
        derived = f"{q(rows)} AS v({pair})"
        match = (f"t.{q(source)} IS NOT DISTINCT FROM v.{q(source)} "
                 f"AND t.{q(target)} IS NOT DISTINCT FROM v.{q(target)}")
        for written in (table, record_table(table)):
            model.con.execute(f"DELETE FROM {q(written)} AS t WHERE NOT EXISTS (SELECT 1 FROM {derived} "
                              f"WHERE {match});")
            model.con.execute(f"INSERT INTO {q(written)} ({pair}) SELECT v.{q(source)}, v.{q(target)} FROM "
                              f"{derived} WHERE NOT EXISTS (SELECT 1 FROM {q(written)} AS t WHERE {match});")
    finally:
        try:
            model.con.execute(f"DROP TABLE IF EXISTS {q(rows)}")
        except duckdb.Error:
            pass  # a transaction a failure above aborted: its rollback takes the temporary table with it


_copies = itertools.count(1)
