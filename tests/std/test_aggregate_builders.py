"""Aggregate, grouping, ranking, top-k and window builders: the nodes they return and the calls they refuse."""

import pytest

from veldra_duckdb import Model, Number, Parameter, String, Boolean, Float
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.expression import BaseExpression, Expression, ExistsExpression, FunctionCallExpression
from veldra_duckdb.std import aggregates as agg


@pytest.fixture(scope="module")
def shop():
    model = Model(require_extension=False)
    sale = model.Concept("Sale")
    sale.amount = model.Property(f"{sale} has amount {Float:amount}")
    sale.note = model.Property(f"{sale} has note {String:note}")
    sale.paid = model.Property(f"{sale} is paid {Boolean:paid}")
    sale.price = model.Property(f"{sale} has price {Number.size(10, 2):price}")
    yield sale
    model.con.close()


@pytest.mark.parametrize(
    ("build", "func", "arg", "over"),
    [
        pytest.param(lambda x, a, b: agg.count(), "COUNT", None, None, id="count-no-argument"),
        pytest.param(lambda x, a, b: agg.count(None), "COUNT", None, None, id="count-none"),
        pytest.param(lambda x, a, b: agg.count(a, b, x), "COUNT", "x", ["a", "b"], id="leading-arguments"),
        pytest.param(lambda x, a, b: agg.median(x), "MEDIAN", "x", None, id="median"),
        pytest.param(lambda x, a, b: agg.approx_count_distinct(x), "APPROX_COUNT_DISTINCT", "x", None, id="approx"),
        pytest.param(lambda x, a, b: agg.per(a, b).count(x), "COUNT", "x", None, id="per-builder"),
    ],
)
def test_collapsing_aggregates_keep_value_and_leading_arguments(shop, build, func, arg, over):
    values = {"x": shop.amount, "a": shop.note, "b": shop.paid}
    node = build(values["x"], values["a"], values["b"])
    assert type(node) is AggregateExpression and node.func == func
    assert node.arg is (None if arg is None else values[arg])
    if over is None:
        assert not hasattr(node, "_over")
    else:
        assert [id(item) for item in node._over] == [id(values[name]) for name in over]


def test_string_join_separator_is_keyword_only(shop):
    assert agg.string_join(shop.note)._sep == ","
    assert agg.string_join(shop.note, sep=None)._sep is None
    with pytest.raises(TypeError, match=r"^string_join\(';'\) received a bare string"):
        agg.string_join(shop.note, ";")


def test_exists_is_a_count_comparison_that_stays_an_existence_test(shop):
    condition = shop.paid == True  # noqa: E712  (builds a node)
    node = agg.not_exists(shop.note, shop.amount).where(condition)
    assert type(node) is ExistsExpression and (node.op, node.right) == ("==", 0)
    assert node.left is node._agg and node._agg.arg is shop.amount
    assert node._agg._over == [shop.note] and node._agg._filters == [condition]
    assert agg.exists().op == "!=" and agg.exists().left.arg is None


def test_per_builder_gives_each_aggregate_its_own_grouping(shop):
    builder = agg.per(shop.note)
    counted, summed = builder.count(shop.amount), builder.sum(shop.amount)
    counted.per(shop.paid)
    assert counted._per == [shop.note, shop.paid] and summed._per == [shop.note]
    assert builder.count()._per == [shop.note] and builder.count().arg is None


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda s: agg.per(None).count(s.amount), ValueError, r"^per\(\.\.\.\) received None"),
        (lambda s: agg.per(None, agg.per()).count(s.amount), ValueError, r"received a PerBuilder"),
        (lambda s: agg.per(None).sum("amount"), TypeError, r"^sum\('amount'\) received a bare string"),
        (lambda s: agg.per().sum(), TypeError, r"missing 1 required positional argument"),
        (lambda s: agg.grouping(s.note, s), TypeError,
         r"^grouping\(\) requires a specific property, not a bare concept reference like <.*Concept object at .*> -- "
         r"pass the column directly instead, e\.g\. grouping\(SomeConcept\.some_property\)\.$"),
        (lambda s: agg.grouping_id(s.ref("s1")), TypeError, r"^grouping_id\(\) requires .* like s1 -- "),
        (lambda s: agg.sum_over(s.note), ValueError,
         r"^sum_over\(\.\.\.\) requires a numeric argument to sum; 'note' is a String property"),
        (lambda s: agg.avg_over(s.paid), ValueError, r"^avg_over\(\.\.\.\) requires a numeric argument"),
        (lambda s: agg.cumsum_asc(s.note, s.amount), ValueError, r"^cumsum_asc\(\.\.\.\) requires a numeric"),
        (lambda s: agg.top(2.0, s.amount), TypeError,
         r"^top\(\)/bottom\(\)/limit\(\) require an integer \(or Parameter\) k, got 2\.0$"),
        (lambda s: agg.limit("3"), TypeError, r"got '3'$"),
        (lambda s: agg.bottom(-2), ValueError,
         r'^top\(\)/bottom\(\)/limit\(\) require a non-negative k -- got -2\. "at most k rows" has no meaning for a '
         r"negative k\.$"),
        (lambda s: agg.order_by(s.amount).per(s.note), ValueError, r"^order_by\(\.\.\.\) cannot be combined"),
        (lambda s: agg.top(None, s.amount).per(s.note), ValueError, r"^order_by\(\.\.\.\) cannot be combined"),
        (lambda s: agg.min_over(s.amount).per(s.note).where(), NotImplementedError,
         r"^this window-broadcast aggregate's \.where\(\.\.\.\) isn't supported"),
        (lambda s: agg.lag(s.amount, s.note).where(s.amount > 1), NotImplementedError, r"isn't supported"),
        (lambda s: agg.rank(s.amount).where(s.amount > 1), AttributeError, r"where"),
        (lambda s: agg.nth_value(s.amount), TypeError, r"missing 1 required positional argument: 'index'"),
    ],
)
def test_refusals(shop, build, error, message):
    with pytest.raises(error, match=message):
        build(shop)


