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


def _member_named(concept: Any, field: str) -> Any:
    """The member a lookup field names: by member name, else by the column it is stored in."""
    member = concept.properties.get(field)
    if member is not None:
        return member
    for name, candidate in concept.properties.items():
        if str(getattr(candidate, "column_name", None) or name) == str(field):
            return candidate
    return None


def field_storage(concept: Any, field: str) -> tuple:
    """(the concept whose table holds lookup field ``field`` of ``concept``'s entities, its column there): an
    ancestor's table for a member ``concept`` inherits and reads in that ancestor's row, else ``concept``'s own."""
    keys = [str(key) for key in concept.get_identity_scheme()]
    member = None if field in keys else _member_named(concept, field)
    column = getattr(member, "column_name", None) if member is not None else None
    if not isinstance(column, str):
        return concept, field
    owner = storage_owner(concept, member)
    return (concept, field) if owner is concept else (owner, column)


def lookup_rows_sql(concept: Any, fields: Any, alias: str | None = None) -> str:
    """The FROM item of ``concept``'s rows in which each of ``fields`` (lookup fields: member names) is a column of
    that name, named ``alias`` (by default the name of ``concept``'s table): the table itself, or, where a field is
    a member the concept inherits and reads in an ancestor's row, the table joined to that row. Conditions and key
    reads written against the table (``"rider"."name"``, ``"member_id"``) read it unchanged."""
    from .compiler.utils import get_pk_column
    from .loader_helpers import quote_identifier

    table = quote_identifier(concept.table_name)
    named = table if alias is None else f"{table} AS {alias}"
    keys = [str(key) for key in concept.get_identity_scheme()]
    fields = list(dict.fromkeys(str(field) for field in fields))
    joined: dict[int, tuple] = {}
    columns = []
    for field in fields:
        owner, column = field_storage(concept, field)
        if owner is concept:
            columns.append(f"__own.{quote_identifier(field)}")
            continue
        held = joined.setdefault(id(owner), (f"__held{len(joined)}", owner))[0]
        columns.append(f"{held}.{quote_identifier(column)} AS {quote_identifier(field)}")
    if len(joined) == 0:
        return named
    selected = [f"__own.{quote_identifier(key)}" for key in dict.fromkeys([*keys, get_pk_column(concept)])
                if key not in fields]
    joins = "".join(
        f" LEFT JOIN {quote_identifier(owner.table_name)} AS {held} ON "
        + " AND ".join(f"{held}.{quote_identifier(key)} = __own.{quote_identifier(key)}" for key in keys)
        for held, owner in joined.values())
    return f"(SELECT {', '.join(selected + columns)} FROM {table} AS __own{joins}) AS {alias or table}"


def lookup_match_sql(concept: Any, fields: Any, condition_over: Any, holder: Any = None) -> str:
    """The condition on a row of ``holder``'s table (``concept``, or an ancestor whose row holds a member of
    ``concept``'s entities) that it belongs to an entity of ``concept`` that a lookup by ``fields`` finds.

    ``condition_over(qualifier)`` writes the lookup's test of ``fields`` with each column qualified by
    ``qualifier``. It tests the row itself where the lookup names the identity or ``holder`` is ``concept`` and holds
    every field; otherwise the row's key is tested against the keys of the rows `lookup_rows_sql` gives."""
    from .loader_helpers import quote_identifier

    holder = concept if holder is None else holder
    table = quote_identifier(holder.table_name)
    keys = [str(key) for key in concept.get_identity_scheme()]
    fields = [str(field) for field in fields]
    own = holder is concept and lookup_rows_sql(concept, fields) == quote_identifier(concept.table_name)
    if own or (len(keys) > 0 and set(fields) <= set(keys)):
        return condition_over(table)
    quoted = [quote_identifier(key) for key in keys]
    outer = ", ".join(f"{table}.{key}" for key in quoted)
    outer = outer if len(keys) == 1 else f"({outer})"
    found = ", ".join(f"__found.{key}" for key in quoted)
    return (f"{outer} IN (SELECT {found} FROM {lookup_rows_sql(concept, fields, '__found')} "
            f"WHERE {condition_over('__found')})")


def _stored_column(member: Any) -> Any:
    """The column of the storing concept's table that holds ``member``: a value's column, or the key column of a
    link kept on its source; None for a member kept in a bridge or on its target's table."""
    mapping = getattr(member, "mapped_to", None)
    if getattr(member, "is_concept_to_concept", False) is not True:
        if getattr(member, "is_primitive_valued", False) is True and mapping is not None:
            return None
        column = getattr(member, "column_name", None)
        return column if isinstance(column, str) else None
    on_source = type(member).__name__ == "Property" or getattr(member, "fk_on_source", False) is True
    column = getattr(mapping, "column_name", None)
    return column if on_source and isinstance(column, str) else None


def held_columns(concept: Any) -> list:
    """(ancestor, column) for each member ``concept`` inherits and keeps as a column of an ancestor's row."""
    found = []
    for member in dict.fromkeys(concept.properties.values()):
        owner = storage_owner(concept, member)
        column = _stored_column(member) if owner is not concept else None
        if column is not None and all(column != known for _, known in found):
            found.append((owner, column))
    return found


def rows_with_held_columns_sql(concept: Any) -> Any:
    """A SELECT of ``concept``'s rows with every column of its own table and each column it keeps in an ancestor's
    row (`held_columns`), read in that row of the same key; None when it keeps none."""
    from .loader_helpers import quote_identifier

    held = held_columns(concept)
    if len(held) == 0:
        return None
    keys = [quote_identifier(str(key)) for key in concept.get_identity_scheme()]
    aliases: dict[int, str] = {}
    joins, listed = [], []
    for owner, column in held:
        if id(owner) not in aliases:
            alias = aliases[id(owner)] = f"__held{len(aliases)}"
            on = " AND ".join(f"{alias}.{key} = __own.{key}" for key in keys)
            joins.append(f" LEFT JOIN {quote_identifier(owner.table_name)} AS {alias} ON {on}")
        listed.append(f"{aliases[id(owner)]}.{quote_identifier(column)}")
    return f"SELECT __own.*, {', '.join(listed)} FROM {quote_identifier(concept.table_name)} AS __own{''.join(joins)}"
