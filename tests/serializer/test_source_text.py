"""Exact text AST of row sources that are not plain concepts: primitive variables, data frames and their columns,
nested queries and their columns, path accessors, path traversals and the regular-path-query marker.

Path objects whose classes the path module does not define yet are stood in for by small classes of the same name
(the serializer recognises them by class name)."""

import types

import pandas as pd
import pytest

from veldra_duckdb import union, where
from veldra_duckdb.compiler import ast_serializer
from veldra_duckdb.compiler.ast_serializer import serialize_node
from veldra_duckdb.concept import ConceptReference
from veldra_duckdb.types import Integer, PrimitiveReference
from veldra_duckdb.wrapper import DataColumnReference, DataFrameWrapper


class PathTraversal(ConceptReference):
    def __init__(self, concept, alias, pattern):
        super().__init__(concept, alias)
        self.pattern = pattern


class RpqPathResult(ConceptReference):
    def __init__(self, concept, alias, query):
        super().__init__(concept, alias)
        self.query = query


class PathTraversalNodeAt:
    __visit_name__ = "path_node_at"

    def __init__(self, traversal):
        self.traversal = traversal


class PathRelationshipFieldsFieldIndex(PathTraversalNodeAt):
    pass


class _Pattern:
    def __init__(self, regex, specs):
        self.regex, self.specs = regex, specs

    def to_regex_string(self):
        return self.regex

    def collect_relationship_specs(self):
        return list(self.specs)

    def symbol_table(self):
        # One symbol per label, shown as itself.
        return self.regex, [(label, label, source, name) for label, source, name in self.specs]


def _rpq_query(**fields):
    base = dict(
        pattern=_Pattern("`knows`", [("knows", "Person", "knows")]), end=None, selector_name="ANY_SHORTEST", k=0,
        restrictor="WALK", model=None, start_values=[], start_concept_name=None, start_concept_obj=None,
        start_where=None, start_pk_prop=None,
    )
    base.update(fields)
    return types.SimpleNamespace(**base)


@pytest.fixture
def stub(shop):
    """A stub concept for walk variables, and a repeated relationship."""
    walk_concept = shop.model.Concept("path_var_q0_tbl", sync=False)
    return walk_concept


def test_primitive_variable(shop):
    assert serialize_node(PrimitiveReference(Integer, "val_ref_0a1b2c3d")) == "[0,val_ref_0a1b2c3d,Primitive]"


@pytest.mark.parametrize(
    ("wrapper_name", "scan", "column"),
    [("df_3", "[0,df_3,df_3]", "[1,amount,df_3]"), (None, "[0,,]", "[1,amount,]"), ("odd name", "[0,odd%20name,odd%20name]", "[1,amount,odd%20name]")],
)
def test_frames_and_their_columns(wrapper_name, scan, column):
    wrapper = DataFrameWrapper(pd.DataFrame({"amount": [1], "name": ["x"]}), wrapper_name)
    assert serialize_node(wrapper) == scan
    assert serialize_node(DataColumnReference(wrapper, "amount")) == column


def test_nested_query_and_its_columns(shop):
    p, q = shop.Person.ref(), shop.Person.ref()
    inner = where(p.age > 1).select(p.name, p.age, PrimitiveReference(Integer, "val_ref_00000001"))
    assert serialize_node(inner) == ast_serializer._WRITER.write_query(inner)
    assert serialize_node(_column(inner, 1)) == "[1,col_1," + inner.alias + "]"
    assert serialize_node(_column(inner, 2)) == "[1,val_ref_00000001," + inner.alias + "]"
    u = union(where(p.age > 1).select(p.name), where(q.age < 1).select(q.age))
    u.set_op = "UNION ALL"
    u.alias = "union all_5"
    # Read by its place, named as the union names it.
    assert serialize_node(u[0]) == "[7,name,name,[1,col_0,union%20all_5]]"
    assert serialize_node(u).startswith("[17,,UNION%20ALL,[9,")


def _column(query, idx):
    from veldra_duckdb.query import QueryColumnReference

    return QueryColumnReference(query, idx)


def test_a_query_subclass_under_another_name_is_written_as_text(shop):
    from veldra_duckdb.query import Query

    class Special(Query):
        def __str__(self):
            return "special"

    query = Special(shop.model)
    assert serialize_node(query) == "[5,,special]"


