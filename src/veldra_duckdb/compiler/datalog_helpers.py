"""Where a member's values are stored, for the statements that read them directly."""

from __future__ import annotations

from typing import Any


def get_dest_table(model: Any, member: Any) -> str:
    """The table holding ``member``'s values: its edge table for a relationship or a bridged member, else its
    concept's table."""
    from ..bridge_format import JoinTable
    from ..relationship import Relationship
    from .path_rewrite import resolve_edge_fields

    mapping = getattr(member, "mapped_to", None)
    if isinstance(mapping, JoinTable) or (isinstance(member, Relationship) and member.is_concept_to_concept):
        return resolve_edge_fields(member, model)[0]
    concept = getattr(model, "_concepts", {}).get(getattr(member, "source_concept_name", None))
    if concept is not None:
        return concept.table_name
    return resolve_edge_fields(member, model)[0]


def get_relation_value_sum(model: Any, member: Any) -> float:
    """The sum of ``member``'s non-null stored values; 0.0 when there are none or the statement cannot run."""
    from ..loader_helpers import quote_identifier

    table = get_dest_table(model, member)
    column = getattr(member, "column_name", None) or member.name
    try:
        quoted = quote_identifier(column)
        row = model.con.execute(
            f"SELECT SUM({quoted}) FROM {quote_identifier(table)} WHERE {quoted} IS NOT NULL").fetchone()
        return 0.0 if row is None or row[0] is None else float(row[0])
    except Exception:
        return 0.0
