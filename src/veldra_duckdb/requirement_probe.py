"""Whether the database can run a requirement's violation SQL, asked when the requirement is declared: one the
library cannot check is refused then, in words, instead of failing every later check."""

from __future__ import annotations

from typing import Any

import duckdb


def refuse_uncheckable_requirement(model: Any, name: str, violation_sql: str) -> None:
    """Plan ``violation_sql`` without running it; raise ``ValueError`` naming the requirement when DuckDB refuses it.

    Inside a transaction the caller holds open the probe is left out (a refused statement there could abort the
    caller's transaction): the check itself reports such a requirement to the queries that read its concepts.
    """
    proxy = model.__dict__.get("_con")
    lock = getattr(proxy, "_lock", None)
    if lock is None or lock.in_transaction():
        return
    body = violation_sql.strip().rstrip(";")
    try:
        model.con.execute(f"EXPLAIN SELECT EXISTS ({body})").fetchall()
    except duckdb.InterruptException:
        raise
    except duckdb.Error as exc:
        raise ValueError(
            f"Requirement '{name}' cannot be checked: its condition compiles to SQL the database refuses ({exc}). "
            "State the aggregate over concepts joined by the requirement's .where(...), e.g. "
            "model.require(count(X).per(Y) <= Y.limit).where(X.y == Y).") from exc
