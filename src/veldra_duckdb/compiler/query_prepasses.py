"""Rewrites of a private copy of a query before it is serialised; each changes the query in place, returns nothing.

The compile road (`compile_query`) runs `inline_nested_queries`, the per-aggregate semi-join rewrite,
`unify_primitives` and `run_unified_prepasses_post_unify`. The data-frame road runs the semi-join rewrite,
`materialize_window_sort_key_aggregates`, `auto_inject_group_keys`, `materialize_ungrouped_top_sort_key_aggregates`,
`materialize_grouped_top_sort_key_aggregates` and `extract_union_ctes`. Node classes are looked up when a pass runs: the modules that define them load the
compiler lazily.
"""

from __future__ import annotations

from typing import Any

from .cte_extraction import _stable_cte_alias, extract_union_ctes
from .post_unify_prepasses import append_hidden_keys, run_unified_prepasses_post_unify
from ..node_dispatch import is_exactly
from .prepass_walk import PrepassWalker, field_or_none, is_query, is_union, operand_state
from .primitive_unification import unify_primitives
from .semijoin_rewrite import (
    collect_concept_aliases,
    collect_concept_aliases_from_query,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
)
from .group_comparisons import keeps_rows_beside_own_aggregates
from .utils import is_aggregate_or_window_shaped, is_constant_val

__all__ = [
    "inline_nested_queries",
    "rewrite_where_only_per_aggregate_filters_as_semijoin",
    "unify_primitives",
    "run_unified_prepasses_post_unify",
    "auto_inject_group_keys",
    "materialize_ungrouped_top_sort_key_aggregates",
    "materialize_grouped_top_sort_key_aggregates",
    "materialize_window_sort_key_aggregates",
    "inject_sort_and_group_keys",
    "extract_union_ctes",
    "collect_concept_aliases",
    "collect_concept_aliases_from_query",
    "_stable_cte_alias",
]

_HIDDEN_AGGREGATE_PREFIX = "__issue84_agg_"


# -- nested-query inlining --------------------------------------------------------------------------------------------


def inline_nested_queries(q: Any) -> None:
    """Replace every query standing as a filter of ``q`` by copies of its own filters (inner queries first).

    Copies taken from one inner query at one place share one identity memo, so nodes shared between its filters
    stay shared; a union standing as a filter is kept as it is.
    """
    from .ast_clone import clone_expression

    if is_union(q):
        for member in q.queries:
            inline_nested_queries(member)
        return
    new_filters = []
    for entry in q.filters:
        if is_query(entry) or is_exactly(entry, "Query"):
            inline_nested_queries(entry)
            memo: dict = {}
            new_filters.extend(clone_expression(inner, memo) for inner in entry.filters)
        else:
            new_filters.append(entry)
    q.filters = new_filters


# -- group-key injection ------------------------------------------------------------------------------------------------


def auto_inject_group_keys(q: Any) -> None:
    """Group a query that selects real aggregates beside plain values by those plain values.

    Distinct projections contribute their items; literals, aggregates, windows and their combinations never become
    keys; windows alone never trigger the grouping. A non-empty grouping already on the query is kept as it is.
    """
    if is_union(q):
        for member in q.queries:
            auto_inject_group_keys(member)
        return
    candidates: list = []
    for projection in q.projections:
        if is_exactly(projection, "DistinctExpression"):
            candidates.extend(projection.exprs)
        else:
            candidates.append(projection)
    trigger, exemption = _HasAggregate(), _IsGroupingExempt()
    has_aggregate = False
    non_aggregates = []
    for candidate in candidates:
        if trigger.visit(candidate):
            has_aggregate = True
        if not exemption.visit(candidate):
            non_aggregates.append(candidate)
    if has_aggregate and len(non_aggregates) > 0 and not _has_grouping(q) and not keeps_rows_beside_own_aggregates(q):
        q.grouping = non_aggregates


def _has_grouping(q: Any) -> bool:
    grouping = q.__dict__.get("grouping")
    return grouping is not None and len(grouping) > 0


def _operands(node: Any) -> list:
    """The values of the node's `left`, `right` and `expr` fields that it holds, in that order."""
    found = []
    for name in ("left", "right", "expr"):
        if name in operand_state(node):
            found.append(operand_state(node)[name])
    return found


def _flat_args(node: Any) -> list:
    """The `args` of a node with list arguments opened one level; empty when it has none."""
    flat: list = []
    for arg in field_or_none(node, "args") or ():
        if isinstance(arg, list):
            flat.extend(arg)
        else:
            flat.append(arg)
    return flat


