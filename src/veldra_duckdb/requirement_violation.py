"""Compiling a requirement condition into the SQL that returns a row exactly when the requirement is violated.

Every inner statement is the SQL of an ordinary `Query`, so requirements share the compiler and its semantics with
queries; the only text written here is the wrapper of the two aggregate forms.
"""

from __future__ import annotations

import copy
from typing import Any

from .compiler.utils import _own_field
from .node_dispatch import kind_of

_AGGREGATE_OPS = frozenset({"sum", "count", "avg", "min", "max"})
_VIOLATION_ALIAS = "violation"

_DISCONNECTED_MESSAGE = (
    "Requirement condition references multiple concepts ({names}) purely as bare aggregate/.per() targets, with no "
    "relationship_path traversal and no connecting .where(...) join ever attached between them. Compiling this as-is "
    "would silently join these concepts with an unscoped CROSS JOIN instead of a real per-group aggregate check, making "
    "this requirement pass or fail incorrectly with no error. Add a .where(<join condition>) call connecting these "
    "concepts before this requirement is checked, e.g. model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y)."
)


class _OrderedNodes:
    """An identity-keyed set that remembers insertion order (the variable walk only calls ``add``)."""

    def __init__(self) -> None:
        self._items: dict[int, Any] = {}

    def add(self, node: Any) -> None:
        self._items.setdefault(id(node), node)

    def __iter__(self) -> Any:
        return iter(list(self._items.values()))


def _variables_of(*exprs: Any) -> list:
    from .compiler.utils import extract_variables

    found = _OrderedNodes()
    for expr in exprs:
        extract_variables(expr, found)
    return list(found)


def _row_variables_of(*exprs: Any) -> list:
    """The row sources of ``exprs`` outside their existence tests: a reference only an existence test ranges over is
    the test's own, not a row of the requirement."""
    from .compiler.condition_scopes import nodes_passing
    from .compiler.utils import extract_variables_outside

    tests = nodes_passing(list(exprs), _is_row_test)
    if len(tests) == 0:
        return _variables_of(*exprs)
    found = _OrderedNodes()
    extract_variables_outside(list(exprs), tests, found)
    for test in tests:
        # The check of a link, `e.dept()`, is a test of each e: its subject is a row of the requirement.
        checked = _own_field(test, "checked_member")
        if checked is not None:
            extract_variables_outside([_own_field(checked, "concept_ref")], [], found)
    return list(found)


def _concept_of_variable(var: Any) -> Any:
    from .concept import ConceptReference

    return var.concept if isinstance(var, ConceptReference) else var


def _referenced_concepts(variables: list, excluded_ids: frozenset = frozenset()) -> list:
    """The concepts behind ``variables``, each once, in first-seen order, leaving out ``excluded_ids``."""
    from .concept import Concept

    concepts: list = []
    seen: set[int] = set()
    for var in variables:
        concept = _concept_of_variable(var)
        if not isinstance(concept, Concept) or id(concept) in seen or id(concept) in excluded_ids:
            continue
        seen.add(id(concept))
        concepts.append(concept)
    return concepts


def rewrite_implies(expr: Any) -> Any:
    """Replace every implication reachable through wrappers, operators and a query's filters by (not p) | q.

    A query's filter list is replaced in place and the query itself returned; aggregates, function calls and other
    nodes are returned unchanged with nothing beneath them rewritten. A node with no implication beneath it is
    returned itself, so a requirement's violation query keeps the very filter objects of the query it came from.
    """
    from .expression_nodes import Expression, NegatedExpression
    from .query import Query

    if expr is None:
        return None
    kind = kind_of(expr)
    if kind in _WRAPPER_REBUILDERS:
        inner = rewrite_implies(expr.expr)
        return expr if inner is expr.expr else _WRAPPER_REBUILDERS[kind](expr, inner)
    if isinstance(expr, Expression):
        left = rewrite_implies(expr.left)
        right = rewrite_implies(expr.right)
        if expr.op == "implies":
            return Expression(NegatedExpression(left), "|", right)
        if left is expr.left and right is expr.right:
            return expr
        rebuilt = copy.copy(expr)
        rebuilt.left = left
        rebuilt.right = right
        return rebuilt
    if isinstance(expr, Query):
        expr.filters = [rewrite_implies(f) for f in expr.filters]
        return expr
    return expr


def _rebuild_negated(node: Any, inner: Any) -> Any:
    from .expression_nodes import NegatedExpression

    return NegatedExpression(inner, strict_sql=node.strict_sql)


