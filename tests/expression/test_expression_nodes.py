"""Node classes: fields, text forms, placeholder construction and DistinctExpression.to_sql."""

import pytest

from veldra_duckdb import expression as ex
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.parameter import Parameter
from veldra_duckdb.types import Integer, PrimitiveReference

T = ex.FunctionCallExpression("t", [])


@pytest.mark.parametrize(
    ("node", "text"),
    [
        (ex.Expression(T, "+", 1), "(t() + 1)"),
        (ex.Expression(T, "=", "abc"), "(t() = abc)"),
        (ex.DistinctExpression(()), "DISTINCT "),
        (ex.DistinctExpression((T, 2)), "DISTINCT t(), 2"),
        (ex.FunctionCallExpression("now", []), "now()"),
        (ex.FunctionCallExpression("clip", [T, 0, "x"]), "clip(t(), 0, x)"),
        (ex.AliasedExpression(T, "total"), "t() AS total"),
        (ex.PresenceExpression(T), "(t() IS NOT NULL)"),
        (ex.NegatedExpression(ex.Expression(T, ">", 25)), "NOT ((t() > 25))"),
        (ex.ExistsExpression(AggregateExpression("COUNT", T), negate=False), "(COUNT(t()) != 0)"),
        (ex.PropertyReferenceCall(T, (1, "b")), "t()((1, 'b'))"),
        (ex.PropertyReferenceCall(T, True), "t()(True)"),
    ],
)
def test_text_forms(node, text):
    assert repr(node) == text
    assert str(node) == text


@pytest.mark.parametrize(
    ("cls", "placeholders"),
    [
        (ex.Expression, (None, None, None)),
        (ex.ExistsExpression, (None, False)),
        (ex.AliasedExpression, (None, None)),
        (ex.PresenceExpression, (None,)),
        (ex.DistinctExpression, ([],)),
        (ex.FunctionCallExpression, (None, [])),
        (ex.NegatedExpression, (None,)),
        (ex.PropertyReferenceCall, (None, None)),
        (ex.RelationshipCall, (None, [])),
        (ex.PropertyReference, (None, None, None)),
        (AggregateExpression, ("SUM", None)),
        (PrimitiveReference, (None, None)),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_constructors_accept_clone_placeholders(cls, placeholders):
    node = cls(*placeholders)
    assert type(node) is cls


def test_constructors_store_the_very_objects_in_field_order():
    items = [T]
    node = ex.FunctionCallExpression("f", items)
    assert node.args is items
    reference = ex.PropertyReference("src", "total", "member")
    assert list(vars(reference)) == ["concept_ref", "name", "_name", "prop_obj"]
    assert (reference._name, reference.prop_obj) == ("total", "member")


class _Query:
    def __init__(self, sql):
        self.sql = sql

    def to_sql(self):
        return self.sql


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("  select a from t", "SELECT DISTINCT a from t"),
        ("SELECT a, b FROM t WHERE x = 'select '", "SELECT DISTINCT a, b FROM t WHERE x = 'select '"),
        ("WITH q AS (SELECT 1) SELECT * FROM q", "WITH q AS (SELECT 1) SELECT * FROM q"),
        ("SELECT\na FROM t", "SELECT\na FROM t"),
        pytest.param("select distinct a from t", "select distinct a from t", id="already-distinct"),
    ],
)
def test_distinct_to_sql_wraps_the_leading_select(sql, expected):
    assert ex.DistinctExpression((_Query(sql),)).to_sql() == expected


@pytest.mark.parametrize("exprs", [(), (_Query("SELECT 1"), _Query("SELECT 2")), (ex.Expression(1, "+", 2),)])
def test_distinct_to_sql_needs_exactly_one_query(exprs):
    with pytest.raises(NotImplementedError, match="only supported on DistinctExpression wrapping a Query"):
        ex.DistinctExpression(exprs).to_sql()


def test_text_form_of_nodes_over_type_objects_uses_their_format_hook():
    variable = Integer.ref("age")
    assert repr(ex.Expression(variable, ">", Parameter("k"))) == "({Primitive:Integer:age} > Parameter(k))"


@pytest.mark.parametrize(
    "name",
    ["caller_is_internal_ast_code", "declares_direct_supertype", "_contains_isin_with_none", "_get_model",
     "_build_concept_ref", "_resolve_navigated_endpoints", "_names_this_propertys_own_concept"],
)
def test_helpers_are_reachable_through_the_expression_module(name):
    assert callable(getattr(ex, name))
