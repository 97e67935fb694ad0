"""Storage of a declared property: its column or join table, NOT NULL, engine registrations and subconcepts."""

from __future__ import annotations

import difflib
from typing import Any

from .concept_schema import _resolve_concept_identity_sql_type
from .loader_helpers import quote_identifier, validate_sql_type_name

_NOT_NULL_HINT = (
    " The usual cause is that the column already contains NULL rows -- declare the property before loading "
    "data, or fix the rows that have no value for it."
)
_CLOSE_MATCH_CUTOFF = 0.6


def _queue(model: Any, fn: str, params: tuple) -> None:
    from .catalog_batch import queue

    queue(model, fn, params)


def _pk_column(concept: Any) -> str:
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _is_foreign_key(mapping: Any) -> bool:
    from .property import ForeignKey

    return isinstance(mapping, ForeignKey)


def _is_join_table(mapping: Any) -> bool:
    from .relationship import JoinTable

    return isinstance(mapping, JoinTable)


def _value_sql_type(prop: Any) -> str:
    from .types import resolve_sql_type

    return resolve_sql_type(getattr(prop, "target_type", None))


def apply_required_not_null(prop: Any, table_name: str, col_name: str) -> None:
    """Make the column NOT NULL when ``prop`` is required; raise ``ValueError`` when the database refuses."""
    if not getattr(prop, "required", False):
        return
    try:
        prop.model.con.execute(
            f"ALTER TABLE {quote_identifier(table_name)} ALTER COLUMN {quote_identifier(col_name)} SET NOT NULL;"
        )
    except Exception as err:
        detail = str(err)
        hint = _NOT_NULL_HINT if "NOT NULL" in detail else ""
        raise ValueError(
            f"{table_name}.{col_name} was declared required=True, but it could not be made NOT NULL: {detail}.{hint}"
        ) from err


def _closest_column(columns: list[str], wanted: str) -> str | None:
    best: tuple[float, str] | None = None
    for column in columns:
        ratio = difflib.SequenceMatcher(None, column, wanted, autojunk=False).ratio()
        if ratio >= _CLOSE_MATCH_CUTOFF and (best is None or (ratio, column) > best):
            best = (ratio, column)
    return best[1] if best else None


def _raise_if_phantom_identity_column(prop: Any, identity_owner: Any, table_owner: Any, col_name: str) -> None:
    """Refuse to add an identity-key column that a table which existed before its concept does not have."""
    if not getattr(table_owner, "_table_pre_existed", False):
        return
    if prop.name not in identity_owner.get_identity_scheme():
        return
    try:
        rows = prop.model.con.execute(f"PRAGMA table_info({quote_identifier(table_owner.table_name)})").fetchall()
        columns = [str(row[1]) for row in rows]
    except Exception:
        columns = []
    closest = _closest_column(columns, col_name)
    hint = f" -- did you mean {closest!r}?" if closest is not None else ""
    raise ValueError(
        f"identify_by key {prop.name!r} on concept {identity_owner._concept_name!r} has no matching column "
        f"{col_name!r} on the existing table {table_owner.table_name!r}{hint}"
    )


def _raise_if_single_column_fk_targets_composite_identity(prop: Any, target_concept: Any, col_name: str) -> None:
    """Refuse a foreign-key column named like one key of the target's composite identity."""
    identity_scheme = target_concept.get_identity_scheme()
    if len(identity_scheme) < 2:
        return
    if str(col_name).lower() not in {str(key).lower() for key in identity_scheme}:
        return
    concept_name = target_concept._concept_name
    raise ValueError(
        f"Property {prop.name!r} maps to column {col_name!r}, the same name as one of {concept_name!r}'s OWN "
        f"identity columns -- but {concept_name!r}'s identity is composite ({list(identity_scheme)!r}), so a "
        "single column can't express a reference to it. Composite-key foreign key references aren't supported "
        "yet -- reference the target through a separately-named column instead."
    )


