"""SQL statement lists of procedure statements: where a relation is stored, the source rows, and the DML over them.

A statement's right-hand side is compiled once into a query and materialised into a numbered temporary table
(``__rovik_src_<n>``, positional columns c0, c1, c2) before any write, so a relation computed from its own current
contents reads the old state throughout. Every name written into SQL goes through ``quote_identifier``.
"""

from __future__ import annotations

import itertools
from typing import Any

from ..loader_helpers import quote_identifier

JOIN_KINDS = frozenset({"weighted_join_table", "join_table", "value_join_table"})

# One counter for the whole process, so no two source tables of one connection share a name.
_tmp_name_counter = itertools.count()

_BARE_PROPERTY_CALL_MESSAGE = (
    "Bare (concept-less) Property calls must be declared inside a `with model.procedure(...) as p:` block, which "
    "auto-anchors them to a hidden singleton concept."
)
_KEYED_JOIN_UPSERT_MESSAGE = (
    "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- declare the relation as a "
    "weighted-binary Property/Relationship (2 concepts + 1 value) instead if you need a keyed value merge."
)
_CONSTRAINT_QUERY = (
    "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() WHERE table_name = ? AND "
    "constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
)


def _quoted_name(obj: Any) -> str:
    name = getattr(obj, "name", None)
    return repr(str(name)) if name is not None else str(obj)


def _or_name(column: Any, member: Any) -> Any:
    return column if column else member.name


# ----------------------------------------------------------------------------------------------------------------------
# Physical records.


def _concept_columns_record(kind: str, concept: Any, value_col: Any) -> dict:
    from .utils import get_pk_column

    return {"kind": kind, "table": concept.table_name, "pk_col": get_pk_column(concept), "value_col": value_col}


def _join_record(kind: str, mapping: Any) -> dict:
    return {"kind": kind, "table": mapping.table_name, "src_col": mapping.source_key, "tgt_col": mapping.target_key}


def _weighted_record(mapping: Any, value_col: Any) -> dict:
    record = _join_record("weighted_join_table", mapping)
    record["value_col"] = value_col
    return record


def resolve_relation_physical(relation: Any, model: Any) -> dict:
    """The physical record (``kind`` first, then table and column names) of a `Relationship` or `Property`.

    Raises ``ValueError`` for a weighted-binary member not stored in a join table, an edge-table property, or any
    other object.
    """
    from ..relationship import Property, Relationship

    if isinstance(relation, Relationship):
        return _resolve_relationship(relation, model)
    if isinstance(relation, Property):
        return _resolve_property(relation, model)
    raise ValueError(f"Unsupported relation type for procedural DML: {type(relation).__name__}")


def _resolve_relationship(rel: Any, model: Any) -> dict:
    from ..property import ForeignKey
    from ..relationship import JoinTable
    from .utils import get_pk_column

    mapping = getattr(rel, "mapped_to", None)
    if getattr(rel, "is_concept_to_concept", False) and getattr(rel, "value_type", None) is not None:
        if not isinstance(mapping, JoinTable):
            raise ValueError(
                f"Weighted-binary relationship {_quoted_name(rel)} must be JoinTable-mapped for procedural DML -- "
                "weighted-binary relations are always JoinTable-backed."
            )
        return _weighted_record(mapping, getattr(rel, "value_column_name", None) or "value")
    if rel.primitive_bridge_mapping():
        return _join_record("value_join_table", mapping)
    if isinstance(mapping, JoinTable):
        return _join_record("join_table", mapping)
    if getattr(rel, "target_concept_name", None) is None:
        concept = model._concepts[rel.source_concept_name]
        target_type = getattr(rel, "target_type", None)
        record = _concept_columns_record("flag_column", concept, _or_name(getattr(rel, "column_name", None), rel))
        record["is_boolean"] = target_type is not None and getattr(target_type, "sql_type", None) == "BOOLEAN"
        return record
    if isinstance(mapping, ForeignKey):
        # A key column on the target's table holds the source's key, in the row of the target.
        on_target = not getattr(rel, "fk_on_source", False) and rel.source_concept_name != rel.target_concept_name
        concept = model._concepts[rel.target_concept_name if on_target else rel.source_concept_name]
        return {"kind": "fk_column", "table": concept.table_name, "pk_col": get_pk_column(concept),
                "value_col": mapping.column_name, "on_target": on_target}
    table = f"rel_{rel.source_concept_name.lower()}_{rel.name}_{rel.target_concept_name.lower()}"
    return {"kind": "join_table", "table": table, "src_col": "source_id", "tgt_col": "target_id"}


