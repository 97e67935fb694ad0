"""Aggregates over two blocks in shapes the block split declines, against DuckDB's own SQL.

Employees and projects hang off departments; a query holds aggregates over each, grouped by a department key, in a
shape the split leaves to one statement: a filter over an aggregate, aggregates grouped by different keys, no key
column, an aggregate inside an expression, or one grouped aggregate beside a scalar one. One statement joins the
blocks, so an aggregate whose value moves with repeated rows would count each row once per row of the other block:
such a query is refused in words, on `to_df()` and `to_sql()` alike; every other one gives DuckDB's rows, where each
aggregate is a correlated subquery over its own block and a key is a row where both blocks reach it.
"""

import pytest

from split_support import assert_roads_match, change_tables, level_condition
from veldra_duckdb import where
from veldra_duckdb.std.aggregates import avg, count, max, min, sum

_REFUSAL = r"would count each of its rows once per row of (Emp|Proj).*query of its own.*references of its own"
_AGGREGATES = {"sum": sum, "avg": avg, "min": min, "max": max, "count": count}
_SOURCES = {"e": "emp e JOIN dept d1 ON e.dept_id = d1.did", "p": "proj p JOIN dept d1 ON p.dept_id = d1.did"}
_TABLES = {"e": "emp", "p": "proj"}
_VARIANTS = ("filter-aggregate", "keys-differ", "no-key-column", "inside-an-expression", "beside-a-scalar")


class _Case:
    """A random query over both blocks, and the pieces of DuckDB's text for it."""

    def __init__(self, rng, dept, emp, proj):
        self.rng = rng
        self.d, self.refs = dept.ref(), {"e": emp.ref(), "p": proj.ref()}
        self.region = rng.random() < 0.4
        self.per = self.d.region if self.region else self.d
        self.meets = "d1.region IS NOT DISTINCT FROM g.region" if self.region else "d1.did = g.did"
        self.filters = [self.refs["e"].dept(self.d), self.refs["p"].dept(self.d)]
        self.where_sql = {"d": ["TRUE"], "e": [], "p": []}
        if rng.random() < 0.3:
            self.filters.append(self.d.region == "n")
            self.where_sql["d"].append("d1.region = 'n'")
        for side in ("e", "p"):
            level_condition(rng, self.refs[side], side, self.filters, self.where_sql[side])

    def reaches(self, side, dept_alias):
        """DuckDB's text: a row of ``side``'s block reaches the department ``dept_alias``."""
        conditions = " AND ".join([f"{side}.dept_id = {dept_alias}.did", *self.where_sql[side]])
        return f"EXISTS (SELECT 1 FROM {_TABLES[side]} {side} WHERE {conditions})"

    def aggregate(self, side, meets=None, entity_count=None):
        """(node, DuckDB's correlated subquery) of a random aggregate over ``side``'s block."""
        column = "salary" if side == "e" else "budget"
        ref = self.refs[side]
        name = self.rng.choice(list(_AGGREGATES))
        if name == "count" and (entity_count if entity_count is not None else self.rng.random() < 0.5):
            node, sql = count(ref), f"count(DISTINCT {side}.{'eid' if side == 'e' else 'pid'})"
        else:
            node, sql = _AGGREGATES[name](getattr(ref, column)), f"{name}({side}.{column})"
        other = "p" if side == "e" else "e"
        conditions = [self.meets if meets is None else meets, *self.where_sql["d"], *self.where_sql[side],
                      self.reaches(other, "d1")]
        return node, f"(SELECT {sql} FROM {_SOURCES[side]} WHERE {' AND '.join(conditions)})"


