"""The builders never truth-test nodes: each one runs with nodes in lists, tuples, sets and dicts."""

import sys
import types as host_types

import pytest
from expression_support import Concept, ConceptReference, Property, Relationship, StubModel

from veldra_duckdb import dsl_validation as dv
from veldra_duckdb import expression as ex
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.parameter import Parameter


@pytest.fixture(autouse=True)
def library_modules(monkeypatch):
    for name, cls in (("veldra_duckdb.std.aggregates", "PerBuilder"), ("veldra_duckdb.query", "Query")):
        module = host_types.ModuleType(name)
        setattr(module, cls, type(cls, (), {}))
        if cls == "PerBuilder":
            module.SortKey = module.TopExpression = type("Other", (), {})
        monkeypatch.setitem(sys.modules, name, module)


def _world():
    model = StubModel()
    base = Concept(model, "Base")
    person = Concept(model, "Person", extends=[Concept(model, "Other"), base])
    person.declare("friend", Relationship(is_concept_to_concept=True, target_concept_name="Person"))
    person.declare("age", Property(target_type="Integer"))
    person.declare("score", Property(target_type="Float", extra_primitive_roles=[(None, "day")]))
    p, q = ConceptReference(person, "p"), ConceptReference(person, "q")
    return person, p, q, [p.age, q.age, Parameter("k"), person]


BUILDERS = {
    "isin": lambda c, p, q, nodes: p.age.isin(nodes),
    "not_in": lambda c, p, q, nodes: p.age.not_in(nodes),
    "not_in-set": lambda c, p, q, nodes: p.age.not_in(set(nodes)),
    "negated-isin": lambda c, p, q, nodes: ~(p.age.isin(tuple(nodes)) & (p.age > 1)),
    "function-call": lambda c, p, q, nodes: ex.FunctionCallExpression("f", nodes),
    "aggregate": lambda c, p, q, nodes: AggregateExpression("SUM", p.age).per(*nodes).where(*nodes),
    "exists": lambda c, p, q, nodes: ex.ExistsExpression(AggregateExpression("COUNT", c), False).per(*nodes),
    "relationship-call": lambda c, p, q, nodes: c.friend(p, q),
    "navigated-endpoint": lambda c, p, q, nodes: ex.RelationshipCall(c.properties["friend"], (p, q.friend)),
    "traversal": lambda c, p, q, nodes: p.friend(q),
    "indexed-call": lambda c, p, q, nodes: p.score(nodes[2], nodes[0]),
    "own-concept": lambda c, p, q, nodes: ex._names_this_propertys_own_concept(c.age, nodes[3]),
    "navigation": lambda c, p, q, nodes: p.friend.age,
    "supertype-scan": lambda c, p, q, nodes: ex.declares_direct_supertype(c, c.extends[1]),
    "validators": lambda c, p, q, nodes: [
        dv.reject_none(nodes, "where"), dv.reject_per_builder(nodes), dv.reject_sort_key_or_distinct(nodes),
        dv.reject_multiple_top_filters(nodes), dv.normalize_single_value_query_argument(nodes[0], "sum"),
        dv.reject_non_numeric_property(nodes[0], "sum_over")],
    "keyed-by-node": lambda c, p, q, nodes: {node: index for index, node in enumerate(nodes + [p.age == 1])},
}


@pytest.mark.parametrize("build", BUILDERS.values(), ids=BUILDERS.keys())
def test_builders_never_truth_test_nodes(build):
    build(*_world())