class _HasAggregate(PrepassWalker):
    """Whether a projection holds a real, row-collapsing aggregate anywhere, also under a window's argument."""

    def visit_value(self, node: Any) -> bool:
        return False

    def visit_aggregate(self, node: Any) -> bool:
        if not is_exactly(node, "AggregateExpression"):
            return self.visit_node(node)
        if node.func:
            return True
        return self.visit(node.arg)

    def visit_case_chain(self, node: Any) -> bool:
        return any(self.visit(arm) for arm in node.arms)

    def visit_property_reference(self, node: Any) -> bool:
        return False

    def visit_node(self, node: Any) -> bool:
        if is_exactly(node, "ExistsExpression") and len(node._agg._per) == 0:
            # An existence test without .per(...) (`e.dept()`, `exists(x).where(...)`) is a value of each row.
            return False
        if any(self.visit(operand) for operand in _operands(node)):
            return True
        state = operand_state(node)
        if "exprs" in state and any(self.visit(item) for item in state["exprs"] or ()):
            return True
        if "arg" in state and self.visit(state["arg"]):
            return True
        return any(self.visit(item) for item in _flat_args(node))


class _IsGroupingExempt(PrepassWalker):
    """Whether a projection's own shape is an aggregate or window value, a literal, or a combination of those."""

    def visit_value(self, node: Any) -> bool:
        return node is not None and is_constant_val(node)

    def visit_aggregate(self, node: Any) -> bool:
        if is_exactly(node, "AggregateExpression") and not node.func:
            return self.visit(node.arg)
        return self.visit_node(node)

    def visit_case_chain(self, node: Any) -> bool:
        return any(self.visit(arm) for arm in node.arms)

    def visit_property_reference(self, node: Any) -> bool:
        return False

    def visit_node(self, node: Any) -> bool:
        if is_aggregate_or_window_shaped(node):
            return True
        state = operand_state(node)
        if "left" in state and "right" in state:
            return self.visit(state["left"]) and self.visit(state["right"])
        if "expr" in state:
            return self.visit(state["expr"])
        if "args" in state:
            return all(self.visit(item) for item in _flat_args(node))
        return False


# -- top sort-key aggregate materialisation ------------------------------------------------------------------------------


def materialize_ungrouped_top_sort_key_aggregates(query: Any) -> None:
    """Project, under hidden names, the aggregates that only the sort keys of an ungrouped top-k filter use.

    The serializer takes a query's grouping from the aggregates among its projections and does not search a top-k
    node's sort keys; a projected copy of such a sort key lets it find the aggregate's per-grouping.
    """
    _materialize_top_sort_key_aggregates(query, grouped=False)


def materialize_grouped_top_sort_key_aggregates(query: Any) -> None:
    """Project, under hidden names, the aggregates that only the sort keys of a top-k filter with `.per(...)` use.

    Without a projected copy the query selects its plain columns ungrouped while the filter's window orders by an
    aggregate, which the database refuses; with it, the query is grouped by the aggregate's keys and the filter
    keeps the top groups of each of its partitions, as the SQL text of the same query does.
    """
    _materialize_top_sort_key_aggregates(query, grouped=True)


def _materialize_top_sort_key_aggregates(query: Any, grouped: bool) -> None:
    if is_union(query):
        for member in query.queries:
            _materialize_top_sort_key_aggregates(member, grouped)
        return
    top = None
    for node in query.filters:
        if is_exactly(node, "TopExpression") and bool(field_or_none(node, "grouping")) == grouped:
            top = node
            break
    if top is None:
        return
    from ..expression import AliasedExpression

    index = len(query.projections)
    for sort_key in top.sort_keys:
        expr = sort_key.__dict__["expr"] if "expr" in getattr(sort_key, "__dict__", {}) else sort_key
        if _contains_aggregate(expr):
            query.projections.append(AliasedExpression(expr, f"{_HIDDEN_AGGREGATE_PREFIX}{index}"))
            index += 1


