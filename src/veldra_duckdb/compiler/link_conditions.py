"""A link between entities used as a condition reads the entities it links, as the check `e.dept()` does.

A member linking another concept stores keys (a key column, a bridge, a column of the target's table), and a stored
key may name no entity: its row was deleted, or it was never there. A link matches only entities that exist, so
where a condition goes (a query's and an aggregate's filters, `not_`, `&`, `|`, existence tests, a requirement's
violation query, a rule's body):

- the bare member, `where(e.dept)`, is the check `e.dept()`: e links an existing Dept, once however many it links;
- a comparison with a link kept as a key column on its source's row (`e.dept == 77`, `e.dept != d`,
  `e.dept == e2.dept`) reads the link as its linked entity's key, which is missing where the key names no entity.
  `e.dept == e2.dept` holds where both link the same existing Dept, `e.dept != e2.dept` where both link existing,
  different Depts (as `e.dept != d` holds for a Dept `d` other than the one e links, and not where e links none).
  Negated, such a comparison follows the rules of a comparison of the entity's own members, with a dangling link
  read as a missing value: `not_(e.dept == x)` holds where e links no Dept (a dangling key included), and
  `not_(e.dept != x)` or `not_sql(...)` holds only where both sides are present.
- a comparison with a link kept elsewhere (a link table, a bridge, a key on the target's rows), which may link
  several entities, holds where one entity it links, an existing one, meets it: `e.likes == 77` is
  `exists(t).where(e.likes(t), t == 77)`, `e.likes != e2.likes` pairs two existing, different Depts, and a key
  naming no Dept is never compared. It filters e, once however many entities meet it. Negated, it holds where no
  linked entity meets it, with the rules above for a missing side: `not_(e.likes == x)` needs x present unless e
  links no Dept, and `not_(e.likes != x)` or `not_sql(...)` needs both sides present (e linking an existing Dept).

Selected, a link is still its stored key (`select(e.dept)` shows 77). The rewrite builds new nodes and never
changes the ones it is given; `read_links_as_checks` applies it to a compile's private copy of a query, and
`rule_body_with_link_checks` to the body of a rule before the rule reads it.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .prepass_walk import is_query, is_union

_COMPARISONS = frozenset(("=", "==", "!=", "<>", "<", ">", "<=", ">=", "in"))
_EQUALITIES = frozenset(("=", "=="))


def read_links_as_checks(q: Any) -> None:
    """Rewrite, in place, the conditions of the private copy ``q`` (its members, nested queries and aggregates)."""
    if is_union(q):
        for member in q.queries:
            read_links_as_checks(member)
        return
    rewrite = _LinkConditions(nested_queries=True)
    q.filters = [rewrite.condition(item) for item in q.filters]
    q.projections = [rewrite.value(item) for item in q.projections]
    grouping = getattr(q, "grouping", None)
    if isinstance(grouping, list):
        q.grouping = [rewrite.value(item) for item in grouping]


def rule_body_with_link_checks(query: Any) -> Any:
    """The body of a rule with its conditions rewritten: ``query`` itself when nothing changes, else a shallow copy
    holding the new filters (the caller's query keeps its own)."""
    rewrite = _LinkConditions(nested_queries=False)
    filters = [rewrite.condition(item) for item in query.filters]
    if all(new is old for new, old in zip(filters, query.filters)):
        return query
    body = object.__new__(type(query))
    body.__dict__.update(query.__dict__)
    body.filters = filters
    return body


def is_link(node: Any) -> bool:
    """Whether ``node`` reads a member linking another concept whose check `node()` tests a linked entity."""
    from ..member_reference import PropertyReference

    if not isinstance(node, PropertyReference):
        return False
    member = node.__dict__.get("prop_obj")
    if getattr(member, "is_concept_to_concept", False) is not True or getattr(member, "definition", None) is not None:
        return False
    if len(getattr(member, "concepts_and_roles", None) or ()) > 2:
        return False
    return node._target_concept() is not None


def _key_on_own_row(node: Any) -> bool:
    """A link holding one plain key on its source's row: its value in a comparison is that key."""
    from ..relationship import JoinTable

    member = node.__dict__.get("prop_obj")
    if getattr(member, "target_type", None) is not None or getattr(member, "value_type", None) is not None:
        return False
    if isinstance(getattr(member, "mapped_to", None), JoinTable):
        return False
    return type(member).__name__ == "Property" or getattr(member, "fk_on_source", False) is True


def link_check(ref: Any) -> Any:
    """`exists(t).where(ref(t))` for a fresh reference t of the link's target: what `ref()` builds, without noting
    the reference as a traversal of ``ref``'s subject (that note would anchor later navigations on it)."""
    from ..member_call import PropertyReferenceCall
    from ..std.aggregates import exists

    reached = ref._target_concept().ref()
    check = exists(reached).where(PropertyReferenceCall(ref, reached))
    check.__dict__["checked_member"] = ref
    return check


def _bridged_sides(node: Any, strict: bool = False) -> Any:
    """The sides of a comparison that are links kept off their source's row (a link table, a bridge, a key on the
    target's rows); None for any other node. An equality with an entity already reads only existing ones, and counts
    only under a negation (``strict``), which must hold where no linked entity is that one."""
    if not is_exactly(node, "Expression") or not isinstance(node.op, str) or node.op not in _COMPARISONS:
        return None
    from ..concept import Concept, ConceptReference

    sides = []
    for side, other in ((node.left, node.right), (node.right, node.left)):
        if not is_link(side) or _key_on_own_row(side):
            continue
        if not strict and node.op in _EQUALITIES and isinstance(other, (Concept, ConceptReference)):
            return None
        sides.append(side)
    if node.op == "in" and (len(sides) == 0 or sides[0] is not node.left):
        return None
    return sides if len(sides) > 0 else None


def _presence(side: Any) -> Any:
    """The test that a side of a comparison has a value: a link's check, None for an entity or a constant."""
    from ..concept import Concept, ConceptReference
    from ..expression_nodes import PresenceExpression

    if is_link(side):
        return link_check(side)
    if side is None or isinstance(side, (str, int, float, bool, list, tuple, Concept, ConceptReference)):
        return None
    return PresenceExpression(side)


def _all(*conditions: Any) -> Any:
    from ..expression_nodes import Expression

    joined = conditions[0]
    for condition in conditions[1:]:
        joined = Expression(joined, "&", condition)
    return joined


def _missing(side: Any) -> Any:
    """The test that a non-link side has no value; None for an entity, which always has one."""
    from ..concept import Concept, ConceptReference
    from ..expression_nodes import NegatedExpression, PresenceExpression

    if isinstance(side, (Concept, ConceptReference)):
        return None
    return NegatedExpression(PresenceExpression(side))


class _LinkConditions:
    """One rewrite: ``memo`` keeps a node shared by several places shared in the result."""

    def __init__(self, nested_queries: bool) -> None:
        self.nested_queries = nested_queries
        self.memo: dict = {}

    # Conditions.

    def condition(self, node: Any) -> Any:
        from ..expression_nodes import Expression, NegatedExpression

        if is_link(node):
            return link_check(node)
        if isinstance(node, NegatedExpression):
            return self.negated(node)
        if is_exactly(node, "Expression") and node.op in ("&", "|"):
            left, right = self.condition(node.left), self.condition(node.right)
            if left is node.left and right is node.right:
                return node
            return Expression(left, node.op, right)
        bridged = _bridged_sides(node)
        if bridged is not None:
            return self._linked_entities_compared(node, bridged)
        checks = self._link_sides(node)
        if checks is not None:
            return _all(self._compared(node), *[link_check(side) for side in checks])
        return self.value(node)

    def _linked_entities_compared(self, node: Any, sides: list) -> Any:
        """`exists(t).where(link(t), t op other)` for the comparison ``node``: each of its ``sides`` (a link kept off
        its source's row) stands for a fresh reference of its target bound by the link's check."""
        from ..member_call import PropertyReferenceCall
        from ..std.aggregates import exists

        operands = {"left": node.left, "right": node.right}
        bound = []
        for name in ("left", "right"):
            if any(side is operands[name] for side in sides):
                reached = operands[name]._target_concept().ref()
                bound.append((reached, PropertyReferenceCall(operands[name], reached)))
                operands[name] = reached
        compared = object.__new__(type(node))
        compared.__dict__.update(node.__dict__)
        compared.left, compared.right = operands["left"], operands["right"]
        result = self.condition(compared)
        for reached, binding in reversed(bound):
            result = exists(reached).where(binding, result)
        return result

    def _linked_entities_negated(self, inner: Any, sides: list, strict: bool) -> Any:
        """The negation of the comparison ``inner`` with links kept off their source's row: no linked entity meets
        it, and the sides it needs present are."""
        from ..expression_nodes import Expression, NegatedExpression

        none_meets = NegatedExpression(self._linked_entities_compared(inner, sides), strict_sql=True)
        left, right = (None if present is None else self.value(present)
                       for present in (_presence(inner.left), _presence(inner.right)))
        if not strict and inner.op == "in":
            return none_meets
        if not strict and inner.op in _EQUALITIES:
            # `not_(a == b)` holds where a is missing; elsewhere b must be present.
            if right is None:
                return none_meets
            return _all(none_meets, right if left is None else Expression(right, "|", NegatedExpression(left)))
        return _all(none_meets, *[present for present in (left, right) if present is not None])

    def negated(self, node: Any) -> Any:
        """The rewrite of ``node``, a negation, with the negation taken down to the links it tests."""
        from ..boolean_calls import is_condition
        from ..expression_nodes import Expression, NegatedExpression

        inner, strict = node.expr, getattr(node, "strict_sql", False) is True
        if is_link(inner):
            return NegatedExpression(link_check(inner), strict_sql=strict)
        if is_exactly(inner, "Expression") and (inner.op == "&" or (inner.op == "|" and (
                is_condition(inner.left) or is_link(inner.left)))) and self._tests_a_link(inner):
            # De Morgan, exact in SQL's three values too: each operand's negation meets the links it tests.
            dual = "|" if inner.op == "&" else "&"
            return Expression(self.negated(NegatedExpression(inner.left, strict_sql=strict)), dual,
                              self.negated(NegatedExpression(inner.right, strict_sql=strict)))
        bridged = _bridged_sides(inner, strict=True)
        if bridged is not None:
            return self._linked_entities_negated(inner, bridged, strict)
        checks = self._link_sides(inner, strict)
        if checks is None:
            rewritten = self.condition(inner)
            return node if rewritten is inner else NegatedExpression(rewritten, strict_sql=strict)
        compared = self._compared(inner)
        if strict or inner.op not in _EQUALITIES and inner.op != "in":
            # SQL's NOT of a comparison: false wherever a side is missing, a link to no entity included.
            return _all(NegatedExpression(compared, strict_sql=True), *[link_check(side) for side in checks])
        # `not_(a == b)` holds where a != b or a is missing (a link to no entity); a missing b alone does not make
        # it hold. The plain negation reads a present stored key as a's value, so it needs the check of a link b.
        left = inner.left
        kept = NegatedExpression(compared)
        right_checks = [link_check(side) for side in checks if side is not left]
        if len(right_checks) > 0:
            kept = _all(kept, *right_checks)
        missing = NegatedExpression(link_check(left)) if is_link(left) else _missing(left)
        return kept if missing is None else Expression(kept, "|", missing)

    def _link_sides(self, node: Any, strict: bool = False) -> Any:
        """The link sides, each a key on its source's row, of a comparison that has one; None for any other node.
        With ``strict`` (SQL's NOT over the comparison) a link equal to an entity counts too."""
        if not is_exactly(node, "Expression") or not isinstance(node.op, str) or node.op not in _COMPARISONS:
            return None
        from ..concept import Concept, ConceptReference

        sides = []
        for side, other in ((node.left, node.right), (node.right, node.left)):
            if not (is_link(side) and _key_on_own_row(side)):
                continue
            if not strict and node.op in _EQUALITIES and isinstance(other, (Concept, ConceptReference)):
                # Equal to an entity, the key names one that exists; unequal, its negation holds at a missing key.
                continue
            sides.append(side)
        if node.op == "in" and (len(sides) == 0 or sides[0] is not node.left):
            return None
        return sides if len(sides) > 0 else None

    def _compared(self, node: Any) -> Any:
        """The comparison itself, its operands' aggregates rewritten: it compares the stored keys."""
        left, right = self.value(node.left), self.value(node.right)
        if left is node.left and right is node.right:
            return node
        rebuilt = object.__new__(type(node))
        rebuilt.__dict__.update(node.__dict__)
        rebuilt.left, rebuilt.right = left, right
        return rebuilt

    def _tests_a_link(self, node: Any) -> bool:
        """Whether the rewrite of the condition ``node`` meets a link it tests (through connectives and
        negations)."""
        from ..expression_nodes import NegatedExpression

        if is_link(node) or self._link_sides(node) is not None or _bridged_sides(node, strict=True) is not None:
            return True
        if isinstance(node, NegatedExpression):
            return self._tests_a_link(node.expr)
        if is_exactly(node, "Expression") and node.op in ("&", "|"):
            return self._tests_a_link(node.left) or self._tests_a_link(node.right)
        return False

    # Values: only the conditions of the aggregates and queries they hold change.

    def value(self, node: Any) -> Any:
        if node is None or isinstance(node, (str, int, float, bool)):
            return node
        known = self.memo.get(id(node))
        if known is not None:
            return known[1]
        result = self._value(node)
        self.memo[id(node)] = (node, result)
        return result

    def _value(self, node: Any) -> Any:
        if is_exactly(node, "Expression") and node.op == "|" and is_link(node.left) and _is_condition_or_link(node.right):
            # A link beside a condition is its check: `e.dept | e.salary()` is `e.dept() | e.salary()`, an OR, never
            # the key's default.
            from ..expression_nodes import Expression

            return Expression(node.left(), "|", self.value(node.right))
        if is_query(node):
            if self.nested_queries:
                read_links_as_checks(node)
            return node
        if is_union(node):
            if self.nested_queries:
                read_links_as_checks(node)
            return node
        if is_exactly(node, "ExistsExpression"):
            agg = self.value(node._agg)
            if agg is node._agg:
                return node
            rebuilt = self._copy(node)
            rebuilt.left = rebuilt._agg = agg
            return rebuilt
        if is_exactly(node, "AggregateExpression"):
            arg = self.value(node.arg)
            per = [self.value(item) for item in node._per]
            filters = [self.condition(item) for item in node._filters]
            if arg is node.arg and _same(per, node._per) and _same(filters, node._filters):
                return node
            rebuilt = self._copy(node)
            rebuilt.arg, rebuilt._per, rebuilt._filters = arg, per, filters
            return rebuilt
        fields = _operand_fields(node)
        if len(fields) == 0:
            return node
        changed = {}
        for name in fields:
            old = node.__dict__[name]
            new = self._items(old) if isinstance(old, (list, tuple)) else self.value(old)
            if new is not old:
                changed[name] = new
        if len(changed) == 0:
            return node
        rebuilt = self._copy(node)
        rebuilt.__dict__.update(changed)
        return rebuilt

    def _items(self, items: Any) -> Any:
        new = [self._items(item) if isinstance(item, list) else self.value(item) for item in items]
        if _same(new, items):
            return items
        return new if isinstance(items, list) else tuple(new)

    @staticmethod
    def _copy(node: Any) -> Any:
        rebuilt = object.__new__(type(node))
        rebuilt.__dict__.update(node.__dict__)
        return rebuilt


def _is_condition_or_link(node: Any) -> bool:
    from ..boolean_calls import is_condition

    return is_condition(node) or is_link(node)


def _same(new: list, old: Any) -> bool:
    return len(new) == len(old) and all(a is b for a, b in zip(new, old))


# The operand fields of the expression nodes that may hold an aggregate; modelling objects (concepts, references,
# members) hold none and are never entered, since they answer any attribute by navigating.
_OPERANDS = {
    "Expression": ("left", "right"),
    "NegatedExpression": ("expr",),
    "PresenceExpression": ("expr",),
    "AliasedExpression": ("expr",),
    "DistinctExpression": ("exprs",),
    "FunctionCallExpression": ("args",),
    "SortKey": ("expr",),
    "_CaseChain": ("arms",),
}


def _operand_fields(node: Any) -> tuple:
    fields = _OPERANDS.get(type(node).__name__, ())
    state = getattr(node, "__dict__", None)
    if type(state) is not dict:
        return ()
    return tuple(name for name in fields if name in state)
