"""Whether the engine would build a view over tables with the columns the caller's statements see."""

from __future__ import annotations

from typing import Any


def seen_alike_by_the_engine(model: Any, tables: list) -> bool:
    """Whether `tables` have the same columns on the model's connection as on a connection of their own.

    The engine describes a view's tables on a connection of its own, which sees committed tables only. Inside a
    transaction that added, dropped, renamed or retyped a column of one of them, a view built now would read that
    table's rows with the columns it had before, and refuse every row the transaction writes (the rows the view is
    fed in it among them): the relation stays with rule evaluation until the transaction has ended.
    """
    from .datalog_fivm_closure_seed import table_columns

    con = model.con
    lock = con.statement_lock()
    with lock:
        if not lock.in_transaction():
            return True
        seen = table_columns(con, tables)
        cursor = con._con.cursor()
        try:
            committed = table_columns(cursor, tables)
        finally:
            cursor.close()
    return seen == committed
