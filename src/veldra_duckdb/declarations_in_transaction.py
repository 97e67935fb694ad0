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


def forget_if_rolled_back(prop: Any, concept: Any, earlier: Any, earlier_reference: Any) -> None:
    """After `prop` made its storage on `concept`: if the caller's open transaction is rolled back and takes that
    storage away, the concept's member of that name becomes what it was before (`earlier`, or none)."""
    undo_with_transaction(prop.model.con, lambda: _forget_without_storage(prop, concept, earlier, earlier_reference))


def _storage_of(prop: Any, concept: Any) -> tuple:
    """(table, column) the member's values are kept in."""
    from .property import ForeignKey
    from .relationship import JoinTable

    mapping = getattr(prop, "mapped_to", None)
    if prop.is_concept_to_concept and isinstance(mapping, JoinTable):
        return mapping.table_name, mapping.source_key
    if prop.is_concept_to_concept and isinstance(mapping, ForeignKey):
        return concept.table_name, mapping.column_name
    return concept.table_name, prop.column_name


def _column_stored(model: Any, table: str, column: str) -> bool:
    """Whether the database holds `table`.`column`, as committed (read on a cursor of its own: the caller's result
    of the statement that ended the transaction stays as it is)."""
    try:
        cursor = model.con.__dict__["_con"].cursor()
    except Exception:
        return True  # a closed connection: nothing reads the member any more, and nothing of it is undone
    try:
        return cursor.execute(
            "SELECT count(*) FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) = "
            "lower(?) AND database_name = current_database() AND schema_name = current_schema()",
            [table, column]).fetchone()[0] > 0
    finally:
        cursor.close()


def _forget_without_storage(prop: Any, concept: Any, earlier: Any, earlier_reference: Any) -> None:
    from .catalog_batch import unqueue
    from .property_schema import _get_descendants

    name = prop.name
    if concept.properties.get(name) is not prop or _column_stored(prop.model, *_storage_of(prop, concept)):
        return  # declared again since, or its storage is committed: the member stands
    prop._unbind_refused(concept, name, earlier, earlier_reference)
    for descendant in _get_descendants(concept):
        if descendant.properties.get(name) is prop:
            descendant.properties.pop(name, None)
            descendant.__dict__.pop(name, None)
    prop.__dict__.pop("_completed_sync_signature", None)
    for holder in (concept, *_get_descendants(concept)):
        for fn in ("vesk_register_property", "vesk_register_relationship"):
            unqueue(prop.model, fn, (holder._concept_name, name))
    prop.model._schema_dirty = True  # the engine's catalog is made again without it