def _resolve_property(prop: Any, model: Any) -> dict:
    from ..property import ForeignKey
    from ..relationship import JoinTable

    mapping = getattr(prop, "mapped_to", None)
    concept_to_concept = getattr(prop, "is_concept_to_concept", False)
    if concept_to_concept and getattr(prop, "target_type", None) is not None:
        if not isinstance(mapping, JoinTable):
            raise ValueError(
                f"Weighted-binary property {_quoted_name(prop)} must be JoinTable-mapped for procedural DML -- "
                "weighted-binary properties are always JoinTable-backed."
            )
        return _weighted_record(mapping, _or_name(prop.column_name, prop))
    roles = getattr(prop, "concepts_and_roles", None)
    if roles is not None and len(roles) > 2:
        raise ValueError(
            f"Ternary (edge-table) Property {_quoted_name(prop)} is not yet supported by the procedural rovik DSL."
        )
    concept = model._concepts[prop.source_concept_name]
    if concept_to_concept:
        if isinstance(mapping, JoinTable):
            return _join_record("join_table", mapping)
        value_col = mapping.column_name if isinstance(mapping, ForeignKey) else _or_name(prop.column_name, prop)
        return _concept_columns_record("fk_column", concept, value_col)
    return _concept_columns_record("scalar_column", concept, _or_name(prop.column_name, prop))


# ----------------------------------------------------------------------------------------------------------------------
# Consequences.


def extract_consequence(cons: Any) -> tuple:
    """The triple (relation object, source variable, value) that a relationship or property call writes."""
    from ..expression import PropertyReference
    from ..member_call import PropertyReferenceCall, RelationshipCall

    if isinstance(cons, PropertyReferenceCall):
        prop_ref = cons.prop_ref
        if not isinstance(prop_ref, PropertyReference):
            raise ValueError(_BARE_PROPERTY_CALL_MESSAGE)
        prop = prop_ref.prop_obj
        target = cons.target
        if _is_weighted(prop, "target_type") and isinstance(target, tuple) and len(target) == 2:
            target = (target[0], target[1])
        return prop, prop_ref.concept_ref, target
    if isinstance(cons, RelationshipCall):
        rel, args = cons.rel, tuple(cons.args)
        if len(args) == 3 and _is_weighted(rel, "value_type"):
            return rel, args[0], (args[1], args[2])
        if len(args) == 2:
            return rel, args[0], args[1]
        raise ValueError(
            f"Unsupported arity {len(args)} for relationship consequence {_quoted_name(rel)} in the procedural DML "
            "layer -- flag/scalar relations need an explicit value (e.g. `Frontier(node, True)`); a weighted-binary "
            "relation needs (source, target, value); higher-arity edge-properties are not yet supported."
        )
    raise ValueError(f"Unsupported consequence type for procedural DML: {type(cons).__name__}")


def _is_weighted(member: Any, value_field: str) -> bool:
    return bool(getattr(member, "is_concept_to_concept", False)) and getattr(member, value_field, None) is not None


# ----------------------------------------------------------------------------------------------------------------------
# Source select.


def _key_of(variable: Any) -> Any:
    from .utils import get_pk_column

    return getattr(variable, get_pk_column(variable))


def build_source_select(model: Any, filters: Any, cons: Any) -> tuple:
    """(relation, physical record, create statement, source table name) of an assign or upsert statement.

    The source query selects c0 (the source key), c1 (the value or the target key) and, for a weighted-binary
    relation, c2 (the value); concepts that no filter relates are joined as a cross product.
    """
    from ..expression_nodes import AliasedExpression
    from ..query import Query

    relation, source, value = extract_consequence(cons)
    phys = resolve_relation_physical(relation, model)
    columns = [_key_of(source)]
    kind = phys["kind"]
    if kind == "weighted_join_table":
        target, amount = value
        columns += [_key_of(target), amount]
    elif kind in ("flag_column", "scalar_column", "value_join_table"):
        columns.append(value)
    else:
        columns.append(_key_of(value))
    query = Query(model, list(filters))
    query.select(*(AliasedExpression(column, f"c{position}") for position, column in enumerate(columns)))
    query._allow_cross_join = True
    tmp_name = f"__rovik_src_{next(_tmp_name_counter)}"
    create_stmt = f"CREATE OR REPLACE TEMP TABLE {quote_identifier(tmp_name)} AS {query.to_sql()};"
    return relation, phys, create_stmt, tmp_name


# ----------------------------------------------------------------------------------------------------------------------
# DML builders.


def _clear_default_literal(phys: dict) -> str:
    if phys["kind"] == "flag_column" and phys.get("is_boolean", False):
        return "FALSE"
    return "NULL"


