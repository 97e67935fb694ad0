"""Result columns are named as DuckDB names the same SQL written by hand, and never after a relation the engine makes
for itself: a graph algorithm's rows, a bridge of member values, a grouped subquery. A library call the engine
implements by other SQL, and a count of entities, are named as the user wrote them (`parse_int64(stop.code)`,
`count(leg)`), never after the SQL that answers them.

Each shape is asked of the model and, as hand-written SQL, of DuckDB over the same tables (a graph's distances
computed by networkx into a table of their own, read unqualified); names and rows must agree.
"""

import networkx as nx
import pandas as pd
import pytest

from veldra_duckdb import Graph, distinct, std
from veldra_duckdb.std.aggregates import (
    asc, bottom_distinct, count, desc, rank, row_number, sum, top, top_distinct,
)
from veldra_duckdb.std.strings import upper
from veldra_duckdb.types import Float, Integer, String

LEGS = [("A", "B", 2.0), ("B", "C", 3.0), ("A", "C", 9.0), ("C", "D", 1.5)]


@pytest.fixture
def network(model):
    stop = model.Concept("Stop", identify_by={"code": String})
    stop.pop = model.Property(f"{stop} has {Integer:pop}")
    stop.rating = model.Relationship(f"{stop} is rated {Integer:rating}")
    leg = model.Concept("Leg", identify_by={"id": Integer})
    leg.src = model.Property(f"{leg} from {stop:src}")
    leg.dst = model.Property(f"{leg} to {stop:dst}")
    leg.minutes = model.Property(f"{leg} takes {Float:minutes}")
    leg.halts = model.Relationship(f"{leg} halts at {stop} for {Float:wait}")
    stop.shout = model.Property(f"{stop} has {String:shout}")
    model.define(*[stop.new(code=code, pop=pop) for code, pop in zip("ABCD", [10, 20, None, 40])])
    model.define(*[leg.new(id=i, src=stop.lookup(code=s), dst=stop.lookup(code=d), minutes=w)
                   for i, (s, d, w) in enumerate(LEGS)])
    model.where().define(stop.rating(stop.lookup(code=["A", "B", "D"]), [4, 5, 3]))
    model.define(stop.shout(upper(stop.code)))
    model.con.execute("INSERT INTO rel_leg_halts_stop VALUES (0, 'C', 4.0), (1, 'D', 2.5), (3, 'A', NULL)")
    graph = Graph(model, directed=True, weighted=True, node_concept=stop, edge_concept=leg,
                  edge_src_relationship=leg.src, edge_dst_relationship=leg.dst, edge_weight_relationship=leg.minutes)
    distances = nx.DiGraph()
    distances.add_weighted_edges_from(LEGS)
    table = [(u, v, d) for u, lengths in nx.all_pairs_dijkstra_path_length(distances) for v, d in lengths.items()]
    model.con.register("hand_distance", pd.DataFrame(table, columns=["node_u", "node_v", "score"]))
    return model, stop, leg, graph


