"""A rule made ready to compile: its body query and head cloned, stated values folded into their entity creations,
primitive variables bound in the body replaced by what they are bound to, lookups of the head moved into the body,
traversal caches emptied, and the path traversals of head variables turned into body filters.

The rule's own query and consequences are never changed, except that traversal caches shared with the clones are
emptied and stated values are written into the rule's own entity creations (again on every preparation)."""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .held_variables import is_graph_algorithm_call

__all__ = ["PreparedRule", "clean_query_concept_references", "clear_traversed_targets_only",
           "hoist_consequence_lookups", "prepare_rule", "unify_rule_primitives"]

_SORT_KEY_EXPR_CLASSES = ("RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression",
                          "LagLeadExpression", "ValueWindowExpression")
_GROUPING_EXPR_CLASSES = _SORT_KEY_EXPR_CLASSES + ("WindowAggExpression",)
_NO_FIELD = object()


def _field(node: Any, name: str) -> Any:
    """A node's own field (never a member reached through its navigation); ``_NO_FIELD`` when it has none."""
    state = getattr(node, "__dict__", None)
    if isinstance(state, dict) and name in state:
        return state[name]
    return _NO_FIELD


# -- walks over the concept references of a body or a head ---------------------------------------------------

def _walk_concept_references(node: Any, visit: Any) -> None:
    """Call ``visit`` on each concept reference reached from ``node`` through the fields that hold parts."""
    from ..concept_helpers import ConceptReference

    if node is None:
        return
    if isinstance(node, ConceptReference):
        visit(node)
        return
    for name in ("filters", "projections"):
        items = _field(node, name)
        if items is not _NO_FIELD:
            for item in items or ():
                _walk_concept_references(item, visit)
            return
    left = _field(node, "left")
    if left is not _NO_FIELD:
        _walk_concept_references(left, visit)
        right = _field(node, "right")
        _walk_concept_references(None if right is _NO_FIELD else right, visit)
        return
    args = _field(node, "args")
    if args is not _NO_FIELD:
        for item in args or ():
            for part in item if isinstance(item, list) else (item,):
                _walk_concept_references(part, visit)
        return
    for name in ("concept_ref", "target", "prop_ref"):
        part = _field(node, name)
        if part is not _NO_FIELD:
            _walk_concept_references(part, visit)
            return


def _clear_traversed_targets(reference: Any) -> None:
    targets = _field(reference, "_traversed_targets")
    if targets is _NO_FIELD:
        return
    try:
        targets.clear()
    except Exception:
        pass  # a holder without clear(): there are no cached targets to forget


def clear_traversed_targets_only(node: Any) -> None:
    """Empty the traversal caches of the concept references of a body query."""
    _walk_concept_references(node, _clear_traversed_targets)


def clean_query_concept_references(node: Any) -> None:
    """Take the path off, and empty the traversal cache of, every concept reference a head node reaches."""

    def visit(reference: Any) -> None:
        reference.relationship_path = None
        _clear_traversed_targets(reference)

    _walk_concept_references(node, visit)


# -- primitive variables bound in the body -------------------------------------------------------------------