def _rebuild_presence(node: Any, inner: Any) -> Any:
    from .expression_nodes import PresenceExpression

    return PresenceExpression(inner)


def _rebuild_aliased(node: Any, inner: Any) -> Any:
    from .expression_nodes import AliasedExpression

    return AliasedExpression(inner, node.alias_name)


# The one-operand wrappers keep their own settings (strict negation, alias name) when rebuilt.
_WRAPPER_REBUILDERS = {"negated": _rebuild_negated, "presence": _rebuild_presence, "aliased": _rebuild_aliased}


def _is_row_existence_test(expr: Any) -> bool:
    """An existence test without a grouping: a correlated test answered for each row of the query around it."""
    from .expression_nodes import ExistsExpression

    return isinstance(expr, ExistsExpression) and len(getattr(expr._agg, "_per", None) or []) == 0


def _is_entity_variable(var: Any) -> bool:
    """A concept, or a reference to one not reached through a member: a row source of its own."""
    from .concept import Concept, ConceptReference

    return isinstance(var, Concept) or (
        isinstance(var, ConceptReference) and _own_field(var, "relationship_path") is None)


def _is_row_aggregate(expr: Any) -> bool:
    """An aggregate without a grouping whose own filters tie it to another row source
    (`count(of).where(of.part == part.id)`): a value computed for each row of that source, as in a query."""
    from .aggregate_expression import AggregateExpression

    if not isinstance(expr, AggregateExpression) or len(expr._per) > 0 or len(expr._filters) == 0:
        return False
    own = {id(var) for var in _variables_of(expr.arg)}
    return any(_is_entity_variable(var) and id(var) not in own for var in _variables_of(*expr._filters))


def _is_row_test(expr: Any) -> bool:
    return _is_row_existence_test(expr) or _is_row_aggregate(expr)


def has_aggregate(expr: Any) -> bool:
    """Whether ``expr`` holds an aggregate over groups or the whole model, looking through wrappers and operator
    operands; an existence test without a grouping, and an aggregate its own filters tie to another row source, are
    values of each row, not aggregates of the requirement."""
    from .aggregate_expression import AggregateExpression
    from .expression_nodes import Expression

    if _is_row_test(expr):
        return False
    if isinstance(expr, AggregateExpression):
        return True
    inner = _own_field(expr, "expr")
    if inner is not None and has_aggregate(inner):
        return True
    if not isinstance(expr, Expression):
        return False
    if isinstance(expr.op, str) and expr.op in _AGGREGATE_OPS:
        return True
    if has_aggregate(expr.left) or has_aggregate(expr.right):
        return True
    args = _own_field(expr, "args")
    return args is not None and any(has_aggregate(arg) for arg in args)


def _wrap_violation_flag(inner_sql: str) -> str:
    return "SELECT 1 FROM (" + inner_sql + ") sub WHERE sub." + _VIOLATION_ALIAS


def _flag_query_sql(model: Any, sources: list, flag: Any) -> str:
    from .expression_nodes import AliasedExpression
    from .query import Query

    query = Query(model, sources)
    query.select(AliasedExpression(flag, _VIOLATION_ALIAS))
    return query.to_sql()


def build_violation_sql(model: Any, condition: Any, existing_violation_query: Any = None) -> tuple:
    """The pair (violation SQL, violation query) of a requirement condition.

    A bare member reference means "the value is present", and one linking another concept "an existing entity is
    linked", as in a query's filters; a member check (`e.salary()`) is a truth value already. Raises ``ValueError``
    when an aggregate condition's bare concepts are not joined by the filters attached to
    ``existing_violation_query``.
    """
    from .compiler.link_conditions import is_link
    from .expression_nodes import PresenceExpression

    condition = rewrite_implies(condition)
    if kind_of(condition) == "property_reference" and not is_link(condition):
        condition = PresenceExpression(condition)
    if hasattr(type(condition), "to_sql"):
        return _query_form(model, condition)
    if has_aggregate(condition):
        return _aggregate_expression_form(model, condition, existing_violation_query)
    return _plain_expression_form(model, condition)


