"""Helpers of the incremental-view tests: reading a view and oracles in DuckDB's own SQL."""

from veldra_duckdb.loader_helpers import quote_identifier as q


def view_rows(con, view):
    """The view's rows without their payload, sorted."""
    return sorted(tuple(row[:-1]) for row in con.execute("SELECT * FROM vesk_fivm_view(?)", [view]).fetchall())


def reachability(con, table, source, target):
    """The transitive closure of `table` by DuckDB's own recursive query."""
    sql = (
        f"WITH RECURSIVE r(s, d) AS (SELECT {q(source)}, {q(target)} FROM {q(table)} "
        f"UNION SELECT r.s, e.{q(target)} FROM r JOIN {q(table)} e ON r.d = e.{q(source)}) SELECT s, d FROM r"
    )
    return sorted(con.execute(sql).fetchall())


def create_reach(con, view, table, source, target, key_type="INTEGER"):
    """A Boolean reachability view over `table`: a recursive rule reading itself twice-free, plus a copy rule."""
    schema = f"{q(source)} {key_type}, {q(target)} {key_type}"
    recursive = f"SELECT r.{q(source)}, e.{q(target)} FROM {q(view)} AS r JOIN {q(table)} AS e ON r.{q(target)} = e.{q(source)}"
    con.execute("SELECT vesk_create_incremental_view_recursive(?, ?, ?, 'boolean')", [view, schema, recursive]).fetchall()
    base = f"SELECT e.{q(source)}, e.{q(target)} FROM {q(table)} e"
    con.execute("SELECT vesk_add_incremental_view_rule(?, ?)", [view, base]).fetchall()
