"""Small stand-ins for models, concepts, members and the relationship module used by the resync tests."""

from __future__ import annotations

import threading
import types

from veldra_duckdb.compiler import catalog_sync


class ForeignKey:
    def __init__(self, column_name):
        self.column_name = column_name


class JoinTable:
    def __init__(self, table_name, source_key, target_key, source_qualified=None, target_qualified=None):
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified


class Relationship:
    """Marker base: members built from it count as relationships."""


def resolve_bridge_qualification(model, mapping, source_name, target_name):
    if mapping.source_qualified is not None and mapping.target_qualified is not None:
        return mapping
    return JoinTable(mapping.table_name, mapping.source_key, mapping.target_key,
                     bool(mapping.source_qualified), True)


def jt_mapping_string(mapping, prefix="JT", value_col=None):
    text = f"{prefix}:{mapping.table_name}:{mapping.source_key}:{mapping.target_key}"
    if value_col:
        text += f"#{value_col}"
    if mapping.source_qualified or mapping.target_qualified:
        text += "@" + ("q" if mapping.source_qualified else "-") + ("q" if mapping.target_qualified else "-")
    return text


def relationship_module():
    module = types.ModuleType("veldra_duckdb.relationship")
    for obj in (ForeignKey, JoinTable, Relationship, resolve_bridge_qualification, jt_mapping_string):
        setattr(module, obj.__name__, obj)
    return module


class Prop:
    """A plain or concept-valued property (never a relationship)."""

    is_primitive_valued = False

    def __init__(self, column_name=None, *, target=None, mapped_to=None, target_type=None, exists=True):
        self.column_name = column_name
        self.is_concept_to_concept = target is not None
        self.target_concept_name = target
        self.mapped_to = mapped_to
        self.target_type = target_type
        self.exists = exists

    def _column_exists(self, table, column):
        return self.exists


class Rel(Relationship):
    def __init__(self, target, mapped_to=None, *, column_name=None, fk_on_source=False, value_type=None,
                 value_column_name="", properties=None, algebraic=None, concept_bridges=None, source=None):
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.target_concept_name = target
        self.mapped_to = mapped_to
        self.column_name = column_name
        self.fk_on_source = fk_on_source
        self.value_type = value_type
        self.value_column_name = value_column_name
        self.properties = properties or {}
        if algebraic is not None:
            self._algebraic_properties = set(algebraic)
        if concept_bridges is not None:
            self._concept_bridges = concept_bridges
        self.source_concept_name = source

    def bridge_for(self, concept_name):
        return (getattr(self, "_concept_bridges", None) or {}).get(concept_name, self.mapped_to)


class ValueBridge:
    is_concept_to_concept = False
    is_primitive_valued = True
    column_name = None

    def __init__(self, table):
        self.table = table

    def primitive_bridge_mapping(self, concept_name):
        return f"JV:{self.table}_{concept_name.lower()}:id:value"


class Concept:
    def __init__(self, name, *, table=None, identity=None, extends=(), properties=None, cte=False):
        self._concept_name = name
        self.table_name = table or name.lower()
        self.extends = list(extends)
        self.properties = properties or {}
        self._identity = identity or {}
        if cte:
            self._is_cte_backed = True

    def get_identity_scheme(self):
        return dict(self._identity)


class PlanCache:
    def __init__(self):
        self.entries = {"q": "sql"}

    def clear(self):
        self.entries.clear()


class StubProxy:
    """Just enough of the connection proxy: statement lock, catalog-neutral execute, internal-clear flag."""

    def __init__(self, con):
        self._con = con
        self._lock = threading.RLock()
        self.statements = []
        self.internal_flags = []

    def statement_lock(self):
        return self._lock

    def execute(self, sql, *args):
        with self._lock:
            self.statements.append(sql)
            internal = self.__dict__.pop("_vesk_internal_catalog_clear", False)
            self.internal_flags.append(internal)
            result = self._con.execute(sql, *args)
            if "vesk_clear_catalog" in sql and not internal:
                catalog_sync.invalidate_sync_epoch()
            return result

    def execute_catalog_neutral(self, sql, *args):
        return self.execute(sql, *args)

    def _flush_pending_registrations(self):
        pass


class Model:
    def __init__(self, con, concepts=(), views=None, constraints=None):
        self.con = con
        self.concepts = list(concepts)
        self.views = views or {}
        self.constraints = constraints or {}
        self.datalog_rules = []
        self._extra_catalog_syncs = []
        self._plan_cache = PlanCache()
