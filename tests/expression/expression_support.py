"""Stand-ins for the neighbouring modules the expression core imports at call time (concepts, members, patterns).

The expression core looks these classes up lazily, so installing small stand-in modules in `sys.modules` lets the
tests build concepts and members without a database or a model.
"""

import sys
import types as host_types

from veldra_duckdb.expression import BaseExpression, PropertyReference


class StubModel:
    def __init__(self):
        self.ref_counter = 0
        self._concepts = {}


class Concept(BaseExpression):
    def __init__(self, model, name, extends=()):
        self.model = model
        self._concept_name = name
        self.extends = list(extends)
        self.properties = {}
        model._concepts[name] = self

    def ref(self, alias=None):
        auto = alias is None
        if auto:
            self.model.ref_counter += 1
            alias = f"{self._concept_name}_{self.model.ref_counter}"
        reference = ConceptReference(self, alias)
        if auto:
            reference._auto_alias = True
        return reference

    def declare(self, name, member):
        member.name = name
        self.properties[name] = member
        setattr(self, name, PropertyReference(self, name, member))
        return member

    def __format__(self, format_spec):
        return "{Concept:" + self._concept_name + "}"

    __repr__ = __str__ = lambda self: format(self)


class ConceptReference(BaseExpression):
    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = alias
        self.is_optional = False

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(f"ConceptReference '{self.alias}' has no attribute '{name}'")
        concept = self.__dict__["concept"]
        for owner in [concept] + concept.extends:
            if name in owner.properties:
                return PropertyReference(self, name, owner.properties[name])
        raise AttributeError(f"Undeclared properties are not auto-created: {concept._concept_name}.{name}")

    def __repr__(self):
        return str(self.alias)


class Member:
    """Field bag standing in for a declared member object."""

    name = None
    is_concept_to_concept = False
    target_concept_name = None
    target_type = None
    extra_primitive_roles = ()

    def __init__(self, **fields):
        self.__dict__.update(fields)


class Property(Member):
    pass


class Relationship(Member):
    value_type = None
    is_primitive_valued = False
    _is_union_typed = False

    def __init__(self, **fields):
        self.properties = {}
        super().__init__(**fields)


class Pattern:
    def __init__(self, kind, *args):
        self.kind, self.args = kind, args

    def __rshift__(self, other):
        return Pattern("seq", self, other)

    def __rrshift__(self, other):
        return Pattern("seq", other, self)


def _module(name, **attributes):
    module = host_types.ModuleType(name)
    module.__dict__.update(attributes)
    return module


def _no_guard(*args):
    return None


STAND_INS = {
    "veldra_duckdb.concept": _module("veldra_duckdb.concept", Concept=Concept, ConceptReference=ConceptReference),
    "veldra_duckdb.property": _module(
        "veldra_duckdb.property",
        Property=Property,
        raise_if_extra_index_roles_called=_no_guard,
        raise_if_index_role_in_target_position=_no_guard,
        raise_if_weighted_binary_call_omits_value=_no_guard,
    ),
    "veldra_duckdb.relationship": _module("veldra_duckdb.relationship", Relationship=Relationship),
    "veldra_duckdb.rpq": _module(
        "veldra_duckdb.rpq",
        Label=lambda relationship, label=None: Pattern("label", relationship, label),
        star=lambda pattern: Pattern("repeat", pattern, 0, None),
        plus=lambda pattern: Pattern("repeat", pattern, 1, None),
        opt=lambda pattern: Pattern("repeat", pattern, 0, 1),
    ),
    "veldra_duckdb.path": _module(
        "veldra_duckdb.path", RepeatPattern=lambda relation, lo, hi: Pattern("repeat_pattern", relation, lo, hi)
    ),
}



def run_in_module(module_name, source, **names):
    """Run `source` (an expression) as code of the module `module_name` and return its value."""
    namespace = {"__name__": module_name, **names}
    return eval(compile(source, f"<{module_name}>", "eval"), namespace)


class PerBuilder:
    def __init__(self, *grouping):
        self.grouping = grouping


class SortKey:
    pass


class TopExpression:
    pass


class Query:
    def __init__(self, *projections):
        self.projections = list(projections)


class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        queries[0].model.ref_counter += 1

    def __getitem__(self, idx):
        return ("column", self, idx)


def install_query_stand_ins(monkeypatch):
    """Put stand-in aggregate-builder and query modules in place of the ones not built yet."""
    modules = {
        "veldra_duckdb.std.aggregates": dict(PerBuilder=PerBuilder, SortKey=SortKey, TopExpression=TopExpression),
        "veldra_duckdb.query": dict(Query=Query),
        "veldra_duckdb.union_query": dict(UnionQuery=UnionQuery),
    }
    for name, attributes in modules.items():
        module = host_types.ModuleType(name)
        module.__dict__.update(attributes)
        monkeypatch.setitem(sys.modules, name, module)
