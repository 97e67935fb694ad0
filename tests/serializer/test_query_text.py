"""Exact text AST of whole queries and set operations, the refusals made before writing, and the scalar-aggregate
state of the expression serializer around every query written (also when writing fails)."""

import pytest

from veldra_duckdb import Parameter, count, desc, order_by, top, union, where
from veldra_duckdb.compiler import ast_serializer
from veldra_duckdb.compiler.ast_serializer_query import serialize_query


def _refs(shop):
    return shop.Person.ref(), shop.Person.ref(), shop.Company.ref()


_P1 = "[0,Person_1,Person]"
_SELECT_NAME = "[10,,,[1,name,Person_1]]"

CASES = [
    (
        "filter and projection",
        lambda s, p, q, c: where(p.age > 30).select(p.name),
        "[9,,," + _SELECT_NAME + "[11,,,[2,%3E,,[1,age,Person_1][5,,30]]][12,,,][13,,," + _P1 + "][15,,,]]",
    ),
    (
        "bare filters mean presence, through | too",
        lambda s, p, q, c: where(p, p.age | p.active).select(p.name),
        "[9,,," + _SELECT_NAME + "[11,,,[8,IS NOT NULL,," + _P1 + "][4,%7C,,[8,IS NOT NULL,,[1,age,Person_1]]"
        "[1,active,Person_1]]][12,,,][13,,," + _P1 + "][15,,,]]",
    ),
    (
        "a relationship relates the FROM items, in first-reference order",
        lambda s, p, q, c: where(p.employer(c)).select(c.title, p.name),
        "[9,,,[10,,,[1,title,Company_3][1,name,Person_1]][11,,,[14,employer,Person_1,[5,,Company_3]]][12,,,]"
        "[13,,," + _P1 + "[0,Company_3,Company]][15,,,]]",
    ),
    (
        "grouping is inferred from .per and the plain count is scalar",
        lambda s, p, q, c: where(p.employer(c)).select(c.title, count(p).per(c), count(p)),
        "[9,,,[10,,,[1,title,Company_3][6,count,," + _P1 + "[12,,,[0,Company_3,Company]]][6,count,," + _P1
        + "[5,vesk_scalar_agg,true]]][11,,,[14,employer,Person_1,[5,,Company_3]]][12,,,[0,Company_3,Company]]"
        "[13,,," + _P1 + "[0,Company_3,Company]][15,,,]]",
    ),
    (
        "ungrouped aggregates alone are not scalar",
        lambda s, p, q, c: where(p.age > 1).select(count(p)),
        "[9,,,[10,,,[6,count,," + _P1 + "]][11,,,[2,%3E,,[1,age,Person_1][5,,1]]][12,,,][13,,," + _P1 + "][15,,,]]",
    ),
    (
        "query-level top-k goes to the options",
        lambda s, p, q, c: where(top(5, desc(p.age))).select(p.name),
        "[9,,," + _SELECT_NAME + "[11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,," + _P1 + "][15,,,]"
        "[16,,,[5,limit,5][5,limit_kind,top][6,sort_key_DESC,,[1,age,Person_1]]]]",
    ),
    (
        "a parameter limit travels as its quoted marker",
        lambda s, p, q, c: where(top(Parameter("k"), p.age)).select(p.name),
        "[9,,," + _SELECT_NAME + "[11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,," + _P1 + "][15,,,]"
        "[16,,,[5,limit,'__VESK_PARAM_k__'][5,limit_kind,top][6,sort_key_DESC,,[1,age,Person_1]]]]",
    ),
    (
        "order_by has no limit",
        lambda s, p, q, c: where(order_by(desc(p.age))).select(p.name),
        "[9,,," + _SELECT_NAME + "[11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,," + _P1 + "][15,,,]"
        "[16,,,[5,limit_kind,top][6,sort_key_DESC,,[1,age,Person_1]]]]",
    ),
    (
        "a grouped top-k stays in the filters only",
        lambda s, p, q, c: where(p.employer(c), top(2, p.age).per(c)).select(p.name),
        "[9,,," + _SELECT_NAME + "[11,,,[14,employer,Person_1,[5,,Company_3]][6,top,2,[12,,,[0,Company_3,Company]]"
        "[6,sort_keys,,[6,sort_key_DESC,,[1,age,Person_1]]]]][12,,,][13,,," + _P1 + "[0,Company_3,Company]][15,,,]]",
    ),
    (
        "a union writes its members in order",
        lambda s, p, q, c: union(where(p.age > 1).select(p.name), where(q.age < 1).select(q.name)),
        "[17,,UNION,[9,,," + _SELECT_NAME + "[11,,,[2,%3E,,[1,age,Person_1][5,,1]]][12,,,][13,,," + _P1 + "][15,,,]]"
        "[9,,,[10,,,[1,name,Person_2]][11,,,[2,%3C,,[1,age,Person_2][5,,1]]][12,,,][13,,,[0,Person_2,Person]][15,,,]]]",
    ),
    (
        "constant projections need no FROM",
        lambda s, p, q, c: s.model.select(1),
        "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]",
    ),
]


@pytest.mark.parametrize(("build", "expected"), [pytest.param(b, e, id=i) for i, b, e in CASES])
def test_query_text(shop, build, expected):
    p, q, c = _refs(shop)
    query = build(shop, p, q, c)
    assert serialize_query(query) == expected
    assert serialize_query(query) == expected, "the same query must give the same text every time"


def test_union_all_operator_is_encoded_and_own_projections_come_first(shop):
    p, q, _ = _refs(shop)
    u = union(where(p.age > 1).select(p.name), where(q.age < 1).select(q.name))
    u.set_op = "UNION ALL"
    u.projections = [u[0]]
    text = serialize_query(u)
    assert text.startswith("[17,,UNION%20ALL,[10,,,[7,name,name,[1,col_0,union_")
    assert text.count("[9,,,") == 2


