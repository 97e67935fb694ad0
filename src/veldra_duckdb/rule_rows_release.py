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
member's stated values are held aside first, so the write does not become one of them). An UPDATE that changes the
key of a row carries what the rules wrote to the new key: the record of the values they wrote for it, and the
record of the row itself when the rules wrote it, follow it (`key_moves`): a moved link the rules derived stays
theirs, derived again or removed at the next evaluation.
"""

from __future__ import annotations

import re
from contextlib import contextmanager
from typing import Any, Callable, Iterator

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


def release_before_users_write(model: Any, con: Any, effect: Any, statement: str | None = None,
                               params: Any = None) -> Callable[[], None] | None:
    """Before a statement of ``effect`` (a `StatementEffect`) runs on ``con`` (the raw connection): make what it
    writes into the tables the model's rules write the user's own, as above. Not while rule evaluation writes, nor
    for a statement that only opens or ends a transaction.

    For an UPDATE (its text ``statement``, run with ``params``) that changes keys of a table whose member values
    rules wrote, returns what to call once it has run (it moves the record of those values with the rows; its
    `forget` drops what it read when the statement fails); None otherwise. Raises `KeyMoveRefused`, before
    anything is written, when those moves cannot be followed."""
    if model is None or getattr(model, "_evaluating_datalog", False):
        return None
    if statement is not None and "PREPARE" in effect.kinds:
        remember_prepared(model, statement)
    if not effect.changes_data:
        return None
    if len(effect.transactions) >= effect.statements:
        return None  # a COMMIT or a ROLLBACK writes nothing of its own
    tables = set(getattr(model, "_rule_written_tables", None) or ())
    columns = set(getattr(model, "_rule_value_columns", None) or ())
    if len(tables) == 0 and len(columns) == 0:
        return None
    targets = effect.targets
    reached = [table for table in sorted(tables) if targets is None or table.lower() in targets]
    reached_columns = [(t, c) for t, c in sorted(columns) if targets is None or t.lower() in targets]
    if len(reached) == 0 and len(reached_columns) == 0:
        return None
    from .compiler.datalog_derived_values import hold_stated, restore_stated
    from .rule_inputs import updated_columns

    stating = model.__dict__.get("_stating_facts", False)
    adding = stating or any(kind in _ADDING_KINDS for kind in effect.kinds)
    values_stated = stating or (len(effect.kinds) > 0 and all(kind in ("INSERT", "COPY") for kind in effect.kinds))
    moves = None
    if "EXECUTE" in effect.kinds and statement is not None:
        _refuse_executed_key_moves(model, con, statement)
    if not values_stated and "UPDATE" in effect.kinds:
        moves = _key_moves(model, con, effect, reached, reached_columns, statement, params)
    if "MERGE_INTO" in effect.kinds and statement is not None:
        _refuse_merged_key_moves(con, reached, reached_columns, statement)
    released: set = set()
    if adding:
        entity_tables = _entity_tables(model)
        for table in reached:
            if table.lower() not in entity_tables and _release_rows(con, table):
                released.add(table.lower())
    assigned = updated_columns(statement, effect)  # None: any column may change
    for table, column in reached_columns:
        if values_stated:
            if restore_stated(con, table, column, drop=False):
                released.add(table.lower())
        elif assigned is None or column.lower() in assigned:
            hold_stated(con, table, column)
    _note_rewritten(model, released)
    if len(released) == 0:
        return moves
    from .compiler.datalog_fivm_bridge import after_users_write, rebuild_views, views_reading

    views = views_reading(model, released)
    if len(views) > 0:
        rebuild_views(model, views)
    after_users_write(model, released)
    model._datalog_data_dirty = True
    model.datalog_dirty = True  # what the rules derive comes back at the next evaluation
    return moves


def _sets_no_identity(model: Any, statement: str) -> bool:
    """Whether ``statement`` is an UPDATE of a concept's table whose SET list names none of the concept's identity
    columns (a text that cannot be read, or a table of links, is not known to)."""
    from .key_moves import UNREAD, update_parts, updated_table_name

    table = updated_table_name(statement)
    if table is None or table == UNREAD:
        return False
    concepts = [c for c in (getattr(model, "_concepts", None) or {}).values()
                if str(getattr(c, "table_name", "")).lower() == table]
    if len(concepts) != 1:
        return False
    parts = update_parts(statement)
    if parts is None or any(names is None for names, _ in parts.assignments):
        return False
    identity = {str(name).lower() for name in dict(getattr(concepts[0], "identify_by", None) or {})}
    return len(identity) > 0 and all(not set(names) & identity for names, _ in parts.assignments)


def _recorded_keys(con: Any, reached: list, reached_columns: list) -> dict:
    """{table: [(key columns, [records], the record of the table's rule-written rows or None)]}: the records of
    what rules wrote into the tables of ``reached`` (their rows) and the columns of ``reached_columns`` (their
    values), grouped by table and by key columns."""
    from .compiler.datalog_derived_rows import record_table
    from .compiler.datalog_derived_values import records_keys, value_record

    by_table: dict = {}
    for (table, column), keys in sorted(records_keys(con, reached_columns).items()):
        by_table.setdefault(table, {}).setdefault(tuple(keys), ([], None))[0].append(value_record(table, column))
    for table, keys in sorted(rows_records_keys(con, reached).items()):
        groups = by_table.setdefault(table, {})
        records, _ = groups.get(tuple(keys), ([], None))
        groups[tuple(keys)] = (records + [record_table(table)], record_table(table))
    return {table: [(list(keys), records, rows) for keys, (records, rows) in sorted(groups.items())]
            for table, groups in by_table.items()}


def rows_records_keys(con: Any, tables: list) -> dict:
    """{table: key columns} of those of ``tables`` whose rule-written rows are recorded, read in one look at the
    catalog."""
    from .compiler.datalog_derived_rows import record_table

    names = {record_table(table): table for table in tables}
    if len(names) == 0:
        return {}
    found: dict = {}
    for record, column in con.execute(
            "SELECT table_name, column_name FROM duckdb_columns() WHERE table_name IN (SELECT unnest(?)) AND "
            "schema_name = current_schema() ORDER BY table_name, column_index", [sorted(names)]).fetchall():
        if record in names:
            found.setdefault(names[record], []).append(column)
    return found


def _keys_by_name(by_table: dict) -> dict:
    """{own name in lower case: every key column of any record of the table}."""
    keys_by_name: dict = {}
    for name, groups in by_table.items():
        keys = keys_by_name.setdefault(name.lower(), [])
        keys.extend(k for group_keys, _, _ in groups for k in group_keys if k not in keys)
    return keys_by_name


def _key_moves(model: Any, con: Any, effect: Any, reached: list, reached_columns: list, statement: str | None,
               params: Any) -> Any:
    """What follows the key moves of the UPDATE ``statement`` in the records of the rows of ``reached`` and the
    values of ``reached_columns``."""
    from .key_moves import UNREAD, KeyMoveRefused, follow_key_moves, sets_a_key, updated_home_table

    if len(reached) == 0 and len(reached_columns) == 0:
        return None
    if statement is not None and effect.statements == 1 and _sets_no_identity(model, statement):
        return None  # the common UPDATE of values: the catalog need not be read
    by_table = _recorded_keys(con, reached, reached_columns)
    if len(by_table) == 0:
        return None
    if statement is not None and effect.statements != 1:
        from .sql_scanning import _split_statements

        keys_by_name = _keys_by_name(by_table)
        parts = [part for part in _split_statements(statement) if part.strip() != ""]
        if not any(sets_a_key(part, keys_by_name) for part in parts):
            return None
    if statement is None or effect.statements != 1:
        names = ", ".join(sorted(by_table))
        raise KeyMoveRefused(
            f"This write may change the keys of rows of {names}, which rules write (or whose member values they "
            f"compute), in a way whose moves cannot be read before it runs (several statements in one text, or no "
            f"statement text); nothing was changed. Run each UPDATE as a statement of its own.")
    table = updated_home_table(con, statement)
    if table is None:
        return None
    found = sorted(by_table) if table == UNREAD else [name for name in by_table if name.lower() == table]
    if len(found) == 0:
        return None

    def key_types_of(keys: list) -> Callable[[], list]:
        def key_types() -> list:
            types = dict(con.execute(
                "SELECT lower(column_name), data_type FROM duckdb_columns() WHERE table_name = ? AND schema_name = "
                "current_schema() AND database_name = current_database()", [found[0]]).fetchall())
            return [types[k.lower()] for k in keys]

        return key_types

    followed = []
    try:
        for keys, records, rows_record in by_table[found[0]]:
            move = follow_key_moves(con, found[0], records, keys, key_types_of(keys), statement, params, rows_record)
            if move is not None:
                followed.append(move)
    except BaseException:
        for move in followed:
            move.forget()
        raise
    return _all_of(followed)


def _all_of(moves: list) -> Any:
    """One callable running each of ``moves`` (with a `forget` forgetting each); None for none."""
    if len(moves) == 0:
        return None
    if len(moves) == 1:
        return moves[0]

    def move() -> None:
        for one in moves:
            one()

    def forget() -> None:
        for one in moves:
            one.forget()

    move.forget = forget
    return move


def _refuse_merged_key_moves(con: Any, reached: list, reached_columns: list, statement: str) -> None:
    """Refuse a MERGE whose UPDATE may set a key of a table whose rows or member values rules write: its moves are
    not followed."""
    from .key_moves import KeyMoveRefused

    updates = re.search(r"\bupdate\s+set\b(.*)", statement, re.IGNORECASE | re.DOTALL)
    if updates is None or (len(reached) == 0 and len(reached_columns) == 0):
        return
    for table, keys in sorted(_keys_by_name(_recorded_keys(con, reached, reached_columns)).items()):
        if any(re.search(rf'(?:\b|")({re.escape(k)})"?\s*=(?!=)', updates.group(1), re.IGNORECASE) for k in keys):
            raise KeyMoveRefused(
                f"This MERGE may change the key of rows of {table!r}, which rules write (or whose member values they "
                f"compute), and the moves of a MERGE are not followed, so what the rules wrote could not be kept "
                f"apart from what you stated; nothing was changed. Change the keys with a plain UPDATE {table} SET "
                f"<key> = <expression> [FROM ...] [WHERE ...].")


_PREPARED = re.compile(r"\s*prepare\s+(\"[^\"]+\"|\w+)\s+as\s+(.*)\Z", re.IGNORECASE | re.DOTALL)
_EXECUTED = re.compile(r"\s*execute\s+(\"[^\"]+\"|\w+)", re.IGNORECASE)


def _statement_name(written: str) -> str:
    return written[1:-1] if written.startswith('"') else written.lower()


def remember_prepared(model: Any, statement: str) -> None:
    """Keep the text a PREPARE gives its name: an EXECUTE of that name runs it."""
    found = _PREPARED.match(statement)
    if found is not None:
        model.__dict__.setdefault("_prepared_texts", {})[_statement_name(found.group(1))] = found.group(2)


def _refuse_executed_key_moves(model: Any, con: Any, statement: str) -> None:
    """Refuse an EXECUTE of a prepared UPDATE that may set a key of a table whose rows or member values rules write:
    its moves cannot be read before it runs, so what the rules wrote would be taken for the user's."""
    from .key_moves import KeyMoveRefused

    found = _EXECUTED.match(statement)
    if found is None:
        return
    name = _statement_name(found.group(1))
    prepared = (model.__dict__.get("_prepared_texts") or {}).get(name)
    if prepared is not None and may_move_valued_keys(model, con, prepared):
        raise KeyMoveRefused(
            f"The prepared statement {name!r} is an UPDATE that may change the keys of rows which rules write (or "
            f"whose member values they compute), and the moves of an EXECUTE are not followed, so what the rules "
            f"wrote could not be kept apart from what you stated; nothing was changed. Run the UPDATE itself, with its values "
            f"as parameters: execute(\"UPDATE ... SET <key> = ? WHERE ...\", [...]).")


def may_move_valued_keys(model: Any, con: Any, statement: str) -> bool:
    """Whether ``statement`` is an UPDATE that may change a key of a table whose rows or member values the model's
    rules write: such a statement runs once per parameter set, and as a statement of its own in a script."""
    if model is None or not isinstance(statement, str):
        return False
    columns = getattr(model, "_rule_value_columns", None) or ()
    tables = getattr(model, "_rule_written_tables", None) or ()
    if len(columns) == 0 and len(tables) == 0:
        return False
    from .key_moves import sets_a_key, updated_table_name

    if updated_table_name(statement) is None:
        return False
    keys_by_table = _keys_by_name(_recorded_keys(con, sorted(tables), sorted(columns)))
    return sets_a_key(statement, keys_by_table)


def _note_rewritten(model: Any, tables: set) -> None:
    """Tell the model's connection that the release changed or removed stored rows of `tables` inside the caller's
    open transaction (its statements run on the wrapped connection, which the proxy does not follow)."""
    note = getattr(getattr(model, "con", None), "note_rows_rewritten", None)
    if note is not None and len(tables) > 0:
        note(frozenset(tables))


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
