"""The write-back of an estimator's predictions into the model, shared by the graph and the tabular estimators.

One prediction table per estimator, three prediction columns on the source concept's table filled from it, a
companion concept over the table with a link member back to the source concept, and the relationship through which
queries reach the predictions. Every write lands in one transaction: a process killed half-way leaves the old
predictions, never none or a mix.
"""

from __future__ import annotations

from typing import Any

import pandas as pd

from ...concept import Concept
from ...declared_names import library_declarations
from ...loader_helpers import quote_identifier
from ...member_column_types import member_over_its_column
from ...property import ForeignKey, Property
from ...query import _connection_lock
from ...rule_write_unit import rule_write_unit

# The source table's prediction columns, with the SQL type of each (those of the members that mirror them).
_SOURCE_COLUMNS = (("predictions_probs", "DOUBLE"), ("predictions_predicted_labels", "BIGINT"),
                   ("predictions_predicted_value", "DOUBLE"))
_RELATION_NAME = "predictions"


def write_predictions(model: Any, source: Any, frame: pd.DataFrame, names: dict) -> Any:
    """Write `frame` (columns `id` as text, `probs`, `predicted_labels`, `predicted_value`, then any others) back
    for the concept `source` and return the relationship from `source` to its predictions.

    `names` holds "table" (the prediction table), "staging" (the name the frame is registered under while it is
    copied), "companion" (the companion concept), "alias" (the companion reference's alias) and "members" (the
    companion's members as (name, type role) pairs).
    """
    from .predictive import GNNPredictionRelation, _register_concept_predictions_properties
    from .predictive_data import get_gnn_pk_column

    pk_col = get_gnn_pk_column(source)
    _write_tables(model, source, frame, names, pk_col)
    companion_name = names["companion"]
    with library_declarations():
        companion = Concept(model, companion_name, table_name=names["table"])
    for member, role in names["members"]:
        setattr(companion, member, Property(model, f"{{Concept:{companion_name}}} has {{Primitive:{role}:{member}}}"))
    _register_concept_predictions_properties(model, source)
    source_name = source._concept_name
    link_name = source_name.lower()
    # The prediction table keeps each key as its text, whatever the key's type: the link reads the column as it is.
    with member_over_its_column():
        link = Property(model, f"{{Concept:{companion_name}}} has {{Concept:{source_name}}}", column_name="id",
                        mapped_to=ForeignKey("id"), short_name=link_name)
    link.is_concept_to_concept = True
    companion.properties[link_name] = link
    setattr(companion, link_name, link)
    relation = GNNPredictionRelation(model, f"{{Concept:{source_name}}} has {{Concept:{companion_name}}}",
                                     companion.ref(names["alias"]), column_name="id", mapped_to=ForeignKey(pk_col),
                                     short_name=_free_relation_name(source, names["companion"]))
    relation.is_concept_to_concept = True
    return relation


def _free_relation_name(source: Any, companion_name: str) -> str:
    """"predictions", unless the user declared a member of that name: then one no member of `source` holds.

    A name held by an earlier prediction relationship is taken over: the latest write-back is the one queries reach.
    """
    from .predictive import GNNPredictionRelation

    name = _RELATION_NAME
    held = source.properties.get(name)
    if (held is None or isinstance(held, GNNPredictionRelation)) and not hasattr(type(source), name):
        return name
    name = f"{_RELATION_NAME}_{companion_name.lower()}"
    while name in source.properties or hasattr(type(source), name):
        name += "_"
    return name


def _write_tables(model: Any, source: Any, frame: pd.DataFrame, names: dict, pk_col: str) -> None:
    """Replace the prediction table and copy its values onto the source table, in one transaction.

    The prediction table also carries the source key under its own column (the relationship's storage) when the
    key column is not `id`, typed as the source key.
    """
    con = model.con
    q_table, q_staging = quote_identifier(names["table"]), quote_identifier(names["staging"])
    q_source, q_pk = quote_identifier(source.table_name), quote_identifier(pk_col)
    key_copy, key_join = "", ""
    if pk_col != "id" and pk_col not in frame.columns:
        key_copy = f", s.{q_pk}"
        key_join = f" LEFT JOIN {q_source} AS s ON CAST(s.{q_pk} AS VARCHAR) = p.id"
    # One lock over the staging name's whole life: two write-backs on one connection cannot mix their frames.
    with _connection_lock(model):
        _refuse_columns_after_writes(con, source)
        with rule_write_unit(model):
            con.execute(f"DROP TABLE IF EXISTS {q_table};")
            con.register(names["staging"], frame)
            try:
                con.execute(f"CREATE TABLE {q_table} AS SELECT p.*{key_copy} FROM {q_staging} AS p{key_join};")
            finally:
                con.unregister(names["staging"])
            for column, sql_type in _SOURCE_COLUMNS:
                con.execute(f"ALTER TABLE {q_source} ADD COLUMN IF NOT EXISTS {column} {sql_type};")
            con.execute(
                "\n        UPDATE " + q_source +
                "\n        SET predictions_probs = p.probs,"
                "\n            predictions_predicted_labels = p.predicted_labels,"
                "\n            predictions_predicted_value = p.predicted_value"
                "\n        FROM " + q_table + " AS p"
                "\n        WHERE CAST(" + q_source + "." + q_pk + " AS VARCHAR) = p.id;")


def _refuse_columns_after_writes(con: Any, source: Any) -> None:
    """Refuse, before anything is written, to add the prediction columns to a table the caller's open transaction
    has written: DuckDB cannot commit a transaction that writes to a table and then adds a column to it, so the
    caller's COMMIT would fail and lose the transaction's writes."""
    written = getattr(con, "tables_written_in_transaction", frozenset)()
    table = source.table_name
    if written is not None and table.lower() not in written:
        return
    present = {row[0].lower() for row in con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
        "AND database_name = current_database() AND schema_name = current_schema()", [table]).fetchall()}
    missing = [column for column, _ in _SOURCE_COLUMNS if column not in present]
    if len(missing) == 0:
        return
    raise RuntimeError(
        f"Predictions for {source._concept_name} cannot be written back inside this transaction: it has already "
        f"written to table '{table}', which first needs the columns {', '.join(missing)}, and DuckDB cannot commit "
        "a transaction that writes to a table and then adds columns to it. Commit first, or write predictions back "
        "once outside a transaction (later write-backs add no column); the transaction is left as it was.")
