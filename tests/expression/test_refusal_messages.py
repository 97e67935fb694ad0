"""Every refusal of the expression core, with its exception type and exact message."""


import pytest
from expression_support import (
    Concept, ConceptReference, PerBuilder, Property, Query, Relationship, SortKey, StubModel, TopExpression,
    install_query_stand_ins,
)

from veldra_duckdb import dsl_validation as dv
from veldra_duckdb import expression as ex
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.parameter import Parameter
from veldra_duckdb.types import Integer, resolve_primitive_type_name

x = ex.FunctionCallExpression("x", [])


def _members():
    model = StubModel()
    a, b = Concept(model, "A"), Concept(model, "B")
    a.declare("qty", Property(target_type="Float", extra_primitive_roles=[(Integer, "day"), (Integer, "hour")]))
    a.declare("rate", Relationship(is_concept_to_concept=True, value_type="Float", extra_primitive_roles=[(Integer, "day")]))
    a.declare("price", Property(target_type="Float"))
    a.declare("via", Relationship(is_concept_to_concept=True, target_concept_name="B", _is_union_typed=True))
    a.declare("knows", Relationship(is_concept_to_concept=True, target_concept_name="B"))
    return a, ConceptReference(a, "a"), ConceptReference(b, "b")


A, a_ref, b_ref = _members()


@pytest.fixture(autouse=True)
def library_stand_ins(monkeypatch):
    install_query_stand_ins(monkeypatch)


REFUSALS = [
    (lambda: bool(x), TypeError,
     "Veldra expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the operand(s), which "
     "can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for not: (a & b) not (a and b), "
     "(a | b) not (a or b), not_(a)/~a not (not a)."),
    (lambda: x.isin("abc"), TypeError, "isin() requires a list/tuple/set/frozenset, got str"),
    (lambda: x.not_in(range(2)), TypeError, "not_in() requires a list/tuple/set/frozenset, got range"),
    (lambda: x.not_in([1, None]), ValueError,
     "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches no rows at all (NULL "
     "comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' means. Drop None from "
     "the list first, e.g. not_in([v for v in values if v is not None])."),
    (lambda: ~(x + 1), TypeError,
     "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` -- always "
     "parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a comparison, &/|-combination, or "
     "Boolean property/relationship) -- not_(...) has no precedence trap and is the safer default."),
    (lambda: ex.NegatedExpression(x.isin([None]), strict_sql=True), ValueError,
     "this negates an isin([...]) call whose list contains None with SQL's NOT (not_sql) -- SQL's NOT IN with a NULL "
     "in the list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what "
     "'exclude these values' means. Drop None from the list first, e.g. isin([v for v in values if v is not None]), "
     "or negate it with not_(...), which keeps every row the isin does not."),
    (lambda: ex.DistinctExpression(()).to_sql(), NotImplementedError,
     "to_sql is only supported on DistinctExpression wrapping a Query object"),
    (lambda: A.price.amount, AttributeError, "PropertyReference 'price' has no attribute 'amount'"),
    (lambda: A.price.relationship_path, AttributeError, "PropertyReference has no attribute 'relationship_path'"),
    (lambda: A.price.ref("p"), ValueError, "Target concept 'None' not found for property reference path"),
    (lambda: a_ref.qty(1), TypeError,
     "'qty' is indexed by day, hour, so the dotted form takes 3 arguments (2 index value(s), value); 1 was given."),
    (lambda: a_ref.qty(1, 2, 3, 4), TypeError,
     "'qty' is indexed by day, hour, so it takes 4 arguments called directly (source, 2 index value(s), value) or 3 "
     "called on an instance (2 index value(s), value); 4 were given."),
    (lambda: a_ref.rate(b_ref, 1), TypeError,
     "'rate' is a weighted-binary relation indexed by day, so it takes 4 arguments called directly (source, target, "
     "1 index value(s), value) or 3 called on an instance (target, 1 index value(s), value); 2 were given."),
    (lambda: A.via.star(), NotImplementedError,
     "'via'.star() -- RPQ traversal through a concept_union(...)-typed relationship is not supported yet"),
    (lambda: A.knows.repeat(0), ValueError,
     ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or more' or .repeat(0, N) for "
     "a bounded range"),
    (lambda: AggregateExpression("SUM", "amount"), TypeError,
     "sum('amount') received a bare string -- that's SQL syntax, not Veldra; a string literal never identifies rows "
     "to aggregate over (extract_variables can't resolve one to a concept, so it silently compiles with no FROM "
     "clause at all). Pass the concept or property directly instead, e.g. sum(Sale)."),
    (lambda: dv.reject_none([None], "per"), ValueError,
     "per(...) received None where a Veldra expression/column was expected -- check for a variable that was never "
     "assigned, or a typo'd attribute access that silently returned None."),
    (lambda: dv.reject_non_numeric_property(ex.PropertyReference(None, "title", Property(target_type="String")),
                                            "cumsum_asc"), ValueError,
     "cumsum_asc(...) requires a numeric argument to sum; 'title' is a String property -- running sums only make "
     "sense over numeric quantities."),
    (lambda: AggregateExpression("SUM", x).per(PerBuilder()), ValueError,
     ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was expected -- "
     ".per(...)'s argument is always the raw column(s) to group by, not another grouping object. Did you mean to "
     "pass the column directly instead of wrapping it in per(...)?"),
    (lambda: AggregateExpression("Avg", Query(x, x)), ValueError,
     "avg(<query>) requires the query to select exactly one column -- got 2. A query with no .select(...) "
     "implicitly projects every column of its base concept, which has no single well-defined value to avg. Select "
     "the one column you mean, e.g. avg(where(...).select(SomeConcept.some_property))."),
    (lambda: dv.reject_sort_key_or_distinct([x, SortKey()]), ValueError,
     "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was expected -- "
     "asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() argument."),
    (lambda: dv.reject_sort_key_or_distinct([ex.DistinctExpression((x,))]), ValueError,
     "where(...) received a distinct(...) expression where a boolean filter condition was expected -- "
     "distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) or as a top-level select() "
     "projection, not as a where() argument."),
    (lambda: dv.reject_multiple_top_filters([TopExpression(), x, TopExpression()]), ValueError,
     "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only the first is "
     "honored, silently ignoring the rest, so this is rejected instead. Use a single top(k, ...)/bottom(k, ...) "
     "call to combine sorting and limiting in one filter."),
    (lambda: resolve_primitive_type_name("Int"), ValueError,
     "Unrecognized primitive type name 'Int'. Did you mean 'Integer'? Valid names: Boolean, Date, DateTime, Float, "
     "Integer, String."),
    (lambda: Parameter("1x"), ValueError,
     "Parameter('1x') is not a valid parameter name -- must start with a letter or underscore and contain only "
     "letters, digits, and underscores, matching DuckDB's own named-parameter syntax ($name)."),
]


@pytest.mark.parametrize(("refuse", "exc", "message"), REFUSALS, ids=[row[2][:40] for row in REFUSALS])
def test_refusal_messages(refuse, exc, message):
    with pytest.raises(exc) as raised:
        refuse()
    assert raised.value.args[0] == message
