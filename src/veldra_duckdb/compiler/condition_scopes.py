"""Concept variables a query reads only under `not_` or `|` are bound where they are read, not by the query's rows.

`where(not_(p.member_of.title == "a"))` asks for the people who are members of no club titled "a": the club that
the path reaches inside the negation is a variable of the negation alone (NOT EXISTS), not a row of the query that
the negation then filters, which would keep a member of "a" and "b" through "b", drop a person in no club and
repeat people. Under `|` alike: `(p.age > 6) | (p.member_of.title == "a")` keeps a person over 6 who is in no club.

For each concept variable (a reference, a path's end, a concept) whose every read lies in one filter of the query,
under a `not_` or a Boolean `|` there, the pass finds the smallest condition of that filter holding all of its
reads and replaces that condition by the existence test `exists(v).where(condition)`; the negation over it is then
written as NOT EXISTS. A variable read anywhere else (a projection, the grouping, another filter, an aggregate) keeps
its binding by the query's rows, as a variable read by a filter of its own does. The filters of aggregates and
existence tests are scoped the same way within them.
"""

from __future__ import annotations

from typing import Any

from ..node_search import node_field
from .prepass_walk import is_query, is_union


def scope_condition_variables(q: Any) -> None:
    """Bind, in the filters of ``q`` (and of its members, nested queries and aggregates), each concept variable read
    only under a negation or a disjunction where it is read."""
    if is_union(q):
        for member in q.queries:
            scope_condition_variables(member)
        return
    roots = list(q.projections) + list(getattr(q, "grouping", None) or [])
    q.filters = _scoped(q.filters, roots)
    for aggregate in _aggregates(q.filters + roots):
        filters = list(aggregate._filters)
        if len(filters) == 0:
            continue
        own = [aggregate.arg] + list(aggregate._per)
        outside = [node for node in q.filters + roots if node is not aggregate] + own
        aggregate._filters = _scoped(filters, outside, skipped=filters)
    for nested in _nested_queries(q.filters + roots):
        scope_condition_variables(nested)


def _scoped(filters: list, outside_roots: list, skipped: list | None = None) -> list:
    """``filters`` with each variable read only under a negation or disjunction of one of them bound there."""
    conjuncts: list = []
    for entry in filters:
        _flatten("&", entry, conjuncts)
    outside = _variables(outside_roots, skipped or [])
    reads: dict = {}
    variables: dict = {}
    filter_of: dict = {}
    for index, conjunct in enumerate(conjuncts):
        for leaf in _leaves_of(conjunct):
            for node in _opaque_nodes(leaf):
                outside.update(_variables([node], []))
            for key, variable in _leaf_variables(leaf).items():
                reads[key] = reads.get(key, 0) + 1
                variables[key] = variable
                filter_of.setdefault(key, set()).add(index)
    eligible = {key for key in variables if key not in outside and len(filter_of[key]) == 1}
    if len(eligible) == 0:
        return filters
    scope = _Scope(reads, eligible, variables)
    return [scope.rewrite(conjunct, guarded=False)[0] for conjunct in conjuncts]


class _Scope:
    """One filter list's rewrite: how many leaves read each variable, and which variables may be bound inside."""

    def __init__(self, reads: dict, eligible: set, variables: dict) -> None:
        self.reads = reads
        self.eligible = eligible
        self.variables = variables

    def rewrite(self, node: Any, guarded: bool) -> tuple:
        """``node`` with its scoped variables bound, and the number of its leaves that read each variable."""
        from ..expression import Expression, NegatedExpression

        kind = _connective(node)
        if kind is None:
            counts = {key: 1 for key in _leaf_variables(node)}
            return self._bound(node, counts, guarded), counts
        if kind == "not":
            inner, counts = self.rewrite(node.expr, guarded=True)
            if inner is node.expr:
                return node, counts
            return NegatedExpression(inner, strict_sql=node.__dict__.get("strict_sql", False)), counts
        guarded_below = guarded or kind == "|"
        left, left_counts = self.rewrite(node.left, guarded_below)
        right, right_counts = self.rewrite(node.right, guarded_below)
        counts = dict(left_counts)
        for key, count in right_counts.items():
            counts[key] = counts.get(key, 0) + count
        if left is not node.left or right is not node.right:
            node = Expression(left, node.op, right)
        return self._bound(node, counts, guarded_below), counts

    def _bound(self, node: Any, counts: dict, guarded: bool) -> Any:
        """``node`` as an existence test over the variables whose every read it holds, when it stands under a
        negation or a disjunction; ``node`` itself otherwise."""
        from ..std.aggregates import exists

        if not guarded:
            return node
        local = [key for key, count in counts.items() if key in self.eligible and count == self.reads[key]]
        if len(local) == 0:
            return node
        for key in local:
            self.eligible.discard(key)
        return exists(self.variables[local[0]]).where(node)