def test_numeric_check_passes_everything_but_text_and_truth_properties(shop):
    for arg in (shop.amount, shop.price, shop.amount * 2, 3):
        assert agg.sum_over(arg).arg is arg
    for build in (agg.cummax_asc, agg.cummin_asc, agg.min_over, agg.max_over, agg.count_over, agg.first_value):
        assert build(shop.note).arg is shop.note
    assert agg.sum(shop.note).arg is shop.note


def test_sort_keys_ranks_and_limits(shop):
    x, y, g = shop.amount, shop.note, shop.paid
    key = agg.desc(y)
    ordered = agg.order_by(x, key)
    assert ordered.limit is None and ordered.sort_keys[1] is key and ordered.kind == "top"
    assert (ordered.sort_keys[0].expr, ordered.sort_keys[0].direction) == (x, "ASC")
    unlimited = agg.top(None, x)
    assert unlimited.sort_keys == (x,)
    top = agg.top(3, x)
    assert top.per(g).per(y) is top and top.grouping == [g, y]
    assert vars(agg.limit(0, x)).keys() == vars(agg.top(0, x)).keys() and agg.limit(True, x).limit is True
    assert agg.top(Parameter("k"), x).limit.name == "k"
    ranked = agg.row_number(key, x).per(g)
    assert (ranked.func, ranked.sort_keys, ranked.grouping) == ("row_number", (key, x), [g])
    assert type(ranked <= 3) is Expression and (ranked <= 3).left is ranked
    assert agg.desc(agg.asc(x)).expr.expr is x
    assert str(agg.asc(FunctionCallExpression("f", [1]))) == "f(1) ASC"
    with pytest.raises(TypeError):
        bool(ranked)


def test_window_nodes_keep_their_arguments_as_given(shop):
    x, k, g = shop.amount, shop.note, shop.paid
    lagged = agg.lag(x, k, 2)
    assert (lagged.func, lagged.sort_keys, lagged.offset, lagged.default) == ("lag", (k, 2), 1, None)
    led = agg.lead(x, agg.desc(k), offset=2, default=0)
    assert (led.offset, led.default, led.sort_keys[0].direction) == (2, 0, "DESC")
    nth = agg.nth_value(x, 3, k)
    assert (nth.func, nth.index, nth.sort_keys) == ("nth_value", 3, (k,))
    assert agg.first_value(x).sort_keys == () and agg.first_value(x).index is None
    counted = agg.count_over()
    assert (counted.func, counted.arg) == ("count", None)
    assert counted.per(g, None).per() is counted and counted.grouping == [g, None]
    assert agg.cummax_asc(x, k).func == "max" and agg.cumsum_asc(x, k).sort_keys == (k,)


def test_node_classes_declare_their_kinds():
    node_classes = (
        agg.RankExpression, agg.TopExpression, agg.CumsumExpression, agg.CumulativeExpression,
        agg.WindowAggExpression, agg.LagLeadExpression, agg.ValueWindowExpression,
    )
    kinds = {cls.__visit_name__ for cls in node_classes + (agg.SortKey, agg.PerBuilder)}
    assert len(kinds) == 9
    assert all(cls.__bases__ == (BaseExpression,) for cls in node_classes)
    assert not isinstance(agg.asc(1), BaseExpression) and not isinstance(agg.per(), BaseExpression)


def test_per_builder_help_text_stands_on_one_line():
    from veldra_duckdb.std.aggregates import PerBuilder

    lines = [line.strip() for line in PerBuilder.__doc__.splitlines()]
    assert "Enables prefix grouping calls: aggregates.per(Account).count(Ticket)" in lines
