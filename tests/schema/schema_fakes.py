"""Small stand-ins for the model, concepts, properties and neighbouring modules the schema sync reads."""

from __future__ import annotations

import importlib
import re
import sys
import types as pytypes
from typing import Any

import duckdb


class Role:
    """A primitive type role: only its SQL type matters to the schema sync."""

    def __init__(self, name: str, sql_type: str) -> None:
        self.name = name
        self.sql_type = sql_type

    def __repr__(self) -> str:
        return self.name


STRING = Role("String", "VARCHAR")
INTEGER = Role("Integer", "BIGINT")
FLOAT = Role("Float", "DOUBLE")


class RecordingProxy:
    """Runs statements on a DuckDB connection and records them; offers the proxy's flush hook."""

    def __init__(self, raw: duckdb.DuckDBPyConnection) -> None:
        self._con = raw
        self.statements: list[str] = []

    def execute(self, sql: str, *args: Any):
        self.statements.append(sql)
        return self._con.execute(sql, *args)

    def execute_catalog_neutral(self, sql: str, *args: Any):
        return self.execute(sql, *args)

    def _flush_pending_registrations(self) -> None:  # presence marks this as the proxy
        pass

    def ddl(self) -> list[str]:
        return [s for s in self.statements if s.startswith(("CREATE", "ALTER"))]


class FakeModel:
    def __init__(self, con: Any) -> None:
        self.con = con
        self._concepts: dict[str, Any] = {}
        self._schema_dirty = False


class FakeConcept:
    """A concept whose identity scheme is its own ``identify_by``, else its parents' merged."""

    def __init__(self, model: FakeModel, name: str, identify_by: dict | None = None,
                 extends: list | None = None, table_name: str | None = None, sync: bool = True) -> None:
        self.model = model
        self._concept_name = name
        self.table_name = table_name or name.lower()
        self.identify_by = dict(identify_by or {})
        self.extends = list(extends or [])
        self.properties: dict[str, Any] = {}
        self._synced = sync
        model._concepts[name] = self

    def get_identity_includes_type(self) -> bool:
        return False

    def get_identity_scheme(self) -> dict:
        if self.identify_by:
            return dict(self.identify_by)
        merged: dict = {}
        for parent in self.extends:
            merged.update(parent.get_identity_scheme())
        return merged


class FakeProperty:
    def __init__(self, model: FakeModel, name: str, source: str, target: str | None = None, *,
                 target_type: Any = None, column_name: str | None = None, mapped_to: Any = None,
                 required: bool = False, extra_primitive_roles: list | None = None) -> None:
        self.model = model
        self.name = name
        self.source_concept_name = source
        self.target_concept_name = target
        self.is_concept_to_concept = target is not None
        self.target_type = target_type
        self.column_name = column_name or (f"{name}_id" if target is not None and target_type is None else name)
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.extra_primitive_roles = list(extra_primitive_roles or [])

    def _column_exists(self, table_name: str, column_name: str) -> bool:
        rows = self.model.con._con.execute(
            "SELECT 1 FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) = lower(?)",
            [table_name, column_name],
        ).fetchall()
        return bool(rows)


_REGISTRATION_ARITY = {
    "vesk_register_concept": 4,
    "vesk_mark_concept_rows_keyed": 1,
    "vesk_register_property": 3,
    "vesk_register_relationship": 4,
    "vesk_register_fk": 4,
}


def _recorder(calls: list, fn: str, arity: int):
    # DuckDB reads the parameter count off the signature, so each arity gets its own function.
    if arity == 1:
        def record1(a) -> bool:
            calls.append((fn, a))
            return True
        return record1
    if arity == 3:
        def record3(a, b, c) -> bool:
            calls.append((fn, a, b, c))
            return True
        return record3

    def record4(a, b, c, d) -> bool:
        calls.append((fn, a, b, c, d))
        return True
    return record4


def flushed_registrations(model: FakeModel) -> list[tuple]:
    """Issue the model's pending batch against recording engine stand-ins; return (function, *args) rows."""
    from veldra_duckdb.catalog_batch import CatalogBatch

    batch = getattr(model, "_pending_catalog_batch", None) or CatalogBatch()
    engine = duckdb.connect()
    calls: list[tuple] = []
    for fn, arity in _REGISTRATION_ARITY.items():
        engine.create_function(fn, _recorder(calls, fn, arity), ["VARCHAR"] * arity, "BOOLEAN", side_effects=True)
    failures = batch.flush(engine)
    assert not failures, failures
    return calls


def table_columns(con: RecordingProxy, table: str) -> list[tuple[str, str, bool]]:
    """(name, type, notnull) per column, in table order."""
    rows = con._con.execute(f'PRAGMA table_info("{table}")').fetchall()
    return [(r[1], r[2], bool(r[3])) for r in rows]