def _connective(node: Any) -> str | None:
    """"&", "|" or "not" for the nodes a condition is built of; None for a leaf condition."""
    from ..boolean_calls import is_condition
    from ..expression import Expression, NegatedExpression

    if isinstance(node, NegatedExpression):
        return "not"
    if type(node) is not Expression or not isinstance(node.op, str):
        return None
    if node.op == "&":
        return "&"
    if node.op == "|" and is_condition(node.left):
        return "|"
    return None


def _flatten(op: str, node: Any, out: list) -> None:
    if _connective(node) == op:
        _flatten(op, node.left, out)
        _flatten(op, node.right, out)
    else:
        out.append(node)


def _leaves_of(node: Any) -> list:
    kind = _connective(node)
    if kind is None:
        return [node]
    if kind == "not":
        return _leaves_of(node.expr)
    return _leaves_of(node.left) + _leaves_of(node.right)


def _is_opaque(node: Any) -> bool:
    """Nodes that bind variables of their own or read whole groups: aggregates, existence tests, windows, ranks."""
    from .utils import is_aggregate_or_window_shaped

    return is_aggregate_or_window_shaped(node)


def _opaque_nodes(node: Any) -> list:
    found: list = []
    _search(node, _is_opaque, found)
    return found


def _aggregates(roots: list) -> list:
    from ..aggregate_expression import AggregateExpression

    found: list = []
    for root in roots:
        _search(root, lambda n: type(n) is AggregateExpression, found)
    return found


def _nested_queries(roots: list) -> list:
    found: list = []
    for root in roots:
        _search(root, lambda n: is_query(n) or is_union(n), found)
    return found


_SEARCHED_FIELDS = ("left", "right", "expr", "arg", "args", "exprs", "_filters", "_per", "query", "union_query")


def _search(node: Any, test: Any, found: list, seen: set | None = None) -> None:
    """Collect the nodes under ``node`` that pass ``test``, not looking below one that does."""
    seen = set() if seen is None else seen
    if node is None or id(node) in seen:
        return
    seen.add(id(node))
    if test(node):
        found.append(node)
        return
    if is_query(node) or is_union(node):
        return
    for name in _SEARCHED_FIELDS:
        value = node_field(node, name)
        for item in value if isinstance(value, (list, tuple)) else (value,):
            if isinstance(item, list):
                for element in item:
                    _search(element, test, found, seen)
            elif item is not None and hasattr(item, "__dict__"):
                _search(item, test, found, seen)


def _variables(roots: list, skipped: list) -> set:
    """The identities of the concept variables ``roots`` read, without looking into ``skipped``."""
    return set(_concept_variables(roots, skipped))


def _leaf_variables(leaf: Any) -> dict:
    """The concept variables a leaf condition reads outside its aggregates, windows and existence tests."""
    return _concept_variables([leaf], _opaque_nodes(leaf))


def _concept_variables(roots: list, skipped: list) -> dict:
    from ..concept import Concept, ConceptReference
    from .ast_var_set import _OrderedVarSet
    from .utils import extract_variables_outside

    found = _OrderedVarSet()
    extract_variables_outside(roots, skipped, found)
    return {id(value): value for value in found if _is_stored_concept_variable(value, Concept, ConceptReference)}


def _is_stored_concept_variable(value: Any, concept_class: type, reference_class: type) -> bool:
    """A concept or a reference to one whose rows a table holds; the rows of a union or an embedded query, which
    an aggregate may read without naming a member, stay with the query."""
    if isinstance(value, reference_class):
        value = value.__dict__.get("concept")
    return isinstance(value, concept_class) and value.__dict__.get("_synced", True) is True
