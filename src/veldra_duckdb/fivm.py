"""Seeding a registered incremental view from the rows already in one of its base tables."""


def fivm_bulk_load(con, view_name, table_name, payload_column=None, payload_sql=None):
    """Propagate every row of `table_name` into the view `view_name` as one insertion each.

    `payload_column` is None for a Boolean view (payload 'true'); otherwise the column whose value
    is each row's payload, or the input of `payload_sql`, an expression over the table's columns that
    gives the payload instead. Returns the number of rows seeded. Raises `ValueError` when the table has
    no columns or lacks the payload column; errors of the seeding statement reach the caller.
    """
    from .loader_helpers import quote_identifier, sql_string_literal

    # The table's columns by its name as data: a pragma would parse the name and trip over quotes in it.
    rows = con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
        "AND schema_name = current_schema() AND database_name IN (current_database(), 'temp') "
        "ORDER BY database_name = 'temp' DESC, column_index",
        [table_name],
    ).fetchall()
    columns = [row[0] for row in rows]
    if not columns:
        raise ValueError(f"fivm_bulk_load: table '{table_name}' not found or has no columns")
    if payload_column is None:
        payload = "'true'"
    elif payload_column.lower() not in {column.lower() for column in columns}:
        raise ValueError(
            f"fivm_bulk_load: payload_column '{payload_column}' is not a column of '{table_name}'"
        )
    elif payload_sql is not None:
        payload = "CAST(" + payload_sql + " AS VARCHAR)"
    else:
        payload = "CAST(" + quote_identifier(payload_column) + " AS VARCHAR)"
    values = ", ".join("CAST(" + quote_identifier(column) + " AS VARCHAR)" for column in columns)
    # A row without a payload has nothing to contribute to a weighted view (and no number to propagate).
    present = "" if payload_column is None else " WHERE " + payload + " IS NOT NULL"
    sql = (
        "SELECT vesk_fivm_propagate(" + sql_string_literal(view_name) + ", " + sql_string_literal(table_name)
        + ", 1, [" + values + "], " + payload + ") FROM " + quote_identifier(table_name) + present + ";"
    )
    return len(con.execute(sql).fetchall())
