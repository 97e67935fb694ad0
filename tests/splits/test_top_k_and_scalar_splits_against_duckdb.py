"""The top-k splits and the split of scalar aggregates over an embedded query, against DuckDB's own SQL.

Aggregates and distinct values over the top or bottom k employees (ordered by salary, ties broken by id, missing
salaries last), the first k distinct salaries, and scalar aggregates over a union of two employee queries beside
aggregates over other concepts: each case is compared, through `to_df()` and where the query has one through the SQL
text of `to_sql()`, with DuckDB's answer over the same tables; the random cases change the tables between queries.
"""

import pytest

from split_support import assert_roads_match, change_tables, level_condition, rows
from veldra_duckdb import concat, distinct, not_, union, where
from veldra_duckdb.std.aggregates import (
    asc, avg, bottom, bottom_distinct, count, desc, max, min, order_by, sum, top, top_distinct,
)

_AGGREGATES = {"sum": sum, "avg": avg, "min": min, "max": max, "count": count}


def _window(rng, e):
    """A top or bottom filter over (salary, id), or an ordering without a limit, and DuckDB's ORDER BY and LIMIT."""
    kind = rng.choice(["top", "bottom", "order"])
    descending = rng.random() < 0.5
    keys = (desc(e.salary), desc(e.eid)) if descending else (asc(e.salary), asc(e.eid))
    if kind == "order":
        return order_by(*keys), ""
    k = rng.randint(0, 5)
    builder = top if kind == "top" else bottom
    # A bottom filter reverses each key's direction; missing salaries come last either way.
    direction = "DESC" if descending == (kind == "top") else "ASC"
    return builder(k, *keys), f" ORDER BY e.salary {direction} NULLS LAST, e.eid {direction} LIMIT {k}"


def _top_k_case(rng, dept, emp):
    """Aggregates or distinct values over an employee window, the department joined or not; and DuckDB's text."""
    e, d = emp.ref(), dept.ref()
    joined = rng.random() < 0.4
    filters, conditions = [], ["TRUE"]
    source = "emp e JOIN dept d ON e.dept_id = d.did" if joined else "emp e"
    if joined:
        filters.append(e.dept(d))
        if rng.random() < 0.4:
            filters.append(d.region == "n")
            conditions.append("d.region = 'n'")
    level_condition(rng, e, "e", filters, conditions)
    window, cut = _window(rng, e)
    filters.append(window)
    columns = "e.eid, e.salary, e.level" + (", d.did, d.region" if joined else "")
    rows_sql = f"SELECT {columns} FROM {source} WHERE {' AND '.join(conditions)}{cut}"
    if rng.random() < 0.5:
        choices = [(count(e), "count(DISTINCT eid)"), (count(e.level), "count(level)"),
                   (sum(e.salary) / count(e), "sum(salary) / count(DISTINCT eid)")]
        choices += [(fn(e.salary), f"{name}(salary)") for name, fn in _AGGREGATES.items()]
        if joined:
            choices += [(count(d), "count(DISTINCT did)"), (max(d), "max(did)")]
        picked = rng.sample(choices, rng.randint(1, 2))
        query = where(*filters).select(*[node.alias(f"a{i}") for i, (node, _) in enumerate(picked)])
        return query, f"SELECT {', '.join(sql for _, sql in picked)} FROM ({rows_sql}) w"
    items = [(e.level, "level")] + ([(d.region, "region")] if joined else [])
    picked = rng.sample(items, rng.randint(1, len(items)))
    query = where(*filters).select(distinct(*[node for node, _ in picked]))
    return query, f"SELECT DISTINCT {', '.join(sql for _, sql in picked)} FROM ({rows_sql}) w"


def test_random_top_k_splits_match_duckdb(departments):
    m, rng, dept, emp, proj, site = departments
    for step in range(25):
        query, sql = _top_k_case(rng, dept, emp)
        assert_roads_match(m, query, sql)
        change_tables(m, rng, step)


@pytest.mark.parametrize("kind", ["top_distinct", "bottom_distinct", "top", "bottom"])
def test_random_distinct_salaries_of_a_window_come_back_ordered(departments, kind):
    m, rng, dept, emp, proj, site = departments
    for step in range(8):
        e = emp.ref()
        filters, conditions = [], ["TRUE"]
        level_condition(rng, e, "e", filters, conditions)
        k, descending = rng.randint(0, 5), rng.random() < 0.5
        key = desc(e.salary) if descending else asc(e.salary)
        builder = {"top_distinct": top_distinct, "bottom_distinct": bottom_distinct, "top": top, "bottom": bottom}
        direction = "DESC" if descending == kind.startswith("top") else "ASC"
        source = f"emp e WHERE {' AND '.join(conditions)}"
        if kind.endswith("distinct"):
            sql = f"SELECT DISTINCT salary FROM {source} ORDER BY salary {direction} NULLS LAST LIMIT {k}"
        else:
            sql = (f"SELECT DISTINCT salary FROM (SELECT salary FROM {source} ORDER BY salary {direction} NULLS LAST "
                   f"LIMIT {k}) ORDER BY salary {direction} NULLS LAST")
        query = where(*filters, builder[kind](k, key)).select(distinct(e.salary))
        assert_roads_match(m, query, sql, ordered=True)
        change_tables(m, rng, step)


