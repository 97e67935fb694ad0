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


from .catalog import Catalog
from .parameter import Parameter
from .fivm import fivm_bulk_load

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
    "Decimal",
    "String",
    "Boolean",
    "Date",
    "DateTime",
    "Number",
    "Any",
    "Catalog",
    "path",
    "fivm_bulk_load",
]

# Load the submodule of the same name first, so that no later import rebinds the package attribute.
from . import path


def path(*args):
    """Global path pattern helper using the active model context."""
    from .query import get_active_model

    return get_active_model().path(*args)
