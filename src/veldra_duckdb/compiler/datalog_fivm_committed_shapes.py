"""Whether the tables a kept view reads have, on the model's connection, the columns the engine builds the view from.

The engine builds a view from the tables as committed: it reads the catalog on a connection of its own, and the
bridge registers views on a cursor. The rows the view is then fed, and every row of a later write it is told of, are
read on the model's connection, inside whatever transaction is open there. After a column added in that transaction
each such row is one value wider than the view's table, and the engine refuses it, which aborts the transaction. So
while a table's columns differ there from the committed ones, its relation stays with rule evaluation; a pass after
the transaction's end builds the view.
"""

from __future__ import annotations

from typing import Any


def shapes_as_committed(model: Any, tables: list, described: dict | None = None) -> bool:
    """Whether each of `tables` has the same columns, of the same types, on the model's connection (`described`,
    when the caller has read them there already) as in the committed catalog."""
    from .datalog_fivm_closure_seed import table_columns

    here = table_columns(model.con, tables) if described is None else described
    with model.con.statement_lock():
        cursor = model.con._con.cursor()
        try:
            committed = table_columns(cursor, tables)
        finally:
            cursor.close()
    return all(here.get(str(table).lower()) == committed.get(str(table).lower()) for table in tables)
