"""The free functions of the modelling language: queries, rules, constraints, negations and set operations.

`where`, `select`, `define` and `require` run on the one model that the concepts in their arguments belong to, and on
the calling thread's active model only when the arguments name no concept.
"""

from __future__ import annotations

from typing import Any

from .expression import AliasedExpression, DistinctExpression, NegatedExpression
from .node_dispatch import NodeVisitor
from .query import get_active_model
from .union_query import UnionQuery

_MIXED_MODELS_MESSAGE = (
    "this call references concepts from more than one Model -- concepts from different models don't share a "
    "connection or catalog and can't be combined in a single where()/select() call."
)
_BARE_AGGREGATE_MESSAGE = (
    "{op}(...) received {argument}, a bare aggregate expression, not a query -- {op}(...) combines the ROW SETS of "
    "same-shaped queries (a SQL UNION), it does not add scalar values together. Use plain addition instead, e.g. "
    "sum(a) + sum(b) + sum(c), not {op}(sum(a), sum(b), sum(c))."
)
_BARE_MEMBER_MESSAGE = (
    "{op}(...) received {argument}, which isn't something this can turn into a query column -- a bare property "
    "reference like A.id has no query to union; build a proper single-column query first, e.g. "
    "{op}(where(...).select(A.id.alias('id')), ...)."
)


# -- model inference -------------------------------------------------------------------------------------------------


def _infer_model(*args: Any) -> Any:
    """The one model that the concepts inside ``args`` belong to, or None when they name no concept.

    Raises ``ValueError`` when they name concepts of two models.
    """
    from .compiler.utils import extract_variables
    from .concept import Concept, ConceptReference

    found: set = set()
    for arg in args:
        extract_variables(arg, found)
    models: list = []
    for item in found:
        if isinstance(item, ConceptReference):
            concept = item.concept
        elif isinstance(item, Concept):
            concept = item
        else:
            continue
        model = concept.__dict__.get("model")
        if model is None or any(known is model for known in models):
            continue
        models.append(model)
    if len(models) > 1:
        raise ValueError(_MIXED_MODELS_MESSAGE)
    return models[0] if len(models) == 1 else None


def _chosen_model(args: tuple) -> Any:
    model = _infer_model(*args)
    return model if model is not None else get_active_model()


def where(*filters: Any) -> Any:
    """A new query whose filters are the arguments."""
    return _chosen_model(filters).where(*filters)


def select(*projections: Any) -> Any:
    """A new query whose projections are the arguments; unaliased columns are named as `Query.select` tells."""
    return _chosen_model(projections).select(*projections)


def define(*rules: Any) -> Any:
    """Declare rules, view concepts or facts on the model the arguments belong to."""
    return _chosen_model(rules).define(*rules)


def require(*args: Any, name: Any = None) -> Any:
    """Register each condition as a requirement of the model it belongs to; a trailing string names them.

    With several conditions and one name, the names are ``<name>_1``, ``<name>_2``, ...; returns the one
    requirement wrapper, or the list of them.
    """
    conditions = list(args)
    if len(conditions) > 0 and isinstance(conditions[-1], str):
        if name is not None:
            raise TypeError("require() got a name both positionally and as a keyword")
        name = conditions.pop()
    if len(conditions) == 0:
        raise TypeError("require() needs at least one condition")
    results = []
    for position, condition in enumerate(conditions, start=1):
        model = _chosen_model((condition,))
        if name is None or len(conditions) == 1:
            chosen = name
        else:
            chosen = f"{name}_{position}"
        results.append(model.require(condition, name=chosen))
    return results[0] if len(results) == 1 else results


def data(frame: Any, columns: Any = None) -> Any:
    """Load rows (a data frame, or rows named by ``columns``) into the active model; returns its wrapper."""
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        frame = pd.DataFrame(frame, columns=columns)
    return get_active_model().data(frame)


def New(concept: Any, *args: Any, **kwargs: Any) -> Any:
    """The entity creation that ``concept.new(...)`` makes for the same arguments."""
    return concept.new(*args, **kwargs)


def rank_asc(*keys: Any) -> Any:
    """``rank(asc(k1), asc(k2), ...)``."""
    from .std.aggregates import asc, rank

    return rank(*[asc(key) for key in keys])


def rank_desc(*keys: Any) -> Any:
    """``rank(desc(k1), desc(k2), ...)``."""
    from .std.aggregates import desc, rank

    return rank(*[desc(key) for key in keys])


def alias(expr: Any, alias_name: Any) -> Any:
    """``expr`` under the output column name ``alias_name``."""
    if expr is None:
        raise ValueError(
            f"alias(expr, {alias_name!r}) received expr=None -- did you forget to build the expression before "
            "aliasing it?"
        )
    return AliasedExpression(expr, alias_name)


def distinct(*exprs: Any) -> Any:
    """A distinct projection over the arguments."""
    return DistinctExpression(exprs)


# -- negations -------------------------------------------------------------------------------------------------------


def _conjunction(exprs: tuple) -> Any:
    combined = exprs[0]
    for expr in exprs[1:]:
        combined = combined & expr
    return combined


