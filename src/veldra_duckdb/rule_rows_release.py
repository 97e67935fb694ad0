"""A user's write into a table the rules also write: what it states stays the user's, what it changes the rules
derive again.

A link or a value the user states may be one the rules derived already: the table holds it once, recorded as the
rules'. Left so, the user's fact would go with the rules. So before a statement that adds rows (an INSERT, a COPY,
an append, a MERGE) or a fact the library writes for the user (a `define` of facts, a frame) reaches such a table,
the links the rules wrote there are taken out and their record emptied, and so are the values the rules wrote into
its member columns (a value gets back the one the user stated, if any): what the write states is then the user's,
and the next evaluation derives the rest again, recording only what the user does not hold. Entity tables keep
their rule-made entities (their rows carry values a user may have stated); only their rule-written values go.

A statement that changes rows in place (UPDATE, DELETE) states no new fact: a link it moves is the user's, a derived
link it deletes is derived again, and a value it writes into a member the rules compute is computed again (the
member's stated values are held aside first, so the write does not become one of them).
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

from .loader_helpers import quote_identifier

_ADDING_KINDS = frozenset({"INSERT", "COPY", "MERGE_INTO"})


@contextmanager
def stating_facts(model: Any) -> Iterator[None]:
    """Within the block, the model's writes are facts the user states (the writes of a `define` of facts)."""
    before = model.__dict__.get("_stating_facts", False)
    model.__dict__["_stating_facts"] = True
    try:
        yield
    finally:
        model.__dict__["_stating_facts"] = before


def release_before_users_write(model: Any, con: Any, effect: Any) -> None:
    """Before a statement of ``effect`` (a `StatementEffect`) runs on ``con`` (the raw connection): make what it
    writes into the tables the model's rules write the user's own, as above. Not while rule evaluation writes, nor
    for a statement that only opens or ends a transaction."""
    if model is None or getattr(model, "_evaluating_datalog", False) or not effect.changes_data:
        return
    if len(effect.transactions) >= effect.statements:
        return  # a COMMIT or a ROLLBACK writes nothing of its own
    tables = set(getattr(model, "_rule_written_tables", None) or ())
    columns = set(getattr(model, "_rule_value_columns", None) or ())
    if len(tables) == 0 and len(columns) == 0:
        return
    targets = effect.targets
    reached = [table for table in sorted(tables) if targets is None or table.lower() in targets]
    reached_columns = [(t, c) for t, c in sorted(columns) if targets is None or t.lower() in targets]
    if len(reached) == 0 and len(reached_columns) == 0:
        return
    from .compiler.datalog_derived_values import hold_stated, restore_stated

    stating = model.__dict__.get("_stating_facts", False)
    adding = stating or any(kind in _ADDING_KINDS for kind in effect.kinds)
    values_stated = stating or (len(effect.kinds) > 0 and all(kind in ("INSERT", "COPY") for kind in effect.kinds))
    released: set = set()
    if adding:
        entity_tables = _entity_tables(model)
        for table in reached:
            if table.lower() not in entity_tables and _release_rows(con, table):
                released.add(table.lower())
    for table, column in reached_columns:
        if values_stated:
            if restore_stated(con, table, column, drop=False):
                released.add(table.lower())
        else:
            hold_stated(con, table, column)
    if len(released) == 0:
        return
    from .compiler.datalog_fivm_bridge import after_users_write, rebuild_views, views_reading

    views = views_reading(model, released)
    if len(views) > 0:
        rebuild_views(model, views)
    after_users_write(model, released)
    model._datalog_data_dirty = True
    model.datalog_dirty = True  # what the rules derive comes back at the next evaluation


def _entity_tables(model: Any) -> set:
    concepts = (getattr(model, "_concepts", None) or {}).values()
    return {str(getattr(c, "table_name", "")).lower() for c in concepts if getattr(c, "table_name", None)}


def _release_rows(con: Any, table: str) -> bool:
    """Delete the rule-written rows of ``table`` and empty its record; False when nothing is recorded."""
    from .compiler.datalog_derived_rows import record_table

    record = record_table(table)
    keys = [row[0] for row in con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND schema_name = current_schema() "
        "ORDER BY column_index", [record]).fetchall()]
    if len(keys) == 0:
        return False
    quoted = quote_identifier(record)
    if con.execute(f"SELECT count(*) FROM (SELECT 1 FROM {quoted} LIMIT 1)").fetchone()[0] == 0:
        return False
    match = " AND ".join(f"d.{quote_identifier(k)} IS NOT DISTINCT FROM t.{quote_identifier(k)}" for k in keys)
    con.execute(f"DELETE FROM {quote_identifier(table)} AS t WHERE EXISTS (SELECT 1 FROM {quoted} AS d WHERE {match})")
    con.execute(f"DELETE FROM {quoted}")
    return True
