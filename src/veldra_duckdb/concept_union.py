"""Concept unions: a view-backed concept over the entities of several concrete concepts of one model."""

from __future__ import annotations


def _check_members(concepts):
    from .concept import Concept

    if len(concepts) < 2:
        raise ValueError(f"concept_union(...) requires at least 2 concept types, got {len(concepts)}")
    first_model = getattr(concepts[0], "model", None)
    for member in concepts:
        if not isinstance(member, Concept):
            raise TypeError(
                f"concept_union(...) member {member!r} is not a concrete Concept -- primitive/value types cannot be "
                "union members"
            )
        if getattr(member, "_is_concept_union", False):
            raise NotImplementedError(
                f"concept_union(...) of a concept_union ({member._concept_name!r}) is not supported yet"
            )
        identify_by = member.identify_by
        if identify_by is not None and len(identify_by) not in (0, 1):
            raise ValueError(
                f"concept_union(...) member {member._concept_name!r} has a composite identify_by -- composite primary "
                "keys are not supported for union members in v1"
            )
        if member.model is not first_model:
            raise ValueError("concept_union(...) members must all belong to the same Model")
    if len({member._concept_name for member in concepts}) < len(concepts):
        raise ValueError("concept_union(...) received the same concept more than once")


def _free_view_name(model, base_name):
    # Letter case aside, as DuckDB compares the view's name with the model's tables.
    taken = {str(name).lower() for name in model._concepts}
    taken |= {str(getattr(concept, "table_name", "")).lower() for concept in model._concepts.values()}
    candidate, counter = base_name, 1
    while candidate.lower() in taken:
        counter += 1
        candidate = f"{base_name}_{counter}"
    return candidate


def _union_select(union_members):
    from .loader_helpers import quote_identifier, sql_string_literal

    branches = [
        f"SELECT CAST({quote_identifier(key_column)} AS VARCHAR) AS id, {sql_string_literal(concept_name)} "
        f"AS concept_type FROM {quote_identifier(table_name)}"
        for concept_name, (table_name, key_column) in union_members.items()
    ]
    return "\nUNION ALL\n".join(branches)


def concept_union(*concepts, name=None):
    """Declare a union type over two or more concrete concepts of one model, for use as a relationship target.

    Returns a new `Concept` backed by a view of (`id` as text, `concept_type`), one row per member entity. Refuses
    non-concepts, unions of unions, composite identities, members of different models, repeated members, and
    members whose identity values collide; a refused call creates nothing in the database or the model.
    """
    from .compiler.main import connection_lock

    _check_members(concepts)
    model = concepts[0].model
    # The view, the concept and its registration appear together to other threads' statements.
    with connection_lock(model):
        return _declare_union(model, concepts, name)


def _declare_union(model, concepts, name):
    from .compiler.catalog_sync import register_cte_concept
    from .compiler.utils import get_pk_column
    from .concept import Concept
    from .loader_helpers import quote_identifier
    from .property import Property

    base_name = name if name else "union_" + "_".join(member._concept_name.lower() for member in concepts)
    view_name = _free_view_name(model, base_name)
    union_members = {member._concept_name: (member.table_name, get_pk_column(member)) for member in concepts}
    select = _union_select(union_members)

    # The identity check runs before the view exists, so a refusal leaves no half-made view behind.
    total, distinct = model.con.execute(f"SELECT count(*), count(DISTINCT id) FROM (\n{select}\n)").fetchone()
    if total != distinct:
        member_names = ", ".join(member._concept_name for member in concepts)
        raise ValueError(
            f"concept_union({member_names}) members have {total - distinct} colliding id value(s) across their "
            "tables at declaration time -- union members must have disjoint identity values"
        )
    model.con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(view_name)} AS\n{select};")

    union = Concept(model, view_name, table_name=view_name, sync=False)
    union._is_cte_backed = True
    union._is_concept_union = True
    union._union_members = union_members
    members = {}
    for member_name, reading_word in (("id", "id"), ("concept_type", "type")):
        member = Property(
            model, f"{{Concept:{view_name}}} has {reading_word}", column_name=member_name, short_name=member_name,
            sync=False,
        )
        union.properties[member_name] = member
        members[member_name] = member
    register_cte_concept(model, union, members)
    model._schema_dirty = True
    return union
