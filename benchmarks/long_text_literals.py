"""Cost of a long text given as a literal to a creation against a DuckDB parameter insert of the same text.

Run: .venv/bin/python benchmarks/long_text_literals.py
One `model.define(T.new(k=..., s=text))` per round, for texts of 10 characters (the cost of any define), 10 kB,
100 kB and 1 MB holding quotes, backslashes and accented letters; the plain side inserts the same row with
`INSERT INTO t VALUES (?, ?)` on a plain DuckDB connection.
"""

from __future__ import annotations

import itertools

import duckdb

from harness import Ratio, median_seconds, print_table
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer, String

_LENGTHS = (10, 10_000, 100_000, 1_000_000)


def _text(length: int) -> str:
    return ("ab'c\\é " * (length // 7 + 1))[:length]


def _library_seconds(text: str) -> float:
    model = Model()
    concept = model.Concept("T", identify_by={"k": Integer})
    concept.s = model.Property(f"{concept} has {String:s}")
    keys = itertools.count()
    seconds = median_seconds(lambda: model.define(concept.new(k=next(keys), s=text)))
    assert model.con.execute("SELECT count(*) FROM t WHERE s = ?", [text]).fetchone()[0] == 6
    model.con.close()
    return seconds


def _plain_seconds(text: str) -> float:
    con = duckdb.connect()
    con.execute("CREATE TABLE t (k BIGINT PRIMARY KEY, s VARCHAR)")
    keys = itertools.count()
    seconds = median_seconds(lambda: con.execute("INSERT INTO t VALUES (?, ?)", [next(keys), text]))
    con.close()
    return seconds


def measure() -> list[Ratio]:
    rows = []
    for length in _LENGTHS:
        text = _text(length)
        rows.append(Ratio("long_text_literals", "define T.new(s=<text>) vs parameter insert", f"{length} chars",
                          _library_seconds(text), _plain_seconds(text)))
    return rows


if __name__ == "__main__":
    print_table(measure())
