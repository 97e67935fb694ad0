"""Queries through the whole road (serializer, passes, engine compiler and scan) on small real models.

Results are checked against rows written by hand; each case also runs with the engine's join optimiser off.
"""

import importlib.util
import threading

import duckdb
import pytest

from veldra_duckdb import (
    ForeignKey, JoinTable, Parameter, String, Integer, count, desc, distinct, except_, intersect, not_, not_sql,
    rank, top, union, where,
)


def _road_missing():
    for module in ("ast_serializer_query", "query_prepasses", "traversal_canon", "sql_postprocess"):
        if importlib.util.find_spec(f"veldra_duckdb.compiler.{module}") is None:
            return f"compiler/{module} is not built yet"
    return None


pytestmark = pytest.mark.skipif(_road_missing() is not None, reason=str(_road_missing()))


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def shop(request, monkeypatch):
    """People working for companies (FK), managing companies (join table), with nicknames (value bridge)."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    try:
        model.con.execute("SELECT vesk_compile_ast('')")
    except duckdb.Error as exc:
        if "does not exist" in str(exc):
            pytest.skip("the engine has no vesk_compile_ast yet")
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    company.title = model.Property(f"{company} has {String:title}")
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    person.nickname = model.Relationship(f"{person} has nickname {String:nickname}")
    run = model.con.execute
    run("INSERT INTO company (id, title) VALUES (10, 'Acme'), (20, 'Bolt')")
    run("INSERT INTO person (id, name, age, employer_id) VALUES (1, 'Ann', 31, 10), (2, 'Bob', NULL, 10), "
        "(3, 'Cy', 25, 20), (4, 'Dee', 40, NULL)")
    run("INSERT INTO manages VALUES (1, 10), (4, 20), (4, 10)")
    return model, person, company


def _rows(frame):
    return sorted(tuple(None if value != value else value for value in row) for row in frame.itertuples(index=False))


def test_filter_and_projection(shop):
    model, person, _ = shop
    p = person.ref()
    assert _rows(where(p.age > 30).select(p.name).to_df()) == [("Ann",), ("Dee",)]


def test_foreign_key_relationship(shop):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    frame = where(p.employer(c)).select(p.name, c.title).to_df()
    assert _rows(frame) == [("Ann", "Acme"), ("Bob", "Acme"), ("Cy", "Bolt")]


def test_join_table_relationship(shop):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    frame = where(p.manages(c), c.title == "Acme").select(p.name).to_df()
    assert _rows(frame) == [("Ann",), ("Dee",)]


@pytest.mark.parametrize(
    ("negate", "names"),
    [(not_, [("Bob",), ("Cy",), ("Dee",)]), (not_sql, [("Cy",), ("Dee",)])],
    ids=["not_-keeps-null", "not_sql-drops-null"],
)
def test_negated_equality_on_a_missing_value(shop, negate, names):
    model, person, _ = shop
    p = person.ref()
    assert _rows(where(negate(p.age == 31)).select(p.name).to_df()) == names


def test_parameters_bind_by_name(shop):
    model, person, _ = shop
    p = person.ref()
    query = where(p.age > Parameter("min_age")).select(p.name)
    assert _rows(query.to_df({"min_age": 30})) == [("Ann",), ("Dee",)]
    assert _rows(query.to_df({"min_age": 35})) == [("Dee",)]


@pytest.mark.parametrize(
    ("combine", "names"),
    [(union, ["Ann", "Cy", "Dee"]), (intersect, ["Dee"]), (except_, ["Ann"])],
)
def test_set_operations(shop, combine, names):
    model, person, _ = shop
    a, b = person.ref(), person.ref()
    older = where(a.age > 30).select(a.name)
    managers_of_bolt_or_young = where(b.age < 30).select(b.name) if combine is union else where(b.id == 4).select(
        b.name
    )
    assert sorted(combine(older, managers_of_bolt_or_young).to_df().iloc[:, 0]) == names


def test_distinct_projection(shop):
    model, person, _ = shop
    p = person.ref()
    assert _rows(where(p.employer_id > 0).select(distinct(p.employer_id)).to_df()) == [(10,), (20,)]


def test_aggregate_per_group(shop):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    frame = where(p.employer(c)).select(c.title, count(p).per(c).alias("staff")).to_df()
    assert _rows(frame) == [("Acme", 2), ("Bolt", 1)]


def test_top_k_and_rank(shop):
    model, person, _ = shop
    p = person.ref()
    assert _rows(where(top(2, desc(p.age))).select(p.name).to_df()) == [("Ann",), ("Dee",)]
    q = person.ref()
    ranked = where(q.age > 0).select(q.name, rank(desc(q.age)).alias("r")).to_df()
    assert _rows(ranked) == [("Ann", 2), ("Cy", 3), ("Dee", 1)]


def test_to_sql_runs_in_plain_duckdb(shop):
    model, person, _ = shop
    p = person.ref()
    query = where(p.age > 30).select(p.name)
    expected = _rows(query.to_df())
    assert _rows(model.con._con.execute(query.to_sql()).df()) == expected


def test_second_run_is_a_plan_cache_hit(shop, monkeypatch):
    model, person, _ = shop
    statements = []
    original = model.con.execute

    def spy(sql, *args):
        statements.append(sql)
        return original(sql, *args)

    def build():
        p = person.ref()
        return where(p.age > 30).select(p.name)

    build().to_df()
    monkeypatch.setattr(model.con, "execute", spy)
    assert _rows(build().to_df()) == [("Ann",), ("Dee",)]
    assert not any("vesk_last_compile_was_contradiction" in s for s in statements)


def test_two_threads_query_one_model(shop):
    model, person, _ = shop
    results, errors = [], []

    def run(limit):
        try:
            for _ in range(10):
                p = person.ref()
                results.append((limit, len(where(p.age > limit).select(p.name).to_df())))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(limit,)) for limit in (20, 30)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert sorted(set(results)) == [(20, 3), (30, 2)]