def _offender_keys(variables: list) -> list:
    """One projection per identity column of each entity variable (a concept, or a reference not reached through
    a member), named after the column, or `<Concept or alias>.<column>` when several entities are involved."""
    from .concept import Concept, ConceptReference
    from .expression_nodes import AliasedExpression
    from .member_reference import PropertyReference

    entities = [var for var in variables if isinstance(var, Concept)
                or (isinstance(var, ConceptReference) and _own_field(var, "relationship_path") is None
                    and len(_own_field(var, "lookup_fields") or {}) == 0)]
    concepts = [_concept_of_variable(var) for var in entities]
    keys: list = []
    for var, concept in zip(entities, concepts):
        scheme = list(concept.get_identity_scheme() or [])
        shared = sum(1 for other in concepts if other is concept) > 1
        label = str(var.alias) if shared and isinstance(var, ConceptReference) else concept._concept_name
        if len(scheme) == 0:
            keys.append((var, "id", label))
        else:
            keys.extend((PropertyReference(var, name, concept.properties.get(name)), name, label) for name in scheme)
    several = len(entities) > 1
    return [AliasedExpression(node, f"{label}.{column}" if several else column) for node, column, label in keys]


def _keyed_sql(model: Any, query: Any, variables: list) -> str:
    """The SQL of ``query`` that selects, once each, the identity of every offending entity.

    A query with projections of its own, or over no entity, keeps its own SQL. The violation query itself is not
    changed: the requirement wrapper and the reasoners read it as the user's conditions.
    """
    from .expression_nodes import DistinctExpression
    from .query import Query

    keys = _offender_keys(variables)
    if len(keys) == 0 or len(getattr(query, "projections", None) or []) > 0:
        return query.to_sql()
    keyed = Query(model, list(query.filters))
    if query.__dict__.get("_allow_cross_join"):
        keyed._allow_cross_join = True
    keyed.select(DistinctExpression(keys))
    return keyed.to_sql()


def _query_form(model: Any, condition: Any) -> tuple:
    from .expression_nodes import Expression

    filters = condition.filters
    agg_filters = [f for f in filters if has_aggregate(f)]
    if len(agg_filters) == 0:
        return _keyed_sql(model, condition, _row_variables_of(*filters)), condition
    non_agg_filters = [f for f in filters if not has_aggregate(f)]
    flag = agg_filters[0]
    for extra in agg_filters[1:]:
        flag = Expression(flag, "|", extra)
    concepts = _referenced_concepts(_variables_of(*filters))
    inner_sql = _flag_query_sql(model, concepts + non_agg_filters, flag)
    return _wrap_violation_flag(inner_sql), condition


def _row_sources(variables: list) -> list:
    """The variables that are rows of the requirement: a reference reached through a member (`A.ab`) is read from
    its owner's rows, as in a query's filters, and scanning its concept as well would find no offender at all when
    that concept has no rows."""
    own = [var for var in variables if _is_entity_variable(var)]
    return own if len(own) > 0 else variables


def _plain_expression_form(model: Any, condition: Any) -> tuple:
    from .expression_nodes import NegatedExpression
    from .query import Query

    variables = _row_variables_of(condition)
    violation_query = Query(model, _referenced_concepts(_row_sources(variables)))
    violation_query.where(NegatedExpression(condition))
    return _keyed_sql(model, violation_query, variables), violation_query


def _aggregate_expression_form(model: Any, condition: Any, existing_violation_query: Any) -> tuple:
    from .concept import Concept, ConceptReference
    from .expression_nodes import NegatedExpression
    from .query import Query

    ref_vars = _variables_of(condition)
    connected_ids = frozenset(
        id(var.concept)
        for var in ref_vars
        if isinstance(var, ConceptReference)
        and _own_field(var, "relationship_path") is not None
        and isinstance(var.concept, Concept)
    )
    bare = _referenced_concepts(ref_vars, connected_ids)
    connecting_filters: list = []
    if existing_violation_query is not None and len(bare) >= 2:
        attached = list(_own_field(existing_violation_query, "filters") or [])
        # An aggregate's own `.where(...)` joins its concepts as well as filters attached to the requirement.
        _check_connected(bare, attached + _aggregate_filters(condition))
        connecting_filters = attached
    _refuse_ungrouped_concepts(condition, connecting_filters)
    if len(connecting_filters) == 0 and len(_aggregate_filters(condition)) > 0:
        bare = _grouped_sources(condition, bare)
    inner_sql = _flag_query_sql(model, bare + connecting_filters, NegatedExpression(condition))
    violation_sql = _wrap_violation_flag(inner_sql)
    return violation_sql, Query(model, [])


