"""Top-k beside grouped aggregates and groups keyed by a path, against the same question in DuckDB's own SQL.

Employees work in a department, departments lie in a region (foreign keys); members hold missing and repeated values.
Each step draws one shape: a whole-query top-k whose keys are values of the groups (the grouped department's
members, written as expressions, selected under aliases, or an aggregate; or the grouped value itself) beside a
filter on an aggregate, which orders the groups after their filter; or an aggregate grouped by a value read through a path of one or two members,
beside that path selected, which keeps one row per group. Every step compares the rows of `to_df()` and of the SQL
text of `to_sql()` with DuckDB's, then a random write changes the tables.
"""

import pytest

from duckdb_answers import bag
from veldra_duckdb import Float, ForeignKey, Integer, JoinTable, Parameter, String, distinct, where
from veldra_duckdb.std.aggregates import asc, avg, count, desc, median, rank, sum, top, top_distinct
from veldra_duckdb.std.strings import lower, substring

_JOINED = "emp e JOIN dept d ON e.dept_id = d.id"


@pytest.fixture
def firm(seeded_model):
    m, rng = seeded_model
    region = m.Concept("Region", identify_by={"rid": Integer})
    region.rname = m.Property(f"{region} has {String:rname}")
    dept = m.Concept("Dept", identify_by={"id": Integer})
    dept.dname = m.Property(f"{dept} has {String:dname}")
    dept.budget = m.Property(f"{dept} has {Float:budget}")
    dept.region = m.Property(f"{dept} lies in {region}", mapped_to=ForeignKey("region_id"))
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.sal = m.Property(f"{emp} has {Integer:sal}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.executemany("INSERT INTO region VALUES (?, ?)", [(1, "north"), (2, "south"), (3, None)])
    m.con.executemany("INSERT INTO dept (id, dname, budget, region_id) VALUES (?, ?, ?, ?)",
                      [(i, rng.choice(["ops", "art", "dev", None]), rng.choice([None, 1.5, 4.0, 4.0, 9.0]),
                        rng.choice([None, 1, 2, 3])) for i in range(1, 8)])
    for i in range(1, 25):
        _insert_employee(m, rng, i)
    return m, rng, region, dept, emp


def _insert_employee(m, rng, i):
    m.con.execute("INSERT INTO emp (eid, sal, dept_id) VALUES (?, ?, ?)",
                  [i, rng.choice([None, 1, 3, 3, 8, 20]), rng.choice([None, 1, 2, 3, 4, 5, 6, 7])])


def _change_tables(m, rng, next_id):
    kind = rng.choice(["insert", "delete", "update", "move"])
    if kind == "insert":
        _insert_employee(m, rng, next_id)
    elif kind == "delete":
        m.con.execute("DELETE FROM emp WHERE eid = ?", [rng.randint(1, next_id)])
    elif kind == "update":
        m.con.execute("UPDATE emp SET sal = ? WHERE eid = ?", [rng.choice([None, 2, 50]), rng.randint(1, next_id)])
    else:
        m.con.execute("UPDATE dept SET region_id = ?, budget = ? WHERE id = ?",
                      [rng.choice([None, 1, 2]), rng.choice([None, 4.0, 7.5]), rng.randint(1, 7)])


def _ordered_groups_case(rng, dept, emp):
    """A top-k over the departments by values of the groups, beside their aggregates and a filter on one."""
    e, d = emp.ref(), dept.ref()
    t, k = rng.choice([0, 3, 10]), rng.randint(1, 4)
    test, test_sql = rng.choice([
        (sum(e.sal) > t, f"sum(e.sal) > {t}"),
        (count(e) >= 2, "count(*) >= 2"),
        (None, None),
    ])
    selected = [d.id.alias("i"), sum(e.sal).alias("s"), count(e).alias("n")]
    columns = ["d.id", "sum(e.sal)", "count(*)"]
    groups = ["d.id"]
    key, key_sql = rng.choice([
        ("budget", "d.budget"), ("budget-twice", "d.budget * 2"), ("name-prefix", "substring(d.dname, 1, 2)"),
        ("total", "sum(e.sal) * 1"), ("count", "count(*)"),
    ])
    if key == "budget":
        sort = desc(d.budget)
        selected.append(d.budget.alias("b"))
        columns.append("d.budget")
        groups.append("d.budget")
    elif key == "budget-twice":
        twice = d.budget * 2
        sort = desc(twice)
        selected.append(twice.alias("b2"))
        columns.append("d.budget * 2")
        groups.append("d.budget")
    elif key == "name-prefix":
        prefix = substring(d.dname, 1, 2)
        sort = desc(prefix)
        selected.append(prefix.alias("p"))
        columns.append("substring(d.dname, 1, 2)")
        groups.append("d.dname")
    elif key == "total":
        sort = desc(sum(e.sal) * 1)
    else:
        sort = desc(count(e))
    filters = [e.dept(d)] + ([] if test is None else [test]) + [top(k, sort, asc(d.id))]
    query = where(*filters).select(*selected)
    having = "" if test_sql is None else f" HAVING {test_sql}"
    sql = (f"SELECT {', '.join(columns)} FROM {_JOINED} GROUP BY {', '.join(groups)}{having} "
           f"ORDER BY {key_sql} DESC NULLS LAST, d.id ASC LIMIT {k}")
    return query, sql


def _value_groups_case(rng, dept, emp):
    """A top-k over groups of a value (no entity among the keys), by that value, beside a filter on an aggregate."""
    e, d = emp.ref(), dept.ref()
    k, aliased = rng.randint(1, 3), rng.random() < 0.5
    value, value_sql = rng.choice([(d.budget, "d.budget"), (d.budget * 2, "d.budget * 2")])
    query = where(e.dept(d), count(e) >= 2, top(k, desc(value))).select(
        value.alias("v") if aliased else value, sum(e.sal).alias("s"))
    return query, (f"SELECT {value_sql}, sum(e.sal) FROM {_JOINED} GROUP BY {value_sql} HAVING count(*) >= 2 "
                   f"ORDER BY {value_sql} DESC NULLS LAST LIMIT {k}")


def _path_groups_case(rng, emp):
    """An aggregate grouped by a value read through a path, beside that path selected."""
    e = emp.ref()
    shape = rng.choice(["member", "entity", "two-hops", "two-hops-aliased"])
    if shape == "member":
        return (where().select(e.dept.dname, count(e).per(e.dept.dname)),
                f"SELECT d.dname, count(*) FROM {_JOINED} GROUP BY d.dname")
    if shape == "entity":
        return (where().select(e.dept.id, avg(e.sal).per(e.dept)),
                f"SELECT d.id, avg(e.sal) FROM {_JOINED} GROUP BY d.id")
    joined = f"{_JOINED} JOIN region r ON d.region_id = r.rid"
    if shape == "two-hops":
        return (where().select(e.dept.region.rname, sum(e.sal).per(e.dept.region.rname)),
                f"SELECT r.rname, sum(e.sal) FROM {joined} GROUP BY r.rname")
    return (where().select(e.dept.region.rid.alias("r"), count(e).per(e.dept.region.rid).alias("n")),
            f"SELECT r.rid, count(*) FROM {joined} GROUP BY r.rid")


def _assert_rows(m, query, sql):
    want = bag(m.con.execute(sql).fetchall())
    frame = query.to_df()
    assert bag(frame.itertuples(index=False)) == want, sql
    assert bag(m.con.execute(query.to_sql()).fetchall()) == want, sql


def test_top_groups_and_path_groups_match_duckdb(firm):
    m, rng, _, dept, emp = firm
    for step in range(24):
        draw = rng.random()
        if draw < 0.45:
            query, sql = _ordered_groups_case(rng, dept, emp)
        elif draw < 0.65:
            query, sql = _value_groups_case(rng, dept, emp)
        else:
            query, sql = _path_groups_case(rng, emp)
        _assert_rows(m, query, sql)
        _change_tables(m, rng, 25 + step)


@pytest.fixture
def empty_model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model()


@pytest.fixture
def orders(empty_model):
    model = empty_model
    order = model.Concept("Ord", identify_by={"ok": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    line = model.Concept("Line", identify_by={"lk": Integer})
    line.qty = model.Property(f"{line} has {Float:qty}")
    line.order = model.Property(f"{line} belongs to {order}", mapped_to=ForeignKey("ok"))
    model.con.execute("INSERT INTO ord VALUES (1, 900), (2, 500), (3, 100)")
    model.con.execute("INSERT INTO line (lk, qty, ok) VALUES (1, 1, 1), (2, 1, 1), (3, 90, 2), (4, 90, 2), "
                      "(5, 100, 3), (6, 71, 3)")
    return model, order, line


@pytest.mark.parametrize("phrasing", [
    lambda o, l: (top(1, desc(o.total)), [o.ok.alias("k"), o.total.alias("t"), sum(l.qty).alias("qty")]),
    lambda o, l: (top(1, desc(o.total)), [o.ok, o.total, sum(l.qty).alias("qty")]),
    lambda o, l: (top(1, desc(o.total * 1)), [o.ok.alias("k"), o.total.alias("t"), sum(l.qty).alias("qty")]),
    lambda o, l: (top(1, desc(o.total * 1)), [o.ok.alias("k"), o.total.alias("t"), sum(l.qty)]),
], ids=["aliased", "unaliased", "expression-key-aliased", "expression-key"])
def test_top_order_by_a_value_of_the_group_orders_the_groups_after_their_filter(orders, phrasing):
    model, order, line = orders
    o, l = order.ref(), line.ref()
    top_filter, selected = phrasing(o, l)
    query = where(l.order(o), sum(l.qty) > 100, top_filter).select(*selected)
    assert [tuple(row) for row in query.to_df().itertuples(index=False)] == [(2, 500.0, 180.0)]


@pytest.fixture
def people(empty_model):
    model = empty_model
    person = model.Concept("Pal", identify_by={"pid": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.knows = model.Relationship(f"{person} knows {person:friend}",
                                      mapped_to=JoinTable("knows", "person_id", "friend_id"))
    model.con.execute("INSERT INTO pal (pid, name) VALUES (1, 'bob'), (2, 'amy'), (3, 'cat')")
    model.con.execute("INSERT INTO knows VALUES (1, 2), (1, 3), (3, 1)")
    return model, person


def test_a_navigation_through_a_link_beside_a_partner_of_the_same_link_is_a_hop_of_its_own(people):
    model, person = people
    e, f = person.ref(), person.ref()
    query = where(e.knows(f), e.knows.name == "amy").select(e.pid.alias("p"), f.pid.alias("f"))
    want = model.con.execute("SELECT k.person_id, k.friend_id FROM knows k WHERE EXISTS (SELECT 1 FROM knows k2 "
                             "JOIN pal a ON a.pid = k2.friend_id WHERE k2.person_id = k.person_id AND "
                             "a.name = 'amy')").fetchall()
    assert bag(query.to_df().itertuples(index=False)) == bag(want) == [(1.0, 2.0), (1.0, 3.0)]


@pytest.mark.parametrize("case", ["same-expression", "parameter-names"])
def test_top_distinct_takes_a_selected_expression_key_and_names_columns_as_written(firm, case):
    m, _, _, dept, emp = firm
    e, d = emp.ref(), dept.ref()
    if case == "same-expression":
        twice = e.sal * 2
        frame = where(e.dept(d), top_distinct(2, twice)).select(distinct(twice)).to_df()
        want = m.con.execute(f"SELECT DISTINCT e.sal * 2 AS v FROM {_JOINED} ORDER BY v DESC NULLS LAST "
                             "LIMIT 2").fetchall()
        assert bag(frame.itertuples(index=False)) == bag(want)
        return
    query = where(e.dept(d), e.sal > Parameter("t"), top_distinct(2, d.dname)).select(distinct(d.dname, e.sal))
    frame = query.to_df({"t": 2})
    assert list(frame.columns) == ["dname", "sal"]


def _ranked_groups(region, dept, emp):
    e, d, r = emp.ref(), dept.ref(), region.ref()
    best = rank(desc(avg(e.sal).per(d, r))).per(r) <= 1
    return (where(e.dept(d), d.region(r), best).select(d.id),
            f"SELECT id FROM (SELECT d.id, rank() OVER (PARTITION BY d.region_id ORDER BY avg(e.sal) DESC NULLS LAST) "
            f"AS r FROM {_JOINED} JOIN region g ON d.region_id = g.rid GROUP BY d.id, d.region_id) WHERE r <= 1")


def _distinct_aliased(region, dept, emp):
    e, d = emp.ref(), dept.ref()
    return (where(e.dept(d)).select(distinct(d.dname).alias("dname")),
            f"SELECT DISTINCT d.dname FROM {_JOINED}")


def _median_beside_rows(region, dept, emp):
    e, d = emp.ref(), dept.ref()
    return (where(e.dept(d)).select(d.budget, e.eid, count(e).per(d), median(e.sal).per(d)),
            f"SELECT d.budget, e.eid, count(*) OVER (PARTITION BY d.id), median(e.sal) OVER (PARTITION BY d.id) "
            f"FROM {_JOINED}")


@pytest.mark.parametrize("case", [_ranked_groups, _distinct_aliased, _median_beside_rows],
                         ids=["rank-of-groups-unselected", "distinct-aliased", "median-beside-rows"])
def test_rankings_distinct_values_and_group_values_beside_rows_match_duckdb(firm, case):
    m, rng, region, dept, emp = firm
    for step in range(3):
        query, sql = case(region, dept, emp)
        _assert_rows(m, query, sql)
        _change_tables(m, rng, 25 + step)


def test_an_alias_around_a_distinct_of_several_values_is_refused_in_words(firm):
    _, _, _, dept, _ = firm
    d = dept.ref()
    with pytest.raises(ValueError, match=r"alias each value inside it instead"):
        where().select(distinct(d.dname, d.budget).alias("both"))


@pytest.mark.parametrize("case", [
    lambda e, k: (where(top(k, desc(e.dept.id))).select(e.dept.id, count(e).per(e.dept)),
                  f"SELECT d.id, count(*) FROM {_JOINED} GROUP BY d.id ORDER BY d.id DESC NULLS LAST LIMIT {k}"),
    lambda e, k: (where(top(k, desc(e.dept.budget), asc(e.dept.id))).select(
                      e.dept.id.alias("i"), sum(e.sal).per(e.dept).alias("s")),
                  f"SELECT d.id, sum(e.sal) FROM {_JOINED} GROUP BY d.id, d.budget "
                  f"ORDER BY d.budget DESC NULLS LAST, d.id LIMIT {k}"),
    lambda e, k: (where(count(e).per(e.dept.dname) >= 2, top(k, asc(e.dept.dname))).select(
                      e.dept.dname, count(e).per(e.dept.dname)),
                  f"SELECT d.dname, count(*) FROM {_JOINED} GROUP BY d.dname HAVING count(*) >= 2 "
                  f"ORDER BY d.dname NULLS LAST LIMIT {k}"),
    lambda e, k: (where().select(e.dept.id.alias("i"), e.dept.budget, count(e).per(e.dept)),
                  f"SELECT d.id, d.budget, count(*) FROM {_JOINED} GROUP BY d.id, d.budget"),
    lambda e, k: (where(top(k, desc(e.dept.region.rid), asc(e.dept.id))).select(
                      e.dept.id, e.dept.region.rid.alias("r"), count(e).per(e.dept)),
                  f"SELECT d.id, g.rid, count(*) FROM {_JOINED} JOIN region g ON d.region_id = g.rid "
                  f"GROUP BY d.id, g.rid ORDER BY g.rid DESC NULLS LAST, d.id LIMIT {k}"),
    lambda e, k: (where(count(e) >= 2, top(k, asc(lower(e.dept.region.rname)), desc(e.dept.region.rid * 1))).select(
                      e.dept.region.rname.alias("n"), e.dept.region.rid.alias("r"), sum(e.sal).alias("s")),
                  f"SELECT g.rname, g.rid, sum(e.sal) FROM {_JOINED} JOIN region g ON d.region_id = g.rid "
                  f"GROUP BY g.rname, g.rid HAVING count(*) >= 2 ORDER BY lower(g.rname) NULLS LAST, g.rid DESC LIMIT {k}"),
], ids=["key-selected-through-the-path", "member-of-the-entity-the-path-reaches", "grouped-value-after-filter",
        "member-beside-the-entity-key", "two-hops-beside-the-entity-key", "expressions-of-two-hops"])
def test_top_by_a_path_of_the_selected_group_orders_the_groups(firm, case):
    m, rng, _, _, emp = firm
    for step in range(4):
        query, sql = case(emp.ref(), rng.randint(1, 3))
        _assert_rows(m, query, sql)
        _change_tables(m, rng, 25 + step)