class _AddedColumns:
    """Columns added by one sync run, dropped again when the run is refused so no half-made storage stays."""

    def __init__(self, model: Any, member: str) -> None:
        self._model = model
        self._member = member
        self._columns: list[tuple[str, str]] = []

    def add(self, table_name: str, col_name: str, sql_type: str) -> bool:
        from .declarations_in_transaction import refuse_column_after_rewrites

        refuse_column_after_rewrites(self._model, table_name, col_name, self._member)
        try:
            self._model.con.execute(
                f"ALTER TABLE {quote_identifier(table_name)} ADD COLUMN {quote_identifier(col_name)} {sql_type};"
            )
        except Exception:
            return False
        self._columns.append((table_name, col_name))
        return True

    def drop_all(self) -> None:
        # Each column was added empty by this run, so dropping it loses nothing.
        for table_name, col_name in reversed(self._columns):
            try:
                self._model.con.execute(
                    f"ALTER TABLE {quote_identifier(table_name)} DROP COLUMN {quote_identifier(col_name)};"
                )
            except Exception:
                # undo of a failed declaration: a column already gone loses nothing, and the error reported is the first
                pass
        self._columns.clear()


def _choose_mapping(prop: Any, has_value: bool) -> Any:
    mapping = getattr(prop, "mapped_to", None)
    if getattr(prop, "_custom_mapping", False) and mapping is not None:
        return mapping
    if has_value:
        raise ValueError(
            f"Property {prop.name!r} (source {prop.source_concept_name!r}, target {prop.target_concept_name!r}) "
            "is a weighted-binary property (2 concepts + 1 value) and needs an explicit "
            "mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe here since multiple "
            "weighted properties often share the same value-role name."
        )
    from .property import ForeignKey

    prop.mapped_to = ForeignKey(prop.column_name)
    return prop.mapped_to


def _sync_foreign_key_column(prop: Any, source_concept: Any, target_concept: Any, added: _AddedColumns) -> str:
    """Foreign-key column on the source table; returns the column's SQL type for the subconcept tables."""
    table_name = source_concept.table_name
    col_name = prop.mapped_to.column_name
    _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name)
    pk_type = _resolve_concept_identity_sql_type(target_concept)
    _add_missing_column(prop, source_concept, col_name, pk_type, added)
    # NOT NULL first: the engine notes at registration whether the referencing column is NOT NULL.
    apply_required_not_null(prop, table_name, col_name)
    target_pk = _pk_column(target_concept)
    try:
        _queue(prop.model, "vesk_register_fk", (table_name, col_name, target_concept.table_name, target_pk))
    except Exception:
        pass  # best effort: the next catalog resync registers the foreign key again
    return pk_type


def _sync_join_table(prop: Any, source_concept: Any, target_concept: Any, has_value: bool) -> None:
    from .relationship import build_bridge_index_columns, resolve_bridge_qualification

    model = prop.model
    mapping = resolve_bridge_qualification(model, prop.mapped_to, prop.source_concept_name, prop.target_concept_name)
    prop.mapped_to = mapping
    tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
    q_tbl, q_src_key, q_tgt_key = quote_identifier(tbl), quote_identifier(src_key), quote_identifier(tgt_key)
    src_qualified = bool(getattr(mapping, "source_qualified", False))
    tgt_qualified = bool(getattr(mapping, "target_qualified", False))
    src_pk_type = "VARCHAR" if src_qualified else _resolve_concept_identity_sql_type(source_concept)
    tgt_pk_type = "VARCHAR" if tgt_qualified else _resolve_concept_identity_sql_type(target_concept)
    validate_sql_type_name(src_pk_type, context=f"{tbl}.{src_key}")
    validate_sql_type_name(tgt_pk_type, context=f"{tbl}.{tgt_key}")

    value_col_name = (prop.column_name or prop.name) if has_value else None
    # The value column is reserved too: an index role of the same name would make the CREATE fail unseen.
    reserved = (src_key, tgt_key, getattr(prop, "value_column_name", None), value_col_name)
    index_cols = build_bridge_index_columns(prop, tbl, mapping, reserved)
    index_col_keys = "".join(f", {quote_identifier(role)}" for role, _ in index_cols)
    if has_value:
        value_sql_type = _value_sql_type(prop)
        validate_sql_type_name(value_sql_type, context=f"{tbl}.{value_col_name}")
        index_col_ddl = "".join(f"{quote_identifier(role)} {sql_type}, " for role, sql_type in index_cols)
        create_sql = (
            f"CREATE TABLE IF NOT EXISTS {q_tbl} ({q_src_key} {src_pk_type}, {q_tgt_key} {tgt_pk_type}, "
            f"{index_col_ddl}{quote_identifier(value_col_name)} {value_sql_type}, "
            f"PRIMARY KEY ({q_src_key}, {q_tgt_key}{index_col_keys}));"
        )
    else:
        index_col_ddl = "".join(f", {quote_identifier(role)} {sql_type}" for role, sql_type in index_cols)
        create_sql = (
            f"CREATE TABLE IF NOT EXISTS {q_tbl} ({q_src_key} {src_pk_type}, {q_tgt_key} {tgt_pk_type}"
            f"{index_col_ddl}, PRIMARY KEY ({q_src_key}, {q_tgt_key}{index_col_keys}));"
        )
    try:
        model.con.execute(create_sql)
    except Exception:
        pass  # the table exists already, or a read-only connection: the column checks below decide
    if has_value and prop._column_exists(tbl, value_col_name):
        apply_required_not_null(prop, tbl, value_col_name)

    source_pk = _pk_column(source_concept)
    target_pk = _pk_column(target_concept)
    try:
        if not src_qualified:
            _queue(model, "vesk_register_fk", (tbl, src_key, source_concept.table_name, source_pk))
        if not tgt_qualified:
            _queue(model, "vesk_register_fk", (tbl, tgt_key, target_concept.table_name, target_pk))
    except Exception:
        pass  # best effort: the next catalog resync registers the foreign keys again


