"""Semantic partitioning: facts learned from a query's filters decide which partitions of a partitioned concept a
variable can lie in; one left adds its condition (minus what the filters already imply), none left adds `1 == 2`.

Values the host cannot order against each other (a text against a number) are undecided and teach nothing.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly

__all__ = [
    "collect_knowns", "evaluate_expression", "prune_redundant_bound", "max_lower", "min_upper",
    "optimize_semantic_partitioning", "make_partition_condition", "bind_expr",
]

_ORDERINGS = (">", ">=", "<", "<=")


def _is_literal(value: Any) -> bool:
    return isinstance(value, (int, float, str, bool))


def _key(node: Any) -> str:
    from ..compiler.utils import get_canonical_str

    return get_canonical_str(node)


def _is_property(node: Any) -> bool:
    from ..expression import PropertyReference

    return isinstance(node, PropertyReference)


def _greater(a: Any, b: Any) -> Any:
    """a > b, or None when the two cannot be ordered."""
    try:
        return a > b
    except TypeError:
        return None


def _tighter(b1: Any, b2: Any, first_wins: Any) -> Any:
    """The tighter of two bounds by ``first_wins(v1, v2)``; at equal values the strict flag wins; the first bound is
    kept when the values cannot be ordered."""
    if b1 is None:
        return b2
    if b2 is None:
        return b1
    first, second = first_wins(b1[0], b2[0]), first_wins(b2[0], b1[0])
    if first is None or second is None or first:
        return b1
    if second:
        return b2
    return (b1[0], b1[1] and b2[1])


def max_lower(l1: Any, l2: Any) -> Any:
    """The tighter of two lower bounds (value, inclusive)."""
    return _tighter(l1, l2, _greater)


def min_upper(u1: Any, u2: Any) -> Any:
    """The tighter of two upper bounds (value, inclusive)."""
    return _tighter(u1, u2, lambda a, b: _greater(b, a))


_LEFT_RULES = {">": ("lower", False), ">=": ("lower", True), "<": ("upper", False), "<=": ("upper", True)}
_RIGHT_RULES = {">": ("upper", False), ">=": ("upper", True), "<": ("lower", False), "<=": ("lower", True)}


def collect_knowns(filters: Any) -> tuple[dict, dict]:
    """(known values, known bounds) of the properties that the conjunctions of ``filters`` pin down."""
    from ..expression import Expression

    known_values: dict = {}
    known_bounds: dict = {}

    def learn_bound(prop: Any, entry: str, bound: tuple) -> None:
        record = known_bounds.setdefault(_key(prop), {"lower": None, "upper": None})
        combine = max_lower if entry == "lower" else min_upper
        record[entry] = combine(record[entry], bound)

    def walk(expr: Any) -> None:
        if not isinstance(expr, Expression):
            return
        op, left, right = expr.op, expr.left, expr.right
        if op == "&":
            walk(left)
            walk(right)
        elif op in ("=", "=="):
            if _is_property(left) and _is_literal(right):
                known_values[_key(left)] = right
            elif _is_property(right) and _is_literal(left):
                known_values[_key(right)] = left
        elif op in _ORDERINGS:
            if _is_property(left) and _is_literal(right):
                entry, inclusive = _LEFT_RULES[op]
                learn_bound(left, entry, (right, inclusive))
            elif _is_property(right) and _is_literal(left):
                entry, inclusive = _RIGHT_RULES[op]
                learn_bound(right, entry, (left, inclusive))

    for item in filters:
        walk(item)
    return known_values, known_bounds


def _compare(a: Any, op: str, b: Any) -> Any:
    try:
        if op == ">":
            return a > b
        if op == ">=":
            return a >= b
        if op == "<":
            return a < b
        return a <= b
    except TypeError:
        return None


def _refutes_equality(record: dict, r: Any) -> Any:
    lower, upper = record["lower"], record["upper"]
    if lower is not None:
        low, inclusive = lower
        if _compare(r, "<" if inclusive else "<=", low) is True:
            return False
    if upper is not None:
        up, inclusive = upper
        if _compare(r, ">" if inclusive else ">=", up) is True:
            return False
    return None


def _decide_ordering(record: dict, op: str, r: Any) -> Any:
    lower, upper = record["lower"], record["upper"]
    low, linc = lower if lower is not None else (None, None)
    up, uinc = upper if upper is not None else (None, None)

    def holds(*tests: Any) -> bool:
        return any(test is True for test in tests)

    # At an equal value only a strict bound proves a strict comparison: p >= 5 does not prove p > 5.
    if op == ">":
        proof = lower is not None and holds(_compare(low, ">", r), (not linc) and _compare(low, "<=", r) and _compare(
            low, ">=", r))
        refute = upper is not None and holds(_compare(up, "<=", r))
    elif op == ">=":
        proof = lower is not None and holds(_compare(low, ">=", r))
        refute = upper is not None and holds(_compare(up, "<", r), (not uinc) and _compare(up, "<=", r) and _compare(
            up, ">=", r))
    elif op == "<":
        proof = upper is not None and holds(_compare(up, "<", r), (not uinc) and _compare(up, "<=", r) and _compare(
            up, ">=", r))
        refute = lower is not None and holds(_compare(low, ">=", r))
    else:
        proof = upper is not None and holds(_compare(up, "<=", r))
        refute = lower is not None and holds(_compare(low, ">", r), (not linc) and _compare(low, "<=", r) and _compare(
            low, ">=", r))
    if proof:
        return True
    if refute:
        return False
    return None


def evaluate_expression(expr: Any, known_values: dict, known_bounds: dict) -> Any:
    """True, False, None (undecided) or a literal: ``expr`` evaluated against the facts."""
    from ..expression import Expression, NegatedExpression

    if expr is None:
        return None
    if _is_literal(expr):
        return expr
    if _is_property(expr):
        return known_values.get(_key(expr))
    if isinstance(expr, NegatedExpression):
        inner = evaluate_expression(expr.expr, known_values, known_bounds)
        return False if inner is True else True if inner is False else None
    if not isinstance(expr, Expression):
        return None
    left = evaluate_expression(expr.left, known_values, known_bounds)
    right = evaluate_expression(expr.right, known_values, known_bounds)
    op = expr.op
    if op == "&":
        if left is False or right is False:
            return False
        return True if left is True and right is True else None
    if op == "|":
        if left is True or right is True:
            return True
        return False if left is False and right is False else None
    record = None
    if _is_property(expr.left) and _is_literal(right):
        record = known_bounds.get(_key(expr.left))
    if op in ("=", "=="):
        if left is not None and right is not None:
            return left == right
        return _refutes_equality(record, right) if record is not None else None
    if op == "!=":
        return None if left is None or right is None else left != right
    if op in _ORDERINGS:
        if left is not None and right is not None:
            return _compare(left, op, right)
        return _decide_ordering(record, op, right) if record is not None else None
    return None


def prune_redundant_bound(cond: Any, known_bounds: dict) -> Any:
    """``cond`` without the halves of a range that the known bounds imply; None when every half is implied."""
    from ..expression import Expression

    if isinstance(cond, Expression) and cond.op == "&":
        left = prune_redundant_bound(cond.left, known_bounds)
        right = prune_redundant_bound(cond.right, known_bounds)
        if left is None:
            return right
        if right is None:
            return left
        return Expression(left, "&", right)
    if not isinstance(cond, Expression) or cond.op not in _ORDERINGS or not _is_property(cond.left):
        return cond
    if not _is_literal(cond.right):
        return cond
    record = known_bounds.get(_key(cond.left))
    if record is None:
        return cond
    if cond.op in (">", ">="):
        existing, combine = record["lower"], max_lower
        candidate = (cond.right, cond.op == ">=")
    else:
        existing, combine = record["upper"], min_upper
        candidate = (cond.right, cond.op == "<=")
    if existing is not None and _greater(existing[0], candidate[0]) is not None and tuple(
            combine(existing, candidate)) == tuple(existing):
        return None
    return cond


def bind_expr(expr: Any, concept_var: Any) -> Any:
    """``expr``, written over a concept, rebound onto the variable ``concept_var``."""
    from ..expression import Expression, NegatedExpression, PropertyReference

    if expr is None:
        return None
    if isinstance(expr, PropertyReference):
        state = expr.__dict__
        var_concept = concept_var.concept if hasattr(concept_var, "concept") else concept_var
        ref = state["concept_ref"]
        ref_concept = ref.__dict__["concept"] if "concept" in getattr(ref, "__dict__", {}) else ref
        if ref_concept is var_concept:
            return PropertyReference(concept_var, state["_name"], state["prop_obj"])
        return expr
    if isinstance(expr, Expression) and is_exactly(expr, "Expression"):
        return Expression(bind_expr(expr.left, concept_var), expr.op, bind_expr(expr.right, concept_var))
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(bind_expr(expr.expr, concept_var), strict_sql=expr.strict_sql)
    return expr


def make_partition_condition(concept_var: Any, partition_by: str, val: Any) -> Any:
    """The condition of one partition value over ``concept_var``, whose partition key is the member ``partition_by``."""
    from ..expression import Expression, NegatedExpression, PropertyReference

    key = getattr(concept_var, partition_by)
    if isinstance(val, (Expression, NegatedExpression, PropertyReference)):
        return bind_expr(val, concept_var)
    if isinstance(val, tuple) and len(val) == 2:
        low, high = val
        lower = Expression(key, ">=", low) if low is not None else None
        upper = Expression(key, "<", high) if high is not None else None
        if lower is not None and upper is not None:
            return Expression(lower, "&", upper)
        return lower if lower is not None else upper
    return key == val


def _invariants(model: Any) -> list:
    from ..expression import BaseExpression

    found: list = []
    for _name, condition, _violation in model.requirements:
        if isinstance(condition, BaseExpression):
            found.append(condition)
        elif hasattr(condition, "filters"):
            found.extend(condition.filters)
    return found


def _ruled_out(items: list, known_values: dict, known_bounds: dict) -> bool:
    return any(evaluate_expression(item, known_values, known_bounds) is False for item in items)


def _holds_an_empty_range(known_bounds: dict) -> bool:
    """Whether the bounds learned for some member leave it no value (a lower bound above its upper bound).

    Each comparison alone may be proved by its own bound (o.amount > 120 by the bound it sets), so a partition range
    that the filters exclude shows only here: its bounds and the filters' cross.
    """
    for record in known_bounds.values():
        lower, upper = record["lower"], record["upper"]
        if lower is None or upper is None:
            continue
        above, below = _greater(lower[0], upper[0]), _greater(upper[0], lower[0])
        if above is None or below is None:
            continue  # values that cannot be ordered teach nothing
        if above or (not below and not (lower[1] and upper[1])):
            return True
    return False


def optimize_semantic_partitioning(filters: Any, projections: Any, model: Any) -> tuple[Any, bool]:
    """(filters with partition conditions added, whether no partition can hold) for the query's variables."""
    from ..compiler.utils import extract_variables, get_canonical_str
    from ..concept_helpers import ConceptReference
    from ..expression import Expression

    if len(filters) == 0:
        return filters, False
    invariants = _invariants(model)
    working = list(filters)
    contradiction = False
    while True:
        variables: set = set()
        for item in list(working) + list(projections):
            extract_variables(item, variables)
        injected = False
        for var in variables:
            concept = var.concept if isinstance(var, ConceptReference) else var
            partition_by = getattr(concept, "partition_by", None)
            partitions = getattr(concept, "partitions", None)
            if partition_by is None or partitions is None or len(partition_by) == 0 or len(partitions) == 0:
                continue
            bound = []
            for name, value in partitions.items():
                condition = make_partition_condition(var, partition_by, value)
                if condition is not None:
                    bound.append((name, condition))
            bound_invariants = [bind_expr(invariant, var) for invariant in invariants]
            active = []
            for name, condition in bound:
                test_filters = working + [condition]
                known_values, known_bounds = collect_knowns(test_filters)
                if _holds_an_empty_range(known_bounds) or _ruled_out(test_filters, known_values, known_bounds):
                    continue
                if _ruled_out(bound_invariants, known_values, known_bounds):
                    continue
                active.append((name, condition))
            if len(active) == 1:
                _, existing_bounds = collect_knowns(working)
                condition = prune_redundant_bound(active[0][1], existing_bounds)
                if condition is None:
                    continue
                text = get_canonical_str(condition)
                if all(get_canonical_str(item) != text for item in working):
                    working.append(condition)
                    injected = True
            elif len(active) == 0:
                working.append(Expression(1, "==", 2))
                contradiction = True
                break
        if contradiction or not injected:
            return working, contradiction
