"""A row compared with its own group's aggregate: the aggregate becomes its window form over the query's rows.

`where(p.member_of(c), p.score >= max(p.score).per(c))` asks for the members whose score is their club's best. Read
as the grouping of the whole query by the club it would compare one score per club group with the group's maximum,
which the database refuses (the score is no grouping key). What it means is the maximum of each row's club, over the
rows the query keeps, compared row by row: `max_over(p.score).per(c)`. So does a filter on a group's aggregate in a
query that selects values of the rows (`count(p).per(c) > 1` beside `select(c.title, p.name)`). The pass rewrites
such filters on the compiler's private copy when every aggregate of the query's filters is of this kind (count, sum,
avg, min or max with `.per(...)` keys and no `.where(...)` of its own) and the query selects no aggregate; an existence
test without `.per(...)` is a test of each row and stays beside them. A count of entities stays a count of distinct
entities, as in the grouped form. A query that reads nothing beyond the keys
(`c.budget < sum(p.salary).per(c)` beside `select(c.title)`) keeps grouping the query by them.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .prepass_walk import is_query, is_union

_WINDOWED = frozenset({"count", "sum", "avg", "min", "max"})


def compare_rows_with_their_groups(q: Any) -> None:
    """Give each filter of ``q`` that compares a row with its group's aggregate the window form of the aggregate."""
    from .ast_serializer_query_grouping import collect_all_aggs
    from .utils import is_aggregate_or_window_shaped
    from ..node_search import tree_contains

    if is_union(q):
        for member in q.queries:
            compare_rows_with_their_groups(member)
        return
    if not is_query(q) or len(q.__dict__.get("grouping") or ()) > 0 or q.__dict__.get("_is_rollup"):
        return
    if any(tree_contains(projection, is_aggregate_or_window_shaped) for projection in q.projections):
        return
    if any(is_exactly(entry, "TopExpression") for entry in q.filters):
        return
    rewritten = []
    changed = False
    for entry in q.filters:
        row_tests = _existence_tests(entry)
        aggregates = [aggregate for aggregate in collect_all_aggs([], [entry]) if id(aggregate) not in row_tests]
        if len(aggregates) == 0:
            rewritten.append(entry)
            continue
        if not all(_windowable(aggregate) for aggregate in aggregates):
            return
        if not _reads_rows(entry, aggregates, q.projections) or _reached(entry) != {id(a) for a in aggregates}:
            return
        rewritten.append(_with_windows(entry, {id(aggregate): _window_of(aggregate) for aggregate in aggregates}))
        changed = True
    if changed:
        q.filters = rewritten


def _existence_tests(node: Any) -> set:
    """The counts (by identity) of the existence tests in ``node`` without `.per(...)`: tests of each row, not of
    its group, which stay as they are."""
    from .ast_serializer_query_grouping import _walk_child_fields

    found: set = set()

    def walk(child: Any) -> None:
        if is_exactly(child, "ExistsExpression") and len(child._agg._per) == 0:
            found.add(id(child._agg))
            return
        if child is not None and not is_query(child):
            _walk_child_fields(child, walk)

    walk(node)
    return found


def _windowable(aggregate: Any) -> bool:
    func = aggregate.func.lower() if isinstance(aggregate.func, str) else ""
    return (func in _WINDOWED and aggregate.arg is not None and len(aggregate._per) > 0
            and len(aggregate._filters) == 0)


def _reads_rows(entry: Any, aggregates: list, projections: list) -> bool:
    """Whether ``entry`` beside its aggregates, or a projection, reads a value that their keys do not determine."""
    reads: list = []
    _collect_reads(entry, {id(aggregate) for aggregate in aggregates}, reads)
    for projection in projections:
        _collect_reads(projection, set(), reads)
    keys = [key for aggregate in aggregates for key in aggregate._per]
    return any(not _determined(read, keys) for read in reads)


def _collect_reads(node: Any, skipped: set, reads: list) -> None:
    """The member reads, concepts and references of ``node``, outside the nodes of ``skipped``."""
    from .ast_serializer_query_grouping import _classes, _walk_child_fields

    if node is None or id(node) in skipped:
        return
    _, concept, reference, member_reference = _classes()
    if isinstance(node, (concept, reference, member_reference)):
        reads.append(node)
        return
    _walk_child_fields(node, lambda child: _collect_reads(child, skipped, reads))


def _determined(read: Any, keys: list) -> bool:
    """A key itself, or a member read of an entity that is a key (`c.budget` beside `.per(c)`)."""
    from .ast_serializer_query_grouping import _classes, _get_alias, expressions_equal

    _, concept, reference, member_reference = _classes()
    if any(expressions_equal(read, key) for key in keys):
        return True
    owner = read.__dict__["concept_ref"] if isinstance(read, member_reference) else read
    if not isinstance(owner, (concept, reference)):
        return False
    alias = _get_alias(owner)
    return any(isinstance(key, (concept, reference)) and _get_alias(key) == alias for key in keys)


def _window_of(aggregate: Any) -> Any:
    from ..concept import Concept
    from ..concept_helpers import ConceptReference
    from ..expression_nodes import DistinctExpression
    from ..std.aggregates import WindowAggExpression

    func = aggregate.func.lower()
    arg = aggregate.arg
    if func == "count" and isinstance(arg, (Concept, ConceptReference)):
        # Counting entities counts each once, however often the query's joins repeat it.
        arg = DistinctExpression((arg,))
    return WindowAggExpression(func, arg).per(*aggregate._per)


def _reached(node: Any) -> set:
    """The aggregates (by identity) that operators lead to from ``node``: those `_with_windows` can replace."""
    from ..aggregate_expression import AggregateExpression

    if isinstance(node, AggregateExpression):
        return {id(node)}
    if is_exactly(node, "Expression"):
        return _reached(node.left) | _reached(node.right)
    return set()


def _with_windows(node: Any, windows: dict) -> Any:
    """A copy of ``node`` with each aggregate of ``windows`` (by identity) replaced by its window."""
    from ..expression_nodes import Expression

    if id(node) in windows:
        return windows[id(node)]
    if is_exactly(node, "Expression"):
        return Expression(_with_windows(node.left, windows), node.op, _with_windows(node.right, windows))
    return node
