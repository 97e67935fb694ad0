"""What the written AST means, checked by the rows the engine returns on a small model: presence semantics of
filters and negations, strings holding the AST's own syntax characters, call arguments written as given, scalar
aggregates beside grouped ones, and the relatedness of FROM items. Each case runs with the join optimiser on and off.
"""

import duckdb
import pytest

from veldra_duckdb import ForeignKey, String, Integer, count, exists, not_, not_sql, union, where
from veldra_duckdb.expression import FunctionCallExpression
from veldra_duckdb.types import Boolean

_TRIVIAL_AST = "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]"
_ODD_NAME = "O'Brien, [x] 50% \n é"


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def people(request, monkeypatch):
    """People with an optional age, a Boolean flag and a name (one empty, one full of syntax characters)."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    try:
        model.con.execute("SELECT vesk_compile_ast(?)", (_TRIVIAL_AST,)).fetchall()
    except duckdb.Error as exc:
        pytest.skip(f"the engine does not compile queries yet: {exc}")
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.active = model.Property(f"{person} is active {Boolean:active}")
    company.title = model.Property(f"{company} has {String:title}")
    person.employer = model.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    run = model.con.execute
    run("INSERT INTO company (id, title) VALUES (10, 'Acme'), (20, 'Bolt')")
    run(
        "INSERT INTO person (id, name, age, active, employer_id) VALUES (1, 'Ann', 31, true, 10), "
        "(2, '', NULL, false, 10), (3, ?, 0, NULL, 20), (4, NULL, 40, true, NULL)",
        (_ODD_NAME,),
    )
    return person, company


def _ids(frame):
    return sorted(int(value) for value in frame.iloc[:, 0])


def _rows(frame):
    return sorted(tuple(None if value != value else value for value in row) for row in frame.itertuples(index=False))


FILTER_CASES = [
    ("a bare member means it has a value, zero included", lambda p: p.age, [1, 3, 4]),
    ("a bare Boolean member is its value", lambda p: p.active, [1, 4]),
    ("a negated non-Boolean member means it is missing", lambda p: not_(p.age), [2]),
    ("a negated Boolean member", lambda p: not_(p.active), [2]),
    ("| of two members means either has a value, the empty text too", lambda p: p.name | p.age, [1, 2, 3, 4]),
    ("& of two members means both have a value", lambda p: p.name & p.age, [1, 3]),
    ("a negated equality lets a missing value through", lambda p: not_(p.age == 31), [2, 3, 4]),
    ("a strict negated equality does not", lambda p: not_sql(p.age == 31), [3, 4]),
    ("a text with syntax characters, quotes and a line break", lambda p: p.name == _ODD_NAME, [3]),
    ("a membership list with a missing value", lambda p: p.age.isin([40, None, 0]), [3, 4]),
]


@pytest.mark.parametrize(("condition", "expected"), [pytest.param(c, e, id=i) for i, c, e in FILTER_CASES])
def test_filters(people, condition, expected):
    person, _ = people
    p = person.ref()
    assert _ids(where(condition(p)).select(p.id).to_df()) == expected


def test_odd_text_comes_back_unchanged(people):
    person, _ = people
    p = person.ref()
    assert _rows(where(p.age == 0).select(p.name).to_df()) == [(_ODD_NAME,)]


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(FunctionCallExpression("list_value", ["b", None, "a"]), ["b", None, "a"], id="none-kept-in-place"),
        pytest.param(FunctionCallExpression("list_value", [3, 1, 2]), [3, 1, 2], id="order-kept"),
        pytest.param(
            FunctionCallExpression("map", [["b", "a"], [2, 1]]), [("b", 2), ("a", 1)], id="map-keys-keep-their-values"
        ),
    ],
)
def test_call_arguments_are_written_as_given(people, call, expected):
    person, _ = people
    p = person.ref()
    frame = where(p.id == 1).select(p.id, call.alias("value")).to_df()
    value = frame["value"][0]
    assert (list(value.items()) if isinstance(value, dict) else list(value)) == expected


def test_a_plain_count_beside_a_grouped_one_counts_every_row(people):
    person, company = people
    p, c = person.ref(), company.ref()
    frame = where(p.employer(c)).select(c.title, count(p).per(c).alias("per_company"), count(p).alias("all"))
    assert _rows(frame.to_df()) == [("Acme", 2, 3), ("Bolt", 1, 3)]


def test_union_columns_and_existence_tests(people):
    person, company = people
    p, q, c = person.ref(), person.ref(), company.ref()
    u = union(where(p.age > 30).select(p.id, p.age), where(q.age < 30).select(q.id, q.age))
    assert _rows(where(u[1] > 10).select(u[0].alias("id")).to_df()) == [(1,), (4,)]
    r = person.ref()
    older = exists(r).where(r.employer(c), r.age > 30)
    assert _rows(where(p.employer(c), older).select(p.id).to_df()) == [(1,), (2,)]


def test_related_items_join_and_a_cross_join_must_be_asked_for(people):
    person, company = people
    p, c = person.ref(), company.ref()
    assert _rows(where(p.employer(c)).select(p.id, c.title).to_df()) == [(1, "Acme"), (2, "Acme"), (3, "Bolt")]
    with pytest.raises(ValueError, match="nothing relates them"):
        where(p.age > 30).select(p.id, c.title).to_df()


def test_an_entity_creation_condition_binds_a_reference_named_after_its_concept(people):
    """`Person.new(id=3)` as a condition reads the entity through `Person.ref("Person")`; beside a read of `Person`
    itself, the refusal names the condition and the forms that read that entity, and those forms read it."""
    person, _company = people
    with pytest.raises(ValueError, match=r"^vesk: the condition Person\.new\(id=3\) binds an entity of Person of its "
                                         r"own, read as Person\.ref\('Person'\).*select\(Person\.ref\('Person'\)\.age\)\), "
                                         r"or state the identity on Person itself: where\(Person\.id == 3\)\.$"):
        where(person.new(id=3)).select(person.age).to_df()
    assert _rows(where(person.new(id=3)).select(person.ref("Person").age).to_df()) == [(0,)]
    assert _rows(where(person.id == 3).select(person.age).to_df()) == [(0,)]
