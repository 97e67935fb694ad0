"""The per-aggregate threshold semi-join rewrite, and the collector of the concept aliases a tree ranges over.

A filter `<aggregate>.per(<key>) <op> <threshold>` in a query that selects only per-less aggregates and literals
asks for one row over the members of every qualifying group, not one row per group. The threshold becomes
`<key> = u[0]`, u a one-member union over a nested query that selects the key under the same threshold
(`key IN (SELECT key ... GROUP BY key HAVING threshold)`); the CTE extraction later turns u into a CTE.
A leaf that does not fit every condition is left alone.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .prepass_walk import PrepassWalker, is_union, operand_state

_THRESHOLD_OPS = (">", "<", ">=", "<=", "==", "!=")
_LITERAL_TYPES = (int, float, str, bool)
_UNWRAPPED_CLASSES = ("AliasedExpression", "PresenceExpression", "NegatedExpression", "SortKey")

# The fields the collector follows, by exact class name; concepts and references are handled apart.
_ALIAS_FIELDS = {
    "PropertyReference": ("concept_ref",),
    "PropertyReferenceCall": ("prop_ref", "target"),
    "RelationshipCall": ("args",),
    "Expression": ("left", "right"),
    "ExistsExpression": ("left", "right"),
    "AliasedExpression": ("expr",),
    "PresenceExpression": ("expr",),
    "NegatedExpression": ("expr",),
    "DistinctExpression": ("exprs",),
    "FunctionCallExpression": ("args",),
    "AggregateExpression": ("arg", "_per", "_filters"),
    "SortKey": ("expr",),
    "RankExpression": ("sort_keys", "grouping"),
    "TopExpression": ("sort_keys", "grouping"),
    "WindowAggExpression": ("arg", "grouping"),
    "CumsumExpression": ("arg", "sort_keys", "grouping"),
    "CumulativeExpression": ("arg", "sort_keys", "grouping"),
    "LagLeadExpression": ("arg", "sort_keys", "grouping"),
    "ValueWindowExpression": ("arg", "sort_keys", "grouping"),
    "_CaseChain": ("arms",),
}


def collect_concept_aliases(node: Any, out: set, descend_into_queries: bool = True) -> None:
    """Add to ``out`` the identity of every concept (used bare) and concept reference that ``node`` ranges over.

    Two aliases are the same only when they are the same object. Column references bring in their query's aliases
    when ``descend_into_queries`` is true. Nothing inside a concept or a reference is read.
    """
    _AliasCollector(out, descend_into_queries).visit(node)


def collect_concept_aliases_from_query(query: Any, out: set, descend_into_queries: bool = True) -> None:
    """The same for a query: a union's members, then its projections; a query's filters, then its projections."""
    collector = _AliasCollector(out, descend_into_queries)
    if is_union(query):
        for member in query.queries:
            collect_concept_aliases_from_query(member, out, descend_into_queries)
        collector.visit(query.projections)
        return
    collector.visit(query.filters)
    collector.visit(query.projections)


class _AliasCollector(PrepassWalker):
    def __init__(self, out: set, descend_into_queries: bool) -> None:
        self.out = out
        self.descend = descend_into_queries

    def visit_value(self, node: Any) -> None:
        if isinstance(node, (list, tuple)):
            for item in node:
                self.visit(item)

    def visit_alias(self, node: Any) -> None:
        if is_exactly(node, "Concept", "ConceptReference"):
            self.out.add(id(node))

    visit_concept = visit_concept_reference = visit_alias

    def visit_query_column_reference(self, node: Any) -> None:
        if self.descend and is_exactly(node, "QueryColumnReference"):
            collect_concept_aliases_from_query(node.query, self.out, True)

    def visit_union_column_reference(self, node: Any) -> None:
        if self.descend and is_exactly(node, "UnionColumnReference"):
            collect_concept_aliases_from_query(node.union_query, self.out, True)

    def visit_node(self, node: Any) -> None:
        state = operand_state(node)
        for name in _ALIAS_FIELDS.get(type(node).__name__, ()):
            self.visit(state.get(name))


def _aliases_of(node: Any) -> set:
    found: set = set()
    collect_concept_aliases(node, found, True)
    return found


def find_per_aggregate_threshold(node: Any) -> tuple | None:
    """(aggregate, key) of a comparison between an aggregate with one `.per()` key and a non-aggregate; or None."""
    from ..aggregate_expression import AggregateExpression
    from ..expression import Expression

    if type(node) is not Expression or node.op not in _THRESHOLD_OPS:
        return None
    for candidate, other in ((node.left, node.right), (node.right, node.left)):
        if (
            isinstance(candidate, AggregateExpression)
            and len(candidate._per) == 1
            and not isinstance(other, AggregateExpression)
        ):
            return candidate, candidate._per[0]
    return None


def is_per_less_aggregate_or_literal(node: Any) -> bool:
    """A literal, or a per-less aggregate, possibly under one wrapper, a `|` fallback or a distinct."""
    if node is None or isinstance(node, _LITERAL_TYPES):
        return True
    if is_exactly(node, *_UNWRAPPED_CLASSES):
        node = node.__dict__["expr"]
    return _is_per_less_unwrapped(node)


def _is_per_less_unwrapped(node: Any) -> bool:
    from ..aggregate_expression import AggregateExpression
    from ..expression import DistinctExpression, Expression

    if node is None or isinstance(node, _LITERAL_TYPES):
        return True
    if type(node) is Expression and node.op == "|":
        return is_per_less_aggregate_or_literal(node.left) and is_per_less_aggregate_or_literal(node.right)
    if isinstance(node, DistinctExpression):
        return all(is_per_less_aggregate_or_literal(item) for item in node.exprs)
    return isinstance(node, AggregateExpression) and len(node._per) == 0


def flatten_conjunction_leaves(node: Any) -> list:
    """The conjuncts of an `&` chain, whatever its nesting; any other node is its own single leaf."""
    from ..expression import Expression

    if type(node) is Expression and node.op == "&":
        return flatten_conjunction_leaves(node.left) + flatten_conjunction_leaves(node.right)
    return [node]


def rewrite_where_only_per_aggregate_filters_as_semijoin(q: Any) -> None:
    """Turn the per-aggregate thresholds of an aggregates-only query into key memberships (see the module text).

    The filter list is replaced only when some leaf was rewritten; a union's members are handled one by one.
    """
    if is_union(q):
        for member in q.queries:
            rewrite_where_only_per_aggregate_filters_as_semijoin(member)
        return
    if not all(is_per_less_aggregate_or_literal(projection) for projection in q.projections):
        return
    _SemiJoinRewrite(q).run()


class _SemiJoinRewrite:
    def __init__(self, q: Any) -> None:
        self.q = q
        self.leaf_alias_pairs = [
            (leaf, _aliases_of(leaf)) for f in q.filters for leaf in flatten_conjunction_leaves(f)
        ]

    def run(self) -> None:
        from ..expression import Expression

        changed = False
        new_filters = []
        for f in self.q.filters:
            rewritten = [self.rewrite_leaf(leaf) for leaf in flatten_conjunction_leaves(f)]
            if not any(done for _, done in rewritten):
                new_filters.append(f)
                continue
            joined = rewritten[0][0]
            for node, _ in rewritten[1:]:
                joined = Expression(joined, "&", node)
            new_filters.append(joined)
            changed = True
        if changed:
            self.q.filters = new_filters

    def sibling_restrictions(self, leaf: Any, leaf_aliases: set) -> list | None:
        """Leaves over a subset of the leaf's aliases; None when one overlaps them and reaches beyond."""
        extras = []
        for other, other_aliases in self.leaf_alias_pairs:
            if other is leaf or len(other_aliases) == 0 or other_aliases.isdisjoint(leaf_aliases):
                continue
            if other_aliases <= leaf_aliases:
                extras.append(other)
            else:
                return None
        return extras

    def rewrite_leaf(self, leaf: Any) -> tuple:
        from ..expression import Expression
        from ..query import Query
        from ..union_query import UnionQuery

        match = find_per_aggregate_threshold(leaf)
        if match is None:
            return leaf, False
        aggregate, key = match
        arg_aliases, key_aliases, leaf_aliases = _aliases_of(aggregate.arg), _aliases_of(key), _aliases_of(leaf)
        if not (leaf_aliases == arg_aliases and arg_aliases == key_aliases):
            return leaf, False
        extras = self.sibling_restrictions(leaf, leaf_aliases)
        if extras is None:
            return leaf, False
        nested = Query(self.q.model)
        nested.filters = [leaf, *extras]
        nested.projections = [key]
        # Grouped by the key, the nested query gives each key once already.
        union = UnionQuery([nested], "UNION ALL")
        return Expression(key, "=", union[0]), True
