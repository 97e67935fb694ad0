"""The incremental-view bridge: with `model.enable_fivm_bridge` set, single self-recursive relations of two shapes
(reachability over a join table, weighted distances along one) are kept as recursive views in the engine, which
follow later writes to their base tables, instead of being recomputed by rule evaluation in every pass.

Here: the driver that hands each eligible relation to the bridge of its shape, the hook rule evaluation calls,
view names, the self-reference redirect and the feeding of base tables.
"""

import re

from ..loader_helpers import quote_identifier
from .datalog_fivm_boolean import _sync_boolean_relationship_bridge
# Eligibility tests the head shape with the same reading the bridge builds its views from.
from .datalog_fivm_eligibility import _rule_head_aliases  # noqa: F401
from .datalog_fivm_weighted import _sync_weighted_property_bridge

_FIVM_PREFIX = "__fivm__"
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_-]+")
# More changed rows than this are cheaper to copy back as the whole view than one by one.
_LARGEST_DELTA = 10_000


def _fivm_view_name(table_name):
    """The incremental view that keeps a join-table relationship: the prefix, then the join table's name."""
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table, prop_name):
    """The incremental view that keeps a weighted property: the prefix, the concept table, "__", the property."""
    return _FIVM_PREFIX + str(concept_table) + "__" + str(prop_name)


def _redirect_self_reference(sql, physical_table_name, fivm_view_name):
    """`sql` reading the view wherever it read the relation's own join table (quoted names, whole matches)."""
    physical = quote_identifier(physical_table_name)
    if physical not in sql:
        raise ValueError(
            "FIVM bridge: expected the recursive rule's own compiled SQL to reference " + physical
            + " (its own physical join table) at least once, but it didn't -- refusing to guess. Compiled SQL: "
            + sql
        )
    return sql.replace(physical, quote_identifier(fivm_view_name))


def _backfill_base_relation(model, relation, weight_col=None):
    """Write the rows of a relationship's join table again through the proxy, so its views receive them.

    Views follow only writes made after they exist. Every column of each row is written back (weights and
    any other column included), and the delete and re-inserts form one transaction when none is open, so a
    failure part-way restores the table and the views.
    """
    mapping = relation.mapped_to
    table = mapping.table_name
    con = model.con
    columns = [row[0] for row in con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND schema_name = current_schema() "
        "ORDER BY column_index", [table]).fetchall()]
    for needed in (mapping.source_key, mapping.target_key, weight_col):
        if needed and needed not in columns:
            raise ValueError(f"FIVM bridge: join table {quote_identifier(table)} has no column "
                             f"{quote_identifier(needed)} to backfill")
    column_text = ", ".join(quote_identifier(column) for column in columns)
    rows = con.execute("SELECT " + column_text + " FROM " + quote_identifier(table) + ";").fetchall()
    if not rows:
        return
    own_transaction = _begin_if_none_open(con)
    try:
        con.execute("DELETE FROM " + quote_identifier(table) + ";")
        insert = ("INSERT INTO " + quote_identifier(table) + " (" + column_text + ") VALUES ("
                  + ", ".join("?" for _ in columns) + ");")
        for row in rows:
            con.execute(insert, list(row))
    except BaseException:
        if own_transaction:
            con.execute("ROLLBACK")
        raise
    if own_transaction:
        con.execute("COMMIT")


def _begin_if_none_open(con):
    try:
        con.execute("BEGIN TRANSACTION")
    except Exception:
        return False  # the caller's transaction is open: it decides
    return True


# -- the driver ----------------------------------------------------------------------------------------------------


def registered_rules(model):
    """View name -> the rules it was registered with; a view whose relation's rules changed is registered again."""
    held = getattr(model, "_fivm_bridge_rules", None)
    if held is None:
        held = {}
        model._fivm_bridge_rules = held
    return held


def needs_registration(model, view, rules, registered):
    """Whether `view` is not registered yet, or was registered with other rules than `rules` (a rule added or
    removed since): then it is registered again from scratch, so that every rule of the relation is kept."""
    held = registered_rules(model).get(view)
    if view not in registered or held is None:
        return True
    return not _same_rule_list(held, rules)


def _same_rule_list(held, rules):
    return len(held) == len(rules) and all(a is b for a, b in zip(held, rules))


def engine_call(model, sql, params):
    """Run a view registration on a cursor of its own: the engine refusing a rule's body must not abort the
    transaction the evaluation pass runs in. The views are the database's, so the model's connection sees them."""
    with model.con.statement_lock():
        cursor = model.con._con.cursor()
        try:
            cursor.execute(sql, params).fetchall()
        finally:
            cursor.close()
        model.con._invalidate_fivm_view_memo()


def remember_refusal(model, view, rules):
    """Note that the engine refused `view` with these rules, so later passes do not ask again."""
    refused = getattr(model, "_fivm_bridge_refused", None)
    if refused is None:
        refused = {}
        model._fivm_bridge_refused = refused
    refused[view] = list(rules)


