"""Table readers of the loader tests."""

def rows(model, table, order_by="ALL"):
    """Every row of ``table`` as tuples, sorted by ``order_by``."""
    from veldra_duckdb.loader_helpers import quote_identifier

    return model.con.execute(f"SELECT * FROM {quote_identifier(table)} ORDER BY {order_by}").fetchall()


def column_types(model, table):
    return model.con.execute(
        "SELECT column_name, data_type, is_nullable FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()