def _declined_case(rng, dept, emp, proj):
    case = _Case(rng, dept, emp, proj)
    # Two aggregates grouped by the region are one key already.
    variant = rng.choice(_VARIANTS[2:] if case.region else _VARIANTS)
    items = []
    sides = ["e", "p"] if variant != "beside-a-scalar" else [rng.choice(["e", "p"])]
    for side in sides:
        for _ in range(rng.choice([1, 1, 2])):
            node, sql = case.aggregate(side)
            items.append((node.per(case.per), sql))
    having = []
    if variant == "filter-aggregate":
        node, sql = case.aggregate(rng.choice(["e", "p"]))
        limit = rng.randint(0, 6)
        case.filters.append(node.per(case.per) >= limit)
        having.append(f"{sql} >= {limit}")
    elif variant == "keys-differ":
        node, sql = case.aggregate(rng.choice(["e", "p"]), meets="d1.region IS NOT DISTINCT FROM g.region")
        items.append((node.per(case.d.region), sql))
    elif variant == "inside-an-expression":
        index = rng.randrange(len(items))
        items[index] = ((items[index][0] + 1).alias("plus_one"), f"({items[index][1]} + 1)")
    elif variant == "beside-a-scalar":
        side = "p" if sides == ["e"] else "e"
        node, sql = case.aggregate(side, meets="TRUE")
        items.append((node, sql))
    if variant != "no-key-column":
        items.append((case.d.region if case.region else case.d.did, "g.region" if case.region else "g.did"))
    rng.shuffle(items)
    columns = "DISTINCT d1.region" if case.region else "d1.did, d1.region"
    groups = (f"SELECT {columns} FROM dept d1 WHERE {' AND '.join(case.where_sql['d'])} AND "
              f"{case.reaches('e', 'd1')} AND {case.reaches('p', 'd1')}")
    query = where(*case.filters).select(*[node for node, _ in items])
    sql = (f"SELECT {', '.join(s for _, s in items)} FROM ({groups}) g WHERE "
           f"{' AND '.join(['TRUE', *having])}")
    return query, sql


def _moves_with_repeats(query):
    """Whether some aggregate of ``query`` is a sum, a count of values or an average: only those can be refused."""
    from veldra_duckdb.aggregate_expression import AggregateExpression
    from veldra_duckdb.concept_helpers import ConceptReference
    from veldra_duckdb.node_search import tree_contains

    def moved(node):
        if type(node) is not AggregateExpression:
            return False
        func = str(node.func).upper()
        return func in ("SUM", "AVG") or (func == "COUNT" and not isinstance(node.arg, ConceptReference))

    return any(tree_contains(node, moved) for node in [*query.projections, *query.filters])


def test_declined_shapes_are_refused_or_match_duckdb(departments):
    m, rng, dept, emp, proj, site = departments
    outcomes = {"refused": 0, "answered": 0}
    for step in range(40):
        query, sql = _declined_case(rng, dept, emp, proj)
        try:
            text = query.to_sql()
        except ValueError as exc:
            assert _moves_with_repeats(query), str(exc)
            with pytest.raises(ValueError, match=_REFUSAL):
                query.to_df()
            assert str(exc).startswith("One SQL statement would join"), str(exc)
            outcomes["refused"] += 1
        else:
            assert text != ""
            assert_roads_match(m, query, sql)
            outcomes["answered"] += 1
        change_tables(m, rng, step)
    assert outcomes["refused"] > 0 and outcomes["answered"] > 0, outcomes


# Departments 1 (employees paid 100 and 200, three projects) and 2 (one employee paid 50, one project).

@pytest.fixture
def staffed(company):
    m, dept, emp, proj, item = company
    m.con.execute("DELETE FROM proj")
    m.con.execute("INSERT INTO proj (pid, dept_id, budget) VALUES (1, 1, 10), (2, 1, 20), (3, 1, 30), (4, 2, 5)")
    m.con.execute("UPDATE emp SET dept_id = 2 WHERE eid = 3")
    return m, dept, emp, proj


def _with_a_filter_aggregate(dept, emp, proj):
    return where(emp.dept_id == dept.did, proj.dept_id == dept.did, count(emp).per(dept) >= 1).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"), count(proj).per(dept).alias("projects"))


def _grouped_by_two_keys(dept, emp, proj):
    return where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"), count(proj).per(dept.dname).alias("projects"))


