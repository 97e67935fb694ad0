"""The identities a query binds, and the magic-set rewrite of every dependency group of the rules for one
evaluation: what is bound, whether it concerns the rules at all, and the rewrite undone afterwards."""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any

from .datalog_magic import _identity_col_name, apply_magic_sets, cleanup_magic_sets, narrowable, own_field
from .datalog_scc import member_components
from .datalog_semiring import choose_implied_semiring

__all__ = ["apply_datalog_preprocessing_and_rewrites", "detect_bound_constants", "magic_sets_for",
           "query_can_affect_rules"]


def _bound_concept_name(reference: Any) -> Any:
    """The concept whose identity ``reference`` reads, or None when it reads another member."""
    from ..member_reference import PropertyReference

    if not isinstance(reference, PropertyReference):
        return None
    concept_ref = own_field(reference, "concept_ref")
    concept = own_field(concept_ref, "concept")
    name = getattr(concept, "_concept_name", None) if concept is not None else None
    if name is None:
        name = own_field(concept_ref, "_concept_name")
    if not isinstance(name, str) or name == "":
        return None
    if reference.name == "id":
        return name
    # `ref.id` of a concept identified by one other member reads that member
    scheme = list(concept.get_identity_scheme() or {}) if concept is not None else []
    if len(scheme) == 1 and reference.name == scheme[0] and _identity_col_name(concept_ref) == (
            getattr(reference.prop_obj, "column_name", None) or reference.name):
        return name
    return None


def _is_literal(value: Any) -> bool:
    return isinstance(value, (str, int, float))


def detect_bound_constants(query: Any) -> dict:
    """Concept name -> the literals the query's filters bind that concept's identity to (``x.id == literal``,
    under conjunctions only)."""
    from ..expression_nodes import Expression

    bound: dict = {}

    def scan(node: Any) -> None:
        if not isinstance(node, Expression):
            return
        if node.op == "&":
            scan(node.left)
            scan(node.right)
            return
        if node.op not in ("=", "=="):
            return
        for reference, value in ((node.left, node.right), (node.right, node.left)):
            name = _bound_concept_name(reference)
            if name is not None:
                if _is_literal(value):
                    bound.setdefault(name, set()).add(value)
                return

    for node in getattr(query, "filters", None) or ():
        scan(node)
    return bound


def query_can_affect_rules(model: Any, query: Any) -> bool:
    """Whether the query binds the identity of a concept that a rule's written or read members come from."""
    bound = detect_bound_constants(query)
    if len(bound) == 0:
        return False
    names = set()
    for rule in model.datalog_rules:
        members = list(rule.head_properties) + [member for member, _kind in rule.body_properties]
        names.update(getattr(member, "source_concept_name", None) for member in members)
    return any(name in names for name in bound)


def apply_datalog_preprocessing_and_rewrites(model: Any, query: Any) -> tuple:
    """Rewrite every dependency group for the query's bound identities, and give the recursive members of each group
    the semiring their aggregates imply; (tables, concepts, filters) to undo.

    A recursive member whose pair implies no semiring is left as it is here: stratification refuses it when it
    carries none. A failure in a later group undoes the earlier groups' rewrites before it propagates.
    """
    bound = detect_bound_constants(query)
    made: tuple = ([], [], [])
    all_rules = list(model.datalog_rules)
    try:
        for members, rules in member_components(all_rules):
            if len(bound) > 0 and narrowable(members, rules, all_rules):
                for gathered, more in zip(made, apply_magic_sets(model, members, rules, bound)):
                    gathered.extend(more)
            if _is_recursive(members, rules):
                for member in members:
                    writers = [rule for rule in all_rules if any(head is member for head in rule.head_properties)]
                    choose_implied_semiring(model, member, writers)
    except BaseException:
        cleanup_magic_sets(model, *made)
        raise
    return made


def _is_recursive(members: list, rules: list) -> bool:
    """Whether a rule of the group reads a member of the group (itself included)."""
    return any(any(body is member for member in members) for rule in rules for body, _kind in rule.body_properties)


def _may_narrow(model: Any, query: Any) -> bool:
    try:
        return query_can_affect_rules(model, query)
    except Exception:
        return False  # on doubt nothing is narrowed: every rule runs in full


@contextmanager
def magic_sets_for(model: Any, query: Any):
    """The rules rewritten for the query's bound identities for the length of the block; yields whether any rule
    was narrowed. The rewrite is undone afterwards, whatever happened inside."""
    made: tuple = ([], [], [])
    if query is not None and _may_narrow(model, query):
        made = apply_datalog_preprocessing_and_rewrites(model, query)
    try:
        yield len(made[2]) > 0
    finally:
        try:
            cleanup_magic_sets(model, *made)
        except Exception:
            pass  # cleanup must not hide the query's own error or replace its answer
