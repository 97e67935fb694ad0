"""Members declared inside a transaction the caller holds open: their storage goes into that transaction.

The column a member adds is added by the caller's transaction, so its COMMIT stores the column with the rows and its
ROLLBACK takes both away; the model then forgets the member too, rather than keep one whose column is gone.

DuckDB cannot commit a transaction that changes or removes stored rows of a table and then adds a column to it: the
COMMIT fails and every write of the transaction is lost. So such a column is refused, in words, before anything of
the member is made; and while a member's storage is made, the rules are not settled before its statements (what they
derive would change the table's rows first): they settle before the caller's next statement.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

from .stored_column_changes import ADD_COLUMN, ADD_PRIMARY_KEY, RENAME_FIELD, stored_column_change
from .transaction_belongings import undo_with_transaction

_DECLARING = "_declaring_storage"


def _proxy_state(model: Any) -> dict:
    return getattr(getattr(model, "con", None), "__dict__", {})


@contextmanager
def declaring_storage(model: Any) -> Iterator[None]:
    """Within the block, the model's connection makes a member's storage: inside an open transaction, its statements
    settle no rules first."""
    state = _proxy_state(model)
    state[_DECLARING] = state.get(_DECLARING, 0) + 1
    try:
        yield
    finally:
        state[_DECLARING] -= 1


def settles_before_declarations(proxy: Any) -> bool:
    """Whether the rules are settled before `proxy`'s next statement: not while a member's storage is made inside an
    open transaction."""
    return not (proxy.__dict__.get(_DECLARING, 0) > 0 and proxy._lock.in_transaction())


def refuse_column_after_rewrites(model: Any, table: str, column: str, member: Any) -> None:
    """Raise ValueError before `column` is added to `table` for the member named `member`, when the caller's open
    transaction may already have changed stored rows of that table."""
    rewritten_in = getattr(getattr(model, "con", None), "tables_rewritten_in_transaction", None)
    if rewritten_in is None:
        return
    rewritten = rewritten_in()
    if rewritten is not None and table.lower() not in rewritten:
        return
    cause = (f"has already changed stored rows of table {table!r} (an UPDATE, a DELETE, an INSERT that replaces "
             "rows, or values the rules derived)" if rewritten is not None else
             "has run writes whose tables cannot be told")
    raise ValueError(
        f"The member {member!r} cannot add its column {column!r} to table {table!r} inside this transaction: the "
        f"transaction {cause}, and DuckDB cannot commit a transaction that changes a table's rows and then adds a "
        "column to it (the COMMIT would fail and lose every write of the transaction). Nothing of the member was "
        "declared, and the transaction is left as it was: declare the member after its COMMIT or ROLLBACK, or at the "
        "start of a transaction.")


def refuse_widening_after_rewrites(proxy: Any, text: str, effect: Any) -> None:
    """Raise duckdb.TransactionException before `text` (of `effect`) adds, drops or retypes a column (or makes it NOT
    NULL, renames a field of a struct column or adds a primary key) of a table whose stored rows the open transaction
    of `proxy` may have changed (by the caller's statements, by what the rules derived before them, or by the
    statements of the same script before it): DuckDB would accept it and then fail the transaction's COMMIT, losing
    every write of it. Nothing of the text runs, and the transaction is left as it was. A column added only if it is
    not there already, which is there, adds nothing; a column dropped only if it exists, which is not there, drops
    nothing."""
    if len(effect.widened) == 0 and len(effect.reshaped) == 0:
        return
    in_transaction = proxy._lock.in_transaction()
    if not in_transaction and "begin" not in effect.transactions:
        return
    rewritten = proxy.tables_rewritten_in_transaction() if in_transaction else frozenset()
    for statement_text, statement in _statements_of(text, effect):
        if in_transaction and (len(statement.widened) > 0 or len(statement.reshaped) > 0):
            _refuse_if_rewritten(proxy, statement_text, rewritten)
        for step in statement.transactions:
            in_transaction, rewritten = step == "begin", frozenset()
        if in_transaction and rewritten is not None:
            rewritten = None if statement.rewritten is None else rewritten | statement.rewritten


def _statements_of(text: str, effect: Any) -> list:
    """(text, effect) of each statement of `text`, in order: one statement is read whole (DuckDB may expand it into
    several of its own); a script statement by statement."""
    if effect.statements == 1:
        return [(text, effect)]
    from .sql_tokens import statement_texts
    from .statement_effects import statement_effect

    pieces = statement_texts(text)
    if pieces is None:
        return [(text, effect)]
    return [(piece, statement_effect(piece)) for piece in pieces]


def _refuse_if_rewritten(proxy: Any, statement_text: str, rewritten: frozenset | None) -> None:
    """Refuse the ALTER `statement_text` when it changes the stored columns of a table among `rewritten` (None: any
    table may have been rewritten)."""
    change = stored_column_change(statement_text)
    if change is None or (rewritten is not None and change.table not in rewritten):
        return
    if change.conditional and not change.is_field and _column_there(proxy, change) == (change.kind == ADD_COLUMN):
        return  # added only if missing, and there; dropped only if there, and missing: nothing changes
    table = change.table
    if change.kind == ADD_COLUMN:
        _refuse(f"a column cannot be added to table {table!r}", table, "adds a column to it")
    if change.kind == ADD_PRIMARY_KEY:
        _refuse(f"a primary key cannot be added to table {table!r}", table, "adds a primary key to it")
    if change.kind == RENAME_FIELD:
        _refuse(f"field {change.column!r} of table {table!r} cannot be renamed", table,
                "renames a field of one of its struct columns")
    _refuse(f"column {change.column!r} of table {table!r} cannot be dropped, given a new type or made NOT NULL",
            table, "drops a column of it, gives one a new type or makes one NOT NULL")


def _refuse(what: str, table: str, change: str) -> None:
    import duckdb

    raise duckdb.TransactionException(
        f"vesk: {what} inside this transaction: the transaction has already changed stored rows of it (an UPDATE, a "
        f"DELETE, an INSERT that replaces rows, or values the rules derived), and DuckDB cannot commit a transaction "
        f"that changes a table's rows and then {change} (the COMMIT would fail and lose every write of the "
        "transaction). The statement did not run, and the transaction is left as it was: change the table after its "
        "COMMIT or ROLLBACK, or at the start of a transaction.")


def _column_there(proxy: Any, change: Any) -> bool:
    """Whether the column `change` names is in its table, as the open transaction sees it (a table named after its
    schema, or its database and schema, is looked up there)."""
    if len(change.qualifier) == 0:
        from .column_cache import column_exists

        model = proxy.__dict__.get("_model")
        if model is None:
            return change.kind != ADD_COLUMN  # cannot be told: taken as the change that needs the refusal
        return column_exists(model, change.table, change.column)
    if len(change.qualifier) == 2:
        where, params = "lower(database_name) = ? AND lower(schema_name) = ?", list(change.qualifier)
    else:
        # One part names a schema of the current database, or a database by its default schema.
        where = ("((lower(schema_name) = ? AND database_name = current_database()) OR (lower(database_name) = ? AND "
                 "schema_name = 'main'))")
        params = [change.qualifier[0], change.qualifier[0]]
    try:
        found = proxy.__dict__["_con"].execute(
            "SELECT count(*) FROM duckdb_columns() WHERE lower(table_name) = ? AND lower(column_name) = ? AND "
            + where, [change.table, change.column, *params]).fetchone()[0]
    except Exception:
        return change.kind != ADD_COLUMN  # cannot be told: taken as the change that needs the refusal
    return found > 0


def forget_if_rolled_back(member: Any, concept: Any, earlier: Any, earlier_reference: Any) -> None:
    """After `member` (a Property or a Relationship) made its storage on `concept`: if the caller's open transaction
    is rolled back and takes that storage away, the concept's member of that name becomes what it was before
    (`earlier` and its reference, or none)."""
    undo_with_transaction(member.model.con,
                          lambda: _forget_without_storage(member, concept, earlier, earlier_reference))


def _storage_of(member: Any, concept: Any) -> tuple:
    """(table, column) the member's rows or values are kept in."""
    from .property import ForeignKey
    from .relationship import JoinTable

    mapping = getattr(member, "mapped_to", None)
    if isinstance(mapping, JoinTable):
        return mapping.table_name, mapping.source_key
    if isinstance(mapping, ForeignKey):
        holder = concept
        if type(member).__name__ == "Relationship" and getattr(member, "fk_on_source", False) is not True:
            holder = member.model._concepts.get(member.target_concept_name, concept)
        return holder.table_name, mapping.column_name
    return concept.table_name, member.column_name


