"""Queries through the whole road (serializer, passes, engine compiler and scan) on small real models.

Results are checked against rows written by hand; each case also runs with the engine's join optimiser off.
"""

import threading

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import (
    Parameter, String, Integer, avg, concat, count, count_over, desc, distinct, except_, exists,
    intersect, not_, not_exists, not_sql, rank, select, sum, top, union, where,
)

from query_road_support import null_last as _null_last, sorted_rows as _rows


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
    sql_text = build().to_sql()
    monkeypatch.setattr(model.con, "execute", spy)
    assert _rows(build().to_df()) == [("Ann",), ("Dee",)]
    # The requirement checks before every run issue their own statements; the engine sees none: the hit runs the
    # statement the engine compiled on the first run, itself.
    assert not any("vesk_" in sql for sql in statements)
    assert _rows(model.con.execute(statements[-1]).df()) == [("Ann",), ("Dee",)]
    statements.clear()
    assert build().to_sql() == sql_text
    assert statements == []


def test_declaration_clears_the_plan_cache(shop, monkeypatch):
    model, person, _ = shop

    def build():
        p = person.ref()
        return where(p.age > 30).select(p.name)

    build().to_df()
    assert len(model._plan_cache) > 0
    person.email = model.Property(f"{person} has {String:email}")
    compiles = []
    original = model.con.execute

    def spy(sql, *args):
        compiles.extend([sql] if "vesk_last_compile_was_contradiction" in sql else [])
        return original(sql, *args)

    monkeypatch.setattr(model.con, "execute", spy)
    assert _rows(build().to_df()) == [("Ann",), ("Dee",)]
    assert len(compiles) == 1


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


def test_text_and_frames_from_two_threads(shop):
    model, person, company = shop
    texts, frames, errors = set(), [], []

    def sql_text():
        try:
            for _ in range(10):
                p, c = person.ref(), company.ref()
                texts.add(where(p.employer(c)).select(c.title, count(p).per(c)).to_sql())
        except Exception as exc:  # reported below
            errors.append(exc)

    def union_frames():
        try:
            for _ in range(10):
                a, b = person.ref(), person.ref()
                frames.append(sorted(union(where(a.age > 30).select(a.name), where(b.id == 2).select(b.name))
                                     .to_df().iloc[:, 0]))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=sql_text), threading.Thread(target=union_frames)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(texts) == 1
    assert frames == [["Ann", "Bob", "Dee"]] * 10


def test_value_typed_relationship(shop):
    model, person, _ = shop
    p, n = person.ref(), String.ref()
    assert _rows(where(p.nickname(n)).select(p.name, n).to_df()) == [("Ann", "A"), ("Ann", "Annie"), ("Cy", "C")]
    q = person.ref()
    assert _rows(where(q.nickname == "C").select(q.name).to_df()) == [("Cy",)]


def test_optional_member_is_missing_not_dropped(shop):
    model, person, _ = shop
    p = person.ref()
    assert _rows(where(p.id < 3).select(p.name, p.age).to_df()) == [("Ann", 31), ("Bob", None)]
    q = person.ref()
    assert _rows(where(q.id < 3).select(q.name, (q.age | 0).alias("age")).to_df()) == [("Ann", 31), ("Bob", 0)]


@pytest.mark.parametrize(
    ("aggregate", "expected"),
    [(count, [("Acme", 2), ("Bolt", 1)]), (sum, [("Acme", 31), ("Bolt", 25)]), (avg, [("Acme", 31.0), ("Bolt", 25.0)])],
    ids=["count", "sum", "avg"],
)
def test_aggregates_per_company(shop, aggregate, expected):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    argument = p if aggregate is count else p.age
    frame = where(p.employer(c)).select(c.title, aggregate(argument).per(c).alias("v")).to_df()
    assert _rows(frame) == expected


def test_group_by_failure_names_the_window_form(shop):
    model, person, company = shop
    p, c = person.ref(), company.ref()
    # A group's count of its own rows beside values of the rows is each row's group count.
    grouped = where(p.employer(c)).select(p.name, count(p).per(c).alias("staff")).to_df()
    q, d = person.ref(), company.ref()
    frame = where(q.employer(d)).select(q.name, count_over(q).per(d).alias("staff")).to_df()
    assert _rows(frame) == _rows(grouped) == [("Ann", 2), ("Bob", 2), ("Cy", 1)]
    query = where(p.employer(c)).select(p.name, c.title, count(p).per(c).where(p.age > 0))
    with pytest.raises(duckdb.Error) as caught:
        query.to_df()
    assert str(caught.value).endswith("count_over(...).per(...)   instead of   count(...).per(...)\n"
                                      "For one row per group instead, select only the .per(...) keys and aggregates.")


def test_union_keeps_one_row_and_concat_keeps_both(shop):
    model, person, _ = shop
    a, b, c, d = person.ref(), person.ref(), person.ref(), person.ref()
    assert sorted(union(where(a.id < 3).select(a.name), where(b.id < 2).select(b.name)).to_df().iloc[:, 0]) == [
        "Ann", "Bob"]
    assert sorted(concat(where(c.id < 3).select(c.name), where(d.id < 2).select(d.name)).to_df().iloc[:, 0]) == [
        "Ann", "Ann", "Bob"]