def _keyed_update(table: str, tmp: str, phys: dict) -> str:
    value_col = quote_identifier(phys["value_col"])
    pk_col = quote_identifier(phys["pk_col"])
    value, row = ("c0", "c1") if phys.get("on_target", False) else ("c1", "c0")
    return f"UPDATE {table} SET {value_col} = __src.{value} FROM {tmp} AS __src WHERE {table}.{pk_col} = __src.{row};"


def _clear_column(table: str, phys: dict) -> str:
    return f"UPDATE {table} SET {quote_identifier(phys['value_col'])} = {_clear_default_literal(phys)};"


def build_assign_sql(phys: dict, create_stmt: str, tmp_name: str) -> list:
    """Create, clear (delete the rows or reset the column), then write the source rows."""
    table, tmp = quote_identifier(phys["table"]), quote_identifier(tmp_name)
    kind = phys["kind"]
    if kind == "weighted_join_table":
        src, tgt, val = (quote_identifier(phys[k]) for k in ("src_col", "tgt_col", "value_col"))
        return [create_stmt, f"DELETE FROM {table};",
                f"INSERT INTO {table} ({src}, {tgt}, {val}) SELECT DISTINCT c0, c1, c2 FROM {tmp};"]
    if kind in JOIN_KINDS:
        # A link is a set: two paths that give the same pair store it once.
        src, tgt = quote_identifier(phys["src_col"]), quote_identifier(phys["tgt_col"])
        return [create_stmt, f"DELETE FROM {table};",
                f"INSERT INTO {table} ({src}, {tgt}) SELECT DISTINCT c0, c1 FROM {tmp};"]
    return [create_stmt, _clear_column(table, phys), _keyed_update(table, tmp, phys)]


def build_upsert_sql(phys: dict, create_stmt: str, tmp_name: str, arity: Any, model: Any) -> list:
    """Create, then merge the source rows by key; rows absent from the source stay as they are.

    Raises ``ValueError`` for a weighted-binary upsert whose arity is not 2 and for a join table without a key on
    exactly (source, target); ``NotImplementedError`` for a keyed upsert on a plain join table.
    """
    table, tmp = quote_identifier(phys["table"]), quote_identifier(tmp_name)
    kind = phys["kind"]
    if kind == "weighted_join_table":
        src, tgt, val = (quote_identifier(phys[k]) for k in ("src_col", "tgt_col", "value_col"))
        if arity != 2:
            raise ValueError(
                f"upsert on a weighted-binary relation ({phys['table']!r}) must use with_arity(2) (keyed on its "
                f"(src, tgt) pair) -- got arity {arity}."
            )
        _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
        return [create_stmt,
                f"INSERT INTO {table} ({src}, {tgt}, {val}) SELECT c0, c1, c2 FROM {tmp} ON CONFLICT ({src}, {tgt}) "
                f"DO UPDATE SET {val} = EXCLUDED.{val} WHERE {val} IS DISTINCT FROM EXCLUDED.{val};"]
    if kind in JOIN_KINDS:
        src, tgt = quote_identifier(phys["src_col"]), quote_identifier(phys["tgt_col"])
        if arity != 0:
            raise NotImplementedError(_KEYED_JOIN_UPSERT_MESSAGE)
        _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
        return [create_stmt,
                f"INSERT INTO {table} ({src}, {tgt}) SELECT c0, c1 FROM {tmp} ON CONFLICT ({src}, {tgt}) DO NOTHING;"]
    return [create_stmt, _keyed_update(table, tmp, phys)]


def build_empty_sql(phys: dict, model: Any) -> list:
    """Delete every row of a join kind, or reset a column kind's column (its rows stay)."""
    table = quote_identifier(phys["table"])
    if phys["kind"] in JOIN_KINDS:
        return [f"DELETE FROM {table};"]
    return [_clear_column(table, phys)]


def _validate_conflict_key(model: Any, table: str, key_cols: list) -> None:
    """Refuse an upsert whose table has no primary key or unique constraint on exactly ``key_cols``, in order."""
    rows = model.con.execute(_CONSTRAINT_QUERY, [table]).fetchall()
    for _constraint_type, columns in rows:
        if list(columns) == list(key_cols):
            return
    listed = "[" + ", ".join(repr(str(column)) for column in key_cols) + "]"
    raise ValueError(
        f"upsert(with_arity={len(key_cols)}) on {table!r} requires a UNIQUE/PRIMARY KEY constraint on exactly the "
        f"columns {listed}; none was found. Declare that constraint on the relation's backing table before upserting "
        "into it."
    )