def _sync_value_column(prop: Any, source_concept: Any, added: _AddedColumns) -> None:
    table_name = source_concept.table_name
    col_name = prop.column_name
    _add_missing_column(prop, source_concept, col_name, _value_sql_type(prop), added)
    apply_required_not_null(prop, table_name, col_name)


def _add_missing_column(prop: Any, source_concept: Any, col_name: str, sql_type: str, added: _AddedColumns) -> None:
    """Add the member's column to the source table unless it is there already (the type checked first)."""
    table_name = source_concept.table_name
    if prop._column_exists(table_name, col_name):
        from .member_column_types import refuse_retyped_member

        if col_name in (getattr(source_concept, "identify_by", None) or {}):
            return  # the concept's identity declares the column's type, and the inherited member gives way to it
        refuse_retyped_member(prop.model, prop.name, table_name, col_name, sql_type,
                              getattr(getattr(prop, "target_type", None), "name", None))
    else:
        _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
        validate_sql_type_name(sql_type, context=f"{table_name}.{col_name}")
        if not added.add(table_name, col_name, sql_type):
            _refuse_a_column_on_a_view(prop, table_name, col_name)


def _refuse_a_column_on_a_view(prop: Any, table_name: str, col_name: str) -> None:
    """Refuse, in words, a member whose column cannot be added because a view stands where its table would be."""
    from .model_errors import view_taken_advice

    advice = view_taken_advice(prop.model, table_name)
    if advice != "":
        raise ValueError(f"The member {prop.name!r} cannot get its column {col_name!r}: {advice} Nothing was "
                         "declared.")


def _queue_member_registration(prop: Any, concept: Any, kind: str) -> None:
    """Queue the member's own registration for ``concept``; ``kind`` is "fk", "join_table" or "value"."""
    if kind == "fk":
        _queue(prop.model, "vesk_register_relationship",
               (concept._concept_name, prop.name, prop.target_concept_name, f"FK:{prop.mapped_to.column_name}"))
    elif kind == "join_table":
        from .relationship import jt_mapping_string

        value_col = None
        if getattr(prop, "target_type", None) is not None:
            value_col = prop.column_name or prop.name
        _queue(prop.model, "vesk_register_relationship",
               (concept._concept_name, prop.name, prop.target_concept_name,
                jt_mapping_string(prop.mapped_to, value_col=value_col)))
    else:
        _queue(prop.model, "vesk_register_property", (concept._concept_name, prop.name, prop.column_name))


def _get_descendants(concept: Any) -> list:
    """Every other concept of the model that extends ``concept`` at any depth, in catalog order."""
    result = []
    for other in list(concept.model._concepts.values()):
        if other is concept:
            continue
        pending = list(other.extends)
        visited: set[int] = set()
        while pending:
            current = pending.pop(0)
            if current is concept or getattr(current, "_concept_name", None) == concept._concept_name:
                result.append(other)
                break
            if id(current) not in visited:
                visited.add(id(current))
                pending.extend(current.extends)
    return result