def test_union_column_selected_by_another_query(shop):
    model, person, _ = shop
    a, b = person.ref(), person.ref()
    combined = union(where(a.age > 30).select(a.name.alias("name")), where(b.age < 30).select(b.name.alias("name")))
    frame = model.select(combined[0].alias("who")).to_df()
    assert list(frame.columns) == ["who"]
    assert sorted(frame["who"]) == ["Ann", "Cy", "Dee"]


def test_union_as_a_filter_counts_each_value_once(shop):
    model, person, _ = shop
    a, b = person.ref(), person.ref()
    age = Integer.ref()
    outer = where(union(where(a.age(age), age > 30), where(b.age(age), age < 28))).select(count(age))
    assert outer.to_df()["count_val"].tolist() == [3]


def test_union_sql_runs_in_plain_duckdb_and_binds_parameters(shop):
    model, person, _ = shop
    a, b = person.ref(), person.ref()
    combined = union(where(a.age > Parameter("low")).select(a.name), where(b.id == 2).select(b.name))
    assert sorted(combined.to_df({"low": 35}).iloc[:, 0]) == ["Bob", "Dee"]
    assert sorted(model.con._con.execute(combined.to_sql(), {"low": 30}).fetchall()) == [("Ann",), ("Bob",), ("Dee",)]


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda p: where(p.age > 0).select(p.name, rank(desc(p.age)).alias("r")), [("Ann", 2), ("Cy", 3), ("Dee", 1)]),
        (lambda p: where(top(1, desc(p.age))).select(p.name, p.age), [("Dee", 40)]),
        (lambda p: where(p.age > 0).select(distinct(p.employer_id)), [(10,), (20,), (None,)]),
    ],
    ids=["rank", "top-1", "distinct-with-null"],
)
def test_sql_text_of_ranks_top_k_and_distinct_gives_the_same_rows(shop, build, expected):
    model, person, _ = shop
    query = build(person.ref())
    assert _rows(query.to_df()) == sorted(expected, key=_null_last)
    assert _rows(model.con._con.execute(query.to_sql()).df()) == sorted(expected, key=_null_last)