def refused_before(model, view, rules):
    held = (getattr(model, "_fivm_bridge_refused", None) or {}).get(view)
    return held is not None and _same_rule_list(held, rules)


def sync_fivm_bridge(model, eligible_relations):
    """Register (once per rule set) and copy back every eligible relation; the relations now kept by a view.

    Errors propagate: the evaluation pass that called ends with them.
    """
    from ..property import Property
    from ..relationship import Relationship
    from .datalog_fivm_eligibility import DerivedRelations, RuleGraph

    kept = []
    if len(eligible_relations) == 0:
        return kept
    graph = RuleGraph(list(model.datalog_rules))
    derived = DerivedRelations.of(model, list(model.datalog_rules))
    registered = getattr(model, "_fivm_bridge_registered", None)
    if registered is None:
        registered = set()
        model._fivm_bridge_registered = registered
    for relation in eligible_relations:
        rules = graph.rules_of(relation)
        if derived is None or not derived.read_in_step(relation, rules, kept):
            continue  # it reads a relation whose view was not kept after all: rule evaluation derives both
        if isinstance(relation, Relationship):
            if _sync_boolean_relationship_bridge(model, relation, rules, registered):
                kept.append(relation)
        elif isinstance(relation, Property) and _sync_weighted_property_bridge(model, relation, rules, registered):
            kept.append(relation)
    return kept


def bridge_strata(model, strata, partial=False):
    """The hook of rule evaluation: bring the bridged relations up to date and return the strata without their
    rules, so that evaluation reads the bridged tables instead of deriving them again. An evaluation of a part of
    the rules (``partial``: those a refused evaluation does not reach) copies back only the views of the relations
    its strata derive: the others stay as the refusal left them."""
    from .datalog_fivm_eligibility import get_fivm_eligible_relations
    from .datalog_program import Stratum

    if not getattr(model, "enable_fivm_bridge", False):
        # Rule evaluation derives the relations views kept before: their tables stop holding the views' rows as of
        # the views' last read of changes, so a later pass with views on copies each view whole.
        views_in_step(model).clear()
    eligible = get_fivm_eligible_relations(model)
    if partial:
        heads = {id(p.head.member) for stratum in strata for p in stratum.rules}
        eligible = [relation for relation in eligible if id(relation) in heads]
    kept = sync_fivm_bridge(model, eligible)
    if len(kept) == 0:
        return strata
    bridged = {id(member) for member in kept}
    remaining = []
    for stratum in strata:
        rules = [p for p in stratum.rules if id(p.head.member) not in bridged]
        if len(rules) > 0:
            remaining.append(Stratum(stratum.relations, rules, stratum.recursive))
    return remaining


def views_in_step(model):
    """The views whose relation's table holds their rows as of their last read of changes; a rollback (which
    may undo what was written into those tables) empties it."""
    return _kept_on(model, "_fivm_views_in_step", set)


def remember_base_tables(model, view, tables):
    """Record the tables `view` reads, so that a write to one of them the view cannot follow row by row rebuilds it."""
    _kept_on(model, "_fivm_bridge_bases", dict)[view] = frozenset(str(table).lower() for table in tables)


def remember_own_table(model, view, table):
    """Record the table `view` is copied into (a join table, or the concept table of a weighted property)."""
    _kept_on(model, "_fivm_bridge_own_tables", dict)[view] = str(table).lower()


def _tables_without_user_rows(model):
    """The join tables of kept views found to hold no row a user wrote, since no write of a user has reached them."""
    return _kept_on(model, "_fivm_tables_without_user_rows", set)


def _kept_on(model, attribute, make):
    """The collection the model keeps under `attribute`, made by `make` the first time it is asked for."""
    kept = getattr(model, attribute, None)
    if kept is None:
        kept = make()
        setattr(model, attribute, kept)
    return kept


def holds_user_rows(model, table, keys):
    """Whether the join table holds a row rule evaluation did not write (its record of rule-written rows is made
    when missing); asked of the table again only after a user's write may have reached it."""
    from .datalog_derived_rows import ensure_record, user_rows_sql

    checked = _tables_without_user_rows(model)
    if table.lower() in checked:
        return False
    ensure_record(model.con, table, keys)
    found = model.con.execute(f"SELECT EXISTS ({user_rows_sql(table, keys)})").fetchone()[0]
    if not found:
        checked.add(table.lower())
    return bool(found)


def after_users_write(model, named):
    """After a user's write to the tables `named` (lower-case names; None: any table): a kept view's own table it
    reached may hold rows the user wrote, or lack rows the view wrote, so the next pass checks it again and copies
    the view whole."""
    own = getattr(model, "_fivm_bridge_own_tables", None) or {}
    reached = [view for view, table in own.items() if named is None or table in named]
    if len(reached) == 0:
        return
    checked = _tables_without_user_rows(model)
    in_step = views_in_step(model)
    for view in reached:
        checked.discard(own[view])
        in_step.discard(view)