@pytest.mark.parametrize("build", [
    pytest.param(_with_a_filter_aggregate, id="a-filter-over-an-aggregate"),
    pytest.param(_grouped_by_two_keys, id="aggregates-grouped-by-two-keys"),
])
def test_a_sum_that_one_statement_multiplies_is_refused_on_both_roads(staffed, build):
    m, dept, emp, proj = staffed
    query = build(dept, emp, proj)
    for road in (query.to_df, query.to_sql):
        with pytest.raises(ValueError, match=r"sum\(Emp\.salary\)\.per\(Dept\) would count each of its rows once "
                                             r"per row of Proj.*query of its own.*count\(p2\)\.per\(d\)"):
            road()


def test_the_advised_forms_give_each_aggregate_over_its_own_rows(staffed):
    m, dept, emp, proj = staffed
    own = proj.ref()
    with_own_references = where(emp.dept_id == dept.did, count(emp).per(dept) >= 1).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"),
        count(own).per(dept).where(own.dept_id == dept.did).alias("projects"))
    assert_roads_match(m, with_own_references, "SELECT 1, 300, 3 UNION ALL SELECT 2, 50, 1")
    alone = where(emp.dept_id == dept.did, count(emp).per(dept) >= 1).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"))
    assert_roads_match(m, alone, "SELECT 1, 300 UNION ALL SELECT 2, 50")


def test_aggregates_that_repeats_leave_alone_still_answer(staffed):
    m, dept, emp, proj = staffed
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did, count(emp).per(dept) >= 1).select(
        dept.did, max(emp.salary).per(dept), avg(emp.salary).per(dept), count(proj).per(dept))
    assert_roads_match(m, query, "SELECT 1, 200, 150, 3 UNION ALL SELECT 2, 50, 50, 1")


def test_unrelated_sums_are_refused_only_where_a_filter_aggregate_joins_them(company):
    m, dept, emp, proj, item = company
    assert_roads_match(m, m.select(sum(emp.salary), sum(item.score)), "SELECT 350, 254")
    joined = where(count(emp) >= 1).select(sum(emp.salary), sum(item.score))
    for road in (joined.to_df, joined.to_sql):
        with pytest.raises(ValueError, match=r"sum\(Emp\.salary\) would count each of its rows once per row of Item; "
                                             r"sum\(Item\.score\) would count each of its rows once per row of Emp"):
            road()


def test_existence_tests_beside_a_sum_answer_and_unrelated_sums_under_one_are_refused(company):
    """An existence test or a count over references of its own is a correlated condition, never joined into the
    rows; two unrelated sums under such a condition are joined, and refused."""
    from veldra_duckdb import exists, not_exists

    m, dept, emp, proj, item = company
    e, d, p = emp.ref(), dept.ref(), proj.ref()
    key = [e.dept_id == d.did]
    conditions = {
        "exists": (exists(p).where(p.dept_id == d.did), "EXISTS (SELECT 1 FROM proj WHERE dept_id = d.did)"),
        "not-exists": (not_exists(p).where(p.dept_id == d.did, p.budget > 15),
                       "NOT EXISTS (SELECT 1 FROM proj WHERE dept_id = d.did AND budget > 15)"),
        "count": (count(p).where(p.dept_id == d.did) > 1, "(SELECT count(*) FROM proj WHERE dept_id = d.did) > 1"),
    }
    for condition, sql in conditions.values():
        query = where(*key, condition).select(d.did, sum(e.salary).per(d).alias("paid"))
        assert_roads_match(m, query, f"SELECT d.did, sum(e.salary) FROM emp e JOIN dept d ON e.dept_id = d.did "
                                     f"WHERE {sql} GROUP BY d.did")
    for limit, total in ((45, "350"), (60, "NULL")):
        alone = where(exists(item).where(item.score > limit)).select(sum(emp.salary))
        assert_roads_match(m, alone, f"SELECT {total}")
    joined = where(exists(p).where(p.budget > 15)).select(sum(emp.salary), sum(item.score))
    for road in (joined.to_df, joined.to_sql):
        with pytest.raises(ValueError, match=r"sum\(Emp\.salary\) would count each of its rows once per row of Item"):
            road()