def _storage_taken(member: Any, concept: Any) -> bool:
    """Whether the roll back took the member's storage away while its concept's table stays (a concept whose table
    went too was itself declared inside the transaction: its members are left to it). Read as committed, on a cursor
    of its own, so that the caller's result of the statement that ended the transaction stays as it is."""
    table, column = _storage_of(member, concept)
    try:
        cursor = member.model.con.__dict__["_con"].cursor()
    except Exception:
        return False  # a closed connection: nothing reads the member any more, and nothing of it is undone
    try:
        def count(sql: str, params: list) -> int:
            return cursor.execute(sql + " AND database_name = current_database() AND schema_name = current_schema()",
                                  params).fetchone()[0]

        if count("SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?)", [concept.table_name]) == 0:
            return False
        return count("SELECT count(*) FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) "
                     "= lower(?)", [table, column]) == 0
    finally:
        cursor.close()


def _unbind(holder: Any, name: str, member: Any, earlier: Any, earlier_reference: Any) -> None:
    if holder.properties.get(name) is not member:
        return
    if earlier is None or earlier is member:
        holder.properties.pop(name, None)
        holder.__dict__.pop(name, None)
    else:
        holder.properties[name] = earlier
        holder.__dict__[name] = earlier_reference


def _forget_without_storage(member: Any, concept: Any, earlier: Any, earlier_reference: Any) -> None:
    from .catalog_batch import unqueue
    from .property_schema import _get_descendants

    name = str(member.name)
    if concept.properties.get(name) is not member or not _storage_taken(member, concept):
        return  # declared again since, or its storage is committed: the member stands
    _unbind(concept, name, member, earlier, earlier_reference)
    descendants = _get_descendants(concept)
    for descendant in descendants:
        _unbind(descendant, name, member, None, None)
    member.__dict__.pop("_completed_sync_signature", None)
    for holder in (concept, *descendants):
        for fn in ("vesk_register_property", "vesk_register_relationship"):
            unqueue(member.model, fn, (holder._concept_name, name))
    member.model._schema_dirty = True  # the engine's catalog is made again without it


