"""Links to a concept union whose key more than one of the union's members holds.

A relationship whose target is a concept union stores the target's key alone, as text: the union's members are told
apart only while no two of them hold the same key. The union is checked when it is declared, but entities written
later by any road (facts, loads, SQL, rules) can give two members one key. A link that stores such a key could name
either entity, and a query reading it would list the link under both. So a query or a rule evaluation that reads a
union-typed relationship is refused, naming the union, its members and the keys, while one of the links stores a key
several members hold.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import kind_of
from .write_generation import write_generation

# Node kinds that hold the user's members as attributes, or a whole concept: never walked into.
_LEAF_KINDS = frozenset({"concept", "property", "frame", "table", "path_traversal", "rpq_path_result"})
_QUERY_FIELDS = ("filters", "projections", "grouping", "queries")
_MOST_KEYS = 5


def union_typed_members(*roots: Any) -> list:
    """The union-typed relationships that the expressions, queries and rules in `roots` read, once each."""
    found: dict = {}
    seen: set = set()
    for root in roots:
        _collect(root, found, seen, 0)
    return list(found.values())


def _collect(node: Any, found: dict, seen: set, depth: int) -> None:
    if node is None or isinstance(node, (str, int, float, bool)) or depth > 60 or id(node) in seen:
        return
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            _collect(item, found, seen, depth + 1)
        return
    if isinstance(node, dict):
        for item in node.values():
            _collect(item, found, seen, depth + 1)
        return
    kind = kind_of(node)
    fields = getattr(node, "__dict__", None)
    if type(fields) is not dict:
        return
    if kind == "relationship":
        if fields.get("_is_union_typed", False) is True:
            found.setdefault(id(node), node)
        return
    if kind in _LEAF_KINDS:
        return
    if kind == "concept_reference":
        _collect(fields.get("relationship_path"), found, seen, depth + 1)
        _collect(fields.get("lookup_fields"), found, seen, depth + 1)
        return
    if kind is None:
        if type(node).__name__ in ("Query", "UnionQuery", "DatalogRule"):
            for name in (*_QUERY_FIELDS, "query", "consequences"):
                _collect(fields.get(name), found, seen, depth + 1)
        return
    for value in fields.values():
        _collect(value, found, seen, depth + 1)


def refuse_ambiguous_union_links(model: Any, reader: Any, *roots: Any) -> None:
    """Raise `ValueError` when a union-typed relationship that `roots` read stores a key that more than one member of
    its union holds; `reader` names what is refused (the query, or the rule evaluation). A relationship found clear
    is not asked again until the data changes."""
    members = union_typed_members(*roots)
    if len(members) == 0:
        return
    checked = model.__dict__.setdefault("_union_links_clear_at", {})
    generation = write_generation(model)
    for member in members:
        if checked.get(id(member)) == generation:
            continue
        _refuse_if_ambiguous(model, reader, member)
        checked[id(member)] = generation


def _link_storage(model: Any, member: Any) -> Any:
    """(table, column) holding the target keys of the member's links, or None when it cannot be told."""
    mapping = getattr(member, "mapped_to", None)
    join_table = getattr(mapping, "table_name", None)
    if join_table is not None and getattr(mapping, "target_key", None) is not None:
        return join_table, mapping.target_key
    column = getattr(mapping, "column_name", None) or getattr(member, "column_name", None)
    source = (getattr(model, "_concepts", None) or {}).get(getattr(member, "source_concept_name", None))
    if column is None or source is None:
        return None
    return source.table_name, column


def _refuse_if_ambiguous(model: Any, reader: Any, member: Any) -> None:
    from .loader_helpers import quote_identifier as q

    union = (getattr(model, "_concepts", None) or {}).get(getattr(member, "target_concept_name", None))
    storage = _link_storage(model, member)
    if union is None or storage is None:
        return
    table, column = storage
    shared = model.con.execute(
        f"SELECT u.id, list(DISTINCT u.concept_type ORDER BY u.concept_type) FROM {q(union.table_name)} AS u "
        f"WHERE u.id IN (SELECT CAST({q(column)} AS VARCHAR) FROM {q(table)} WHERE {q(column)} IS NOT NULL) "
        f"GROUP BY u.id HAVING count(DISTINCT u.concept_type) > 1 ORDER BY u.id LIMIT {_MOST_KEYS + 1}").fetchall()
    if len(shared) == 0:
        return
    names = sorted(getattr(union, "_union_members", None) or {})
    keys = ", ".join(f"{key!r} ({' and '.join(held)})" for key, held in shared[:_MOST_KEYS])
    more = ", ..." if len(shared) > _MOST_KEYS else ""
    raise ValueError(
        f"{reader} was refused: {member.source_concept_name}.{member.name} links to the concept union "
        f"{union._concept_name} over {names}, and a link stores the key alone, but its links store keys that more "
        f"than one member holds: {keys}{more}. Which entity such a link names cannot be told. Give each of these "
        "keys to one member only (delete or re-key the other's entity), then ask again.")