def _shapes(stop, leg, graph):
    a, b = stop.ref("a"), stop.ref("b")
    out, inn, w = leg.ref("out"), leg.ref("inn"), Float.ref("w")
    d, r = Float.ref("d"), Integer.ref("r")
    distance_join = "FROM hand_distance JOIN stop a ON a.code = node_u JOIN stop b ON b.code = node_v"
    return {
        "member arithmetic": (lambda m: m.where().select(leg.id, leg.minutes * 60),
                              "SELECT leg.id, leg.minutes * 60 FROM leg"),
        "named reference": (lambda m: m.where().select(a.code, a.pop * 2), "SELECT a.code, a.pop * 2 FROM stop a"),
        "function": (lambda m: m.where().select(upper(stop.code)), "SELECT upper(stop.code) FROM stop"),
        "aggregate": (lambda m: m.where().select(count(leg) * 2, sum(leg.minutes) + 1),
                      "SELECT count(leg.id) * 2, sum(leg.minutes) + 1 FROM leg"),
        "rank": (lambda m: m.where().select(stop.code, rank(desc(stop.pop)) + 1),
                 "SELECT stop.code, rank() OVER (ORDER BY stop.pop DESC NULLS LAST) + 1 FROM stop"),
        "row number": (lambda m: m.where().select(stop.code, row_number(desc(stop.pop))),
                       "SELECT stop.code, row_number() OVER (ORDER BY stop.pop DESC NULLS LAST) FROM stop"),
        "graph value": (lambda m: m.where(graph.distance()(a, b, d)).select(a.code, b.code, d),
                        f"SELECT a.code AS a_code, b.code AS b_code, score {distance_join}"),
        "graph arithmetic": (lambda m: m.where(graph.distance()(a, b, d)).select(a.code, b.code, d * 60, d + d),
                             f"SELECT a.code AS a_code, b.code AS b_code, score * 60, score + score {distance_join}"),
        "graph value beside a member": (
            lambda m: m.where(graph.distance()(a, b, d)).select(b.code, d / b.pop),
            f"SELECT b.code, score / b.pop {distance_join}"),
        "two graph values": (
            lambda m: m.where(graph.distance()(a, b, d), graph.distance()(b, a, Float.ref("back"))).select(
                a.code, b.code, d + Float.ref("back")),
            # Both values read unqualified would be ambiguous by hand: the name is the one each gets alone.
            'SELECT a.code AS a_code, b.code AS b_code, f.score + back.score AS "(score + score)" FROM hand_distance f '
            "JOIN stop a ON a.code = f.node_u JOIN stop b ON b.code = f.node_v JOIN hand_distance AS back "
            "ON back.node_u = b.code AND back.node_v = a.code"),
        "bridged member value": (lambda m: m.where(stop.rating(stop, r)).select(stop.code, r * 2),
                                 "SELECT stop.code, rating * 2 FROM stop JOIN rel_stop_rating ON source_id = code"),
        "library calls implemented otherwise": (
            lambda m: m.where().select(stop.code, std.numbers.parse_int64(std.strings.concat("1", stop.code)),
                                       std.numbers.parse_int128(upper(stop.code)), std.numbers.parse_float("2.5")),
            'SELECT stop.code, TRY_CAST(\'1\' || stop.code AS BIGINT) AS "parse_int64(concat(\'1\', stop.code))", '
            'TRY_CAST(upper(stop.code) AS HUGEINT) AS "parse_int128(upper(stop.code))", '
            '2.5 AS "parse_float(\'2.5\')" FROM stop'),
        "an integer argument cast": (lambda m: m.where().select(std.math.round(leg.minutes / 7, leg.id)),
                                     'SELECT round(leg.minutes / 7, CAST(leg.id AS INTEGER)) '
                                     'AS "round((leg.minutes / 7), leg.id)" FROM leg'),
        "nested library calls": (
            lambda m: m.where().select(std.math.abs(std.numbers.parse_int64(stop.code)), std.strings.length(stop.code)),
            'SELECT abs(TRY_CAST(stop.code AS BIGINT)) AS "abs(parse_int64(stop.code))", length(stop.code) FROM stop'),
        "count of entities per group": (
            lambda m: m.where(leg.src == a).select(a.code, count(leg).per(a)),
            'SELECT a.code, count(leg.id) AS "count(leg)" FROM leg JOIN stop a ON a.code = leg.src_id GROUP BY a.code'),
        "count of entities per group beside a row": (
            lambda m: m.where(leg.src == a).select(leg.id, count(leg).per(a)),
            'SELECT leg.id, count(leg.id) OVER (PARTITION BY a.code) AS "count(leg)" FROM leg '
            "JOIN stop a ON a.code = leg.src_id"),
        "member given by a define": (lambda m: m.where().select(stop.code, stop.shout),
                                     "SELECT stop.code, upper(stop.code) AS shout FROM stop"),
        "value of a link": (lambda m: m.where(leg.halts(stop, w)).select(leg.id, w),
                            "SELECT source_id AS id, wait FROM rel_leg_halts_stop"),
        "value of a link in arithmetic": (
            lambda m: m.where(leg.halts(stop, w)).select(stop.code, w * 2),
            "SELECT target_id AS code, wait * 2 FROM rel_leg_halts_stop"),
        "counts of two references per a shared group": (
            lambda m: m.where(out.src == a, inn.dst == a).select(a.code, count(out).per(a), count(inn).per(a)),
            'SELECT a.code, (SELECT count(*) FROM leg WHERE src_id = a.code) AS "count(out)", (SELECT count(*) '
            'FROM leg WHERE dst_id = a.code) AS "count(inn)" FROM stop a WHERE a.code IN (SELECT src_id FROM leg) '
            "OR a.code IN (SELECT dst_id FROM leg)"),
    }


SHAPES = ["member arithmetic", "named reference", "function", "aggregate", "rank", "row number", "graph value", "graph arithmetic",
          "graph value beside a member", "two graph values", "bridged member value",
          "library calls implemented otherwise", "an integer argument cast", "nested library calls",
          "count of entities per group", "count of entities per group beside a row", "member given by a define",
          "value of a link", "value of a link in arithmetic", "counts of two references per a shared group"]


def _sorted_rows(frame):
    return sorted(tuple(None if pd.isna(v) else round(v, 9) if isinstance(v, float) else v for v in row)
                  for row in frame.itertuples(index=False, name=None))


