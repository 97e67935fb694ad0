"""The SQL text of a composite identity key: one VARCHAR joining the escaped identity parts with "_"."""

COMPOSITE_KEY_SEPARATOR = "_"


def escaped_key_part_sql(part_sql):
    """Return SQL that casts `part_sql` to VARCHAR, doubles its backslashes, then escapes its underscores."""
    return "replace(replace(CAST(" + f"{part_sql}" + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def composite_key_sql(part_sqls):
    """Return the CONCAT_WS key over the SQL expressions `part_sqls`, in their order (at least one is required)."""
    parts = ", ".join(escaped_key_part_sql(part_sql) for part_sql in part_sqls)
    return "CONCAT_WS('" + COMPOSITE_KEY_SEPARATOR + "', " + parts + ")"
