"""The inverse-relationship rewrite: `X.rel1(Y)` and `Y.rel2(Z)` with `rel2` the functional inverse of `rel1` make `Z`
the same variable as `X`, so `Z` is replaced by `X` and the second traversal dropped.

Only traversals that every answer satisfies (top-level conjuncts of the filters) justify a collapse; of two traversals
that justify each other's removal one is kept; chained collapses resolve to their final variable; and a collapse is
skipped when a reference to the collapsed variable would survive inside a node the rebuild does not reach. The rows a
query returns never change. Nodes given to the rewrite are never changed: it builds new ones where something differs.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly

__all__ = ["optimize_inverse_relationships", "replace_variable"]


def _alias(value: Any) -> Any:
    from ..compiler.utils import get_alias

    return get_alias(value)


def _is_traversal(node: Any) -> bool:
    from ..expression import PropertyReference
    from ..member_call import PropertyReferenceCall

    return isinstance(node, PropertyReferenceCall) and isinstance(node.prop_ref, PropertyReference)


def _conjunct_traversals(filters: list) -> list:
    """The traversals among the top-level conjuncts of ``filters``, in order."""
    from ..expression import Expression

    found: list = []

    def walk(expr: Any) -> None:
        if _is_traversal(expr):
            found.append(expr)
        elif isinstance(expr, Expression) and expr.op == "&":
            walk(expr.left)
            walk(expr.right)

    for item in filters:
        walk(item)
    return found


def _is_functional(member: Any) -> bool:
    return is_exactly(member, "Property") or getattr(member, "_max_cardinality", None) == 1


def _is_inverse(rel1: Any, rel2: Any) -> bool:
    inverse1, inverse2 = getattr(rel1, "inverse", None), getattr(rel2, "inverse", None)
    return (inverse1 is not None and inverse1 == rel2.name) or (inverse2 is not None and inverse2 == rel1.name)


def _linking(member: Any) -> bool:
    return member is not None and getattr(member, "is_concept_to_concept", False) is True


def _variables_with_alias(items: list, alias: Any) -> bool:
    from ..compiler.utils import extract_variables

    found: set = set()
    for item in items:
        extract_variables(item, found)
    return any(_alias(variable) == alias for variable in found)


def optimize_inverse_relationships(filters: list, projections: list) -> tuple[list, list]:
    """(filters, projections) with variables that inverse functional traversals pin to another variable collapsed."""
    if len(filters) == 0:
        return filters, projections
    traversals = _conjunct_traversals(filters)
    removed: list = []
    keepers: list = []
    current_filters, current_projections = filters, projections
    replacements: dict = {}
    for call1 in traversals:
        rel1 = call1.prop_ref.prop_obj
        if not _linking(rel1) or any(call1 is item for item in removed):
            continue
        x, y = call1.prop_ref.concept_ref, call1.target
        for call2 in traversals:
            if call2 is call1 or any(call2 is item for item in removed) or any(call2 is item for item in keepers):
                continue
            rel2 = call2.prop_ref.prop_obj
            if not _linking(rel2) or _alias(y) != _alias(call2.prop_ref.concept_ref):
                continue
            if not _is_inverse(rel1, rel2) or not _is_functional(rel2):
                continue
            z = call2.target
            # A chain resolves to its final variable.
            target = x
            while _alias(target) in replacements:
                target = replacements[_alias(target)]
            if _alias(z) == _alias(target):
                continue
            trial_filters = [item for item in current_filters if item is not call2]
            trial_filters = [replace_variable(item, z, target) for item in trial_filters]
            trial_projections = [replace_variable(item, z, target) for item in current_projections]
            if _variables_with_alias(trial_filters + trial_projections, _alias(z)):
                # The collapsed variable lives on inside a node the rebuild does not reach.
                continue
            current_filters, current_projections = trial_filters, trial_projections
            replacements[_alias(z)] = target
            removed.append(call2)
            keepers.append(call1)
    if len(removed) == 0:
        return filters, projections
    return current_filters, current_projections


def replace_variable(expr: Any, old_var: Any, new_var: Any) -> Any:
    """``expr`` with the references to ``old_var`` replaced by ``new_var``; rebuilt nodes are new objects."""
    from ..aggregate_expression import AggregateExpression
    from ..concept_helpers import ConceptReference
    from ..expression import AliasedExpression, DistinctExpression, Expression, NegatedExpression, PropertyReference
    from ..member_call import PropertyReferenceCall, RelationshipCall

    def again(value: Any) -> Any:
        return replace_variable(value, old_var, new_var)

    if expr is old_var:
        return new_var
    if isinstance(expr, ConceptReference):
        return new_var if _alias(expr) == _alias(old_var) else expr
    if isinstance(expr, PropertyReference):
        state = expr.__dict__
        if _alias(state["concept_ref"]) == _alias(old_var):
            return PropertyReference(new_var, state["_name"], state["prop_obj"])
        return expr
    if isinstance(expr, PropertyReferenceCall):
        return PropertyReferenceCall(again(expr.prop_ref), again(expr.target), expr.without_arguments)
    if isinstance(expr, RelationshipCall):
        call = RelationshipCall(expr.rel, [again(arg) for arg in expr.args])
        call.is_optional = expr.is_optional
        return call
    if isinstance(expr, Expression) and is_exactly(expr, "Expression"):
        return Expression(again(expr.left), expr.op, again(expr.right))
    if is_exactly(expr, "AggregateExpression") and isinstance(expr, AggregateExpression):
        rebuilt = type(expr)(expr.func, again(expr.arg))
        rebuilt._per = [again(item) for item in (expr.__dict__.get("_per") or [])]
        rebuilt._filters = [again(item) for item in (expr.__dict__.get("_filters") or [])]
        if "_sep" in expr.__dict__:
            rebuilt._sep = expr._sep
        return rebuilt
    if isinstance(expr, AliasedExpression):
        return AliasedExpression(again(expr.expr), expr.alias_name)
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(again(expr.expr), strict_sql=expr.strict_sql)
    if isinstance(expr, DistinctExpression):
        return DistinctExpression([again(item) for item in expr.exprs])
    return expr
