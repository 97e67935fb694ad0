"""Standard-library calls through the query road, against the same projections written by hand in DuckDB SQL.

Run: .venv/bin/python benchmarks/std_functions.py [rows]   (default 1,000,000 rows)
Each library run compiles the query (a plan-cache hit after the first) and fetches the frame. DuckDB has no
soundex: its SQL side is a trivial projection, so that ratio is the whole cost of the template.

Recorded on the development container at 200,000 rows (ratio library / SQL):
    upper 0.86, clip 2.86, anchored regex match 1.36, soundex 31.5, cardinality of a list 2.13 (through its JSON
    form), list filter lambda 1.37, point distance 0.74
DuckDB's levenshtein counts bytes; the library's counts characters, so the text distance ratios are the cost of
that (the same answer for single-byte texts, the right one for accented texts): at 200,000 rows 1.71 for
single-byte texts and 16.3 for accented ones.

At 1,000,000 rows: BIGINT and DOUBLE members 0.96 (the frame road as DuckDB's own), rounding by an Integer member
1.14, and 128-bit values beyond 2**53 read exactly 11.9: the statement runs a second time with the column as text and
every value becomes a Python int, where DuckDB's own frame gives rounded floats.
"""

from __future__ import annotations

import sys

from harness import Ratio, median_seconds, print_table

from veldra_duckdb import Model, geometry_module, list_module, map_module, math, numbers, regex, select, strings
from veldra_duckdb.types import Float, Integer, String

ROWS = 1_000_000


def _model(rows: int):
    model = Model("bench_std")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.name = model.Property(f"{item} has {String:name}")
    item.qty = model.Property(f"{item} has {Integer:qty}")
    item.x = model.Property(f"{item} has {Float:x}")
    item.tags = model.Property(f"{item} has {String:tags}")
    item.big = model.Property(f"{item} has {String:big}")
    model.con.execute(
        f"INSERT INTO item SELECT i, 'name' || (i % 977), (i * 7919) % 1000, i / 1000.0, "
        f"repeat('t,', i % 5) || 'z', CAST(9007199254740993 * (i % 7 + 1) AS VARCHAR) FROM range({rows}) t(i)"
    )
    return model, item


def measure(rows: int = ROWS) -> list[Ratio]:
    model, item = _model(rows)
    raw = model.con
    t = item.ref()
    size = f"{rows:,}"
    cases = [
        ("upper", select(t.id, strings.upper(t.name)), "SELECT id, upper(name) FROM item"),
        ("clip", select(t.id, math.clip(t.qty, 100, 900)), "SELECT id, least(greatest(qty, 100), 900) FROM item"),
        ("anchored regex match", select(t.id, regex.match(t.name, "name1")),
         "SELECT id, regexp_matches(name, '^name1') FROM item"),
        ("soundex", select(t.id, strings.soundex(t.name)), "SELECT id, upper(left(name, 1)) FROM item"),
        ("text distance, single-byte texts", select(t.id, strings.levenshtein(t.name, "name12")),
         "SELECT id, levenshtein(name, 'name12') FROM item"),
        ("text distance, accented texts", select(t.id, strings.levenshtein(t.name, "nämé12")),
         "SELECT id, levenshtein(name, 'nämé12') FROM item"),
        ("cardinality of a list", select(t.id, map_module.cardinality(strings.split(t.tags, ","))),
         "SELECT id, len(string_split(tags, ',')) FROM item"),
        ("list filter lambda", select(t.id, list_module.list_filter(strings.split(t.tags, ","), "x -> x = 'z'")),
         "SELECT id, list_filter(string_split(tags, ','), lambda x: x = 'z') FROM item"),
        ("point distance", select(t.id, geometry_module.st_distance(geometry_module.st_point(t.x, t.x),
                                                                   geometry_module.st_point(0, 0))),
         "SELECT id, ST_Distance(ST_Point(x, x), ST_Point(0, 0)) FROM item"),
        ("BIGINT and DOUBLE members", select(t.id, t.qty, t.x), "SELECT id, qty, x FROM item"),
        ("rounding by an Integer member", select(t.id, math.round(t.x, math.modulo(t.qty, 4))),
         "SELECT id, round(x, CAST(qty % 4 AS INTEGER)) FROM item"),
        ("128-bit values beyond 2**53, exact", select(t.id, numbers.parse_int128(t.big)),
         "SELECT id, TRY_CAST(big AS HUGEINT) FROM item"),
    ]
    results = []
    for label, query, sql in cases:
        library_s = median_seconds(lambda: query.to_df(), repeats=3)
        sql_s = median_seconds(lambda: raw.execute(sql).df(), repeats=3)
        results.append(Ratio("std functions", label, size, library_s, sql_s))
    return results


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
