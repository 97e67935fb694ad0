"""The statements that write entity rows: each stated member into the table that stores it, the entity's key into
every table that names it, and an entity whose key is already stored updated with the members stated for it.

An entity creation states values; a stored entity of the same key takes them (members the creation does not state
keep theirs), as a fact about that entity would. An entity of a subtype that takes its parent's identity is also
the parent's entity: its key goes into the parent's table too, and the members it inherits go there
(`inherited_storage`). Rows repeating one key within a load are written once; rows giving one key two values of a
member are refused (`loader_one_value_per_key`).
"""

from __future__ import annotations

from typing import Any

from .loader_helpers import quote_identifier

_KEY_CONSTRAINT_SQL = (
    "SELECT count(*) FROM duckdb_constraints() WHERE table_name = ? AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
    " AND database_name = current_database() AND schema_name = current_schema()"
)


def _insert_statement(model: Any, concept: Any, keys: list, columns: list, rows: str) -> str:
    """The insert of the rows ``rows`` gives (a VALUES list or a SELECT) that keeps a row already stored.

    A table with a key constraint lets the database skip known identities. A table adopted without one skips, in the
    statement itself, the rows whose identity columns match a stored row, and keeps one row per identity of the batch.
    """
    table = quote_identifier(concept.table_name)
    listed = ", ".join(quote_identifier(column) for column in columns)
    has_key = model.con.execute(_KEY_CONSTRAINT_SQL, [concept.table_name]).fetchone()[0] > 0
    if has_key or len(keys) == 0 or not set(keys) <= set(columns):
        return f"INSERT OR IGNORE INTO {table} ({listed}) {rows};"
    quoted_keys = [quote_identifier(key) for key in keys]
    stored = " AND ".join(f"__stored.{key} IS NOT DISTINCT FROM __new.{key}" for key in quoted_keys)
    return (f"INSERT INTO {table} ({listed}) SELECT {listed} FROM ({rows}) AS __new({listed}) "
            f"WHERE NOT EXISTS (SELECT 1 FROM {table} AS __stored WHERE {stored}) "
            f"QUALIFY row_number() OVER (PARTITION BY {', '.join(quoted_keys)}) = 1;")


def _update_statement(concept: Any, keys: list, columns: list, rows: str, all_columns: list) -> str:
    """The update of the stored rows of ``concept`` whose key a row of ``rows`` gives, to that row's ``columns``."""
    table = quote_identifier(concept.table_name)
    listed = ", ".join(quote_identifier(column) for column in all_columns)
    quoted_keys = [quote_identifier(key) for key in keys]
    assigned = ", ".join(f"{quote_identifier(column)} = __new.{quote_identifier(column)}"
                         for column in columns if column not in keys)
    matched = " AND ".join(f"__stored.{key} = __new.{key}" for key in quoted_keys)
    # Only the rows of stored keys are ranked: a load of new entities pays for one probe of the table.
    return (f"UPDATE {table} AS __stored SET {assigned} FROM (SELECT * FROM ({rows}) AS __new({listed}) "
            f"WHERE EXISTS (SELECT 1 FROM {table} AS __stored WHERE {matched}) "
            f"QUALIFY row_number() OVER (PARTITION BY {', '.join(quoted_keys)}) = 1) AS __new WHERE {matched};")


def _member_of_column(concept: Any, column: str) -> Any:
    for name, member in concept.properties.items():
        if str(getattr(member, "column_name", None) or name) == str(column):
            return member
    return None


def columns_by_table(concept: Any, columns: list, keys: list) -> list:
    """(concept, its columns) for each table an entity of ``concept`` is written to: every ancestor whose entities
    it names (the key, and the members stored there), farthest first, then ``concept`` itself."""
    from .inherited_storage import row_sharing_ancestors, storage_owner

    holders = [*reversed(row_sharing_ancestors(concept)), concept]
    owned: dict[int, list] = {id(holder): list(keys) for holder in holders}
    for column in columns:
        if column in keys:
            continue
        member = _member_of_column(concept, column)
        owner = concept if member is None else storage_owner(concept, member)
        owned.setdefault(id(owner), list(keys)).append(column)
    return [(holder, owned[id(holder)]) for holder in holders]