@pytest.fixture
def staff(monkeypatch):
    """A subtype with a member of its own, beside plain instances of its parent."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    employee = model.Concept("Employee", extends=[person])
    employee.salary = model.Property(f"{employee} has {Integer:salary}")
    # An employee is the person of the same key: the person's row holds its name, the employee's row its salary.
    model.con.execute("INSERT INTO person (id, name) VALUES (1, 'Ann'), (2, 'Bob'), (3, 'Cy'), (4, 'Dee')")
    model.con.execute("INSERT INTO employee (id, salary) VALUES (3, 100), (4, NULL)")
    return model, person, employee


def test_subtype_reads_its_own_and_inherited_members(staff):
    model, _, employee = staff
    e = employee.ref()
    assert _rows(where(e.salary > 50).select(e.name).to_df()) == [("Cy",)]
    f = employee.ref()
    assert _rows(where(f.id > 0).select(f.name, f.salary).to_df()) == [("Cy", 100), ("Dee", None)]


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (
            lambda p, c: where(p.employer(c)).pivot(c.title, p.name, p.age, ["Ann", "Cy"]),
            [("Acme", 31, None), ("Bolt", None, 25)],
        ),
        (
            lambda p, c: where(p.employer(c)).pivot(c.title, p.name, p.age, {"Ann": "ann", "Bob": "bob"}, "count"),
            [("Acme", 1, 0), ("Bolt", 0, 0)],
        ),
        (
            lambda p, c: where(p.employer(c)).select(c.title, count(p).alias("n")).rollup(c.title),
            [("Acme", 2), ("Bolt", 1), (None, 3)],
        ),
        (
            lambda p, c: where(p.id == 1).select(p.name, c.title).cross_join(),
            [("Ann", "Acme"), ("Ann", "Bolt")],
        ),
    ],
    ids=["pivot-values", "pivot-mapping-count", "rollup", "cross-join"],
)
def test_query_shapes(shop, build, expected):
    model, person, company = shop
    assert _rows(build(person.ref(), company.ref()).to_df()) == expected


def test_records_and_printed_table(shop, capsys):
    model, person, _ = shop
    p, q = person.ref(), person.ref()
    assert where(p.age > 35).select(p.name, p.age).to_dict() == [{"name": "Dee", "age": 40}]
    assert union(where(q.age > 100).select(q.name)).to_dict() == []
    r = person.ref()
    query = where(r.id == 3).select(r.name)
    assert query.inspect() is query
    assert "Cy" in capsys.readouterr().out


def test_records_hold_the_missing_value_marker(shop):
    model, person, company = shop
    p, q, c = person.ref(), person.ref(), company.ref()
    records = where(p.id <= 2).select(p.id, p.name, p.age).to_dict()
    assert sorted(records, key=lambda r: r["id"])[1]["age"] is pd.NA
    assert min(records, key=lambda r: r["id"])["age"] == 31
    unioned = union(where(q.id == 2).select(q.age.alias("age"), q.name)).to_dict()
    assert unioned[0]["age"] is pd.NA and unioned[0]["name"] == "Bob"
    nothing = where(q.id == 4, q.employer(c)).select(q.name)
    assert nothing.to_dict() == []


def _older_or_younger(person, combine, low, high):
    """Ages above ``low`` combined with ages below ``high``, as a set-operation filter over one age variable."""
    a, b = person.ref(), person.ref()
    age = Integer.ref()
    return age, combine(where(a.age(age), age > low), where(b.age(age), age < high))


@pytest.mark.parametrize(
    ("combine", "low", "high", "aggregate", "expected"),
    [
        (union, 28, 35, "count", [(3,)]),
        (intersect, 28, 35, "count", [(1,)]),
        (except_, 28, 35, "count", [(1,)]),
        (union, 28, 35, "sum", [(96,)]),
        (union, 100, 0, "sum", [(None,)]),
    ],
    ids=["union-count", "intersect-count", "except-count", "union-sum-once-per-value", "sum-of-nothing"],
)
def test_set_operation_filter_aggregates_the_combined_values(shop, combine, low, high, aggregate, expected):
    model, person, _ = shop
    age, combined = _older_or_younger(person, combine, low, high)
    projection = count(age) if aggregate == "count" else sum(age)
    query = where(combined).select(projection)
    assert _rows(query.to_df()) == expected
    assert _rows(model.con._con.execute(query.to_sql()).df()) == expected


def test_set_operation_filter_with_a_grouped_sum_and_with_plain_rows(shop):
    model, person, _ = shop
    a, b, c = person.ref(), person.ref(), person.ref()
    name, age = String.ref(), Integer.ref()
    combined = union(where(a.name(name), a.age(age), age > 28), where(b.name(name), b.age(age), age < 35))
    frame = where(combined).select(sum(name, age)).to_df()
    assert list(frame.columns)[0] == name.var_name
    assert _rows(frame) == [("Ann", 31), ("Cy", 25), ("Dee", 40)]
    older = where(c.age > 35)
    assert _rows(where(union(older, where(c.id == 2))).select(c.name).to_df()) == [("Bob",), ("Dee",)]


@pytest.mark.parametrize("run", [lambda query: query.to_df(), lambda query: query.to_sql()], ids=["frame", "text"])
def test_set_operation_filter_refuses_other_aggregates(shop, run):
    model, person, _ = shop
    age, combined = _older_or_younger(person, union, 28, 35)
    with pytest.raises(NotImplementedError, match=r"^union\(\)/intersect\(\)/except_\(\) as a \.where\(\) filter"):
        run(where(combined).select(avg(age)))


_PEERS_OVER_30 = (
    "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.id "
    "WHERE (SELECT count(*) FROM person x WHERE x.employer_id = c.id AND x.age > 30) {test}"
)


@pytest.mark.parametrize(
    ("build", "oracle"),
    [
        # Only links in the query: the per-company count is one grouped table, left-joined (no row counts 0).
        (lambda p, c, x: where(p.employer(c), count(x).per(c).where(x.employer(c), x.age > 30) < 1),
         _PEERS_OVER_30.format(test="< 1")),
        # A filter of the query's own: a subquery correlated with each row.
        (lambda p, c, x: where(p.employer(c), p.age > 0, count(x).per(c).where(x.employer(c), x.age > 30) >= 1),
         _PEERS_OVER_30.format(test=">= 1") + " AND p.age > 0"),
        (lambda p, c, x: where(p.employer(c), exists(x).per(c).where(x.employer(c), x.age > 30)),
         _PEERS_OVER_30.format(test="> 0")),
        (lambda p, c, x: where(p.employer(c), not_exists(x).per(p).where(x.employer(c), x.age > p.age)),
         "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.id "
         "WHERE NOT EXISTS (SELECT 1 FROM person x WHERE x.employer_id = c.id AND x.age > p.age)"),
    ],
    ids=["count-per-key-left-joined", "count-per-row-correlated", "exists-per", "not-exists-per-row"],
)
def test_aggregates_and_existence_tests_with_their_own_filters_follow_the_row(shop, build, oracle):
    model, person, company = shop
    p, c, x = person.ref(), company.ref(), person.ref()
    frame = build(p, c, x).select(p.name).to_df()
    assert _rows(frame) == _rows(model.con._con.execute(oracle).df())


def test_a_per_key_count_selected_beside_the_key_holds_one_value_per_group(shop):
    model, person, company = shop
    c, x = company.ref(), person.ref()
    older = count(x).per(c).where(x.employer(c), x.age > 30) | 0
    frame = select(c.title, older.alias("n")).to_df()
    oracle = ("SELECT title, (SELECT count(*) FROM person x WHERE x.employer_id = c.id AND x.age > 30) AS n "
              "FROM company c")
    assert _rows(frame) == _rows(model.con._con.execute(oracle).df())