def forget_concept_if_rolled_back(concept: Any, previous: Any) -> None:
    """After `concept` made its table inside the caller's open transaction: if the transaction is rolled back and
    takes the table away, the model forgets the concept (its name stands for `previous` again, or for none), so that
    the catalog it builds for every query no longer names a table that is not there."""
    undo_with_transaction(concept.model.con, lambda: _forget_concept_without_table(concept, previous))


def _table_there(model: Any, table: str) -> bool:
    """Whether `table` exists as committed, read on a cursor of its own (a closed connection: it counts as there)."""
    try:
        cursor = model.con.__dict__["_con"].cursor()
    except Exception:
        return True
    try:
        return cursor.execute(
            "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND database_name = "
            "current_database() AND schema_name = current_schema()", [table]).fetchone()[0] > 0
    finally:
        cursor.close()


def _forget_concept_without_table(concept: Any, previous: Any) -> None:
    from .catalog_batch import unqueue

    model, name = concept.model, concept._concept_name
    if model._concepts.get(name) is not concept or _table_there(model, concept.table_name):
        return  # declared again since, or its table is committed: the concept stands
    if previous is None:
        del model._concepts[name]
    else:
        model._concepts[name] = previous
    concept._forget_completed_member_syncs()
    for fn in ("vesk_register_concept", "vesk_mark_concept_rows_keyed"):
        unqueue(model, fn, (name,))
    for member_name in concept.properties:
        for fn in ("vesk_register_property", "vesk_register_relationship"):
            unqueue(model, fn, (name, member_name))
    concept.__dict__["_rolled_back"] = True
    model._schema_dirty = True  # the engine's catalog is made again without it


def refuse_rolled_back_concept(concept: Any) -> None:
    """Raise ValueError when `concept` is one the model forgot because the transaction that declared it was rolled
    back."""
    if concept.__dict__.get("_rolled_back", False) is not True:
        return
    name = concept._concept_name
    raise ValueError(
        f"The concept {name!r} was declared inside a transaction that was rolled back: the ROLLBACK took its table "
        f"{concept.table_name!r}, and the model no longer has the concept. Nothing was read or written; declare it "
        f"again (model.Concept({name!r}, ...)) and use the concept that declaration returns.")
