"""Whether a recursive property has the weighted shape the incremental-view bridge keeps, and the record it works
from: the semiring's view name, the join table and weight the value travels along, the step the rule adds along an
edge, the concept's key and the constant base rules (each binding the key to one literal)."""

from __future__ import annotations

import math
from typing import Any

from .datalog_fivm_eligibility import _join_table_class, _recursive_and_base, join_table_of

_NUMBER_TYPES = ("Float", "Integer")
_STEP_OPS = ("+", "-", "*", "/")


def _weighted_semiring_fivm_name(semiring: Any) -> Any:
    """The engine's view semiring for a built-in semiring the views compute exactly, else None."""
    from .datalog_semiring import REAL, TROPICAL

    if semiring is TROPICAL:
        return "tropical"
    if semiring is REAL:
        return "real"
    return None


def _type_name(member: Any) -> str:
    target = getattr(member, "target_type", None)
    if target is None:
        return ""
    name = getattr(target, "name", None)
    if isinstance(name, str):
        return name
    return getattr(target, "__name__", "") if isinstance(target, type) else ""


def _member_column(member: Any) -> str:
    return getattr(member, "column_name", None) or member.name


def _weighted_eligibility_info(model: Any, p: Any, rules: list) -> Any:
    """The record the weighted bridge works from, or None when `p` does not have the weighted shape."""
    from ..property import Property

    if not isinstance(p, Property) or getattr(p, "is_concept_to_concept", False):
        return None
    recursive, base_rules = _recursive_and_base(rules, p)
    if len(recursive) != 1:
        return None
    rule = recursive[0]
    semiring_name = _weighted_semiring_fivm_name(getattr(p, "semiring", None))
    if semiring_name is None:
        return None
    recursion = _weighted_recursion(model, rule, p)
    if recursion is None:
        return None
    structural, weight, step = recursion
    mapping = join_table_of(model, structural)
    concept = model._concepts.get(p.source_concept_name)
    if concept is None or not getattr(concept, "identify_by", None):
        return None
    pk_name = next(iter(concept.identify_by))
    for base in base_rules:
        target = getattr(base.consequences[0], "target", None) if len(base.consequences) > 0 else None
        if isinstance(target, bool) or not isinstance(target, (int, float)) or not math.isfinite(target):
            return None
        if _base_rule_filter_literal(p, base, pk_name) is None:
            return None
    pk_type = getattr(concept.identify_by[pk_name], "sql_type", None) or "VARCHAR"
    return {
        "recursive_rule": rule,
        "base_rules": base_rules,
        "semiring_name": semiring_name,
        "weight_table": mapping.table_name,
        "weight_col": _member_column(weight),
        "structural_relation": structural,
        "concept": concept,
        "pk_name": pk_name,
        "pk_sql_type": pk_type,
        "step": step,
    }


def _member_call(node: Any) -> Any:
    """(member, [arguments]) of a member call written either way, or None."""
    from ..member_call import PropertyReferenceCall, RelationshipCall

    if isinstance(node, PropertyReferenceCall):
        target = node.target
        rest = list(target) if isinstance(target, tuple) else [target]
        return node.prop_ref.__dict__.get("prop_obj"), [node.prop_ref.concept_ref] + rest
    if isinstance(node, RelationshipCall):
        return node.rel, list(node.args)
    return None


def _weighted_recursion(model: Any, rule: Any, p: Any) -> Any:
    """(structural relationship, weight member, step) of a recursive rule written exactly as

        where(links(a, b), weight(a, b, w)).define(b.p(aggregate(a.p <op> step(w))))

    (the two filters in either order, nothing else in the body), or None. The bridge's view walks the join table
    from each row of the view to the row's target, so any other body would be computed wrongly."""
    from ..concept_helpers import ConceptReference
    from ..member_call import PropertyReferenceCall
    from ..relationship import Relationship
    from ..types import PrimitiveReference

    head = rule.consequences[0] if len(rule.consequences) == 1 else None
    if not isinstance(head, PropertyReferenceCall) or head.prop_ref.__dict__.get("prop_obj") is not p:
        return None
    target_alias = head.prop_ref.concept_ref
    calls = [_member_call(item) for item in rule.query.filters]
    if len(calls) != 2 or any(call is None for call in calls):
        return None
    structural = [call for call in calls if isinstance(call[0], Relationship)]
    weights = [call for call in calls if not isinstance(call[0], Relationship)]
    if len(structural) != 1 or len(weights) != 1:
        return None
    (relation, ends), (weight, weight_args) = structural[0], weights[0]
    if len(ends) != 2 or len(weight_args) != 3 or not isinstance(weight_args[2], PrimitiveReference):
        return None
    source_alias = ends[0]
    if not all(isinstance(end, ConceptReference) for end in ends) or source_alias is target_alias:
        return None
    if ends[1] is not target_alias or weight_args[0] is not source_alias or weight_args[1] is not target_alias:
        return None
    mapping = join_table_of(model, relation)
    if mapping is None or _type_name(weight) not in _NUMBER_TYPES:
        return None
    weight_mapping = getattr(weight, "mapped_to", None)
    if not isinstance(weight_mapping, _join_table_class()) or weight_mapping.table_name != mapping.table_name:
        return None
    if (weight_mapping.source_key, weight_mapping.target_key) != (mapping.source_key, mapping.target_key):
        return None
    concepts = {getattr(source_alias, "concept", None), getattr(target_alias, "concept", None)}
    if len(concepts) != 1 or getattr(next(iter(concepts)), "_concept_name", None) != p.source_concept_name:
        return None
    step = weighted_step(rule, p, source_alias, weight_args[2])
    if step is None:
        return None
    return relation, weight, step


