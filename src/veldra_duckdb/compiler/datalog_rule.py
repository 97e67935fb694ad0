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
        from .link_conditions import rule_body_with_link_checks

        for condition in query.filters:
            if isinstance(condition, UnionQuery):
                raise NotImplementedError(_UNION_FILTER_MESSAGE)
        # A link tested in the body reads the entities it links, as it does in a query.
        query = rule_body_with_link_checks(query)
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
        from ..transaction_belongings import open_transaction_mark

        # A rule declared inside a transaction goes with it: its ROLLBACK takes the rule out of the model.
        self.made_in_transaction = open_transaction_mark(getattr(query.model, "con", None))
        self.body_properties: set = set()
        # Concepts the body reads the entities of, each (concept, kind): a subtype whose membership rules derive is a
        # relation like any member, read under negation when only a negated test reads it.
        self.body_concepts: list = []
        self.head_properties: set = set()
        self.head_aggregate = None
        self.propagation_op = None
        concept_reads: dict = {}
        walk = self._extract_referenced_properties
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self.head_properties.add(cons.prop_ref.prop_obj)
                target = cons.target
                if is_exactly(target, "AggregateExpression") and isinstance(target, AggregateExpression):
                    self.head_aggregate = str(target.func).upper()
                    if isinstance(target.arg, Expression):
                        self.propagation_op = target.arg.op
                walk(target, self.body_properties, concepts=concept_reads)
                _note_concept_read(concept_reads, cons.prop_ref.__dict__.get("concept_ref"), "normal")
            elif isinstance(cons, EntityCreation):
                members = cons._concept.properties
                for name, value in cons._properties.items():
                    if name in members:
                        self.head_properties.add(members[name])
                    walk(value, self.body_properties, concepts=concept_reads)
            elif is_exactly(cons, "RelationshipCall"):
                self.head_properties.add(cons.rel)
                for end in list(cons.args):
                    _note_concept_read(concept_reads, end, "normal")
        for condition in query.filters:
            walk(condition, self.body_properties, concepts=concept_reads)
        self.body_concepts = _concept_kinds(concept_reads)
        from ..loader import _reset_traversal_cache

        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                # read from the node's own fields: asking the reference for an attribute it lacks navigates
                # through the member and binds the call's target to that path
                _reset_traversal_cache(cons.prop_ref)

    def _extract_referenced_properties(self, expr: Any, props_set: set, negated: bool = False,
                                       aggregation: bool = False, exists_subjects: Any = None,
                                       exists_subject_negated: bool = False, concepts: Any = None) -> None:
        """Add (member, kind) for every member ``expr`` reads; kind is "normal", "negated" or "aggregate".

        Inside the filter list of an exists test, a relationship check reads rows the test scans, whichever argument
        the test's subject fills: it takes the test's polarity, as the subject's own reads do. A member read of
        another reference of the enclosing query (a correlated value) keeps the enclosing negation. With
        ``concepts`` (alias -> (concept, kinds)), every concept reference met is noted there with the kind it is
        read with.
        """
        from ..expression import PropertyReference
        from ..expression_nodes import Expression, NegatedExpression
        from ..member_call import PropertyReferenceCall

        inside = exists_subjects is not None
        test_kind = "negated" if exists_subject_negated else "normal"

        def dep_type_for(owner: Any, scans_rows: bool = False) -> str:
            if aggregation:
                return "aggregate"
            if inside:
                alias = _alias_of(owner)
                if scans_rows or (alias is not None and str(alias) in exists_subjects):
                    return test_kind
            return "negated" if negated else "normal"

        walk = self._extract_referenced_properties
        context = dict(exists_subjects=exists_subjects, exists_subject_negated=exists_subject_negated,
                       concepts=concepts)
        if expr is None:
            return
        if _note_concept_read(concepts, expr, test_kind if inside else ("negated" if negated else "normal")):
            return
        if is_exactly(expr, "ExistsExpression"):
            agg = getattr(expr, "_agg", None)
            if agg is None:
                return
            # A test inside another test's filter list lies inside that test.
            outer = exists_subject_negated if inside else negated
            subjects = [getattr(agg, "arg", None)] + _walk_items(agg, "_over")
            aliases = {str(_alias_of(s)) for s in subjects if _alias_of(s) is not None}
            subject_negated = (not outer) if getattr(expr, "op", None) in ("=", "==") else outer
            for subject in subjects:
                walk(subject, props_set, negated=subject_negated, aggregation=aggregation, concepts=concepts)
            for item in _walk_items(agg, "_filters"):
                walk(item, props_set, negated=outer, aggregation=aggregation, exists_subjects=aliases,
                     exists_subject_negated=subject_negated, concepts=concepts)
            for item in _walk_items(agg, "_per"):
                walk(item, props_set, negated=negated, aggregation=aggregation, concepts=concepts)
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
                walk(part, props_set, negated=negated, aggregation=True, concepts=concepts)
            return
        if isinstance(expr, NegatedExpression):
            walk(expr.expr, props_set, negated=True, aggregation=aggregation, concepts=concepts)
            return
        if isinstance(expr, PropertyReference):
            member = getattr(expr, "prop_obj", None)
            if member is not None:
                props_set.add((member, dep_type_for(expr.concept_ref, _links_entities(member))))
            walk(expr.concept_ref, props_set, negated=negated, aggregation=aggregation, **context)
        elif isinstance(expr, PropertyReferenceCall):
            ref = expr.prop_ref
            if getattr(ref, "prop_obj", None) is not None:
                props_set.add((ref.prop_obj, dep_type_for(ref.concept_ref, True)))
            walk(ref.concept_ref, props_set, negated=negated, aggregation=aggregation, **context)
            walk(expr.target, props_set, negated=negated, aggregation=aggregation, **context)
        elif is_exactly(expr, "RelationshipCall"):
            args = list(expr.args)
            if getattr(expr, "rel", None) is not None:
                props_set.add((expr.rel, dep_type_for(args[0] if len(args) > 0 else None, True)))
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


def _links_entities(member: Any) -> bool:
    """Whether a member holds rows linking entities (a relationship), rather than a value of each entity."""
    from ..relationship import Relationship

    return isinstance(member, Relationship) or getattr(member, "is_concept_to_concept", False) is True


def _note_concept_read(concepts: Any, node: Any, kind: str) -> bool:
    """Note a concept reference (or a concept) read with ``kind``; whether ``node`` was one."""
    from ..concept import Concept
    from ..concept_helpers import ConceptReference

    if isinstance(node, ConceptReference):
        concept, key = node.__dict__.get("concept"), str(_alias_of(node))
    elif isinstance(node, Concept):
        concept, key = node, f"concept {id(node)}"
    else:
        return False
    if concepts is not None and concept is not None:
        concepts.setdefault(key, (concept, set()))[1].add(kind)
    return True


def _concept_kinds(concepts: dict) -> list:
    """(concept, kind) of each concept read: a reference read anywhere outside a negation reads its entities as
    they are; one read only under negation (a not-exists test's subject) reads them negated."""
    kinds: list = []
    for concept, seen in concepts.values():
        kind = "normal" if "normal" in seen else "negated"
        if all(not (known is concept and known_kind == kind) for known, known_kind in kinds):
            kinds.append((concept, kind))
    return kinds