@pytest.mark.parametrize(
    ("build", "message"),
    [
        pytest.param(
            lambda s, p, q, c: where(p.age > 1).select(p.name, c.title),
            r"^vesk: Person, Company are all referenced in this query, but nothing relates them",
            id="cartesian-product",
        ),
        pytest.param(
            lambda s, p, q, c: where(p.age > 1).select(p.name, q.name),
            r"^vesk: Person are all referenced",
            id="self-join-names-the-concept-once",
        ),
        pytest.param(
            lambda s, p, q, c: s.model.select(count()),
            r"^vesk: this query references no concept anywhere",
            id="row-count-over-nothing",
        ),
    ],
)
def test_refusals_before_writing(shop, build, message):
    p, q, c = _refs(shop)
    with pytest.raises(ValueError, match=message):
        serialize_query(build(shop, p, q, c))


def test_rollup_with_an_aggregates_own_grouping_is_refused(shop):
    p, _, c = _refs(shop)
    query = where(p.employer(c)).select(count(p).per(c))
    query.grouping = [c]
    query._is_rollup = True
    with pytest.raises(ValueError, match=r"rollup\(\.\.\.\) cannot be combined with an aggregate's own \.per"):
        serialize_query(query)


@pytest.mark.parametrize(
    ("build",),
    [
        pytest.param(lambda s, p, q, c: where(p.age > 1).select(p.name, object()), id="unknown-kind-in-projection"),
        pytest.param(lambda s, p, q, c: where(p.age > 1).select(p.name, c.title), id="refusal-before-writing"),
    ],
)
def test_failed_serialisation_leaves_the_scalar_set_as_it_was(shop, build, monkeypatch):
    from veldra_duckdb.node_dispatch import UnknownNodeKindError

    class Odd:
        __visit_name__ = "odd_kind"

    p, q, c = _refs(shop)
    query = build(shop, p, q, c)
    query.projections = [Odd() if type(item) is object else item for item in query.projections]
    marker = frozenset({12345})
    token = ast_serializer._CURRENT_SCALAR_AGG_IDS.set(marker)
    try:
        with pytest.raises((UnknownNodeKindError, ValueError)):
            serialize_query(query)
        assert ast_serializer._CURRENT_SCALAR_AGG_IDS.get() is marker
    finally:
        ast_serializer._CURRENT_SCALAR_AGG_IDS.reset(token)


def test_a_nested_query_brackets_its_own_scalar_set(shop):
    p, q, c = _refs(shop)
    inner = where(p.employer(c)).select(count(p).per(c), count(p))
    outer = where(q.age > 1).select(q.name)
    seen = []
    original = ast_serializer._ExpressionWriter.visit_aggregate

    def spy(self, node):
        seen.append(ast_serializer._CURRENT_SCALAR_AGG_IDS.get())
        return original(self, node)

    ast_serializer._ExpressionWriter._method_cache = {}
    try:
        ast_serializer._ExpressionWriter.visit_aggregate = spy
        outer.projections.append(inner)
        text = serialize_query(outer)
    finally:
        ast_serializer._ExpressionWriter.visit_aggregate = original
    assert "[5,vesk_scalar_agg,true]" in text
    assert len(seen) == 2 and seen[1] == frozenset({id(inner.projections[1])})
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS.get() == frozenset()


def test_two_threads_writing_queries_at_once_see_only_their_own_scalar_marks(shop):
    import threading

    p, q, c = _refs(shop)
    first = where(p.employer(c)).select(count(p).per(c), count(p))
    second = where(q.employer(c)).select(count(q).per(c), count(q))
    first_inside, second_inside, first_read = threading.Event(), threading.Event(), threading.Event()
    seen = {}
    original = ast_serializer._ExpressionWriter.visit_aggregate

    def interleaving_spy(self, node):
        name = threading.current_thread().name
        if name == "first" and "first" not in seen:
            first_inside.set()
            second_inside.wait(5)  # the second thread has installed its marks meanwhile
            seen["first"] = ast_serializer._CURRENT_SCALAR_AGG_IDS.get()
            first_read.set()
        elif name == "second" and "second" not in seen:
            seen["second"] = ast_serializer._CURRENT_SCALAR_AGG_IDS.get()
            second_inside.set()
            first_read.wait(5)
        return original(self, node)

    def run_second():
        first_inside.wait(5)
        serialize_query(second)

    ast_serializer._ExpressionWriter._method_cache = {}
    ast_serializer._ExpressionWriter.visit_aggregate = interleaving_spy
    try:
        threads = [threading.Thread(target=serialize_query, args=(first,), name="first"),
                   threading.Thread(target=run_second, name="second")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
    finally:
        ast_serializer._ExpressionWriter.visit_aggregate = original
        ast_serializer._ExpressionWriter._method_cache = {}
    assert seen == {"first": frozenset({id(first.projections[1])}), "second": frozenset({id(second.projections[1])})}


@pytest.mark.parametrize(("build", "expected"), [pytest.param(b, e, id=i) for i, b, e in CASES])
def test_the_engine_compiles_every_written_query(engine_shop, build, expected):
    """The engine reads back each text above (on a model whose catalog it holds) and compiles it to SQL."""
    p, q, c = _refs(engine_shop)
    query = build(engine_shop, p, q, c)
    query.to_sql()  # brings the engine's catalog in step with the model
    (sql,) = engine_shop.model.con.execute("SELECT vesk_compile_ast(?)", (serialize_query(query),)).fetchone()
    assert sql.lstrip().upper().startswith(("SELECT", "WITH", "("))
