"""`DatalogRule`: one conditional rule, its consequences and body query, the members it writes and reads, and the
aggregate shape of its head value."""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly

_UNION_FILTER_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); use separate "
    ".where(...).define(...) calls per branch instead, which correctly accumulate."
)
_INDEPENDENT_MESSAGE = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged into one entity "
    "creation) is not supported -- the extra consequences silently fail to materialize on this build. Split into "
    "separate .where(...).define(...) calls, one per consequence, reusing the same .ref()/.lookup() -- this "
    "correctly unions/accumulates across calls."
)


def _alias_of(node: Any) -> Any:
    """A node's own alias, read from its state so that a concept reference is not asked for a member."""
    state = getattr(node, "__dict__", None)
    return state.get("alias") if isinstance(state, dict) else None


def _walk_items(holder: Any, name: str) -> list:
    items = getattr(holder, name, None)
    return list(items) if items else []


def _check_head(model: Any, consequences: Any) -> None:
    """Refuse, before the rule exists, a head whose storage rule evaluation cannot write."""
    from .datalog_heads import rule_head
    from .datalog_program import head_consequence

    head = rule_head(model, head_consequence(consequences))
    _check_head_columns(model, head)


def _check_head_columns(model: Any, head: Any) -> None:
    """Refuse a head whose columns its table lacks: evaluating it would fail on every later statement instead."""
    from ..column_cache import get_columns
    from .datalog_heads import UnsupportedRuleHead

    # Declaring a rule settles nothing: the look-up holds off the rule settling every statement starts with.
    deferring = getattr(model, "_deferring_evaluation", False)
    model._deferring_evaluation = True
    try:
        stored = get_columns(model, head.table)
    finally:
        model._deferring_evaluation = deferring
    if stored is None:
        return  # a table declared later: evaluation reports it
    present = {str(column).lower() for column in stored}
    missing = [column for column in head.columns if str(column).lower() not in present]
    if len(missing) > 0:
        name = getattr(head.member, "name", head.table)
        raise UnsupportedRuleHead(
            f"where(...).define(...) cannot derive '{name}': its table '{head.table}' has no column "
            f"{', '.join(repr(c) for c in missing)} for the rule to write; no rule was registered."
        )