@pytest.mark.parametrize("shape", SHAPES)
def test_columns_are_named_as_duckdb_names_the_same_sql(network, shape):
    model, stop, leg, graph = network
    make, sql = _shapes(stop, leg, graph)[shape]
    frame = make(model).to_df()
    expected = model.con.execute(sql).df()
    assert list(frame.columns) == list(expected.columns)
    assert not any("vesk" in str(name) for name in frame.columns)
    assert _sorted_rows(frame) == _sorted_rows(expected)


@pytest.fixture(params=["with rows", "without rows"])
def staff(model, request):
    """Departments, projects and employees with links that carry hours: stored, or the same schema holding nothing."""
    dept = model.Concept("Dept", identify_by={"did": Integer})
    proj = model.Concept("Proj", identify_by={"pid": Integer})
    proj.cost = model.Property(f"{proj} costs {Float:cost}")
    proj.dept = model.Property(f"{proj} run by {dept}")
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    emp.level = model.Property(f"{emp} at {String:level}")
    emp.salary = model.Property(f"{emp} earns {Float:salary}")
    emp.assigned = model.Relationship(f"{emp} assigned to {proj} for {Float:hours}")
    if request.param == "with rows":
        model.define(dept.new(did=1), dept.new(did=2))
        model.define(*[proj.new(pid=i, cost=c, dept=dept.lookup(did=d)) for i, c, d in [(1, 1.0, 1), (2, 2.5, 1),
                                                                                     (3, 4.0, 2)]])
        model.define(*[emp.new(eid=i, level=lv, salary=s) for i, lv, s in [(1, "a", 3.0), (2, "b", 5.0),
                                                                          (3, "b", 5.0)]])
        model.con.execute("INSERT INTO rel_emp_assigned_proj VALUES (1, 1, 2.0), (2, 1, 6.0), (3, 3, 1.0)")
    return model, request.param, dept, proj, emp


def _ranked_shapes(dept, proj, emp):
    hours = Float.ref("hours")
    return {
        "top distinct": (lambda m: m.where(top_distinct(1, desc(proj.cost))).select(distinct(proj.cost)), ["cost"]),
        "top distinct of two values": (
            lambda m: m.where(top_distinct(1, desc(emp.salary))).select(distinct(emp.level, emp.salary)),
            ["level", "salary"]),
        "bottom distinct beside a join": (
            lambda m: m.where(proj.dept == dept, bottom_distinct(2, asc(proj.cost))).select(
                distinct(proj.cost, dept.did)),
            ["cost", "did"]),
        "distinct values of the top rows": (
            lambda m: m.where(top(2, desc(emp.salary))).select(distinct(emp.level)), ["level"]),
        "top per group with a link's value": (
            lambda m: m.where(emp.assigned(proj, hours), top(1, desc(hours)).per(proj)).select(proj.pid, hours),
            ["pid", "hours"]),
        "top rows with a link's value": (
            lambda m: m.where(emp.assigned(proj, hours), top(2, desc(hours))).select(emp.eid, hours),
            ["eid", "hours"]),
        "sum of the top rows": (
            lambda m: m.where(top(2, desc(proj.cost))).select(sum(proj.cost), sum(proj.cost * 2)),
            ['sum(proj."cost")', 'sum((proj."cost" * 2))']),
        "rank beside a link's value": (
            lambda m: m.where(emp.assigned(proj, hours)).select(emp.eid, hours, rank(desc(emp.salary))),
            ["eid", "hours", "rank() OVER (ORDER BY emp.salary DESC NULLS LAST)"]),
        "rank per group": (
            lambda m: m.where(proj.dept == dept).select(proj.pid, rank(desc(proj.cost)).per(dept)),
            ["pid", 'rank() OVER (PARTITION BY dept.did ORDER BY proj."cost" DESC NULLS LAST)']),
    }


RANKED_SHAPES = ["top distinct", "top distinct of two values", "bottom distinct beside a join",
                 "distinct values of the top rows", "top per group with a link's value",
                 "top rows with a link's value", "sum of the top rows", "rank beside a link's value", "rank per group"]


@pytest.mark.parametrize("shape", RANKED_SHAPES)
def test_ranked_and_cut_columns_keep_their_names_with_or_without_rows(staff, shape):
    """A ranked, cut or deduplicated-then-cut query names its columns as the same select without the ranking or the
    cut does, and keeps those names when no row is stored."""
    model, stored, dept, proj, emp = staff
    make, names = _ranked_shapes(dept, proj, emp)[shape]
    frame = make(model).to_df()
    assert list(frame.columns) == names
    assert len(frame) > 0 or stored == "without rows"
