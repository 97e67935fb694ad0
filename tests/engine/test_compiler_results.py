"""Queries compiled by the engine's compiler, checked by their rows on a small model.

Every case runs with the engine's join optimisations on and off, through the engine's table scan and
through the SQL text run by plain DuckDB; the rows must be the same on every road.
"""

import duckdb
import pytest

import veldra_duckdb as vd
from shop_schema import declare_shop
from veldra_duckdb import where


@pytest.fixture
def shop(joined_model):
    """People working for companies (foreign key), managing companies (bridge table), with nicknames."""
    model = joined_model
    person, company = declare_shop(model)
    run = model.con.execute
    run("INSERT INTO company (id, title) VALUES (10, 'Acme'), (20, 'Bolt'), (30, 'Cog')")
    run("INSERT INTO person (id, name, age, employer_id) VALUES (1, 'Ann', 31, 10), (2, 'Bob', NULL, 10), "
        "(3, 'Cy', 25, 20), (4, 'Dee', 40, NULL), (5, 'Eve', 25, 20)")
    run("INSERT INTO manages VALUES (1, 10), (4, 20), (4, 10)")
    run("INSERT INTO rel_person_nickname VALUES (1, 'Annie'), (1, 'A'), (3, 'C')")
    return model, person, company


def _plain(value):
    import pandas as pd

    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and value != value):
        return None
    value = value.item() if hasattr(value, "item") else value
    return int(value) if isinstance(value, float) and value.is_integer() else value


def _rows(frame):
    return sorted((tuple(_plain(v) for v in row) for row in frame.astype(object).itertuples(index=False)), key=repr)


def _all_roads(model, query):
    """The rows through the engine's scan, and through the SQL text run by plain DuckDB."""
    scanned = _rows(query.to_df())
    texted = sorted((tuple(_plain(v) for v in row) for row in model.con._con.execute(query.to_sql()).fetchall()),
                    key=repr)
    assert scanned == texted
    return scanned


CASES = [
    pytest.param(lambda p, c, q: where(p.age > 30).select(p.name), [("Ann",), ("Dee",)], id="filter"),
    pytest.param(lambda p, c, q: where(p.employer(c)).select(p.name, c.title),
                 [("Ann", "Acme"), ("Bob", "Acme"), ("Cy", "Bolt"), ("Eve", "Bolt")], id="foreign-key"),
    pytest.param(lambda p, c, q: where(p.manages(c), c.title == "Acme").select(p.name), [("Ann",), ("Dee",)],
                 id="bridge-table"),
    pytest.param(lambda p, c, q: where(p.nickname == "C").select(p.name), [("Cy",)], id="value-bridge"),
    pytest.param(lambda p, c, q: where(p.id == 1).select(p.nickname), [("A",), ("Annie",)],
                 id="value-bridge-projected"),
    pytest.param(lambda p, c, q: where(p.id < 3).select(p.name, p.employer.title), [("Ann", "Acme"), ("Bob", "Acme")],
                 id="navigation"),
    pytest.param(lambda p, c, q: where(vd.not_(p.manages(c)), c.title == "Cog").select(p.name),
                 [("Ann",), ("Bob",), ("Cy",), ("Dee",), ("Eve",)], id="negated-bridge"),
    pytest.param(lambda p, c, q: where(p.employer(c) | (p.age > 35)).select(p.name, c.title),
                 [("Ann", "Acme"), ("Bob", "Acme"), ("Cy", "Bolt"), ("Dee", "Acme"), ("Dee", "Bolt"), ("Dee", "Cog"),
                  ("Eve", "Bolt")], id="relationship-in-disjunction"),
    pytest.param(lambda p, c, q: where(p.id > 0).select(p.name, (p.age | 0).alias("age")),
                 [("Ann", 31), ("Bob", 0), ("Cy", 25), ("Dee", 40), ("Eve", 25)], id="default-value"),
    pytest.param(lambda p, c, q: where(p.employer(c)).select(p.name, c.optional().title),
                 [("Ann", "Acme"), ("Bob", "Acme"), ("Cy", "Bolt"), ("Dee", None), ("Eve", "Bolt")],
                 id="optional-foreign-key-target"),
    pytest.param(lambda p, c, q: where(p.manages(c), p.id < 4).select(p.name, c.optional().title),
                 [("Ann", "Acme"), ("Bob", None), ("Cy", None)], id="optional-bridge-target"),
    pytest.param(lambda p, c, q: where(p.age > 0).select(p.name, vd.cumsum_asc(p.age, vd.asc(p.id)).alias("s"),
                                                        vd.lag(p.age, vd.asc(p.id)).alias("before")),
                 [("Ann", 31, None), ("Cy", 56, 31), ("Dee", 96, 25), ("Eve", 121, 40)], id="running-sum-and-lag"),
    pytest.param(lambda p, c, q: where(p.employer(c)).select(
        c.title, vd.string_join(p.name, sep="+").per(c).alias("names"), vd.median(p.age).per(c).alias("m")),
                 [("Acme", "Ann+Bob", 31), ("Bolt", "Cy+Eve", 25)], id="library-aggregates"),
    pytest.param(lambda p, c, q: where(p.employer(c)).select(c.title, vd.sum(p.age).alias("s")).rollup(c.title),
                 [("Acme", 31), ("Bolt", 50), (None, 81)], id="rollup"),
    pytest.param(lambda p, c, q: where(p.employer(c)).select(c.title, vd.count(p).per(c).alias("n")),
                 [("Acme", 2), ("Bolt", 2)], id="count-per-group"),
    pytest.param(lambda p, c, q: where(p.employer(c), vd.count(p).per(c) > 1, vd.sum(p.age).per(c) > 40)
                 .select(c.title), [("Bolt",)], id="aggregate-conditions"),
    pytest.param(lambda p, c, q: where(p.age > 0).select(vd.count(p).alias("n"), vd.max(p.age).alias("m")),
                 [(4, 40)], id="whole-query-aggregates"),
    pytest.param(lambda p, c, q: where(p.age > 0, p.age >= vd.avg(q.age)).select(p.name), [("Ann",), ("Dee",)],
                 id="filter-by-an-aggregate-of-another-reference"),
    pytest.param(lambda p, c, q: where(p.age > vd.max(q.age).where(q.employer(c), c.title == "Bolt")).select(p.name),
                 [("Ann",), ("Dee",)], id="filter-by-a-filtered-aggregate-of-another-reference"),
    pytest.param(lambda p, c, q: where(vd.not_exists(p.manages(c))).select(p.name), [("Bob",), ("Cy",), ("Eve",)],
                 id="not-exists-through-a-bridge"),
    pytest.param(lambda p, c, q: where(vd.exists(p.nickname(vd.String.ref()))).select(p.name), [("Ann",), ("Cy",)],
                 id="exists-a-value"),
    pytest.param(lambda p, c, q: where(c.id > 0, vd.not_exists(q.employer(c))).select(c.title), [("Cog",)],
                 id="not-exists-from-the-target-side"),
    pytest.param(lambda p, c, q: where(p.age > 0).select(p.name, vd.rank(vd.desc(p.age)).alias("r")),
                 [("Ann", 2), ("Cy", 3), ("Dee", 1), ("Eve", 3)], id="rank"),
    pytest.param(lambda p, c, q: where(vd.top(2, vd.desc(p.age))).select(p.name), [("Ann",), ("Dee",)], id="top"),
    pytest.param(lambda p, c, q: where(vd.bottom(1, p.age)).select(p.name), [("Cy",)], id="bottom"),
    pytest.param(lambda p, c, q: where(p.employer(c), vd.top(1, vd.desc(p.age)).per(c)).select(p.name),
                 [("Ann",), ("Cy",)], id="top-per-group"),
    pytest.param(lambda p, c, q: where(p.age > 0).select(vd.distinct(p.age)), [(25,), (31,), (40,)], id="distinct"),
    pytest.param(lambda p, c, q: where(p.age == 25, p.age == 31).select(p.name), [], id="contradiction"),
    # Counting entities: each row is a different person when the joins only follow keys to one partner,
    # and joins that can repeat a person (a bridge, a key pointing back at the counted concept) must not
    # inflate the count.
    pytest.param(lambda p, c, q: where(p.employer(c)).select(c.title, vd.count(p).per(c)),
                 [("Acme", 2), ("Bolt", 2)], id="count-over-key-links"),
    pytest.param(lambda p, c, q: where(p.employer(c), q.employer(c)).select(c.title, vd.count(p).per(c)),
                 [("Acme", 2), ("Bolt", 2)], id="count-with-a-second-person-of-the-company"),
    pytest.param(lambda p, c, q: where(p.employer(c)).select(vd.count(c)), [(2,)], id="count-of-the-key-side"),
    pytest.param(lambda p, c, q: where(p.manages(c)).select(vd.count(p)), [(2,)], id="count-through-a-bridge"),
    pytest.param(lambda p, c, q: where(p.age > 30, c.title != "Cog").select(vd.count(p)), [(2,)],
                 id="count-over-an-unlinked-concept"),
]


