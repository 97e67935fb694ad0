"""The last rewrite of the compile road: grouping keys, union CTEs and the hidden sort and group key columns.

One walk over the filters and projections finds the real aggregates of the projections, the rank projection, the
top-k filter and the embedded unions. A query with aggregates is grouped by its projections that neither aggregate
nor compute a window; every embedded union becomes a CTE-backed concept; and, unless the query is a union member,
the rank's (else the top-k's) sort keys and grouping are appended as "__sort_key_<i>" and "__group_key_<n + j>" for
the post-processing that reads them back from fetched rows.
"""

from __future__ import annotations

from typing import Any

from .cte_extraction import (
    columns_alias,
    EMBEDDED_AGGREGATE_MESSAGE,
    aggregate_parts,
    name_member_columns,
    rebind_direct_refs,
    register_cte_backed_concept,
    store_cte_sql,
)
from ..node_dispatch import is_exactly
from .prepass_walk import PrepassWalker, is_union, operand_state
from .group_comparisons import keeps_rows_beside_own_aggregates
from .union_concept_rows import carry_union_concept_rows
from .utils import is_aggregate_or_window_shaped

SORT_KEY_PREFIX = "__sort_key_"
GROUP_KEY_PREFIX = "__group_key_"
_OPERAND_KEYS = ("left", "right")


def run_unified_prepasses_post_unify(q: Any, is_union_member: bool = False) -> None:
    """Rewrite ``q`` in place (see the module text); members of a union run it as members, without hidden keys.

    Raises ValueError when an aggregate over an embedded union is selected beside other projections of an ungrouped,
    non-rollup query.
    """
    if is_union(q):
        for member in q.queries:
            run_unified_prepasses_post_unify(member, True)
        return
    walk = _PostUnifyWalk()
    for node in q.filters:
        walk.visit(node, False, None, None, False)
    for node in q.projections:
        walk.visit(node, True, None, None, False)
    if walk.has_aggregate:
        exemption = _HasAggregateOrWindow()
        non_aggregates = [projection for projection in q.projections if not exemption.visit(projection)]
        if len(non_aggregates) > 0 and not _has_grouping(q) and not keeps_rows_beside_own_aggregates(q):
            q.grouping = non_aggregates
    if (
        len(walk.in_agg_arg) > 0
        and len(q.projections) > 1
        and not _has_grouping(q)
        and not q.__dict__.get("_is_rollup")
    ):
        raise ValueError(EMBEDDED_AGGREGATE_MESSAGE)
    model = q.model
    for union in walk.unions.values():
        for member in union.queries:
            name_member_columns(member)
        alias = columns_alias(union)
        store_cte_sql(q, alias, union.to_sql())
        if alias not in model._concepts:
            register_cte_backed_concept(model, alias, union.first_query.projections)
        rebind_direct_refs(walk.direct_refs, union, model._concepts[alias])
    carry_union_concept_rows(q)
    if is_union_member:
        return
    source = walk.rank_expr if walk.rank_expr is not None else walk.top_expr
    if source is not None:
        append_hidden_keys(q, source.sort_keys, source.grouping)


def _has_grouping(q: Any) -> bool:
    grouping = q.__dict__.get("grouping")
    return grouping is not None and len(grouping) > 0


def append_hidden_keys(query: Any, sort_keys: Any, grouping: Any) -> None:
    """Append one hidden projection per sort key (its expression) and per grouping item (as it stands)."""
    from ..expression import AliasedExpression

    sort_keys = list(sort_keys or ())
    for position, sort_key in enumerate(sort_keys):
        state = getattr(sort_key, "__dict__", {})
        expr = state.get("expr", sort_key)
        query.projections.append(AliasedExpression(expr, f"{SORT_KEY_PREFIX}{position}"))
    for position, item in enumerate(grouping or ()):
        query.projections.append(AliasedExpression(item, f"{GROUP_KEY_PREFIX}{len(sort_keys) + position}"))