def _refuse_ungrouped_concepts(condition: Any, attached_filters: list) -> None:
    """Refuse an aggregate condition that reads a concept its aggregates neither range over nor group by, as
    `count(e).per(sec).where(e.sec == sec, sec.room == r) <= r.capacity` reads r: the check would count each
    group once per row of that concept (and over the wrong rows), so its offenders would be wrong."""
    from .concept import Concept, ConceptReference

    aggregates = _aggregates_in(condition)
    if len(aggregates) == 0:
        return
    allowed = {id(_concept_of_variable(var)) for agg in aggregates for var in _variables_of(agg.arg, *agg._per)}
    filters = attached_filters + _aggregate_filters(condition)
    stray = [
        var for var in _variables_of(condition, *filters)
        if isinstance(_concept_of_variable(var), Concept) and id(_concept_of_variable(var)) not in allowed
        and not (isinstance(var, ConceptReference) and _own_field(var, "relationship_path") is not None)
    ]
    if len(stray) == 0:
        return
    names = ", ".join(dict.fromkeys(_concept_of_variable(var)._concept_name for var in stray))
    raise ValueError(
        f"A requirement over an aggregate reads {names}, which the aggregate neither ranges over nor groups by "
        "(.per(...)); its offenders could not be counted per group. Compare the aggregate with members of the "
        "concepts it groups by: give the group the value first, e.g. "
        "model.where(sec.room == r).define(sec.capacity(r.capacity)), then "
        "model.require(count(e).per(sec).where(e.sec == sec) <= sec.capacity).")


def _grouped_sources(condition: Any, bare: list) -> list:
    """The rows of a check whose aggregates join their concepts in their own `.where(...)`: the groups alone. The
    concepts an aggregate only ranges over are read inside it; scanning them as rows too would find no group at all
    when they have no rows, though an empty group may offend (`count(a).per(b).where(a.ab == b) >= 1`)."""
    grouped = {id(_concept_of_variable(var)) for agg in _aggregates_in(condition) for var in _variables_of(*agg._per)}
    kept = [concept for concept in bare if id(concept) in grouped]
    return kept if len(kept) > 0 else bare


def _aggregates_in(node: Any, depth: int = 0) -> list:
    """Every aggregate of ``node``, looking through wrappers and operator operands (not into aggregates)."""
    from .aggregate_expression import AggregateExpression

    if node is None or depth > 100 or isinstance(node, (str, int, float, bool)):
        return []
    if isinstance(node, AggregateExpression):
        return [node]
    found: list = []
    for name in ("left", "right", "expr"):
        found += _aggregates_in(_own_field(node, name), depth + 1)
    for arg in _own_field(node, "args") or []:
        found += _aggregates_in(arg, depth + 1)
    return found


def _aggregate_filters(node: Any, depth: int = 0) -> list:
    """The filters of every aggregate in ``node``, looking through wrappers, operator operands and arguments."""
    from .aggregate_expression import AggregateExpression

    if node is None or depth > 100 or isinstance(node, (str, int, float, bool)):
        return []
    if isinstance(node, AggregateExpression):
        return list(node._filters) + _aggregate_filters(node.arg, depth + 1)
    found: list = []
    for name in ("left", "right", "expr"):
        found += _aggregate_filters(_own_field(node, name), depth + 1)
    for arg in _own_field(node, "args") or []:
        found += _aggregate_filters(arg, depth + 1)
    return found


def _check_connected(bare: list, attached_filters: list) -> None:
    """Refuse bare concepts that the attached filters do not join into one group (union-find, path halving)."""
    from .concept import Concept

    parent = {id(concept): id(concept) for concept in bare}

    def _find(cid: int) -> int:
        while parent[cid] != cid:
            parent[cid] = parent[parent[cid]]
            cid = parent[cid]
        return cid

    def _union(a: int, b: int) -> None:
        root_a, root_b = _find(a), _find(b)
        if root_a != root_b:
            parent[root_a] = root_b

    for attached in attached_filters:
        ids: list[int] = []
        for var in _variables_of(attached):
            concept = _concept_of_variable(var)
            if isinstance(concept, Concept) and id(concept) in parent and id(concept) not in ids:
                ids.append(id(concept))
        for other in ids[1:]:
            _union(ids[0], other)
    roots = {_find(cid) for cid in parent}
    if len(roots) >= 2:
        names = ", ".join(concept._concept_name for concept in bare)
        raise ValueError(_DISCONNECTED_MESSAGE.format(names=names))
