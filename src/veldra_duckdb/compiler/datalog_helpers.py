"""Where a member's values are stored, for the statements that read them directly."""

from __future__ import annotations

from typing import Any


def get_dest_table(model: Any, prop: Any) -> str:
    """The table holding ``prop``'s values: its edge table for a relationship or a bridged member, else its
    concept's table; the source concept's name in lower case (a concept's default table name) when the catalog
    no longer holds that concept."""
    from ..bridge_format import JoinTable
    from ..relationship import Relationship
    from .path_rewrite import resolve_edge_fields

    mapping = getattr(prop, "mapped_to", None)
    if isinstance(mapping, JoinTable) or (isinstance(prop, Relationship) and prop.is_concept_to_concept):
        return resolve_edge_fields(prop, model)[0]
    concept = getattr(model, "_concepts", {}).get(getattr(prop, "source_concept_name", None))
    if concept is not None:
        return concept.table_name
    if isinstance(prop, Relationship):
        return resolve_edge_fields(prop, model)[0]
    return str(prop.source_concept_name).lower()


def get_relation_value_sum(model: Any, prop: Any) -> float:
    """The sum of ``prop``'s non-null stored values; 0.0 when there are none or the statement cannot run."""
    from ..loader_helpers import quote_identifier

    table = get_dest_table(model, prop)
    column = getattr(prop, "column_name", None) or prop.name
    try:
        quoted = quote_identifier(column)
        row = model.con.execute(
            f"SELECT SUM({quoted}) FROM {quote_identifier(table)} WHERE {quoted} IS NOT NULL").fetchone()
        return 0.0 if row is None or row[0] is None else float(row[0])
    except Exception:
        return 0.0
