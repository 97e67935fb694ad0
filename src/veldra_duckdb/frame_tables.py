"""The tables a model makes from the data frames it is given (`model.data`), and the second names of those rows
(`DataFrameWrapper.ref`): temporary tables and views of the model's connection.

A frame is given to be loaded and queried in this process, so its rows never go into the user's database file: the
file keeps the one copy the defines write into the concepts' tables. The rows stay readable on the model's connection
for as long as anything refers to them: the wrapper `model.data` returned, a second name made from it, a column
reference a rule or a queued define holds. Once all of those are gone, the relation is dropped.

A wrapper's finalizer only notes what to drop; the drop itself runs at the model's next `model.data` or `ref`, under
the connection's statement lock, and never inside a transaction the caller holds open (a drop there would come back
with its ROLLBACK, and the name would be forgotten while the rows stayed).
"""

from __future__ import annotations

import itertools
import weakref
from typing import Any

from .loader_helpers import quote_identifier

__all__ = ["copy_frame_into_temporary_table", "drop_released_frame_relations", "make_temporary_view",
           "release_when_unreferenced"]

# Registrations of the caller's frame live only while its rows are copied; the counter keeps two threads' apart.
_STAGING_PREFIX = "vesk_frame_rows_"
_staging_numbers = itertools.count(1)


def copy_frame_into_temporary_table(model: Any, name: str, frame: Any) -> None:
    """Copy the rows of ``frame`` into the new temporary table ``name`` of the model's connection.

    Columns of Decimal objects are read as the numbers they hold (`frame_decimal_columns`). The frame is registered
    under a name of the library's own for the copy only, so the connection holds no reference to the caller's frame
    afterwards. A frame the connection cannot register or read raises the database's error, and nothing is left
    behind."""
    from .frame_decimal_columns import with_decimal_columns_as_numbers

    staging = f"{_STAGING_PREFIX}{next(_staging_numbers)}"
    model.con.register(staging, with_decimal_columns_as_numbers(frame))
    try:
        model.con.execute(
            f"CREATE TEMPORARY TABLE {quote_identifier(name)} AS SELECT * FROM {quote_identifier(staging)}")
    finally:
        model.con.unregister(staging)


def make_temporary_view(model: Any, name: str, source: str) -> None:
    """Make (or make again) the temporary view ``name`` of every row of the relation ``source``."""
    model.con.execute(
        f"CREATE OR REPLACE TEMPORARY VIEW {quote_identifier(name)} AS SELECT * FROM {quote_identifier(source)}")


def release_when_unreferenced(model: Any, wrapper: Any, kind: str, name: str) -> None:
    """Note the temporary relation ``name`` (``kind`` "TABLE" or "VIEW") for dropping once ``wrapper`` is gone.

    The finalizer holds only the model's list of released names, so it keeps neither the wrapper nor the model
    alive."""
    released = model.__dict__.setdefault("_released_frame_relations", [])
    weakref.finalize(wrapper, released.append, (kind, name))


def drop_released_frame_relations(model: Any) -> None:
    """Drop the temporary tables and views whose wrappers are gone; called under the connection's statement lock.

    Views go before tables, since a view may read a table released with it. Inside a transaction the caller holds
    open, nothing is dropped: the names wait for the next call outside one. A drop that fails (the relation already
    went, with a ROLLBACK of the transaction that made it) is not retried."""
    from .transaction_state import NO_TRANSACTION, transaction_state

    released = model.__dict__.get("_released_frame_relations")
    if released is None or len(released) == 0:
        return
    if transaction_state(model.con) != NO_TRANSACTION:
        return
    taken = []
    while len(released) > 0:
        taken.append(released.pop())
    views = model.__dict__.get("_frame_ref_views", {})
    for kind, name in sorted(taken, key=lambda entry: entry[0] != "VIEW"):
        if kind == "VIEW":
            if len(views.get(name, ())) > 0:
                continue  # a later `ref` gave the name again: its wrapper still reads the view
            views.pop(name, None)
        try:
            model.con.execute(f"DROP {kind} IF EXISTS temp.main.{quote_identifier(name)}")
        except Exception as error:  # a relation made by something else since: it is not the model's to drop
            if not _is_catalog_error(error):
                raise


def _is_catalog_error(error: BaseException) -> bool:
    import duckdb

    return isinstance(error, duckdb.CatalogException)
