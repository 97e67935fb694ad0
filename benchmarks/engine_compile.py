"""The engine's compiler: compile time per AST, and compiled queries against the same queries in SQL.

First, median microseconds of `SELECT vesk_compile_ast(?)` for a small AST (one filter, one column)
and a large one (many filters and columns), each compile on an AST not seen before (a miss of the
engine's compiled-SQL cache), and for the same AST again (a hit).
Then five query shapes over 1,000,000 people, each run three ways in one process on one database:
the engine's scan statement `SELECT * FROM "vesk_query_<AST>"`, the library's `to_df()`, and the same
query written by hand in SQL, every result fetched as a data frame. Ratios are against the SQL.

    python benchmarks/engine_compile.py [--rows 1000000]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

from harness import Ratio, print_table

from veldra_duckdb import ForeignKey, Integer, JoinTable, String, count, desc, top, where


def _model(rows: int):
    from veldra_duckdb.model import Model

    os.environ.pop("VESK_DB_PATH", None)
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    company.title = model.Property(f"{company} has {String:title}")
    person.employer = model.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    companies = max(rows // 1000, 1)
    run = model.con.execute
    run(f"INSERT INTO company (id, title) SELECT range, 'c' || range FROM range({companies})")
    run(f"INSERT INTO person (id, name, age, employer_id) SELECT range, 'p' || range, range % 90, "
        f"range % {companies} FROM range({rows})")
    run(f"INSERT INTO manages SELECT range, (range * 7) % {companies} FROM range({rows}) WHERE range % 10 = 0")
    return model, person, company


def _ast_of(model, query) -> str:
    """The AST the library hands the engine for `query` (its compile road, without running it)."""
    from veldra_duckdb.compiler.ast_clone import clone_query
    from veldra_duckdb.compiler.ast_serializer_query import serialize_query
    from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
    from veldra_duckdb.compiler.query_prepasses import (
        inline_nested_queries, rewrite_where_only_per_aggregate_filters_as_semijoin, run_unified_prepasses_post_unify,
        unify_primitives,
    )

    copy = clone_query(query)
    for rewrite in (inline_nested_queries, rewrite_where_only_per_aggregate_filters_as_semijoin, unify_primitives,
                    run_unified_prepasses_post_unify):
        rewrite(copy)
    sync_catalog_to_cpp(model)
    return serialize_query(copy)


def _statement_micros(con, sql: str, asts: list[str]) -> float:
    times = []
    for ast in asts:
        start = time.perf_counter()
        con.execute(sql, [ast]).fetchall()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def _compile_micros(con, asts: list[str]) -> float:
    """Median time of the compile statement, less that of a statement that only returns its text."""
    return _statement_micros(con, "SELECT vesk_compile_ast(?)", asts) - _statement_micros(con, "SELECT ?::VARCHAR", asts)


def compile_times(model, person) -> list[tuple[str, int, float, float]]:
    con = model.con._con
    figures = []
    for label, width in (("small", 1), ("large", 60)):
        asts = []
        for i in range(41):
            p = person.ref()
            filters = [p.age > i + k for k in range(width)]
            columns = [p.name, p.age, p.id] * width
            asts.append(_ast_of(model, where(*filters).select(*columns)))
        misses = _compile_micros(con, asts[1:])
        hits = _compile_micros(con, [asts[0]] * 40)
        figures.append((label, len(asts[0]), misses, hits))
    return figures


def _shapes(person, company):
    def filter_projection():
        p = person.ref()
        return where(p.age > 80).select(p.name, p.age)

    def foreign_key_join():
        p, c = person.ref(), company.ref()
        return where(p.employer(c), p.age > 80).select(p.name, c.title)

    def join_table_hop():
        p, c = person.ref(), company.ref()
        return where(p.manages(c)).select(p.name, c.title)

    def per_group_aggregate():
        p, c = person.ref(), company.ref()
        return where(p.employer(c)).select(c.title, count(p).per(c).alias("staff"))

    def top_k():
        p = person.ref()
        return where(top(10, desc(p.id))).select(p.name)

    return [
        ("filter + projection", filter_projection,
         'SELECT p.name, p.age FROM person p WHERE p.age > 80'),
        ("foreign-key join", foreign_key_join,
         'SELECT p.name, c.title FROM person p JOIN company c ON p.employer_id = c.id WHERE p.age > 80'),
        ("join-table hop", join_table_hop,
         'SELECT p.name, c.title FROM person p JOIN manages m ON m.person_id = p.id JOIN company c ON c.id = m.company_id'),
        ("per-group aggregate", per_group_aggregate,
         'SELECT c.title, count(p.id) AS staff FROM person p JOIN company c ON p.employer_id = c.id GROUP BY c.id, c.title'),
        ("top-k", top_k,
         'SELECT p.name FROM person p ORDER BY p.id DESC LIMIT 10'),
    ]


def _interleaved_medians(runs: dict, rounds: int = 11) -> dict:
    """Median seconds of each run, the runs taking turns so that load on the machine hits them alike."""
    times = {name: [] for name in runs}
    for run in runs.values():
        run()
    for _ in range(rounds):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def query_ratios(model, person, company, rows: int) -> list[Ratio]:
    con = model.con._con
    size = f"{rows:,}"
    out = []
    for name, build, sql in _shapes(person, company):
        ast = _ast_of(model, build())
        scan = 'SELECT * FROM "vesk_query_' + ast.replace('"', '""') + '"'
        expected = len(con.execute(sql).df())
        if len(con.execute(scan).df()) != expected or len(build().to_df()) != expected:
            raise RuntimeError(f"{name}: the compiled query and the SQL disagree on the row count.")
        medians = _interleaved_medians({
            "sql": lambda: con.execute(sql).df(),
            "scan": lambda: con.execute(scan).df(),
            "to_df": lambda: build().to_df(),
        })
        out.append(Ratio("engine scan", name, size, medians["scan"], medians["sql"]))
        out.append(Ratio("to_df", name, size, medians["to_df"], medians["sql"]))
    return out


def measure(rows: int = 1_000_000) -> list[Ratio]:
    model, person, company = _model(rows)
    try:
        return query_ratios(model, person, company, rows)
    finally:
        model.con.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    model, person, company = _model(args.rows)
    print("Compile time beyond a statement that returns the AST text unchanged:")
    print(f"{'AST':<8}{'characters':>12}{'compile µs (miss)':>20}{'compile µs (hit)':>19}")
    for label, length, misses, hits in compile_times(model, person):
        print(f"{label:<8}{length:>12}{misses:>20.1f}{hits:>19.1f}")
    print()
    print_table(query_ratios(model, person, company, args.rows))
    model.con.close()


if __name__ == "__main__":
    main()