class _Unifier:
    """One rule's primitive bindings (variable name -> the node it is bound to) and the rewrite that uses them."""

    def __init__(self) -> None:
        self.bound: dict = {}
        self.held: set = set()

    def _bind(self, a: Any, b: Any) -> None:
        a_var, b_var = is_exactly(a, "PrimitiveReference"), is_exactly(b, "PrimitiveReference")
        if a_var and not b_var:
            self.bound[a.var_name] = b
        elif b_var and not a_var:
            self.bound[b.var_name] = a

    def scan(self, node: Any) -> None:
        from ..expression_nodes import Expression
        from ..member_reference import PropertyReference

        if node is None:
            return
        if is_graph_algorithm_call(node):
            # The call binds its variables to the columns of the algorithm's rows: they are no node to substitute.
            self.held.update(arg.var_name for arg in node.args if is_exactly(arg, "PrimitiveReference"))
            return
        if is_exactly(node, "PropertyReferenceCall"):
            if getattr(node.prop_ref.prop_obj, "is_concept_to_concept", False) is not True:
                self._bind(node.prop_ref, node.target)
            return
        if isinstance(node, Expression):
            if node.op in ("=", "=="):
                self._bind(node.left, node.right)
            else:
                self.scan(node.left)
                self.scan(node.right)
            return
        if isinstance(node, PropertyReference):
            return
        for name in ("expr", "exprs", "arg", "args"):
            value = _field(node, name)
            if value is _NO_FIELD:
                continue
            if name in ("expr", "arg"):
                self.scan(value)
            else:
                for item in value or ():
                    for part in item if isinstance(item, list) and name == "args" else (item,):
                        self.scan(part)
            return

    def copy(self, node: Any) -> Any:
        from ..expression_nodes import Expression
        from ..member_call import PropertyReferenceCall
        from ..member_reference import PropertyReference
        from ..types import PrimitiveReference

        if node is None:
            return None
        if is_exactly(node, "PrimitiveReference"):
            return PrimitiveReference(node.type_obj, node.var_name)
        if is_exactly(node, "PropertyReference"):
            copy = PropertyReference(node.concept_ref, node.name, node.prop_obj)
            path = _field(node, "relationship_path")
            if path is _NO_FIELD:
                path = _field(node.concept_ref, "relationship_path")
            if path is not _NO_FIELD and path is not None:
                copy.__dict__["relationship_path"] = path
            return copy
        if is_exactly(node, "PropertyReferenceCall"):
            target = node.target
            target = tuple(self.copy(t) for t in target) if isinstance(target, tuple) else self.copy(target)
            return PropertyReferenceCall(self.copy(node.prop_ref), target, node.without_arguments)
        if is_exactly(node, "Expression"):
            return Expression(self.copy(node.left), node.op, self.copy(node.right))
        return node

    def replace(self, node: Any) -> Any:
        from ..expression_nodes import Expression
        from ..member_reference import PropertyReference

        if node is None:
            return None
        if is_exactly(node, "PrimitiveReference") and node.var_name in self.bound:
            return self.copy(self.bound[node.var_name])
        if is_exactly(node, "PropertyReferenceCall"):
            target = node.target
            node.target = tuple(self.replace(t) for t in target) if isinstance(target, tuple) else self.replace(target)
            node.prop_ref = self.replace(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = self.replace(node.left)
            node.right = self.replace(node.right)
        elif isinstance(node, PropertyReference):
            return node
        elif is_exactly(node, "EntityCreation"):
            node._properties = {name: self.replace(value) for name, value in node._properties.items()}
            return node
        else:
            self._replace_parts(node)
        return self._replace_windows(node)

    def _replace_parts(self, node: Any) -> None:
        for name in ("expr", "exprs", "arg", "args"):
            value = _field(node, name)
            if value is _NO_FIELD:
                continue
            if name in ("expr", "arg"):
                setattr(node, name, self.replace(value))
            elif name == "exprs":
                node.exprs = [self.replace(item) for item in value or ()]
            else:
                node.args = [[self.replace(part) for part in item] if isinstance(item, list) else self.replace(item)
                             for item in value or ()]
            return

    def _replace_windows(self, node: Any) -> Any:
        if is_exactly(node, *_SORT_KEY_EXPR_CLASSES):
            keys = []
            for key in node.sort_keys or ():
                if is_exactly(key, "SortKey"):
                    key.expr = self.replace(key.expr)
                    keys.append(key)
                else:
                    keys.append(self.replace(key))
            node.sort_keys = keys
        if is_exactly(node, *_GROUPING_EXPR_CLASSES):
            node.grouping = [self.replace(item) for item in node.grouping or ()]
        return node


def unify_rule_primitives(q: Any, consequences: list) -> list:
    """Replace every use of a primitive variable the body binds (``x == o.amount``, ``o.amount(x)``) by a copy of
    what it is bound to, in the body's filters (none dropped) and then in the consequences.

    A variable a graph algorithm's call binds (``g.degree()(a, k)``) stays as written: it names the algorithm's
    value, and ``k == 3`` or ``k == a.size`` beside the call tests that value.

    Returns ``consequences`` itself when nothing is bound, else a new list of the rewritten consequences.
    """
    unifier = _Unifier()
    for node in q.filters:
        unifier.scan(node)
    for name in unifier.held:
        unifier.bound.pop(name, None)
    if len(unifier.bound) == 0:
        return consequences
    q.filters = [unifier.replace(node) for node in q.filters]
    return [unifier.replace(node) for node in consequences]


# -- lookups of the head -------------------------------------------------------------------------------------

def hoist_consequence_lookups(node: Any, body_filters: list) -> None:
    """Move every lookup of a head node into the body: one equality filter per looked-up member, and the head's
    reference left without lookups."""
    from ..concept_helpers import ConceptReference
    from ..expression_nodes import Expression
    from ..member_reference import PropertyReference

    if node is None:
        return
    if isinstance(node, ConceptReference):
        lookups = _field(node, "lookup_fields")
        if lookups is _NO_FIELD or not lookups:
            return
        members = node.concept.properties
        for name, value in lookups.items():
            body_filters.append(Expression(PropertyReference(node, name, members.get(name)), "=", value))
        node.lookup_fields = {}
        return
    if isinstance(node, PropertyReference):
        hoist_consequence_lookups(node.concept_ref, body_filters)
        return
    for name in ("left", "right", "expr", "exprs", "arg", "args", "prop_ref", "target"):
        value = _field(node, name)
        if value is _NO_FIELD:
            continue
        if name == "exprs":
            for item in value or ():
                hoist_consequence_lookups(item, body_filters)
        elif name == "args":
            for item in value or ():
                for part in item if isinstance(item, list) else (item,):
                    hoist_consequence_lookups(part, body_filters)
        elif not (name == "target" and isinstance(value, tuple)):
            hoist_consequence_lookups(value, body_filters)


# -- the whole preparation -----------------------------------------------------------------------------------

class PreparedRule:
    """A rule's cloned body query and head, ready to compile; ``head_text`` is what the head writer given to
    ``prepare_rule`` made of the head while its variables stood without their paths (None without a writer)."""

    def __init__(self, query: Any, consequences: list, head_text: Any = None) -> None:
        self.query = query
        self.consequences = consequences
        self.head_text = head_text


def _merge_stated_values(consequences: list) -> list:
    creations = [c for c in consequences if is_exactly(c, "EntityCreation")]
    merged = []
    for consequence in consequences:
        if is_exactly(consequence, "PropertyFact") and any(consequence.entity_creation is c for c in creations):
            consequence.entity_creation._properties[consequence.property_name] = consequence.value
            continue
        merged.append(consequence)
    return merged


def _head_traversal_variables(consequences: list, filters: list) -> list:
    from ..concept_helpers import ConceptReference
    from .utils import extract_variables

    found = []
    for consequence in consequences:
        variables: set = set()
        extract_variables(consequence, variables)
        for variable in variables:
            if not isinstance(variable, ConceptReference):
                continue
            path = _field(variable, "relationship_path")
            if path is _NO_FIELD or path is None or any(node is variable for node in filters):
                continue
            found.append((variable, path))
    return found


def prepare_rule(rule: Any, write_head: Any = None) -> PreparedRule:
    """Clone and clean a rule for compiling; the head keeps plain variables, their path traversals move into the
    body's filters. ``write_head``, when given, is called with the consequences once they are clean and before the
    paths move into the body; its result is kept as the prepared rule's ``head_text``."""
    from .ast_clone import clone_expression, clone_query

    memo: dict = {}  # one copy of each variable, shared by the body and the head compiled against it
    query = clone_query(rule.query, memo)
    consequences = _merge_stated_values([clone_expression(c, memo) for c in rule.consequences])
    consequences = unify_rule_primitives(query, consequences)
    for consequence in consequences:
        hoist_consequence_lookups(consequence, query.filters)
    clear_traversed_targets_only(query)
    traversals = _head_traversal_variables(consequences, query.filters)
    for consequence in consequences:
        clean_query_concept_references(consequence)
        subject = _field(_field(consequence, "prop_ref"), "concept_ref")
        if subject is not _NO_FIELD:
            _clear_traversed_targets(subject)  # the head's own call is what the rule derives, not a join of its body
    head_text = None if write_head is None else write_head(consequences)
    for variable, path in traversals:
        variable.relationship_path = path
        query.filters.append(variable)
    query._allow_cross_join = True
    return PreparedRule(query, consequences, head_text)