@pytest.mark.parametrize(("build", "expected"), CASES)
def test_rows_of_compiled_queries(shop, build, expected):
    model, person, company = shop
    query = build(person.ref(), company.ref(), person.ref())
    assert _all_roads(model, query) == sorted(expected, key=repr)


@pytest.mark.parametrize(
    ("combine", "expected"),
    [(vd.union, ["Ann", "Cy", "Dee", "Eve"]), (vd.intersect, ["Dee"]), (vd.except_, ["Ann"])],
    ids=["union", "intersect", "except"],
)
def test_set_operations(shop, combine, expected):
    model, person, _ = shop
    a, b = person.ref(), person.ref()
    other = where(b.age < 30).select(b.name) if combine is vd.union else where(b.id == 4).select(b.name)
    frame = combine(where(a.age > 30).select(a.name), other).to_df()
    assert sorted(frame.iloc[:, 0]) == expected


def test_contradiction_is_reported_to_the_library(shop):
    model, person, _ = shop
    p = person.ref()
    query = where(p.age == 25, p.age == 31).select(p.name)
    query.to_sql()
    assert model.con.execute("SELECT vesk_last_compile_was_contradiction()").fetchone() == (True,)


def test_a_registered_foreign_key_gives_the_same_rows_without_the_join(shop):
    model, person, company = shop
    model.con.execute("SELECT vesk_register_fk('person', 'employer_id', 'company', 'id')").fetchall()
    p, c = person.ref(), company.ref()
    query = where(p.employer(c)).select(p.name)
    assert _all_roads(model, query) == [("Ann",), ("Bob",), ("Cy",), ("Eve",)]


def test_compiled_sql_is_final_for_the_text_post_processing(shop):
    from veldra_duckdb.compiler.sql_postprocess import postprocess_sql

    model, person, company = shop
    p, c = person.ref(), company.ref()
    queries = [
        where(p.employer(c), vd.count(p).per(c) > 1).select(c.title),
        where(vd.not_(p.manages(c)), c.title == "Cog").select(p.name),
        where(vd.not_exists(p.manages(c)), p.age > 20).select(p.name),
        where(p.age > 0).select(p.name, vd.rank(vd.desc(p.age)).alias("r")),
    ]
    for query in queries:
        sql = query.to_sql()
        assert postprocess_sql(sql) == sql