def not_(*exprs: Any) -> Any:
    """The negation of a condition, or of the conjunction of several.

    A missing (NULL) left operand of an equality satisfies it: `not_(x == v)` holds where x has no value, and so does
    `not_(x.isin([...]))`, an isin being an OR of equalities (a None in its list matches nothing either way). Over
    several conditions, `&` or `|` it negates each condition (De Morgan): `not_(a, b)` keeps the rows
    `not_(a) | not_(b)` keeps. A path or a variable read only inside the negation is read there:
    `not_(p.member_of.title == "a")` holds for the people who are members of no club titled "a" (NOT EXISTS), as
    `not_exists(c).where(p.member_of(c), c.title == "a")` does; a variable the query reads elsewhere keeps its rows.
    """
    if len(exprs) == 0:
        raise ValueError("not_ requires at least one expression")
    return NegatedExpression(_conjunction(exprs))


def not_sql(*exprs: Any) -> Any:
    """The negation with SQL's three-valued NOT: a NULL on either side of an equality drops the row."""
    if len(exprs) == 0:
        raise ValueError("not_sql requires at least one expression")
    return NegatedExpression(_conjunction(exprs), strict_sql=True)


def find_primitive_references(expr: Any) -> list:
    """Each primitive variable occurring in ``expr`` once, in order of first occurrence."""
    finder = _PrimitiveFinder()
    finder.visit(expr)
    return list(finder.found.values())


class _PrimitiveFinder(NodeVisitor):
    """Collects primitive variables by name. An aggregate's value is not a variable, only what it reads; window and
    rank nodes, concepts, parameters and plain values are not looked into."""

    def __init__(self) -> None:
        self.found: dict = {}

    def _visit_all(self, nodes: Any) -> None:
        for node in nodes:
            self.visit(node)

    def visit_primitive_reference(self, node: Any) -> None:
        self.found.setdefault(node.var_name, node)

    def visit_expression(self, node: Any) -> None:
        self._visit_all((node.left, node.right))

    def _visit_expr(self, node: Any) -> None:
        self.visit(node.expr)

    visit_negated = visit_presence = visit_aliased = _visit_expr

    def visit_function_call(self, node: Any) -> None:
        self._visit_all(node.args)

    def visit_aggregate(self, node: Any) -> None:
        self.visit(node.arg)
        self._visit_all(node._filters)
        self._visit_all(node._per)

    def visit_property_reference(self, node: Any) -> None:
        self.visit(node.__dict__.get("concept_ref"))

    def visit_property_reference_call(self, node: Any) -> None:
        self._visit_all((node.prop_ref, node.target))

    def visit_relationship_call(self, node: Any) -> None:
        self.visit(node.rel)
        self._visit_all(node.args)

    def _nothing(self, node: Any) -> None:
        return None

    visit_value = _nothing
    visit_concept = visit_concept_reference = visit_parameter = visit_distinct = visit_case_chain = _nothing
    visit_property = visit_relationship = visit_entity_creation = visit_frame = visit_table = _nothing
    visit_frame_column = visit_query_column_reference = visit_union_column_reference = _nothing
    visit_rank = visit_top = visit_cumsum = visit_cumulative = visit_window_agg = _nothing
    visit_lag_lead = visit_value_window = visit_sort_key = _nothing


# -- set operations --------------------------------------------------------------------------------------------------


def _is_bare_aggregate_expression(node: Any) -> bool:
    from .aggregate_expression import AggregateExpression
    from .expression import Expression

    if isinstance(node, AggregateExpression):
        return True
    if not isinstance(node, Expression):
        return False
    return _is_bare_aggregate_expression(node.left) or _is_bare_aggregate_expression(node.right)


def _combine_queries(queries: tuple, set_op: str) -> UnionQuery:
    """A union of the arguments; an expression becomes a query filtered by it that selects its primitive variables."""
    from .expression import BaseExpression, PropertyReference
    from .query import Query

    model = None
    for item in queries:
        # Expression nodes carry no model; a member reference would answer the lookup by navigating.
        if isinstance(item, BaseExpression):
            if "model" not in vars(item):
                continue
        elif not hasattr(item, "model"):
            continue
        model = item.model
        break
    if model is None:
        model = get_active_model()
    op = set_op.lower()
    members = []
    for item in queries:
        if not isinstance(item, BaseExpression):
            members.append(item)
            continue
        wrapped = Query(model)
        wrapped.filters = [item]
        wrapped.projections = find_primitive_references(item)
        if len(wrapped.projections) == 0:
            if _is_bare_aggregate_expression(item):
                raise TypeError(_BARE_AGGREGATE_MESSAGE.format(op=op, argument=repr(item)))
            if isinstance(item, PropertyReference):
                raise TypeError(_BARE_MEMBER_MESSAGE.format(op=op, argument=repr(item)))
        members.append(wrapped)
    return UnionQuery(members, set_op)


def union(*queries: Any) -> UnionQuery:
    """The rows of any of the queries, duplicates removed (UNION)."""
    return _combine_queries(queries, "UNION")


def concat(*queries: Any) -> UnionQuery:
    """The rows of all the queries, duplicates kept (UNION ALL)."""
    return _combine_queries(queries, "UNION ALL")


def intersect(*queries: Any) -> UnionQuery:
    """The rows common to all the queries (INTERSECT)."""
    return _combine_queries(queries, "INTERSECT")


def except_(*queries: Any) -> UnionQuery:
    """The rows of the first query that no other query has (EXCEPT)."""
    return _combine_queries(queries, "EXCEPT")