class _PostUnifyWalk(PrepassWalker):
    """Arguments of every visit: node, in_projection, container, key, in_agg_arg."""

    def __init__(self) -> None:
        self.has_aggregate = False
        self.rank_expr: Any = None
        self.top_expr: Any = None
        self.unions: dict[int, Any] = {}
        self.in_agg_arg: dict[int, Any] = {}
        self.direct_refs: list[tuple] = []

    def add(self, union: Any, in_agg_arg: bool) -> None:
        self.unions.setdefault(id(union), union)
        if in_agg_arg:
            self.in_agg_arg.setdefault(id(union), union)

    def visit_value(self, node: Any, in_projection: bool, container: Any, key: Any, in_agg_arg: bool) -> None:
        if is_exactly(node, "Query") and key in _OPERAND_KEYS:
            # A plain query as an operator's operand (a scalar subquery, a set a value is tested against) is written
            # inline with its own union CTEs and no hidden columns.
            run_unified_prepasses_post_unify(node, True)
            return
        if not is_exactly(node, "UnionQuery"):
            return
        self.add(node, in_agg_arg)
        if container is not None:
            self.direct_refs.append((container, key, node))
        for member in node.queries:
            run_unified_prepasses_post_unify(member, True)

    def visit_union_column_reference(self, node: Any, in_projection: bool, container: Any, key: Any,
                                     in_agg_arg: bool) -> None:
        if is_exactly(node, "UnionColumnReference"):
            self.add(node.union_query, in_agg_arg)
        self.visit_children(node, in_projection, in_agg_arg)

    def visit_property_reference(self, node: Any, *args: Any) -> None:
        """A member reference is a leaf: nothing beneath it is walked."""

    def visit_node(self, node: Any, in_projection: bool, container: Any, key: Any, in_agg_arg: bool) -> None:
        if is_exactly(node, "ExistsExpression") and len(node._agg._per) == 0:
            # An existence test without .per(...) (`e.dept()`, `exists(x).where(...)`) is a value of each row: it
            # groups nothing.
            self.visit_children(node, False, in_agg_arg)
            return
        if is_exactly(node, "AggregateExpression"):
            if in_projection and node.func:
                self.has_aggregate = True
        elif is_exactly(node, "RankExpression"):
            if in_projection:
                self.rank_expr = node
        elif is_exactly(node, "TopExpression"):
            if not in_projection:
                self.top_expr = node
        elif is_exactly(node, "_CaseChain"):
            arms = node.arms
            for index, arm in enumerate(arms):
                self.visit(arm, in_projection, arms, index, in_agg_arg)
        self.visit_children(node, in_projection, in_agg_arg)

    def visit_aggregate_parts(self, node: Any) -> None:
        """Only the queries embedded in an aggregate's conditions and keys: a rank or a top-k there is not the
        query's."""
        unions = _PostUnifyWalk()
        for items, index, item in aggregate_parts(node):
            unions.visit(item, False, items, index, False)
        for union in unions.unions.values():
            self.add(union, False)
        self.direct_refs.extend(unions.direct_refs)

    def visit_children(self, node: Any, in_projection: bool, in_agg_arg: bool) -> None:
        state = operand_state(node)
        if "expr" in state:
            self.visit(state["expr"], in_projection, node, "expr", in_agg_arg)
        if "exprs" in state:
            exprs = state["exprs"]
            for index, item in enumerate(exprs):
                self.visit(item, in_projection, exprs, index, in_agg_arg)
        if "arg" in state:
            arg_flag = in_agg_arg
            if is_exactly(node, "AggregateExpression"):
                arg_flag = in_projection and bool(node.func) and not state.get("_per")
                self.visit_aggregate_parts(node)
            self.visit(state["arg"], in_projection, node, "arg", arg_flag)
        if "args" in state:
            args = state["args"]
            for index, item in enumerate(args):
                if isinstance(item, list):
                    for inner, element in enumerate(item):
                        self.visit(element, in_projection, item, inner, in_agg_arg)
                else:
                    self.visit(item, in_projection, args, index, in_agg_arg)
        for name in ("left", "right"):
            if name in state:
                self.visit(state[name], in_projection, node, name, in_agg_arg)


class _HasAggregateOrWindow(PrepassWalker):
    """Whether any part of a projection aggregates or is a window value (such a projection is no grouping key)."""

    def visit_value(self, node: Any) -> bool:
        return False

    def visit_case_chain(self, node: Any) -> bool:
        if is_aggregate_or_window_shaped(node):
            return True
        return any(self.visit(arm) for arm in node.arms)

    def visit_property_reference(self, node: Any) -> bool:
        return False

    def visit_node(self, node: Any) -> bool:
        if is_aggregate_or_window_shaped(node):
            return True
        state = operand_state(node)
        for name in ("left", "right", "expr"):
            if name in state and self.visit(state[name]):
                return True
        if "exprs" in state and any(self.visit(item) for item in state["exprs"] or ()):
            return True
        if "arg" in state and self.visit(state["arg"]):
            return True
        for element in state.get("args") or ():
            items = element if isinstance(element, list) else (element,)
            if any(self.visit(item) for item in items):
                return True
        return False
