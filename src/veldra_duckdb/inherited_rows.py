"""The rows of a subtype read with the members it inherits: a subtype that takes its parent's identity keeps an
inherited member in its ancestor's row of the same key (`inherited_storage`), so a lookup by such a member, a
uniqueness requirement over it or a reasoner reading the subtype's columns reads the subtype's table joined to that
row. Each function gives SQL text; none runs a statement.
"""

from __future__ import annotations

from typing import Any

from .inherited_storage import storage_owner


def _member_named(concept: Any, field: str) -> Any:
    """The member a lookup field names: by member name, else by the column it is stored in."""
    from .loader_entity_rows import _member_of_column

    member = concept.properties.get(field)
    return member if member is not None else _member_of_column(concept, field)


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


def _view_of(concept: Any) -> str | None:
    """The SQL of the view a view concept (`model.define(Concept, query)`) stands for, else None."""
    model = getattr(concept, "model", None)
    views = getattr(model, "views", None)
    name = getattr(concept, "_concept_name", None)
    if views is None or name not in views:
        return None
    return views[name]


def lookup_rows_sql(concept: Any, fields: Any, alias: str | None = None) -> str:
    """The FROM item of ``concept``'s rows in which each of ``fields`` (lookup fields: member names) is a column of
    that name, named ``alias`` (by default the name of ``concept``'s table): the table itself, or, where a field is
    a member the concept inherits and reads in an ancestor's row, the table joined to that row. Conditions and key
    reads written against the table (``"rider"."name"``, ``"member_id"``) read it unchanged."""
    from .compiler.utils import get_pk_column
    from .loader_helpers import quote_identifier

    table = quote_identifier(concept.table_name)
    view = _view_of(concept)
    if view is not None:
        # A view concept has no table: its rows are its view's, under the table's name.
        return f"({view}) AS {alias or table}"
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
