"""Primitive-variable unification: every value variable a query's filters bind is replaced by its canonical node.

A variable is bound by an equality with it on one side (x = a.age) or by a value-member call (a.age(x)). Its
canonical node is its last member or column reference binding, else its first binding. Each occurrence in the
projections, the grouping and the filters becomes a fresh copy of that node; top-level filters the substitution made
trivially true are dropped; and the other bindings of the variable are joined to the canonical node by equalities.
A variable that also stands where the substitution does not reach -- in a graph algorithm's or a relationship's call,
among others (`held_variables`) -- is bound there: it stays as written, with every equality on it a test.
Nested queries in the filters are unified first, each on its own.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .held_variables import held_variables
from .prepass_walk import PrepassWalker, field_or_none, is_query, is_union, operand_state

_EQUALITY_OPS = ("=", "==")
_REFERENCE_CLASSES = ("PropertyReference", "UnionColumnReference", "QueryColumnReference")


def unify_primitives(q: Any) -> None:
    """Rewrite ``q`` (a `Query` or `UnionQuery`) in place; union members are unified one by one, apart."""
    if is_union(q):
        for member in q.queries:
            unify_primitives(member)
        return
    _Unification(q).run()


class _Unification:
    """The tables of one query's unification."""

    def __init__(self, q: Any) -> None:
        self.q = q
        self.prim_map: dict[str, Any] = {}
        self.prim_all_mappings: dict[str, list] = {}

    def run(self) -> None:
        q = self.q
        nested = _NestedQueries()
        for node in q.filters:
            nested.visit(node)
        for query in nested.found.values():
            unify_primitives(query)
        scan = _BindingScan(self)
        for node in q.filters:
            scan.visit(node)
        for name in held_variables(q):
            self.prim_map.pop(name, None)
            self.prim_all_mappings.pop(name, None)
        if len(self.prim_map) == 0:
            return
        replace = _Substitution(self)
        q.projections = [replace.visit(node) for node in q.projections]
        grouping = q.__dict__.get("grouping")
        if grouping is not None and len(grouping) > 0:
            q.grouping = [replace.visit(node) for node in grouping]
        new_filters = []
        for node in q.filters:
            rewritten = replace.visit(node)
            if not _is_trivially_true(rewritten):
                new_filters.append(rewritten)
        new_filters.extend(self._join_conditions())
        q.filters = new_filters

    def bind(self, name: str, node: Any) -> None:
        self.prim_all_mappings.setdefault(name, []).append(node)
        if name not in self.prim_map or is_exactly(node, *_REFERENCE_CLASSES):
            self.prim_map[name] = node

    def bind_candidate(self, first: Any, second: Any) -> None:
        first_is_var = is_exactly(first, "PrimitiveReference")
        second_is_var = is_exactly(second, "PrimitiveReference")
        if first_is_var and not second_is_var:
            self.bind(first.var_name, second)
        elif second_is_var and not first_is_var:
            self.bind(second.var_name, first)

    def _join_conditions(self) -> list:
        from ..expression import Expression

        joins = []
        for name, bound in self.prim_all_mappings.items():
            if len(bound) < 2:
                continue
            canonical = self.prim_map[name]
            for node in bound:
                if node is canonical or str(node) == str(canonical) or _same_member(node, canonical, exact=True):
                    continue
                joins.append(Expression(clone_node(node), "=", clone_node(canonical)))
        return joins


def _same_member(left: Any, right: Any, exact: bool) -> bool:
    """Two member references over the same concept-reference object and of the same member name."""
    from ..expression import PropertyReference

    if exact:
        if not (is_exactly(left, "PropertyReference") and is_exactly(right, "PropertyReference")):
            return False
    elif not (isinstance(left, PropertyReference) and isinstance(right, PropertyReference)):
        return False
    return left.__dict__["concept_ref"] is right.__dict__["concept_ref"] and left._name == right._name


def _is_trivially_true(node: Any) -> bool:
    """A top-level equality whose two sides are the same reference or read alike."""
    from ..expression import Expression, PropertyReference

    if not isinstance(node, Expression) or node.op not in _EQUALITY_OPS:
        return False
    left, right = node.left, node.right
    if isinstance(left, PropertyReference) and isinstance(right, PropertyReference):
        return _same_member(left, right, exact=False)
    for class_name, target in (("UnionColumnReference", "union_query"), ("QueryColumnReference", "query")):
        if is_exactly(left, class_name) and is_exactly(right, class_name):
            return getattr(left, target) is getattr(right, target) and left.idx == right.idx
    return str(left) == str(right)


class _NestedQueries(PrepassWalker):
    """The queries a filter holds directly, through a column reference, or below operators and negations."""

    def __init__(self) -> None:
        self.found: dict[int, Any] = {}

    def add(self, query: Any) -> None:
        self.found.setdefault(id(query), query)

    def visit_value(self, node: Any) -> None:
        if is_union(node) or is_query(node):
            self.add(node)

    def visit_union_column_reference(self, node: Any) -> None:
        self.add(node.union_query)

    def visit_query_column_reference(self, node: Any) -> None:
        self.add(node.query)

    def visit_case_chain(self, node: Any) -> None:
        for arm in node.arms:
            self.visit(arm)

    def visit_negated(self, node: Any) -> None:
        self.visit(node.expr)

    def visit_node(self, node: Any) -> None:
        if "left" in operand_state(node):
            self.visit(node.left)
            self.visit(field_or_none(node, "right"))


