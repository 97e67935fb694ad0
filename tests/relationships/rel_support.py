"""Stand-ins for the model and concepts that relationship storage reads, and readers of its tables and queue.

The expression core (`expression`, `types`) is replaced by minimal stand-in modules only while those modules do not
exist yet; every other neighbouring module (catalog batch, column cache, schema sync, property grammar) is the real one.
"""

import importlib
import sys
import types as pytypes

import duckdb


def _stand_in_expression():
    module = pytypes.ModuleType("veldra_duckdb.expression")

    class BaseExpression:
        pass

    class Expression(BaseExpression):
        def __init__(self, left, op, right):
            self.left, self.op, self.right = left, op, right

    class AliasedExpression(BaseExpression):
        def __init__(self, expr, alias_name):
            self.expr, self.alias_name = expr, alias_name

    class PropertyReference(BaseExpression):
        def __init__(self, concept_ref, name, prop_obj):
            self.concept_ref, self.name, self._name, self.prop_obj = concept_ref, name, name, prop_obj

    class PropertyReferenceCall(BaseExpression):
        def __init__(self, prop_ref, target):
            self.prop_ref, self.target = prop_ref, target

    class RelationshipCall(BaseExpression):
        def __init__(self, rel, args):
            self.rel, self.args, self.is_optional = rel, tuple(args), False

    def caller_is_internal_ast_code():
        try:
            return sys._getframe(2).f_globals.get("__name__", "").startswith("veldra_duckdb")
        except Exception:
            return False

    def declares_direct_supertype(sub, concept):
        return any(parent is concept for parent in getattr(sub, "extends", None) or [])

    for value in (BaseExpression, Expression, AliasedExpression, PropertyReference, PropertyReferenceCall,
                  RelationshipCall, caller_is_internal_ast_code, declares_direct_supertype):
        setattr(module, value.__name__, value)
    return module


def _stand_in_types():
    module = pytypes.ModuleType("veldra_duckdb.types")

    class Type:
        def __init__(self, name, sql_type):
            self.name, self.sql_type = name, sql_type

    class PrimitiveReference:
        def __init__(self, type_obj, var_name=None):
            self.type_obj, self.var_name = type_obj, var_name

    roles = {name: Type(name, sql) for name, sql in (
        ("Float", "DOUBLE"), ("Integer", "BIGINT"), ("String", "VARCHAR"), ("Boolean", "BOOLEAN"),
        ("Date", "DATE"), ("DateTime", "TIMESTAMP"))}

    def resolve_primitive_type_name(name):
        if name in roles:
            return roles[name]
        raise ValueError(f"Unrecognized primitive type name {name!r}. Valid names: {', '.join(sorted(roles))}.")

    def resolve_sql_type(type_, default="VARCHAR"):
        if type_ is None:
            return default
        if getattr(type_, "sql_type", None):
            return type_.sql_type
        return resolve_primitive_type_name(type_).sql_type

    def resolve_type_role(value):
        return roles.get(value, value) if isinstance(value, str) else value

    module.Type, module.PrimitiveReference = Type, PrimitiveReference
    module.PRIMITIVE_TYPE_NAMES = roles
    module.resolve_primitive_type_name = resolve_primitive_type_name
    module.resolve_sql_type = resolve_sql_type
    module.resolve_type_role = resolve_type_role
    for name, role in roles.items():
        setattr(module, name, role)
    module.Any = Type("Any", "DOUBLE")
    return module


def install_missing_core():
    for name, build in (("veldra_duckdb.expression", _stand_in_expression), ("veldra_duckdb.types", _stand_in_types)):
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as err:
            if err.name != name:
                raise
            sys.modules[name] = build()


install_missing_core()

from veldra_duckdb import column_cache  # noqa: E402
from veldra_duckdb.expression import PropertyReference  # noqa: E402
from veldra_duckdb.relationship import Relationship  # noqa: E402


class _Proxy:
    """Runs statements on the raw connection; its flush hook makes registrations queue instead of issue."""

    def __init__(self, raw):
        self._con = raw
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append(sql)
        result = self._con.execute(sql) if params is None else self._con.execute(sql, params)
        if sql.lstrip().upper().startswith(("CREATE", "ALTER", "DROP")):
            column_cache.invalidate_all(self)
        return result

    execute_catalog_neutral = execute

    def _flush_pending_registrations(self):
        pass


class StandInModel:
    """The fields relationship storage reads of its model."""

    def __init__(self):
        self.con = _Proxy(duckdb.connect())
        self.ref_counter = 0
        self._schema_dirty = False
        self._concepts = {}

    def Concept(self, name, **kwargs):
        return StandInConcept(self, name, **kwargs)

    def Relationship(self, fstring, **kwargs):
        return Relationship(self, fstring, **kwargs)


class StandInConcept:
    """A concept as declaration builds it: table, inherited members, and syncs of members that wait for it."""

    def __init__(self, model, name, table_name=None, identify_by=None, extends=None, sync=True):
        self.model = model
        self._concept_name = name
        self.table_name = table_name or name.lower()
        self.identify_by = dict(identify_by or {})
        self.extends = list(extends or [])
        self.properties = {}
        self._synced = sync
        model._concepts[name] = self
        for parent in self.extends:
            for member_name, member in parent.properties.items():
                if member_name not in self.properties:
                    self.properties[member_name] = member
                    setattr(self, member_name, PropertyReference(self, member_name, member))
        if sync:
            self._create_table()
            for parent in self.extends:
                for member in list(parent.properties.values()):
                    member._sync_schema(self)
        for other in list(model._concepts.values()):
            if other is self:
                continue
            for member in list(other.properties.values()):
                if getattr(member, "is_concept_to_concept", False) and member.target_concept_name == name:
                    member._sync_schema(other)

    def _create_table(self):
        scheme = self.get_identity_scheme() or {"id": None}
        columns = ", ".join(f'"{key}" {getattr(role, "sql_type", None) or "VARCHAR"}' for key, role in scheme.items())
        keys = ", ".join(f'"{key}"' for key in scheme)
        self.model.con.execute(f'CREATE TABLE IF NOT EXISTS "{self.table_name}" ({columns}, PRIMARY KEY ({keys}))')

    def get_identity_includes_type(self):
        return False

    def get_identity_scheme(self):
        if self.identify_by:
            return dict(self.identify_by)
        scheme = {}
        for parent in self.extends:
            scheme.update(parent.get_identity_scheme())
        return scheme

    def __setattr__(self, name, value):
        if isinstance(value, Relationship):
            value.bind_name(self, name)
        else:
            object.__setattr__(self, name, value)

    def __format__(self, format_spec):
        return f"{{Concept:{self._concept_name}:{format_spec}}}" if format_spec else f"{{Concept:{self._concept_name}}}"


def registrations(model, fn):
    """Parameter tuples queued for engine function `fn`, in queue order."""
    batch = getattr(model, "_pending_catalog_batch", None)
    return list(batch._rows[fn].values()) if batch is not None else []


def columns(model, table):
    """(name, type) per column of `table`, in table order."""
    return [(row[1], row[2]) for row in model.con._con.execute(f'PRAGMA table_info("{table}")').fetchall()]


def primary_key(model, table):
    rows = model.con._con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'", [table]).fetchall()
    return list(rows[0][0]) if rows else []


def table_exists(model, table):
    return bool(model.con._con.execute("SELECT 1 FROM duckdb_tables() WHERE table_name = ?", [table]).fetchall())


def rows(model, table):
    return sorted(model.con._con.execute(f'SELECT * FROM "{table}"').fetchall(), key=repr)