def _propagate_to_descendant(prop: Any, source_concept: Any, descendant: Any, kind: str,
                             fk_sql_type: str | None, added: _AddedColumns) -> None:
    from .inherited_storage import keeps_own_copy

    model = prop.model
    table_name = descendant.table_name
    column_ok = True
    own_copy = keeps_own_copy(descendant, prop)
    if not own_copy:
        pass  # the member is read and written in the row of the ancestor that declares it
    elif kind == "fk":
        col_name = prop.mapped_to.column_name
        if not prop._column_exists(table_name, col_name):
            _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
            added.add(table_name, col_name, fk_sql_type)
            column_ok = prop._column_exists(table_name, col_name)
        if column_ok:
            apply_required_not_null(prop, table_name, col_name)
            target_concept = model._concepts.get(prop.target_concept_name)
            if target_concept is not None:
                target_pk = _pk_column(target_concept)
                try:
                    _queue(model, "vesk_register_fk", (table_name, col_name, target_concept.table_name, target_pk))
                except Exception:
                    pass  # best effort: the next catalog resync registers the foreign key again
    elif kind == "value":
        col_name = prop.column_name
        if not prop._column_exists(table_name, col_name):
            _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
            added.add(table_name, col_name, _value_sql_type(prop))
            column_ok = prop._column_exists(table_name, col_name)
        apply_required_not_null(prop, table_name, col_name)
    if not column_ok:
        return
    if prop.name not in descendant.properties:
        from .expression import PropertyReference

        descendant.properties[prop.name] = prop
        setattr(descendant, prop.name, PropertyReference(descendant, prop.name, prop))
    if kind == "join_table" or not own_copy:
        return
    try:
        _queue_member_registration(prop, descendant, kind)
    except Exception:
        pass  # best effort: the next catalog resync registers the member again


def _sync_storage(prop: Any, source_concept: Any, added: _AddedColumns) -> bool | None:
    fk_sql_type = None
    if getattr(prop, "is_concept_to_concept", False):
        target_concept = prop.model._concepts.get(prop.target_concept_name)
        if target_concept is None:
            return None
        has_value = getattr(prop, "target_type", None) is not None
        mapping = _choose_mapping(prop, has_value)
        if _is_foreign_key(mapping):
            kind = "fk"
            fk_sql_type = _sync_foreign_key_column(prop, source_concept, target_concept, added)
        elif _is_join_table(mapping):
            kind = "join_table"
            _sync_join_table(prop, source_concept, target_concept, has_value)
        else:
            raise ValueError(
                f"Property {prop.name!r} (source {prop.source_concept_name!r}, target "
                f"{prop.target_concept_name!r}) has an unrecognized mapped_to ({type(mapping).__name__}: "
                f"{mapping!r}) -- expected a ForeignKey or JoinTable instance."
            )
    else:
        from .indexed_property_storage import is_indexed_value_property, sync_indexed_value_bridges

        if is_indexed_value_property(prop):
            # One value per (entity, index values): a value bridge, registered and propagated by its own sync.
            sync_indexed_value_bridges(prop, source_concept)
            return True
        kind = "value"
        _sync_value_column(prop, source_concept, added)

    try:
        _queue_member_registration(prop, source_concept, kind)
    except Exception:
        pass  # best effort: the next catalog resync registers the member again
    for descendant in _get_descendants(source_concept):
        _propagate_to_descendant(prop, source_concept, descendant, kind, fk_sql_type, added)
    return True


def sync_property_schema(prop: Any, source_concept: Any) -> bool | None:
    """Give ``prop`` its storage on ``source_concept`` and every subconcept, and queue its registrations.

    Returns True when it ran to the end; None when the source is not synced or a concept-to-concept
    member's target is not declared yet (nothing is done then). Refusals raise ``ValueError``; columns
    that the refused run had already added are dropped again.
    """
    if not getattr(source_concept, "_synced", True):
        return None
    if not hasattr(source_concept, "_concept_name"):
        # A member declared on a relationship has no table of its own; the catalog
        # resync registers it with the relationship.
        return None
    from .inherited_storage import keeps_own_copy

    if not keeps_own_copy(source_concept, prop):
        return True  # the ancestor that declares it keeps the member for this subtype's entities
    from .declarations_in_transaction import declaring_storage

    added = _AddedColumns(prop.model, prop.name)
    with declaring_storage(prop.model):
        try:
            return _sync_storage(prop, source_concept, added)
        except Exception:
            added.drop_all()
            raise
