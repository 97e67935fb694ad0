"""Readers of a model's tables (straight from the database) and of its pending engine registrations."""


def registrations(model, fn):
    """Parameter tuples queued for engine function `fn`, in queue order."""
    batch = getattr(model, "_pending_catalog_batch", None)
    return list(batch._rows[fn].values()) if batch is not None else []


def columns(model, table):
    """(name, type, notnull) per column of `table`, in table order."""
    rows = model.con._con.execute(f'PRAGMA table_info("{table}")').fetchall()
    return [(r[1], r[2], bool(r[3])) for r in rows]


def primary_key(model, table):
    rows = model.con._con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'", [table]).fetchall()
    return list(rows[0][0]) if rows else []


def table_exists(model, table):
    return bool(model.con._con.execute(
        "SELECT 1 FROM duckdb_tables() WHERE table_name = ?", [table]).fetchall())
