"""The distinct rows of a table no rule writes, kept once per evaluation for the rounds that read them.

A rule reads a link as the set of its rows (``(SELECT DISTINCT * FROM "t")``); a recursion's rounds read it again in
every round, while no rule changes it. A table with a primary key holds distinct rows already and is read as it is;
for any other, a temporary table of its distinct rows, made at the first read, gives every later round the same rows
without working them out again.
"""

from __future__ import annotations

import re
from typing import Any

from ..loader_helpers import quote_identifier

_DISTINCT_READ = re.compile(r'\(SELECT DISTINCT \* FROM ("(?:[^"]|"")+")\)')


def with_distinct_rows_kept(run: Any, sql: str) -> str:
    """``sql`` reading, for each table no rule of the evaluation writes, the kept distinct rows of it (the distinct
    rows of those rows are read as they are)."""
    from .datalog_evaluator import _temp_name

    def swap(match: Any) -> str:
        name = match.group(1)[1:-1].replace('""', '"')
        if name in run.distinct_rows.values():
            return match.group(1)
        if name in run.copies or name in run.copies.values() or name.startswith("vesk_rule_"):
            return match.group(0)
        kept = run.distinct_rows.get(name)
        if kept is None and _keyed(run.con, name):
            kept = run.distinct_rows[name] = name
        if kept is None:
            kept = _temp_name("distinct")
            run.con.execute(f"CREATE TEMP TABLE {quote_identifier(kept)} AS SELECT DISTINCT * FROM {match.group(1)}")
            run.temporaries.append(kept)
            run.distinct_rows[name] = kept
        return quote_identifier(kept)

    while True:
        read = _DISTINCT_READ.sub(swap, sql)
        if read == sql:
            return read
        sql = read


def _keyed(con: Any, name: str) -> bool:
    """Whether the one table of that name has a primary key (its rows are distinct, none with a missing key)."""
    found = con.execute("SELECT has_primary_key FROM duckdb_tables() WHERE table_name = ?", [name]).fetchall()
    return len(found) == 1 and found[0][0] is True