class DatalogRule:
    """A rule with a body: ``consequences`` hold wherever every filter of ``query`` holds."""

    def __init__(self, consequences: Any, query: Any) -> None:
        from ..aggregate_expression import AggregateExpression
        from ..concept_helpers import EntityCreation, PropertyFact
        from ..expression_nodes import Expression
        from ..member_call import PropertyReferenceCall
        from ..union_query import UnionQuery

        for condition in query.filters:
            if isinstance(condition, UnionQuery):
                raise NotImplementedError(_UNION_FILTER_MESSAGE)
        creations = {id(c) for c in consequences if isinstance(c, EntityCreation)}
        independent = 0
        for cons in consequences:
            if isinstance(cons, PropertyFact) and id(cons.entity_creation) in creations:
                continue
            independent += 1
        if independent >= 2:
            raise ValueError(_INDEPENDENT_MESSAGE)
        _check_head(query.model, consequences)
        self.consequences = consequences
        self.query = query
        self.body_properties: set = set()
        self.head_properties: set = set()
        self.head_aggregate = None
        self.propagation_op = None
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self.head_properties.add(cons.prop_ref.prop_obj)
                target = cons.target
                if is_exactly(target, "AggregateExpression") and isinstance(target, AggregateExpression):
                    self.head_aggregate = str(target.func).upper()
                    if isinstance(target.arg, Expression):
                        self.propagation_op = target.arg.op
                self._extract_referenced_properties(target, self.body_properties)
            elif isinstance(cons, EntityCreation):
                members = cons._concept.properties
                for name, value in cons._properties.items():
                    if name in members:
                        self.head_properties.add(members[name])
                    self._extract_referenced_properties(value, self.body_properties)
            elif is_exactly(cons, "RelationshipCall"):
                self.head_properties.add(cons.rel)
        for condition in query.filters:
            self._extract_referenced_properties(condition, self.body_properties)
        from ..loader import _reset_traversal_cache

        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                # read from the node's own fields: asking the reference for an attribute it lacks navigates
                # through the member and binds the call's target to that path
                _reset_traversal_cache(cons.prop_ref)

    def _extract_referenced_properties(self, expr: Any, props_set: set, negated: bool = False,
                                       aggregation: bool = False, exists_subjects: Any = None,
                                       exists_subject_negated: bool = False) -> None:
        """Add (member, kind) for every member ``expr`` reads; kind is "normal", "negated" or "aggregate"."""
        from ..expression import PropertyReference
        from ..expression_nodes import Expression, NegatedExpression
        from ..member_call import PropertyReferenceCall

        def dep_type_for(owner: Any) -> str:
            if aggregation:
                return "aggregate"
            if exists_subjects is not None:
                alias = _alias_of(owner)
                if alias is not None and str(alias) in exists_subjects:
                    return "negated" if exists_subject_negated else "normal"
            return "negated" if negated else "normal"

        walk = self._extract_referenced_properties
        context = dict(exists_subjects=exists_subjects, exists_subject_negated=exists_subject_negated)
        if expr is None:
            return
        if is_exactly(expr, "ExistsExpression"):
            agg = getattr(expr, "_agg", None)
            if agg is None:
                return
            subjects = [getattr(agg, "arg", None)] + _walk_items(agg, "_over")
            aliases = {str(_alias_of(s)) for s in subjects if _alias_of(s) is not None}
            subject_negated = (not negated) if getattr(expr, "op", None) in ("=", "==") else negated
            walk(getattr(agg, "arg", None), props_set, negated=subject_negated, aggregation=aggregation)
            for item in _walk_items(agg, "_filters"):
                walk(item, props_set, negated=negated, aggregation=aggregation, exists_subjects=aliases,
                     exists_subject_negated=subject_negated)
            for item in _walk_items(agg, "_per"):
                walk(item, props_set, negated=negated, aggregation=aggregation)
            return
        if is_exactly(expr, "AggregateExpression", "RankExpression", "TopExpression"):
            if is_exactly(expr, "AggregateExpression"):
                parts = [expr.arg] + _walk_items(expr, "_filters") + _walk_items(expr, "_per")
            elif hasattr(expr, "sort_keys"):
                parts = [getattr(key, "expr", key) for key in _walk_items(expr, "sort_keys")]
                parts += _walk_items(expr, "grouping")
            else:
                parts = []
            for part in parts:
                walk(part, props_set, negated=negated, aggregation=True)
            return
        if isinstance(expr, NegatedExpression):
            walk(expr.expr, props_set, negated=True, aggregation=aggregation)
            return
        if isinstance(expr, PropertyReference):
            if getattr(expr, "prop_obj", None) is not None:
                props_set.add((expr.prop_obj, dep_type_for(expr.concept_ref)))
            walk(expr.concept_ref, props_set, negated=negated, aggregation=aggregation, **context)
        elif isinstance(expr, PropertyReferenceCall):
            ref = expr.prop_ref
            if getattr(ref, "prop_obj", None) is not None:
                props_set.add((ref.prop_obj, dep_type_for(ref.concept_ref)))
            walk(ref.concept_ref, props_set, negated=negated, aggregation=aggregation, **context)
            walk(expr.target, props_set, negated=negated, aggregation=aggregation, **context)
        elif is_exactly(expr, "RelationshipCall"):
            args = list(expr.args)
            if getattr(expr, "rel", None) is not None:
                props_set.add((expr.rel, dep_type_for(args[0] if len(args) > 0 else None)))
            for arg in args:
                walk(arg, props_set, negated=negated, aggregation=aggregation, **context)
        elif isinstance(expr, Expression):
            walk(expr.left, props_set, negated=negated, aggregation=aggregation, **context)
            walk(expr.right, props_set, negated=negated, aggregation=aggregation, **context)
        elif is_exactly(expr, "FunctionCallExpression"):
            # a member read only inside a function's arguments is still read: least(a.dist, e.cap)
            for arg in list(getattr(expr, "args", None) or ()):
                walk(arg, props_set, negated=negated, aggregation=aggregation, **context)
        elif "expr" in getattr(expr, "__dict__", {}):
            walk(expr.__dict__["expr"], props_set, negated=negated, aggregation=aggregation, **context)