@pytest.mark.parametrize("kind", ["top_distinct", "bottom_distinct"])
def test_random_first_distinct_values_of_rows_filtered_through_other_concepts(departments, kind):
    """The other filters read the employee's department, and perhaps the department's projects."""
    m, rng, dept, emp, proj, site = departments
    for step in range(6):
        e, d, p = emp.ref(), dept.ref(), proj.ref()
        filters, source, conditions = [e.dept == d], "emp e JOIN dept d ON e.dept_id = d.did", ["TRUE"]
        if rng.random() < 0.5:
            filters.append(d.region == "n")
            conditions.append("d.region = 'n'")
        if rng.random() < 0.5:
            filters.append(p.dept == d)
            source += " JOIN proj p ON p.dept_id = d.did"
        k, descending = rng.randint(0, 4), rng.random() < 0.5
        builder = top_distinct if kind == "top_distinct" else bottom_distinct
        direction = "DESC" if descending == (kind == "top_distinct") else "ASC"
        sql = (f"SELECT DISTINCT e.salary FROM {source} WHERE {' AND '.join(conditions)} "
               f"ORDER BY e.salary {direction} NULLS LAST LIMIT {k}")
        query = where(*filters, builder(k, desc(e.salary) if descending else asc(e.salary))).select(distinct(e.salary))
        assert_roads_match(m, query, sql, ordered=True)
        change_tables(m, rng, step)


def _scalar_case(rng, emp, site):
    """Scalar aggregates of which one reads a union of two employee queries, filtered by the union alone or beside
    aggregates over the sites; and DuckDB's text with one scalar subquery per aggregate."""
    a, b, s = emp.ref(), emp.ref(), site.ref()
    low, high = rng.randint(0, 3), rng.randint(0, 3)
    combine, operator = rng.choice([(union, "UNION"), (concat, "UNION ALL")])
    embedded = combine(where(a.level > low).select(a.level, a.salary), where(b.level < high).select(b.level, b.salary))
    rows_sql = (f"(SELECT level, salary FROM emp WHERE level > {low} {operator} SELECT level, salary FROM emp "
                f"WHERE level < {high})")
    filters, condition = [], "TRUE"
    threshold, roll = rng.randint(0, 6), rng.random()
    if roll < 0.3:
        filters, condition = [embedded[1] > threshold], f"salary > {threshold}"
    elif roll < 0.5:
        filters, condition = [not_(embedded[1] > threshold)], f"NOT (salary > {threshold})"
    picked = [(count(embedded), f"(SELECT count(*) FROM {rows_sql} WHERE {condition})")]
    for _ in range(rng.randint(1, 2)):
        name = rng.choice(list(_AGGREGATES))
        picked.append((_AGGREGATES[name](embedded[1]), f"(SELECT {name}(salary) FROM {rows_sql} WHERE {condition})"))
    if len(filters) == 0 and rng.random() < 0.5:
        picked.append((sum(s.x), "(SELECT sum(x) FROM site)"))
    rng.shuffle(picked)
    query = where(*filters).select(*[node.alias(f"a{i}") for i, (node, _) in enumerate(picked)])
    return query, "SELECT " + ", ".join(sql for _, sql in picked)


def test_random_scalar_aggregates_over_an_embedded_query_match_duckdb(departments):
    m, rng, dept, emp, proj, site = departments
    for step in range(15):
        query, sql = _scalar_case(rng, emp, site)
        # One statement cannot join the embedded query's rows to another source: `to_sql()` refuses, `to_df()` answers.
        assert rows(query.to_df().itertuples(index=False)) == rows(m.con.execute(sql).fetchall()), sql
        change_tables(m, rng, step)


# Small cases on the company fixture: departments 1 to 3, employees in 1 and 2, projects in 1 to 3, scored items.

def test_counting_the_entities_of_the_top_rows_counts_each_once(company):
    m, dept, emp, proj, item = company
    query = where(proj.dept_id == dept.did, top(3, desc(proj.budget))).select(
        count(dept).alias("departments"), count(proj).alias("projects"), max(dept).alias("last"))
    assert_roads_match(m, query, "SELECT count(DISTINCT did), count(*), max(did) FROM (SELECT did FROM proj JOIN dept "
                                 "ON proj.dept_id = dept.did ORDER BY budget DESC LIMIT 3)")


def test_distinct_values_of_the_top_rows_under_a_filter_over_a_related_concept(company):
    m, dept, emp, proj, item = company
    query = where(proj.dept_id == dept.did, dept.dname != "Ops", top(2, desc(proj.budget))).select(
        distinct(proj.dept_id))
    assert_roads_match(m, query, "SELECT DISTINCT dept_id FROM (SELECT dept_id FROM proj JOIN dept ON "
                                 "proj.dept_id = dept.did WHERE dname <> 'Ops' ORDER BY budget DESC LIMIT 2)")


@pytest.mark.parametrize("build", [
    pytest.param(lambda item: where(top(2, desc(item.score))).select(sum(item.score)), id="aggregate"),
    pytest.param(lambda item: where(top(2, desc(item.score))).select(distinct(item.category)), id="distinct"),
    pytest.param(lambda item: where(top_distinct(2, desc(item.score))).select(distinct(item.score)),
                 id="distinct-values"),
])
def test_a_top_k_split_holds_the_query_to_its_requirements(company, build):
    m, dept, emp, proj, item = company
    m.require("scored", item.score < 45)
    with pytest.raises(ValueError, match=r"^Requirement 'scored' violated by 2 rows"):
        build(item).to_df()
