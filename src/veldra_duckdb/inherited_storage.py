"""Where a subtype's inherited members are stored: one entity has one value of each member.

A subtype that takes its identity from its parent (no `identify_by` of its own, and identity not judged per concept
type) names the parent's entities: its table holds the keys of the parent entities that are also of the subtype,
and the members it declares itself. A member it inherits is read and written where the member is declared, in the
parent's row of the same key (its column, foreign key or bridge), whatever the order the subtype and the member were
declared in. A subtype that declares its own identity keeps its own entities, and so its own copy of every member.
"""

from __future__ import annotations

from typing import Any


def shares_parent_rows(concept: Any, parent: Any) -> bool:
    """Whether every entity of ``concept`` is the entity of ``parent`` with the same key."""
    if not getattr(concept, "_synced", True) or not getattr(parent, "_synced", True):
        return False
    if getattr(concept, "_is_cte_backed", False) or getattr(parent, "_is_cte_backed", False):
        return False
    parent_keys = list(parent.get_identity_scheme())
    if len(parent_keys) == 0 or len(concept.identify_by) > 0 or concept.get_identity_includes_type():
        return False
    return list(concept.get_identity_scheme()) == parent_keys


def _is_or_extends(concept: Any, name: str) -> bool:
    pending = [concept]
    seen: set[int] = set()
    while pending:
        current = pending.pop()
        if current._concept_name == name:
            return True
        if id(current) not in seen:
            seen.add(id(current))
            pending.extend(current.extends)
    return False


def storage_owner(concept: Any, member: Any) -> Any:
    """The concept whose storage holds ``member`` for the entities of ``concept``: ``concept`` itself, or the
    ancestor that declares the member when ``concept`` names that ancestor's entities (through parents that each
    name their parent's entities). Identity members are stored with every concept: they are its keys."""
    declared = getattr(member, "source_concept_name", None)
    if declared is None or declared == concept._concept_name:
        return concept
    scheme = concept.get_identity_scheme()
    if getattr(member, "name", None) in scheme or any(concept.properties.get(key) is member for key in scheme):
        return concept
    for parent in concept.extends:
        if shares_parent_rows(concept, parent) and _is_or_extends(parent, declared):
            return storage_owner(parent, member)
    return concept


def keeps_own_copy(concept: Any, member: Any) -> bool:
    """Whether ``concept``'s own storage holds ``member`` (false for a member kept in an ancestor's row)."""
    return storage_owner(concept, member) is concept


def row_sharing_ancestors(concept: Any) -> list:
    """The ancestors whose entities ``concept`` names with the same key, nearest first, each once: every entity
    of ``concept`` has a row in each of their tables."""
    found: list = []
    pending = [parent for parent in concept.extends if shares_parent_rows(concept, parent)]
    while pending:
        parent = pending.pop(0)
        if any(known is parent for known in found):
            continue
        found.append(parent)
        pending.extend(grand for grand in parent.extends if shares_parent_rows(parent, grand))
    return found


def key_owner(concept: Any) -> Any:
    """The concept whose table gives ``concept``'s entities their keys: its farthest row-sharing ancestor, or
    ``concept`` itself. A bridge end that qualifies keys by concept stores "<owner>:<key>", whichever concept of the
    hierarchy the link was written or is read through."""
    ancestors = row_sharing_ancestors(concept)
    return ancestors[-1] if len(ancestors) > 0 else concept


def key_owner_name(concept: Any) -> Any:
    """`key_owner`'s name; None for anything that is no concept."""
    if concept is None or not hasattr(concept, "extends"):
        return getattr(concept, "_concept_name", None)
    return key_owner(concept)._concept_name


def ancestor_rows_sql(concept: Any, owner: Any) -> list:
    """Statements giving every entity of ``concept`` a row in the tables from its parent up to ``owner`` (a
    row-sharing ancestor) where it has none: a member it inherits is written in that row."""
    from .loader_helpers import quote_identifier

    keys = [quote_identifier(key) for key in concept.get_identity_scheme()]
    source = quote_identifier(concept.table_name)
    statements = []
    for ancestor in row_sharing_ancestors(concept):
        table = quote_identifier(ancestor.table_name)
        stored = " AND ".join(f"__stored.{key} = __own.{key}" for key in keys)
        statements.append(
            f"INSERT INTO {table} ({', '.join(keys)}) SELECT {', '.join(f'__own.{key}' for key in keys)} "
            f"FROM {source} AS __own WHERE NOT EXISTS (SELECT 1 FROM {table} AS __stored WHERE {stored})")
        if ancestor is owner:
            break
    return statements


def holder_concept(model: Any, concept: Any, member: Any) -> Any:
    """The concept whose table stores ``member`` for the entities of ``concept``. When that is an ancestor (a
    member the subtype inherits), every entity of ``concept`` first gets its row there, so a write finds it."""
    owner = storage_owner(concept, member)
    for statement in ancestor_rows_sql(concept, owner) if owner is not concept else ():
        model.con.execute(statement)
    return owner


def holder_table(model: Any, concept: Any, member: Any) -> str:
    """The name of `holder_concept`'s table."""
    return holder_concept(model, concept, member).table_name