class _BindingScan(PrepassWalker):
    """Finds the bindings of a filter: equalities and value-member calls outside negations."""

    def __init__(self, unification: _Unification) -> None:
        self.unification = unification

    def visit_value(self, node: Any) -> None:
        """Literals, queries and collections bind nothing."""

    def visit_node(self, node: Any) -> None:
        """Other kinds bind nothing and are not entered."""

    def visit_property_reference_call(self, node: Any) -> None:
        member = node.prop_ref.__dict__.get("prop_obj") if hasattr(node.prop_ref, "__dict__") else None
        if getattr(member, "is_concept_to_concept", False) is True:
            return
        self.unification.bind_candidate(node.prop_ref, node.target)

    def visit_expression(self, node: Any) -> None:
        if node.op in _EQUALITY_OPS:
            self.unification.bind_candidate(node.left, node.right)
            return
        self.visit(node.left)
        self.visit(node.right)

    def visit_case_chain(self, node: Any) -> None:
        for arm in node.arms:
            self.visit(arm)


class _Substitution(PrepassWalker):
    """Puts a fresh copy of its canonical node in place of every bound variable; rewrites in place."""

    def __init__(self, unification: _Unification) -> None:
        self.prim_map = unification.prim_map

    def visit_value(self, node: Any) -> Any:
        return node

    def visit_node(self, node: Any) -> Any:
        return node

    def visit_primitive_reference(self, node: Any) -> Any:
        canonical = self.prim_map.get(node.var_name, _UNBOUND)
        return node if canonical is _UNBOUND else clone_node(canonical)

    def visit_property_reference_call(self, node: Any) -> Any:
        node.target = self.visit(node.target)
        node.prop_ref = self.visit(node.prop_ref)
        return node

    def visit_expression(self, node: Any) -> Any:
        node.left = self.visit(node.left)
        node.right = self.visit(node.right)
        return node

    def visit_aggregate(self, node: Any) -> Any:
        node.arg = self.visit(node.arg)
        node._filters = [self.visit(item) for item in node.__dict__.get("_filters") or ()]
        node._per = [self.visit(item) for item in node.__dict__.get("_per") or ()]
        return node

    def visit_wrapper(self, node: Any) -> Any:
        node.expr = self.visit(node.expr)
        return node

    visit_negated = visit_presence = visit_aliased = visit_wrapper

    def visit_function_call(self, node: Any) -> Any:
        node.args = [
            [self.visit(item) for item in arg] if isinstance(arg, list) else self.visit(arg) for arg in node.args
        ]
        return node

    def visit_case_chain(self, node: Any) -> Any:
        node.arms = [self.visit(arm) for arm in node.arms]
        return node


_UNBOUND = object()


def clone_node(node: Any) -> Any:
    """A copy of ``node`` for the kinds the unification rebuilds; every other object is shared."""
    return _NodeCopy().visit(node)


class _NodeCopy(PrepassWalker):
    """Builds new nodes for variables, member and column references, operators, aggregates, wrappers and calls."""

    def visit_value(self, node: Any) -> Any:
        return node

    def visit_node(self, node: Any) -> Any:
        return node

    def visit_primitive_reference(self, node: Any) -> Any:
        from ..types import PrimitiveReference

        return PrimitiveReference(node.type_obj, node.var_name)

    def visit_property_reference(self, node: Any) -> Any:
        from ..expression import PropertyReference

        state = node.__dict__
        return PropertyReference(state["concept_ref"], state["_name"], state["prop_obj"])

    def visit_property_reference_call(self, node: Any) -> Any:
        from ..member_call import PropertyReferenceCall

        return PropertyReferenceCall(self.visit(node.prop_ref), self.visit(node.target), node.without_arguments)

    def visit_union_column_reference(self, node: Any) -> Any:
        from ..union_query import UnionColumnReference

        return UnionColumnReference(node.union_query, node.idx)

    def visit_query_column_reference(self, node: Any) -> Any:
        from ..query import QueryColumnReference

        return QueryColumnReference(node.query, node.idx)

    def visit_expression(self, node: Any) -> Any:
        from ..expression import Expression

        if type(node) is not Expression:
            return node
        return Expression(self.visit(node.left), node.op, self.visit(node.right))

    def visit_aggregate(self, node: Any) -> Any:
        from ..aggregate_expression import AggregateExpression

        copy = AggregateExpression(node.func, self.visit(node.arg))
        state = node.__dict__
        for name in ("_filters", "_per", "_over"):
            setattr(copy, name, [self.visit(item) for item in state.get(name) or ()])
        if "_sep" in state:
            copy._sep = state["_sep"]
        return copy

    def visit_negated(self, node: Any) -> Any:
        # A copy keeps SQL's three-valued NOT when the source asked for it: dropping it would change which rows match.
        from ..expression_nodes import NegatedExpression

        return NegatedExpression(self.visit(node.expr), strict_sql=node.__dict__.get("strict_sql", False))

    def visit_presence(self, node: Any) -> Any:
        from ..expression_nodes import PresenceExpression

        return PresenceExpression(self.visit(node.expr))

    def visit_aliased(self, node: Any) -> Any:
        from ..expression_nodes import AliasedExpression

        return AliasedExpression(self.visit(node.expr), node.alias_name)

    def visit_function_call(self, node: Any) -> Any:
        args = [[self.visit(item) for item in arg] if isinstance(arg, list) else self.visit(arg) for arg in node.args]
        # The node's own class: an authored SQL text stays authored.
        return type(node)(node.func_name, args)