def is_kept_view(model, view):
    """Whether `view` is one the bridge keeps (and so can rebuild from its tables)."""
    bases = getattr(model, "_fivm_bridge_bases", None) or {}
    return str(view) in bases or str(view).lower() in {name.lower() for name in bases}


def views_reading(model, named):
    """The kept views that read a table among `named` (lower-case names), or every kept view when `named` is None."""
    bases = getattr(model, "_fivm_bridge_bases", None) or {}
    if named is None:
        return list(bases)
    return [view for view, tables in bases.items() if not tables.isdisjoint(named)]


def awaits_rebuild(model, view):
    """Whether `view` is one the bridge keeps that the next registration builds afresh from its tables (its rules
    changed, or a write or a change of a table's columns left it out of step): rows given to it until then are
    thrown away with it, and the engine may refuse them, as it still reads its tables with the columns they had."""
    if not is_kept_view(model, view):
        return False
    registered = getattr(model, "_fivm_bridge_registered", None) or ()
    return str(view).lower() not in {str(name).lower() for name in registered}


def rebuild_views(model, views):
    """Have the next evaluation pass build `views` afresh from their tables and copy them whole: a write they could
    not follow row by row left them out of step with those tables."""
    registered = getattr(model, "_fivm_bridge_registered", None)
    in_step = views_in_step(model)
    for view in views:
        if registered is not None:
            registered.discard(view)
        registered_rules(model).pop(view, None)  # its rows are no longer what its rules derive
        in_step.discard(view)


def copy_back(model, view, copy_whole_view, apply_changes):
    """Bring the relation's table in step with `view`.

    When the table is known to hold the view's rows as of the last pass, only the rows the view added, removed or
    re-weighted since then are written (`apply_changes(rows)`, each row the view's columns, its payload, then its
    sign). Otherwise (the first pass, after a rollback, after a failure part-way) the view starts remembering its
    changes and the whole view is copied (`copy_whole_view()`).
    """
    in_step = views_in_step(model)
    known = view in in_step
    in_step.discard(view)
    if not known:
        read_own(model, "SELECT vesk_fivm_view_track(?);", [view])
        copy_whole_view()
    else:
        changes = read_own(model, "SELECT * FROM vesk_fivm_view_delta(?);", [view])
        if len(changes) > _LARGEST_DELTA:
            copy_whole_view()
        elif len(changes) > 0:
            apply_changes(changes)
    in_step.add(view)


def read_own(model, sql, params):
    """The rows of a statement about a view, run past the connection's write tracking (it writes no table)."""
    with model.con.statement_lock():
        return model.con._run_own(sql, params).fetchall()


def _referenced_base_relations(rule_sqls, exclude):
    """The tables the rules' compiled bodies read, the view `exclude` aside, in a stable order.

    Read off the compiled SQL rather than the rules' members, so that concept tables and bridges reached through
    paths count as well as join tables.
    """
    from .datalog_program import tables_read

    tables = []
    for sql in rule_sqls:
        for table in sorted(tables_read(sql)):
            if table.lower() != exclude.lower() and table not in tables:
                tables.append(table)
    return tables


def writes_are_followed(tables):
    """Whether the connection recognises the writes to every one of `tables` (plain names only): a view over a
    table whose writes go unseen would fall out of step, so such relations stay with rule evaluation."""
    return all(_PLAIN_NAME.fullmatch(table) is not None for table in tables)


def keyless_tables_read(model, view, tables):
    """Whether one of `tables` is a link table without a key (written by another program): such a table may hold a
    link twice, which the rules read as one link and a view would count twice, so its relation stays with rule
    evaluation (its answers are the same). The user is told once per view and table, with how to get the view."""
    from .link_sets import keyless_link_tables

    keyless = {str(table).lower() for table in keyless_link_tables(model)}
    found = sorted({str(table) for table in tables if str(table).lower() in keyless})
    if len(found) == 0:
        return False
    told = _kept_on(model, "_fivm_keyless_told", set)
    fresh = [table for table in found if (view, table.lower()) not in told]
    if len(fresh) > 0:
        from ..held_rules import warn_user

        told.update((view, table.lower()) for table in fresh)
        names = ", ".join(repr(table) for table in fresh)
        warn_user(f"The rules over the link table(s) {names} are not kept as an incremental view: such a table has "
                  f"no PRIMARY KEY or UNIQUE constraint, so it may hold a link twice, which the rules read as one "
                  f"link and a view would read row by row. Rule evaluation derives them instead, with the same "
                  f"answers and the cost of a full evaluation at each change. To have the view kept, remove the "
                  f"duplicate rows and give the table a key over its link columns (ALTER TABLE <table> ADD PRIMARY "
                  f"KEY (<source>, <target>)).")
    return True


def feed_view(model, view, tables):
    """Propagate the current rows of each table into a fresh view."""
    from ..fivm import fivm_bulk_load

    for table in tables:
        fivm_bulk_load(model.con, view, table)