def materialize_window_sort_key_aggregates(query: Any) -> None:
    """Project, under hidden names, the aggregates that a projected rank or window orders by, and, in a query so
    grouped, the window partitions over the grouped entities.

    A rank over an aggregate (`dense_rank(desc(count(o).per(c)))`) makes the query grouped, yet the serializer and
    the group-key injection read aggregates from the projections only; without a projected copy the query would
    select its plain columns ungrouped beside the aggregate and be refused by the database. A partition
    (`.per(c.region)`) of a window in a grouped query must be grouped too; one that reads only variables the plain
    projections group by is projected so that it becomes a grouping key (any other is left to the database's
    refusal, since grouping by it would change what the aggregates count).
    """
    if is_union(query):
        for member in query.queries:
            materialize_window_sort_key_aggregates(member)
        return
    from ..expression import AliasedExpression

    windows = _WindowParts()
    for projection in query.projections:
        windows.visit(projection)
    hidden = list(windows.aggregates)
    grouped = len(hidden) > 0 or any(_HasAggregate().visit(projection) for projection in query.projections)
    # Aggregates over rows of their own beside values of the rows are each row's value of its group: the query
    # keeps its rows, not grouped by its windows' partitions.
    if grouped and len(windows.partitions) > 0 and (len(hidden) > 0 or not keeps_rows_beside_own_aggregates(query)):
        hidden.extend(_partitions_over_grouped_variables(query, windows.partitions))
    index = len(query.projections)
    for expr in hidden:
        query.projections.append(AliasedExpression(expr, f"{_HIDDEN_AGGREGATE_PREFIX}{index}"))
        index += 1


def _partitions_over_grouped_variables(query: Any, partitions: list) -> list:
    from .utils import extract_variables

    exemption = _IsGroupingExempt()
    grouped: set = set()
    for projection in query.projections:
        if not exemption.visit(projection):
            found: set = set()
            extract_variables(projection, found)
            grouped.update(id(variable) for variable in found)
    kept = []
    for item in partitions:
        found = set()
        extract_variables(item, found)
        if len(found) > 0 and {id(variable) for variable in found} <= grouped and not _contains_aggregate(item):
            kept.append(item)
    return kept


class _WindowParts(PrepassWalker):
    """The sort-key expressions holding an aggregate, and the partition items, of the window nodes under a
    projection; each once."""

    def __init__(self) -> None:
        self.aggregates: list = []
        self.partitions: list = []

    def visit_value(self, node: Any) -> None:
        return None

    def visit_property_reference(self, node: Any) -> None:
        return None

    def visit_node(self, node: Any) -> None:
        state = operand_state(node)
        sort_keys = state.get("sort_keys") or ()
        for sort_key in sort_keys:
            expr = field_or_none(sort_key, "expr") if is_exactly(sort_key, "SortKey") else sort_key
            if _contains_aggregate(expr):
                _add_once(self.aggregates, expr)
        if len(sort_keys) > 0 or is_exactly(node, "WindowAggExpression"):
            for item in state.get("grouping") or ():
                _add_once(self.partitions, item)
        for name in ("left", "right", "expr", "arg"):
            if name in state:
                self.visit(state[name])
        for name in ("exprs", "args"):
            for element in state.get(name) or ():
                for item in element if isinstance(element, list) else (element,):
                    self.visit(item)


def _add_once(found: list, node: Any) -> None:
    if all(node is not seen for seen in found):
        found.append(node)


def _contains_aggregate(node: Any, visited: set | None = None) -> bool:
    """Whether an aggregate node (a case-chain carrier included) lies under ``node``; each node is entered once."""
    return _AggregateSearch(set() if visited is None else visited).visit(node)


class _AggregateSearch(PrepassWalker):
    def __init__(self, visited: set) -> None:
        self.visited = visited

    def visit_value(self, node: Any) -> bool:
        return False

    def visit_property_reference(self, node: Any) -> bool:
        return False

    def visit_aggregate(self, node: Any) -> bool:
        if is_exactly(node, "AggregateExpression"):
            return True
        return self.visit_node(node)

    def visit_node(self, node: Any) -> bool:
        if id(node) in self.visited:
            return False
        self.visited.add(id(node))
        state = operand_state(node)
        for name in ("left", "right", "expr", "arg"):
            if name in state and self.visit(state[name]):
                return True
        for name in ("exprs", "args"):
            for element in state.get(name) or ():
                items = element if isinstance(element, list) else (element,)
                if any(self.visit(item) for item in items):
                    return True
        return False


# -- sort and group key injection ----------------------------------------------------------------------------------------


def inject_sort_and_group_keys(query: Any) -> None:
    """Append the sort keys and grouping of the query's rank projection (else its top-k filter) as hidden columns.

    Sort key i is named "__sort_key_<i>"; grouping item j "__group_key_<n + j>", n being the number of sort keys.
    """
    if is_union(query):
        for member in query.queries:
            inject_sort_and_group_keys(member)
        return
    rank = None
    for projection in query.projections:
        expr = projection.expr if is_exactly(projection, "AliasedExpression") else projection
        if is_exactly(expr, "RankExpression"):
            rank = expr
    top = None
    for node in query.filters:
        if is_exactly(node, "TopExpression"):
            top = node
    source = rank if rank is not None else top
    if source is not None:
        append_hidden_keys(query, source.sort_keys, source.grouping)
