"""Value rules with views kept on: a least distance over a tree of parts, and a closure kept as a view over the same
concept's links, evaluated with the model's enable_fivm_bridge on, against the same rules with views off and against
DuckDB's own WITH RECURSIVE for the distances.

Cases: the first evaluation (rules declared on loaded data, then a query), and a one-row SQL insert of a link followed
by the query. Size: VESK_BENCH_VALUE_RULE_NODES entities (default 5,000), each linked from its parent k // 2.
"""

from __future__ import annotations

import os
import time

from harness import Ratio, median_seconds

# The least distance of each entity from entity 1 over the tree the links form (measured before any link is added).
DISTANCES = (
    "WITH RECURSIVE d(n, v) AS (SELECT 1, 0.0::DOUBLE UNION ALL SELECT e.dst, d.v + e.w FROM d JOIN edge e "
    "ON e.src = d.n) SELECT count(*), sum(v) FROM (SELECT n, min(v) AS v FROM d GROUP BY n)"
)


def _model(nodes: int, bridged: bool):
    from veldra_duckdb import JoinTable
    from veldra_duckdb.model import Model
    from veldra_duckdb.std import aggregates as agg
    from veldra_duckdb.types import Float, Integer

    model = Model()
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.dist = model.Property(f"{node} has {Float:dist}")
    node.links = model.Relationship(f"{node} links to {node:dst} cost {Float:w}",
                                    mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "s", "t"))
    model.con.execute(f"INSERT INTO node (nid) SELECT range FROM range(1, {nodes + 1})")
    model.con.execute(f"INSERT INTO edge SELECT range // 2, range, (range % 7) * 0.5 FROM range(2, {nodes + 1})")
    start = time.perf_counter()
    a, b, c, w = node.ref(), node.ref(), node.ref(), Float.ref("w")
    model.where(node.links(a, b, w)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c, w)).define(node.reach(a, c))
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b, w)).define(b.dist(agg.min(a.dist + w)))
    model.con.execute("SELECT count(dist) FROM node").fetchall()
    return model, time.perf_counter() - start


def measure() -> list[Ratio]:
    nodes = int(os.environ.get("VESK_BENCH_VALUE_RULE_NODES", "5000"))
    first, insert = {}, {}
    for bridged in (True, False):
        model, first[bridged] = _model(nodes, bridged)
        con = model.con
        if not bridged:
            sql_s = median_seconds(lambda: con.execute(DISTANCES).fetchall(), repeats=3)
        counter = iter(range(10**6))

        def insert_one():
            n = next(counter)
            con.execute("INSERT INTO edge VALUES (?, ?, 1.0)", [1 + n % nodes, 1 + (7 * n + 3) % nodes])
            con.execute("SELECT count(dist) FROM node").fetchall()

        insert[bridged] = median_seconds(insert_one, repeats=3)
        con.close()
    size = f"{nodes:,} entities"
    return [
        Ratio("value_rules_views", "first evaluation: views on vs off", size, first[True], first[False]),
        Ratio("value_rules_views", "first evaluation vs WITH RECURSIVE", size, first[True], sql_s),
        Ratio("value_rules_views", "one-row insert: views on vs off", size, insert[True], insert[False]),
        Ratio("value_rules_views", "one-row insert vs WITH RECURSIVE", size, insert[True], sql_s),
    ]


if __name__ == "__main__":
    from harness import print_table

    print_table(measure())