def rows_as_stored_types(model: Any, concept: Any, columns: list, rows: str) -> str:
    """The rows ``rows`` gives, each identity column cast to the type of the column it is written to (the members
    are left to the insert's own cast).

    The writes compare the rows' keys with the stored ones before the insert's own cast: a number given for a text key
    would be compared as a number, and every stored key that reads as that number ('01', '1.0', ' 1') would match.
    """
    from .inherited_storage import row_sharing_ancestors
    from .loader_lookup_rows import column_types

    stored: dict = {}
    for holder in [concept, *row_sharing_ancestors(concept)]:
        for column, sql_type in column_types(model, holder.table_name).items():
            stored.setdefault(column, sql_type)
    keys = {str(key).lower() for key in concept.get_identity_scheme()}
    if not any(str(column).lower() in stored and str(column).lower() in keys for column in columns):
        return rows
    listed = ", ".join(quote_identifier(column) for column in columns)
    cast = []
    for column in columns:
        name = quote_identifier(column)
        sql_type = stored.get(str(column).lower()) if str(column).lower() in keys else None
        cast.append(f"__new.{name}" if sql_type is None else f"CAST(__new.{name} AS {sql_type}) AS {name}")
    return f"SELECT {', '.join(cast)} FROM ({rows}) AS __new({listed})"


def entity_row_writes(model: Any, concept: Any, columns: list, rows: str) -> list:
    """The statements, in order, that write as entities of ``concept`` the rows that ``rows`` gives (a VALUES list
    or a SELECT, one value per name of ``columns``, column names unquoted)."""
    keys = [str(key) for key in concept.get_identity_scheme()]
    rows = rows_as_stored_types(model, concept, columns, rows)
    if len(keys) == 0 or not set(keys) <= {str(column) for column in columns}:
        return [_insert_statement(model, concept, keys, columns, rows)]
    listed = ", ".join(quote_identifier(column) for column in columns)
    writes = []
    for holder, owned in columns_by_table(concept, columns, keys):
        held_rows = rows if owned == list(columns) else \
            f"SELECT {', '.join(quote_identifier(c) for c in owned)} FROM ({rows}) AS __new({listed})"
        if len(owned) > len(keys):
            writes.append(_update_statement(holder, keys, owned, rows, columns))
        writes.append(_insert_statement(model, holder, keys, owned, held_rows))
        claim = _claim_from_rules(model, holder, keys, rows, listed)
        if claim is not None:
            writes.append(claim)
    return writes


def _claim_from_rules(model: Any, holder: Any, keys: list, rows: str, listed: str) -> Any:
    """The statement that makes the entities ``rows`` states the user's where rules created them too: their keys
    leave the table's record of rule-made rows, so they stay when the rules go. None when rules made none there."""
    from .compiler.datalog_derived_rows import record_table

    record = record_table(holder.table_name)
    recorded = [row[0] for row in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND schema_name = current_schema() "
        "AND database_name = current_database()", [record]).fetchall()]
    if len(recorded) == 0 or not set(recorded) <= set(keys):
        return None
    matched = " AND ".join(f"__made.{quote_identifier(k)} IS NOT DISTINCT FROM __new.{quote_identifier(k)}"
                           for k in recorded)
    return (f"DELETE FROM {quote_identifier(record)} AS __made WHERE EXISTS (SELECT 1 FROM ({rows}) AS "
            f"__new({listed}) WHERE {matched});")


def write_entity_rows(model: Any, concept: Any, columns: list, rows: str) -> None:
    """Run `entity_row_writes` for the rows ``rows`` gives, once they are known to give each entity one value of
    each member."""
    from .loader_helpers import _member_names
    from .loader_one_value_per_key import refuse_two_values_per_key

    keys = [str(key) for key in concept.get_identity_scheme()]
    refuse_two_values_per_key(model, concept._concept_name, keys, columns, _member_names(concept, columns), rows)
    for statement in entity_row_writes(model, concept, columns, rows):
        model.con.execute(statement)
