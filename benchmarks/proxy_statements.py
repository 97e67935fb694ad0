"""Per-statement cost of a model's connection proxy against the same statements on the wrapped DuckDB connection.

Run: .venv/bin/python benchmarks/proxy_statements.py
A model with one concept over a small table; each case runs one batch of statements through `Model.con` (the
proxy: rule settling, registration flush, statement reading and write upkeep) and the same batch straight on the
connection the proxy wraps, reading every result. The ratio is the proxy's cost per statement over DuckDB's own.

Recorded on the development container (Python 3.11, 8 shared cores, other test runs going), the proxy before and
after its statement reading was made to jump between literals, a fully read result stopped opening a cursor when
buffered, and texts that name no write stopped getting the write upkeep; both runs at the same time:
    case                        before   after
    point read                   2.24    1.46
    read with a long literal     2.85    1.24
    parameterised insert         2.05    1.31
    literal insert               2.27    1.18
    update by key                2.05    1.48
    delete by key                2.45    1.26
    two statements               1.67    1.17
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Ratio, best_micros, print_table  # noqa: E402

BATCH = 100
RUNS = 5
PADDING = "x" * 400  # a long literal: statement reading must not cost in proportion to the text

CASES = [
    ("point read", lambda i: ("SELECT name FROM item WHERE id = ?", [i % 50])),
    ("read with a long literal", lambda i: (f"SELECT count(*) FROM item WHERE name <> '{PADDING}'", None)),
    ("parameterised insert", lambda i: ("INSERT INTO item VALUES (?, ?)", [1000 + i, "n"])),
    ("literal insert", lambda i: (f"INSERT INTO item VALUES ({2000 + i}, 'it''s {PADDING}')", None)),
    ("update by key", lambda i: ("UPDATE item SET name = ? WHERE id = ?", ["m", i % 50])),
    ("delete by key", lambda i: ("DELETE FROM item WHERE id = ?", [3000 + i])),
    ("two statements", lambda i: ("SELECT 1; SELECT name FROM item WHERE id = 1", None)),
]


def _model():
    from veldra_duckdb import Model
    from veldra_duckdb.types import Integer, String

    model = Model("proxy_bench", require_extension=False)
    item = model.Concept("Item", identify_by={"id": Integer})
    item.name = model.Property(f"{item} has {String:name}")
    model.con.execute("INSERT INTO item SELECT i, 'n' || i FROM range(50) t(i)")
    model.con.execute("SELECT 1").fetchall()
    return model


def _batch(con, statement):
    def run():
        for i in range(BATCH):
            sql, params = statement(i)
            result = con.execute(sql) if params is None else con.execute(sql, params)
            result.fetchall()
        con.execute("DELETE FROM item WHERE id >= 1000").fetchall()

    return run


def measure():
    """Rows of the shared ratio table: best time of a batch through the proxy against the plain connection."""
    model = _model()
    proxy, plain = model.con, model.con._con
    rows = []
    for label, statement in CASES:
        library = best_micros(_batch(proxy, statement), RUNS) / 1e6
        direct = best_micros(_batch(plain, statement), RUNS) / 1e6
        rows.append(Ratio("proxy_statements", label, f"{BATCH} stmts", library, direct))
    model.con.close()
    return rows


def main():
    print_table(measure())


if __name__ == "__main__":
    main()
