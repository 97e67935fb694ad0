"""An aggregate grouped by a value read through a path, beside the same path selected, groups by the selected read.

`select(e.student.programme.pid, avg(e.grade).per(e.student.programme.pid))` writes the path twice, and each
navigation is a hop of its own: the key and the selected column would read two joins of their own, and the query
would keep a row per enrolment beside each group's average. Each hop of such a path is a member, one value per entity,
so both navigations reach the same entity from the same reference: the key may read the selected navigation's hop,
and the query is grouped by the column it selects (one row per group). `.per(e.student)` beside `e.student.sid` groups
by the student the selected column reads. A navigation through a link (many partners) is never shared. The pass works
on the compiler's private copy and leaves every other shape alone.
"""

from __future__ import annotations

from typing import Any

from .prepass_walk import is_query, is_union


def share_selected_path_keys(q: Any) -> None:
    """Point each `.per(...)` key of ``q``'s aggregates that navigates the path of a selected column at that column's
    own navigation."""
    from ..concept_helpers import ConceptReference
    from ..expression import PropertyReference
    from .ast_serializer_query_grouping import collect_all_aggs

    if is_union(q) or not is_query(q):
        return
    members: dict = {}
    entities: dict = {}
    q.projections = [_shared_projection(projection, entities) for projection in q.projections]
    for projection in q.projections:
        read = _unaliased(projection)
        if not isinstance(read, PropertyReference):
            continue
        signature = _path_signature(read)
        if signature is None or signature[0] != "hop":
            continue
        members.setdefault(signature, read)
        owner = read.__dict__.get("concept_ref")
        owner_signature = _path_signature(owner) if isinstance(owner, ConceptReference) else None
        if owner_signature is not None and owner_signature[0] == "hop":
            entities.setdefault(owner_signature, owner)
    if len(members) == 0:
        return
    for aggregate in collect_all_aggs(list(q.projections), list(q.filters)):
        per = list(aggregate.__dict__.get("_per") or ())
        shared = [_selected_read(key, members, entities) for key in per]
        if any(new is not old for new, old in zip(shared, per)):
            aggregate.__dict__["_per"] = shared
    for condition in q.filters:
        _share_sort_keys(condition, members, entities)


def _share_sort_keys(condition: Any, members: dict, entities: dict) -> None:
    """A top-k's sort key read through the path of a selected column reads that column's navigation, so that a key
    such as `e.dept.id` beside `count(e).per(e.dept)` is a value of the group and orders the groups."""
    from ..std.aggregates import SortKey, TopExpression

    if not isinstance(condition, TopExpression):
        return
    keys = list(condition.sort_keys)
    shared = [SortKey(_selected_sort_read(key.expr, members, entities), key.direction) if isinstance(key, SortKey)
              else _selected_sort_read(key, members, entities) for key in keys]
    if any((new.expr if isinstance(new, SortKey) else new) is not (old.expr if isinstance(old, SortKey) else old)
           for new, old in zip(shared, keys)):
        condition.sort_keys = shared


def _selected_sort_read(key: Any, members: dict, entities: dict) -> Any:
    """``key`` read through a selected navigation: the selected column itself, or a member of the entity a selected
    column reads it through (`e.dept.budget` beside `e.dept.id`); ``key`` where neither is selected."""
    from ..expression import PropertyReference
    from ..expression_nodes import Expression, FunctionCallExpression

    if isinstance(key, (Expression, FunctionCallExpression)):
        return _expression_over_selected_reads(key, members, entities)
    shared = _selected_read(key, members, entities)
    if shared is not key or not isinstance(key, PropertyReference):
        return shared
    signature = _path_signature(key)
    if signature is None or signature[0] != "hop":
        return key
    owner_signature, name = signature[1]
    owner = entities.get(owner_signature)
    return key if owner is None else getattr(owner, name)


def _expression_over_selected_reads(key: Any, members: dict, entities: dict) -> Any:
    """An arithmetic or function expression of sort keys (`lower(e.dept.dname)`) over the selected navigations; a
    copy where an operand changes, since the expression may be shared with other conditions."""
    import copy

    from ..expression_nodes import Expression

    if isinstance(key, Expression):
        left = _selected_sort_read(key.left, members, entities)
        right = _selected_sort_read(key.right, members, entities)
        if left is key.left and right is key.right:
            return key
        shared = copy.copy(key)
        shared.left, shared.right = left, right
        return shared
    args = [_selected_sort_read(arg, members, entities) for arg in key.args]
    if all(new is old for new, old in zip(args, key.args)):
        return key
    shared = copy.copy(key)
    shared.args = args
    return shared


def _shared_projection(projection: Any, entities: dict) -> Any:
    """``projection`` reading the entities earlier selected columns reach through the same path of members:
    `select(e.dept.id, e.dept.budget, e.dept.region.rid)` reads one department, so the query grouped by it keeps one
    row per department."""
    from ..expression import PropertyReference
    from ..expression_nodes import AliasedExpression

    read = _unaliased(projection)
    if not isinstance(read, PropertyReference):
        return projection
    shared = _shared_read(read, entities, 0)
    if shared is read:
        return projection
    return AliasedExpression(shared, projection.alias_name) if isinstance(projection, AliasedExpression) else shared


def _shared_read(read: Any, entities: dict, depth: int) -> Any:
    """``read`` through the navigation registered for its owner's path, registering its own owner where none is."""
    from ..concept_helpers import ConceptReference
    from ..expression import PropertyReference

    owner = read.__dict__.get("concept_ref")
    if depth > 16 or _path_signature(read) is None or not isinstance(owner, ConceptReference):
        return read
    signature = _path_signature(owner)
    if signature is None or signature[0] != "hop":
        return read
    known = entities.get(signature)
    if known is not None:
        return read if known is owner else getattr(known, read.__dict__["name"])
    path = owner.__dict__.get("relationship_path")
    shared_path = _shared_read(path, entities, depth + 1) if isinstance(path, PropertyReference) else path
    if shared_path is path:
        entities[signature] = owner
        return read
    shared = getattr(shared_path, read.__dict__["name"])
    entities[signature] = shared.__dict__["concept_ref"]
    return shared


def _unaliased(projection: Any) -> Any:
    from ..expression_nodes import AliasedExpression

    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _selected_read(key: Any, members: dict, entities: dict) -> Any:
    """The selected navigation that reads the same value as ``key``, or ``key`` itself."""
    from ..expression import PropertyReference

    if not isinstance(key, PropertyReference):
        return key
    signature = _path_signature(key)
    if signature is None or signature[0] != "hop":
        return key
    if signature in members:
        return members[signature]
    # A key naming the entity a hop reaches (`e.student`) is grouped by the entity a selected column reads it through.
    return entities.get(signature, key)


def _path_signature(node: Any, depth: int = 0) -> Any:
    """("root", id) for a reference without a path, ("hop", (owner's signature, member name)) for a member read
    through members only; None for anything else (a link, a computed member, a traversal)."""
    from ..concept_helpers import ConceptReference
    from ..expression import PropertyReference
    from ..property import Property

    if depth > 16:
        return None
    if isinstance(node, ConceptReference):
        path = node.__dict__.get("relationship_path")
        if path is None:
            return ("root", id(node))
        return _path_signature(path, depth + 1)
    if not isinstance(node, PropertyReference):
        return None
    state = node.__dict__
    member = state.get("prop_obj")
    if type(member) is not Property or getattr(member, "definition", None) is not None:
        return None
    owner = state.get("concept_ref")
    owner_signature = _path_signature(owner, depth + 1)
    if owner_signature is None:
        return None
    return ("hop", (owner_signature, state.get("name")))
