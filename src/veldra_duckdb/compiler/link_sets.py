"""Links read as a set: a link table without a key, written by another program, may hold the same link twice, which
is one fact. A query's compiled text reads such a table through its distinct rows, so counts, sums, rules, degrees
and paths over the links see each link once. Tables with a key (every table the library makes) are read as they are.
"""

from __future__ import annotations

import re
from typing import Any

from ..loader_helpers import quote_identifier


def _link_tables(model: Any) -> set:
    """The lower-case names of the tables the model's members keep links or values in (bridge tables)."""
    from ..model_tables import _member_tables

    tables: set = set()
    seen: set = set()
    for concept in list((getattr(model, "_concepts", None) or {}).values()):
        for member in list((getattr(concept, "properties", None) or {}).values()):
            if id(member) in seen:
                continue
            seen.add(id(member))
            for table in _member_tables(member):
                if isinstance(table, str) and table != "" and table.lower() != str(concept.table_name).lower():
                    tables.add(table)
    return tables


def keyless_link_tables(model: Any) -> list:
    """The model's bridge tables that exist without a key (checked again after any write)."""
    from ..write_generation import write_generation

    generation = write_generation(model)
    held = model.__dict__.get("_keyless_link_tables")
    if held is not None and held[0] == generation:
        return held[1]
    tables = sorted(_link_tables(model))
    found: list = []
    if len(tables) > 0:
        try:
            run = getattr(model.con, "_run_own", None) or model.con.execute
            # Tables with a primary key are told apart by duckdb_tables() alone; the constraints, slower to read,
            # are asked of the others only (a UNIQUE constraint keys a table too).
            unkeyed = [row[0] for row in run(
                "SELECT t.table_name FROM duckdb_tables() AS t WHERE t.database_name = current_database() AND "
                "t.schema_name = current_schema() AND t.table_name IN (SELECT unnest(?)) AND NOT t.has_primary_key",
                [tables]).fetchall()]
            if len(unkeyed) > 0:
                found = [row[0] for row in run(
                    "SELECT t.table_name FROM duckdb_tables() AS t WHERE t.database_name = current_database() AND "
                    "t.schema_name = current_schema() AND t.table_name IN (SELECT unnest(?)) AND NOT EXISTS "
                    "(SELECT 1 FROM duckdb_constraints() AS c WHERE c.table_name = t.table_name AND "
                    "c.database_name = t.database_name AND c.schema_name = t.schema_name AND c.constraint_type IN "
                    "('PRIMARY KEY', 'UNIQUE'))", [unkeyed]).fetchall()]
        except Exception:
            found = []  # a connection that cannot answer: the tables are read as they are
    model.__dict__["_keyless_link_tables"] = (generation, found)
    return found


def read_links_as_sets(model: Any, sql: str) -> str:
    """``sql`` reading each keyless link table of the model through its distinct rows."""
    for table in keyless_link_tables(model):
        quoted = quote_identifier(table)
        pattern = re.compile(r'\b(FROM|JOIN)(\s+)' + re.escape(quoted) + r'(?=[\s)]|$)', re.IGNORECASE)
        sql = pattern.sub(lambda m: f"{m.group(1)}{m.group(2)}(SELECT DISTINCT * FROM {quoted})", sql)
    return sql


def statement_reading_links_as_sets(model: Any, statement: str, scan_prefix: str) -> str:
    """The statement to run for a query's ``statement`` (the engine's scan of its AST, or its compiled text) so that
    it reads keyless link tables as sets: the compiled text, rewritten; ``statement`` itself when there are none."""
    from ..proxy import CompiledRead

    if len(keyless_link_tables(model)) == 0:
        return statement
    if type(statement) is not CompiledRead:
        if not (statement.startswith(scan_prefix) and statement.endswith('"')):
            return statement
        ast = statement[len(scan_prefix):-1]
        compiled = model.con.execute("SELECT vesk_compile_ast(?)", (ast,)).fetchone()
        if compiled is None or not isinstance(compiled[0], str) or len(compiled[0]) == 0:
            return statement
        statement = compiled[0]
    return CompiledRead(read_links_as_sets(model, str(statement)))
