"""Primitive type roles, their DuckDB column types, primitive query variables and the type resolvers.

Roles compare and hash by identity: the module-level singletons are the canonical roles.
"""

from .expression import BaseExpression, Expression, caller_is_internal_ast_code


class Type:
    """A primitive type role: `name` as readings write it, `sql_type` the DuckDB column type of its values."""

    def __init__(self, name, sql_type):
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias=None):
        """Return a new query variable over values of this role, named `alias` or "val_ref_<8 random hex digits>"."""
        if alias is None:
            import uuid

            alias = "val_ref_" + uuid.uuid4().hex[:8]
        return PrimitiveReference(self, alias)

    def __str__(self):
        return "{Primitive:" + self.name + "}"

    def __repr__(self):
        return self.name

    def __format__(self, format_spec):
        if format_spec:
            return "{Primitive:" + self.name + ":" + format_spec + "}"
        return "{Primitive:" + self.name + "}"


class NumberType:
    """Factory of decimal roles: `Number.size(10, 2)` is the role "Number.size(10,2)" stored as DECIMAL(10,2)."""

    def size(self, precision, scale):
        # No blank after the comma: a reading accepts only letters, digits and _.,() in a placeholder's type name.
        return Type(f"Number.size({precision},{scale})", f"DECIMAL({precision},{scale})")


Float = Type("Float", "DOUBLE")
Integer = Type("Integer", "BIGINT")
String = Type("String", "VARCHAR")
Boolean = Type("Boolean", "BOOLEAN")
Date = Type("Date", "DATE")
DateTime = Type("DateTime", "TIMESTAMP")
Any = Type("Any", "DOUBLE")
Number = NumberType()

PRIMITIVE_TYPE_NAMES = {
    "Float": Float,
    "Integer": Integer,
    "String": String,
    "Boolean": Boolean,
    "Date": Date,
    "DateTime": DateTime,
}

_NUMBER_SIZE_PREFIX = "Number.size("
_NUMBER_SIZE_PATTERN = r"Number\.size\((\d+)\s*,\s*(\d+)\)"
_NUMBER_SIZE_RE = None


class PrimitiveReference(BaseExpression):
    """A query variable ranging over values of the role `type_obj`, identified by its name `var_name`.

    The package's own code finds two variables of one name equal; user code comparing them builds an equality node.
    """

    __visit_name__ = "primitive_reference"

    def __init__(self, type_obj, alias):
        self.type_obj = type_obj
        self.var_name = alias

    def __eq__(self, other):
        if other is self:
            return True
        if isinstance(other, PrimitiveReference) and caller_is_internal_ast_code():
            return self.var_name == other.var_name
        return Expression(self, "=", other)

    def __hash__(self):
        return hash(self.var_name)

    def _dedup_key(self):
        return ("PrimitiveReference", self.var_name)

    def __repr__(self):
        return f"{self.var_name}"

    def __format__(self, format_spec):
        placeholder = "{Primitive:" + self.type_obj.name + ":" + self.var_name
        if format_spec:
            placeholder += ":" + format_spec
        return placeholder + "}"


def resolve_primitive_type_name(name):
    """Return the role named `name` (case-sensitive); ValueError with the valid names and a close suggestion else."""
    import difflib

    if isinstance(name, str) and name in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[name]
    suggestions = difflib.get_close_matches(name, list(PRIMITIVE_TYPE_NAMES), n=1) if isinstance(name, str) else []
    hint = f" Did you mean {suggestions[0]!r}?" if suggestions else ""
    valid = ", ".join(sorted(PRIMITIVE_TYPE_NAMES))
    raise ValueError(f"Unrecognized primitive type name {name!r}.{hint} Valid names: {valid}.")


def resolve_sql_type(target_type, default="VARCHAR"):
    """Return the SQL type of a member's target type: a role, a role name, "Number.size(P,S)" or "Any".

    `default` applies to None only; an unrecognised type raises the ValueError of `resolve_primitive_type_name`.
    """
    import re

    if target_type is None:
        return default
    if hasattr(target_type, "sql_type"):
        return target_type.sql_type
    if isinstance(target_type, str):
        if target_type.startswith(_NUMBER_SIZE_PREFIX):
            match = re.match(_NUMBER_SIZE_PATTERN, target_type)
            if match:
                return f"DECIMAL({match.group(1)},{match.group(2)})"
        if target_type == "Any":
            return "DOUBLE"
    return resolve_primitive_type_name(target_type).sql_type


def resolve_type_role(value):
    """Return the role a type name or "Number.size(P,S)" text stands for, or `value` unchanged; never raises."""
    global _NUMBER_SIZE_RE
    if not isinstance(value, str):
        return value
    if value in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[value]
    if not value.startswith(_NUMBER_SIZE_PREFIX):
        return value
    if _NUMBER_SIZE_RE is None:
        import re

        _NUMBER_SIZE_RE = re.compile("^" + _NUMBER_SIZE_PATTERN + "$")
    match = _NUMBER_SIZE_RE.fullmatch(value)
    if match is None:
        return value
    return Type(value, f"DECIMAL({match.group(1)},{match.group(2)})")
