"""Regular path queries on a graph of 30k nodes and 100k arcs under two labels, against recursive CTEs that do the
same work directly: reachability from one start and from ten, and fewest hops over either label. The queries read
only each path's ends, as a reachability or distance question does.
"""

from __future__ import annotations

import sys

from harness import Ratio, median_seconds, print_table

NODES = 30_000
ARCS = 100_000


def _model():
    import veldra_duckdb as vd
    from veldra_duckdb import Model

    model = Model()
    item = model.Concept("Item", identify_by={"id": vd.Integer})
    item.a = model.Relationship(f"{item} a {item:a}")
    item.b = model.Relationship(f"{item} b {item:b}")
    model.con.execute(f"INSERT INTO item SELECT i FROM range({NODES}) t(i)")
    half = ARCS // 2
    model.con.execute(
        f"INSERT INTO rel_item_a_item SELECT DISTINCT hash(i) % {NODES}, hash(i * 7 + 3) % {NODES} FROM range({half}) t(i)")
    model.con.execute(
        f"INSERT INTO rel_item_b_item SELECT DISTINCT hash(i + 99) % {NODES}, hash(i * 5 + 1) % {NODES} "
        f"FROM range({half}) t(i)")
    return model, item


def _reachable_sql(starts):
    # A plain UNION keeps each pair once and stops when no new pair comes: the fastest form DuckDB runs for a closure.
    return f"""
        WITH RECURSIVE r(src, dst) AS (
          SELECT source_id, target_id FROM rel_item_a_item WHERE source_id < {starts}
          UNION SELECT r.src, e.target_id FROM r JOIN rel_item_a_item e ON e.source_id = r.dst)
        SELECT count(*) FROM r"""


_FEWEST_HOPS_SQL = """
    WITH RECURSIVE e AS (SELECT source_id, target_id FROM rel_item_a_item
                         UNION ALL SELECT source_id, target_id FROM rel_item_b_item),
    r(dst, len) USING KEY (dst) AS (
      SELECT 0, 0
      UNION SELECT e.target_id, min(r.len + 1) FROM r JOIN e ON e.source_id = r.dst
      LEFT JOIN recurring.r AS old ON old.dst = e.target_id WHERE old.dst IS NULL GROUP BY e.target_id)
    SELECT count(*) FROM r"""


def measure() -> list[Ratio]:
    from veldra_duckdb import rpq

    model, item = _model()
    size = f"{NODES} n / {ARCS} e"
    rows = []
    cases = [
        ("a+ REACHABLE, 1 start", list(range(1)), rpq.plus(item.a), "REACHABLE", ("src", "dst"), _reachable_sql(1)),
        ("(a|b)* fewest hops, 1 start", 0, rpq.star(rpq.alt(item.a, item.b)), "ANY_SHORTEST", ("dst", "length"),
         _FEWEST_HOPS_SQL),
        ("a+ REACHABLE pairs, 10 starts", list(range(10)), rpq.plus(item.a), "REACHABLE", ("src", "dst"),
         _reachable_sql(10)),
    ]
    for case, start, pattern, selector, columns, hand in cases:
        print(f"{case} ...", file=sys.stderr)
        found = model.rpq(start, pattern, selector=selector).paths()
        query = model.select(*[getattr(found, column) for column in columns])
        library = median_seconds(lambda query=query: len(query.to_df()), repeats=3, warmup=1)
        direct = median_seconds(lambda hand=hand: model.con.execute(hand).fetchall(), repeats=3, warmup=1)
        rows.append(Ratio("path_queries", case, size, library, direct))
    model.con.close()
    return rows


if __name__ == "__main__":
    print_table(measure())