def _base_rule_filter_literal(p: Any, base_rule: Any, key_name: Any = None) -> Any:
    """The one literal that a constant base rule's filters bind the key of its head's instance to, or None.

    Only a body made of "key == literal" equalities on the instance the head writes counts: anything else could
    select other instances than the seeds the bridge records for rows inserted later.
    """
    from ..member_call import PropertyReferenceCall

    head = base_rule.consequences[0] if len(base_rule.consequences) > 0 else None
    if not isinstance(head, PropertyReferenceCall):
        return None
    literals = _bound_key_literals(base_rule.query.filters, head.prop_ref.concept_ref, key_name)
    if literals is None or len(literals) != 1:
        return None
    return literals[0]


def _bound_key_literals(filters: Any, alias: Any, key_name: Any) -> Any:
    """The distinct literals that "key == literal" filters (also joined with &) bind `alias`'s key to; None when
    some filter is anything else."""
    from ..expression import PropertyReference
    from ..expression_nodes import Expression

    found: list = []
    pending = list(filters)
    while len(pending) > 0:
        item = pending.pop(0)
        if not isinstance(item, Expression):
            return None
        if item.op == "&":
            pending.extend([item.left, item.right])
            continue
        if item.op not in ("=", "=="):
            return None
        bound = None
        for ref, value in ((item.left, item.right), (item.right, item.left)):
            if not isinstance(ref, PropertyReference) or isinstance(value, bool):
                continue
            if not isinstance(value, (str, int, float)) or ref.__dict__.get("concept_ref") is not alias:
                continue
            if getattr(ref.__dict__.get("prop_obj"), "name", None) == key_name:
                bound = value
        if bound is None:
            return None
        if not any(bound == seen and type(bound) is type(seen) for seen in found):
            found.append(bound)
    return found


# -- the step a weighted rule adds along an edge --------------------------------------------------------------------


def weighted_step(rule: Any, p: Any, source_alias: Any, weight: Any) -> Any:
    """What the recursive rule combines with the value of `p` along one edge, as a small expression tree over the
    weight variable: ("weight",), ("number", x) or (op, left, right). None when the head is not
    `aggregate(source.p <op> step)` with the semiring's own multiplication as <op> and a step of numbers and the
    weight alone."""
    from ..aggregate_expression import AggregateExpression
    from ..expression_nodes import Expression

    if len(rule.consequences) == 0:
        return None
    target = getattr(rule.consequences[0], "target", None)
    if not isinstance(target, AggregateExpression) or not isinstance(target.arg, Expression):
        return None
    if len(getattr(target, "_filters", None) or ()) > 0 or len(getattr(target, "_per", None) or ()) > 0:
        return None
    op = target.arg.op
    if (rule.head_aggregate, op) not in (("MIN", "+"), ("SUM", "*")):
        return None
    operands = _flatten(target.arg, op)
    own = [i for i, operand in enumerate(operands)
           if _is_reference_to(operand, p) and operand.__dict__.get("concept_ref") is source_alias]
    if len(own) != 1:
        return None
    rest = [_step_tree(operand, weight) for i, operand in enumerate(operands) if i != own[0]]
    if len(rest) == 0 or any(tree is None for tree in rest):
        return None
    step = rest[0]
    for tree in rest[1:]:
        step = (op, step, tree)
    return step


def _flatten(expr: Any, op: str) -> list:
    from ..expression_nodes import Expression

    if isinstance(expr, Expression) and expr.op == op:
        return _flatten(expr.left, op) + _flatten(expr.right, op)
    return [expr]


def _is_reference_to(node: Any, member: Any) -> bool:
    from ..expression import PropertyReference

    return isinstance(node, PropertyReference) and node.__dict__.get("prop_obj") is member


def _step_tree(node: Any, weight: Any) -> Any:
    from ..expression_nodes import Expression

    if isinstance(node, bool):
        return None
    if isinstance(node, (int, float)):
        return ("number", float(node)) if math.isfinite(node) else None
    if node is weight:
        return ("weight",)
    if isinstance(node, Expression) and node.op in _STEP_OPS:
        left, right = _step_tree(node.left, weight), _step_tree(node.right, weight)
        if left is None or right is None:
            return None
        return (node.op, left, right)
    return None


def step_sql(step: Any, weight_sql: str) -> str:
    """The step as SQL over `weight_sql` (the weight's column, quoted), computed in double precision."""
    if step[0] == "weight":
        return f"CAST({weight_sql} AS DOUBLE)"
    if step[0] == "number":
        return f"CAST({float(step[1])!r} AS DOUBLE)"
    return f"({step_sql(step[1], weight_sql)} {step[0]} {step_sql(step[2], weight_sql)})"