@pytest.mark.parametrize(
    ("accessor", "column"), [(PathTraversalNodeAt, "node_id"), (PathRelationshipFieldsFieldIndex, "fidx")]
)
def test_path_accessors_read_their_column(shop, stub, accessor, column):
    traversal = PathTraversal(stub, "path_var_q0", None)
    assert serialize_node(accessor(traversal)) == f"[1,{column},path_var_q0]"


def test_path_traversal_between_two_references(shop, stub):
    a, b = shop.Person.ref("Person_1"), shop.Person.ref("Person_2")
    repeat = types.SimpleNamespace(relation=shop.Person.manages, min_hops=1, max_hops=4)
    walk = PathTraversal(stub, "path_var_q0", types.SimpleNamespace(args=[a, repeat, b]))
    assert serialize_node(walk) == (
        "[0,path_var_q0,path_var_q0_tbl[16,manages,1,[5,,4][5,,Person][5,,Person][5,,Person_1][5,,Person_2]]]"
    )
    walk.optional()
    assert serialize_node(walk).endswith("[5,,Person_2]][5,optional,true]]")


def test_path_traversal_over_one_relationship_takes_its_ends(shop, stub):
    repeat = types.SimpleNamespace(relation=shop.Person.employer, min_hops=2, max_hops=2)
    walk = PathTraversal(stub, "path_var_q0", types.SimpleNamespace(args=[repeat]))
    assert serialize_node(walk) == (
        "[0,path_var_q0,path_var_q0_tbl[16,employer,2,[5,,2][5,,Person][5,,Company][5,,person][5,,company]]]"
    )


def test_path_traversal_with_a_malformed_pattern_is_refused(shop, stub):
    walk = PathTraversal(stub, "path_var_q0", types.SimpleNamespace(args=[1, 2]))
    with pytest.raises(AttributeError, match="has 2 arguments"):
        serialize_node(walk)


@pytest.mark.parametrize(
    ("fields", "children"),
    [
        pytest.param(
            dict(start_values=[1, 2]),
            "[5,,ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,1][5,,2][16,knows,Person,[5,,knows]]",
            id="literal-start",
        ),
        pytest.param(
            dict(start_values=["", "a,b[1]", 2.5, True, 1e16]),
            "[5,,ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,][5,,a%2Cb%5B1%5D][5,,2.5][5,,True][5,,1e%2B16]"
            "[16,knows,Person,[5,,knows]]",
            id="start-values-each-own-node",
        ),
        pytest.param(
            dict(start_concept_name="Person", selector_name="SHORTEST_K", k=3, restrictor="TRAIL",
                 pattern=_Pattern("`works at`", [("works at", None, "works_at"), ("knows", "Person", "knows")])),
            "[5,,SHORTEST_K][5,,3][5,,TRAIL][16,,][16,,Person][5,,][16,works%20at,,[5,,works_at]]"
            "[16,knows,Person,[5,,knows]]",
            id="concept-start",
        ),
    ],
)
def test_path_query_marker(shop, stub, fields, children):
    result = RpqPathResult(stub, "rpq_var_q1", _rpq_query(**fields))
    regex = fields.get("pattern", _Pattern("`knows`", [])).regex
    assert serialize_node(result) == (
        "[0,rpq_var_q1,path_var_q0_tbl[16,__vesk_rpq__," + ast_serializer.escape(regex) + "," + children + "]]"
    )


def test_path_query_marker_names_its_end(shop, stub):
    end = shop.Person.ref("Person_2")
    result = RpqPathResult(stub, "rpq_var_q1", _rpq_query(end=end))
    assert "[16,Person_2,Person][16,,]" in serialize_node(result)


def test_path_query_start_filter_is_compiled_into_the_marker(shop, stub):
    compiled = []

    class _StartQuery:
        def __init__(self, projection):
            self.projection = projection

        def where(self, condition):
            self.condition = condition
            return self

        def to_sql(self):
            compiled.append((self.projection, self.condition))
            return "SELECT id FROM person WHERE age > 1"

    start = shop.Person
    condition = start.age > 1
    query = _rpq_query(
        start_concept_name="Person", start_concept_obj=start, start_where=condition, start_pk_prop="id",
        model=types.SimpleNamespace(select=_StartQuery),
    )
    text = serialize_node(RpqPathResult(stub, "rpq_var_q1", query))
    assert "[16,,Person][5,,SELECT%20id%20FROM%20person%20WHERE%20age%20%3E%201][16,knows" in text
    assert len(compiled) == 1 and compiled[0][1] is condition
