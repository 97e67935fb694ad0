"""The rows of a concept made from a union (`UnionQuery.to_concept()`), carried by each query that reads it.

The concept has no table: a query that reads it takes the union's SQL as a common table expression under the
concept's name, its columns named as the concept's members and an `id` (the key the engine reads the concept's
entities by) numbering the rows when no column is named so.
"""

from __future__ import annotations

from typing import Any

from ..loader_helpers import quote_identifier
from .cte_extraction import store_cte_sql
from .utils import extract_variables


def union_concept_rows_sql(union: Any, columns: list) -> str:
    """The SQL of the union's rows under the concept's column names, with an `id` column."""
    names = ", ".join(quote_identifier(column) for column in columns)
    rows = f"SELECT * FROM ({union.to_sql()}) AS vesk_union_rows({names})"
    if "id" in columns:
        return rows
    # Numbered in the order of their values: one query's two reads of the concept give a row the same key.
    return f"SELECT *, row_number() OVER (ORDER BY {names}) AS \"id\" FROM ({rows}) AS vesk_union_rows"


def carry_union_concept_rows(query: Any) -> None:
    """Store in ``query``'s common table expressions the rows of every concept made from a union that it reads."""
    found: set = set()
    for node in [*(query.__dict__.get("filters") or ()), *(query.__dict__.get("projections") or ())]:
        extract_variables(node, found)
    for source in found:
        concept = source.__dict__.get("concept", source)
        union = getattr(concept, "__dict__", {}).get("_rows_union")
        if union is None:
            continue
        ctes = query.__dict__.get("_graph_ctes") or {}
        if concept.table_name not in ctes:
            store_cte_sql(query, concept.table_name, union_concept_rows_sql(union, list(concept.properties)))
