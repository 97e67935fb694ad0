"""Ungrouped scalar aggregates of which one reads an embedded query, answered one projection at a time.

Joined in one FROM clause, an embedded query's CTE and another source form a cross join that inflates every
aggregate. Each projection instead becomes a single-projection query (with the same filters, when every projection
and filter reads one and the same embedded query), and the one-row results are put side by side: the queries run
together as one statement, a cross join of their one-row results, so the database runs them in one go.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

_DEPTH_LIMIT = 12
_NO_ROWS_MESSAGE = (
    "an aggregate projection returned no rows when run on its own; this shape cannot be stitched "
    "(see query_independent_aggregate_split)"
)


def _unwrap(projection: Any) -> Any:
    from .expression_nodes import AliasedExpression

    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _is_scalar_aggregate(projection: Any) -> bool:
    from .aggregate_expression import AggregateExpression

    node = _unwrap(projection)
    return isinstance(node, AggregateExpression) and len(getattr(node, "_per", None) or []) == 0


def _embedded_query_classes() -> tuple:
    from .query import Query
    from .union_query import UnionColumnReference, UnionQuery

    return (UnionQuery, Query, UnionColumnReference)


def _reads_embedded_query(projection: Any) -> bool:
    """Whether the aggregate reads a query, a union query or a union column within the depth bound."""
    embedded = _embedded_query_classes()
    visited: set = set()

    def examine(node: Any, depth: int) -> bool:
        if node is None or depth > _DEPTH_LIMIT or id(node) in visited:
            return False
        visited.add(id(node))
        if isinstance(node, embedded):
            return True
        for member in ("expr", "arg", "left", "right"):
            value = _member(node, member)
            if value is not None and examine(value, depth + 1):
                return True
        for member in ("args", "exprs"):
            value = _member(node, member)
            if isinstance(value, (list, tuple)) and any(examine(item, depth + 1) for item in value):
                return True
        return False

    return examine(_unwrap(projection), 0)


def _member(node: Any, name: str) -> Any:
    """The member's value for node kinds that have it; a concept's member names are its model's, never probed."""
    from .concept import Concept
    from .concept_helpers import ConceptReference

    if isinstance(node, (Concept, ConceptReference)):
        return None
    try:
        return getattr(node, name)
    except AttributeError:
        return None


def _collect_outer_sources(node: Any, out: set, depth: int = 0) -> None:
    """Add the source records ("query" | "concept" | "unknown", key) that ``node`` reads to ``out``."""
    from .expression import BaseExpression

    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _collect_outer_sources(item, out, depth + 1)
        return
    if depth > _DEPTH_LIMIT:
        out.add(("unknown", "depth-limit"))
        return
    if is_exactly(node, "UnionQuery", "Query"):
        out.add(("query", id(node)))
    elif is_exactly(node, "UnionColumnReference"):
        out.add(("query", id(node.union_query)))
    elif is_exactly(node, "QueryColumnReference"):
        out.add(("query", id(node.query)))
    elif is_exactly(node, "Concept", "ConceptReference"):
        out.add(("concept", id(node)))
    elif is_exactly(node, "PropertyReference"):
        _collect_outer_sources(node.concept_ref, out, depth + 1)
    elif is_exactly(node, "AggregateExpression"):
        _collect_outer_sources(node.arg, out, depth + 1)
        _collect_outer_sources(getattr(node, "_per", None), out, depth + 1)
        _collect_outer_sources(getattr(node, "_filters", None), out, depth + 1)
    elif is_exactly(node, "AliasedExpression", "PresenceExpression", "NegatedExpression"):
        _collect_outer_sources(node.expr, out, depth + 1)
    elif is_exactly(node, "DistinctExpression"):
        _collect_outer_sources(node.exprs, out, depth + 1)
    elif is_exactly(node, "FunctionCallExpression"):
        _collect_outer_sources(node.args, out, depth + 1)
    elif is_exactly(node, "Expression", "ExistsExpression"):
        _collect_outer_sources(node.left, out, depth + 1)
        _collect_outer_sources(node.right, out, depth + 1)
    elif isinstance(node, BaseExpression):
        out.add(("unknown", type(node).__name__))


def _filters_read_only_one_embedded_query(query: Any) -> bool:
    sources: set = set()
    for projection in query.projections:
        _collect_outer_sources(_unwrap(projection), sources, 0)
    for condition in query.filters:
        _collect_outer_sources(condition, sources, 0)
    return len(sources) == 1 and next(iter(sources))[0] == "query"


def split_independent_scalar_aggregates(query: Any) -> Any:
    """A result object that answers ``query`` one projection at a time, or None to decline."""
    if getattr(query, "_independent_aggregate_split", False) is True:
        return None
    grouping = getattr(query, "grouping", None)
    if (grouping is not None and len(grouping) > 0) or getattr(query, "_is_rollup", False) is True:
        return None
    if len(query.projections) < 2:
        return None
    if len(query.filters) > 0 and not _filters_read_only_one_embedded_query(query):
        return None
    if not all(_is_scalar_aggregate(projection) for projection in query.projections):
        return None
    if not any(_reads_embedded_query(projection) for projection in query.projections):
        return None
    return _IndependentAggregateResult(query)


class _IndependentAggregateResult:
    """Runs each projection of the accepted query on its own, all in one statement, and stitches the one-row
    results (a repeated column name gets the suffix "_1", "_2", ...)."""

    def __init__(self, query: Any) -> None:
        self.query = query

    def to_dict(self) -> list:
        from .query_materialize import records_of

        records = records_of(self.to_df())
        if len(records) == 0:
            raise ValueError(_NO_ROWS_MESSAGE)
        return records

    def to_sql(self) -> str:
        """The one statement: the single-projection queries side by side."""
        from .compiler import compile_query

        parts = []
        for position, projection in enumerate(self.query.projections):
            sub_query = self.query.model.where(*self.query.filters).select(projection)
            sub_query._independent_aggregate_split = True
            parts.append(f"({compile_query(sub_query)}) AS __vesk_part_{position}")
        return "SELECT * FROM " + " CROSS JOIN ".join(parts)

    def to_df(self, params: Any = None) -> Any:
        from .query_materialize import run_split_statement

        frame = run_split_statement(self.query, self.to_sql(), params)
        if len(frame) == 0:
            raise ValueError(_NO_ROWS_MESSAGE)
        return frame
