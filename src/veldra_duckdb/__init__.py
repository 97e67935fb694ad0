from .model import Model
from .concept import Concept
from .concept_union import concept_union
from .relationship import ForeignKey, JoinTable, Relationship, Property
from .types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):
    return Number.size(precision, scale)


from .semantic_helpers import (
    select, where, define, require, not_, not_sql, union, concat, intersect, except_, alias, distinct, data, New,
    rank_asc, rank_desc,
)

from .std import (
    strings, math, datetime, aggregates, alglib, regex, numbers, constraints, list_module, struct_module, json_module,
    blob_module, bitstring_module, map_module, union_module, geometry_module, enum_module, system_module,
)
from .catalog import Catalog

# The aggregate and number functions become package names under their own names (sum, min, max, hash, ...).
from .std import aggregates as _aggregates_module
from .std.aggregates import per

globals().update({name: getattr(_aggregates_module, name) for name in _aggregates_module.PUBLIC_NAMES})
from .std import numbers as _numbers_module

globals().update({name: getattr(_numbers_module, name) for name in _numbers_module.PUBLIC_NAMES})
from .std.math import least, greatest, log10, log2
from .std.strings import md5, sha256
from .parameter import Parameter
from .fivm import fivm_bulk_load
from .reasoners.graph import Graph
from .compiler.datalog_semiring import Semiring, TROPICAL, VITERBI, SPANNING, COUNTING, REAL

__all__ = [
    "Parameter",
    "Model",
    "Concept",
    "concept_union",
    "Property",
    "ForeignKey",
    "JoinTable",
    "Relationship",
    "Float",
    "Integer",
    "Int",
    "Int64",
    "Bool",
    "data",
    "New",
    "rank_asc",
    "rank_desc",
    "Decimal",
    "String",
    "Boolean",
    "Date",
    "DateTime",
    "Number",
    "Any",
    "select",
    "where",
    "define",
    "require",
    "not_",
    "not_sql",
    "union",
    "concat",
    "intersect",
    "except_",
    "alias",
    "distinct",
    "strings",
    "math",
    "datetime",
    "aggregates",
    "alglib",
    "regex",
    "numbers",
    "constraints",
    "list_module",
    "struct_module",
    "json_module",
    "blob_module",
    "bitstring_module",
    "map_module",
    "union_module",
    "geometry_module",
    "enum_module",
    "system_module",
    "Catalog",
    "per",
    "Graph",
    "path",
    "Semiring",
    "TROPICAL",
    "VITERBI",
    "SPANNING",
    "COUNTING",
    "REAL",
    "least",
    "greatest",
    "log10",
    "log2",
    "md5",
    "sha256",
    "fivm_bulk_load",
    *_aggregates_module.PUBLIC_NAMES,
    *_numbers_module.PUBLIC_NAMES,
]

# Load the submodule of the same name first, so that no later import rebinds the package attribute.
from . import path


def path(*args):  # noqa: F811 (the function replaces the submodule's binding on purpose, see above)
    """Global path pattern helper using the active model context."""
    from .query import get_active_model

    return get_active_model().path(*args)