def primary_key(con: RecordingProxy, table: str) -> list[str]:
    rows = con._con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'", [table]
    ).fetchall()
    return list(rows[0][0]) if rows else []


# --- neighbouring modules, installed only while the real ones are not importable ---------------------

def _types_module() -> pytypes.ModuleType:
    module = pytypes.ModuleType("veldra_duckdb.types")
    names = {r.name: r for r in (STRING, INTEGER, FLOAT)}

    def resolve_sql_type(target_type: Any, default: str = "VARCHAR") -> str:
        if target_type is None:
            return default
        if getattr(target_type, "sql_type", None) is not None:
            return target_type.sql_type
        match = re.match(r"Number\.size\((\d+)\s*,\s*(\d+)\)", str(target_type))
        if match:
            return f"DECIMAL({match.group(1)},{match.group(2)})"
        if target_type in names:
            return names[target_type].sql_type
        raise ValueError(f"Unrecognized primitive type name {target_type!r}.")

    module.resolve_sql_type = resolve_sql_type
    return module


def _expression_module() -> pytypes.ModuleType:
    module = pytypes.ModuleType("veldra_duckdb.expression")

    class PropertyReference:
        def __init__(self, concept_ref: Any, name: str, prop_obj: Any) -> None:
            self.concept_ref, self.name, self._name, self.prop_obj = concept_ref, name, name, prop_obj

    def declares_direct_supertype(child: Any, parent: Any) -> bool:
        return any(p is parent for p in (getattr(child, "extends", None) or []))

    module.PropertyReference = PropertyReference
    module.declares_direct_supertype = declares_direct_supertype
    return module


def _composite_key_module() -> pytypes.ModuleType:
    module = pytypes.ModuleType("veldra_duckdb.composite_key")

    def composite_key_sql(part_sqls: list[str]) -> str:
        parts = [f"replace(replace(CAST({p} AS VARCHAR), '\\', '\\\\'), '_', '\\_')" for p in part_sqls]
        return "CONCAT_WS('_', " + ", ".join(parts) + ")"

    module.composite_key_sql = composite_key_sql
    return module


def _property_module() -> pytypes.ModuleType:
    module = pytypes.ModuleType("veldra_duckdb.property")

    class ForeignKey:
        def __init__(self, column_name: str) -> None:
            self.column_name = column_name

    module.ForeignKey = ForeignKey
    return module


def _relationship_module() -> pytypes.ModuleType:
    module = pytypes.ModuleType("veldra_duckdb.relationship")

    class JoinTable:
        def __init__(self, table_name, source_key, target_key, source_qualified=None,
                     target_qualified=None, index_keys=None) -> None:
            self.table_name, self.source_key, self.target_key = table_name, source_key, target_key
            self.source_qualified, self.target_qualified = source_qualified, target_qualified
            self.index_keys = list(index_keys or [])

    def resolve_bridge_qualification(model, mapping, source_concept_name, target_concept_name):
        return mapping  # the tests state both flags

    def build_bridge_index_columns(declaration, table_name, mapping=None, reserved=None):
        taken = {str(r).lower() for r in (reserved or ()) if r}
        columns = []
        for type_name, role in declaration.extra_primitive_roles:
            if not role:
                continue
            if role.lower() in taken:
                raise ValueError(f"Relationship {declaration.name!r} declares an index role {role!r}, but its "
                                 f"bridge table {table_name!r} already has a column of that name")
            taken.add(role.lower())
            columns.append((role, _types_module().resolve_sql_type(type_name)))
        if mapping is not None:
            mapping.index_keys = [role for role, _ in columns]
        return columns

    def jt_mapping_string(mapping, prefix="JT", value_col=None):
        text = f"{prefix}:{mapping.table_name}:{mapping.source_key}:{mapping.target_key}"
        if mapping.index_keys:
            text += "!" + ",".join(mapping.index_keys)
        if value_col:
            text += "#" + value_col
        if mapping.source_qualified or mapping.target_qualified:
            text += "@" + ("q" if mapping.source_qualified else "-") + ("q" if mapping.target_qualified else "-")
        return text

    module.JoinTable = JoinTable
    module.resolve_bridge_qualification = resolve_bridge_qualification
    module.build_bridge_index_columns = build_bridge_index_columns
    module.jt_mapping_string = jt_mapping_string
    return module


STANDIN_MODULES = {
    "veldra_duckdb.types": _types_module,
    "veldra_duckdb.expression": _expression_module,
    "veldra_duckdb.composite_key": _composite_key_module,
    "veldra_duckdb.property": _property_module,
    "veldra_duckdb.relationship": _relationship_module,
}


def install_missing_neighbours(monkeypatch) -> None:
    for name, build in STANDIN_MODULES.items():
        try:
            importlib.import_module(name)
        except ImportError:
            monkeypatch.setitem(sys.modules, name, build())
