"""Bridge-table formats: `JoinTable`, its engine mapping string, index-role columns and each end's key format.

A bridge end declared on a concept with subtypes may store the hierarchy-global key "<Concept>:<pk>" instead of the
bare key; `resolve_bridge_qualification` derives that choice when a mapping leaves it unstated, and the mapping string
carries it to the engine in its "@" suffix.
"""

from __future__ import annotations

from collections import deque

_STRING_TYPE_MARKERS = ("CHAR", "TEXT", "STRING")

# --------------------------------------------------------------------------------------------------------------------
# Small checks, also used by the storage sync (neighbouring modules are looked up at call time).


def _validate_sql_type(sql_type, context):
    from .loader_helpers import validate_sql_type_name

    validate_sql_type_name(sql_type, context=context)


def _concept_named(model, name):
    catalog = getattr(model, "_concepts", None)
    if catalog is None or not name:
        return None
    return catalog.get(name)


def _has_entries(mapping):
    return mapping is not None and len(mapping) > 0


def _is_string_type(sql_type):
    text = str(sql_type or "").upper()
    return any(marker in text for marker in _STRING_TYPE_MARKERS)


# --------------------------------------------------------------------------------------------------------------------
# Hierarchies and bridge-key formats.


def concept_descendants(concept):
    """Every concept of the concept's model whose chain of parents reaches `concept`, in catalog order."""
    model = getattr(concept, "model", None)
    if model is None:
        return []
    catalog = getattr(model, "_concepts", None)
    snapshot = list(catalog.values()) if catalog is not None else []
    concept_name = getattr(concept, "_concept_name", None)
    descendants = []
    for other in snapshot:
        if other is concept:
            continue
        pending = deque(getattr(other, "extends", None) or [])
        visited = set()
        while pending:
            parent = pending.popleft()
            if parent is concept or getattr(parent, "_concept_name", None) == concept_name:
                descendants.append(other)
                break
            if id(parent) in visited:
                continue
            visited.add(id(parent))
            pending.extend(getattr(parent, "extends", None) or [])
    return descendants


def bridge_endpoint_is_qualified(model, declared_concept_name):
    """Whether a bridge end declared on this concept stores the hierarchy-global key "<Concept>:<pk>"."""
    concept = _concept_named(model, declared_concept_name)
    if concept is None:
        return False
    descendants = concept_descendants(concept)
    if not descendants:
        return False
    if not _has_entries(concept.get_identity_scheme()):
        return True
    return any(_has_entries(getattr(child, "identify_by", None)) for child in descendants)


def bridge_endpoint_key_sql(expr_sql, concept_name, qualified):
    """SQL of the key a bridge end stores: the bare key, or concat('<Concept>:', key) for a qualified end."""
    if not qualified:
        return expr_sql
    escaped = str(concept_name).replace("'", "''")
    return f"concat('{escaped}:', {expr_sql})"


class JoinTable:
    """Mapping of a member onto a bridge table; `None` qualification flags are derived from the model."""

    def __init__(self, table_name, source_key, target_key, source_qualified=None, target_qualified=None,
                 index_keys=None):
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified
        self.index_keys = list(index_keys) if index_keys else []


def bridge_key_column_cannot_be_qualified(model, table_name, key_column):
    """True when the key column already exists with a non-string type, so it cannot hold "<Concept>:<pk>"."""
    if not table_name or not key_column:
        return False
    try:
        rows = model.con.execute(
            "SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?"
            " AND table_catalog = current_database() AND table_schema = current_schema()",
            [table_name, key_column],
        ).fetchall()
    except Exception:
        return False
    if not rows:
        return False
    return not _is_string_type(rows[0][0])


def resolve_bridge_qualification(model, mapping, source_concept_name, target_concept_name):
    """Return `mapping` with its unstated qualification flags derived; the caller's record is never changed."""
    if not isinstance(mapping, JoinTable):
        return mapping
    stated = getattr(mapping, "_stated_qualification", None)
    if stated is None:
        stated = (getattr(mapping, "source_qualified", None), getattr(mapping, "target_qualified", None))
    if stated[0] is not None and stated[1] is not None:
        return mapping

    def derive(stated_flag, concept_name, key_column):
        if stated_flag is not None:
            return stated_flag
        if not bridge_endpoint_is_qualified(model, concept_name):
            return False
        return not bridge_key_column_cannot_be_qualified(model, mapping.table_name, key_column)

    resolved = JoinTable(
        mapping.table_name,
        mapping.source_key,
        mapping.target_key,
        source_qualified=derive(stated[0], source_concept_name, mapping.source_key),
        target_qualified=derive(stated[1], target_concept_name, mapping.target_key),
        index_keys=list(getattr(mapping, "index_keys", None) or []),
    )
    resolved._stated_qualification = stated
    return resolved


def build_bridge_index_columns(declaration, table_name, mapping=None, reserved=None):
    """(column, SQL type) pairs of the declaration's index roles; records their names on `mapping` when given."""
    from .types import resolve_sql_type

    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    taken = {str(name).lower() for name in (reserved or ()) if name}
    columns = []
    for type_name, role in roles:
        if not role:
            continue
        if str(role).lower() in taken:
            declared_name = getattr(declaration, "name", None) or "?"
            raise ValueError(
                f"Relationship {declared_name!r} declares an index role {role!r}, but its bridge table {table_name!r} "
                "already has a column of that name (an endpoint key or the value). Index roles become real columns "
                "beside them, so the name has to be distinct -- rename the role in the reading."
            )
        taken.add(str(role).lower())
        sql_type = resolve_sql_type(type_name)
        _validate_sql_type(sql_type, f"{table_name}.{role}")
        columns.append((role, sql_type))
    if mapping is not None:
        mapping.index_keys = [column for column, _ in columns]
    return columns


def jt_mapping_string(mapping, prefix="JT", value_col=None):
    """The engine's mapping string of a bridge: base, then the "!", "#" and "@" suffixes, always in that order.

    The engine strips the suffixes from the end ("@", then "#", then "!"), so they are never appended elsewhere.
    """
    text = f"{prefix}:{mapping.table_name}:{mapping.source_key}:{mapping.target_key}"
    index_keys = getattr(mapping, "index_keys", None) or []
    if index_keys:
        text += "!" + ",".join(index_keys)
    if value_col:
        text += f"#{value_col}"
    source_qualified = bool(getattr(mapping, "source_qualified", False))
    target_qualified = bool(getattr(mapping, "target_qualified", False))
    if source_qualified or target_qualified:
        text += "@" + ("q" if source_qualified else "-") + ("q" if target_qualified else "-")
    return text
