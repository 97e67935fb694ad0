"""The SQL text of a composite identity key: one VARCHAR joining the escaped identity parts with "_"."""

COMPOSITE_KEY_SEPARATOR = "_"


def escaped_key_part_sql(part_sql):
    """Return SQL that casts `part_sql` to VARCHAR, doubles its backslashes, then escapes its underscores."""
    return "replace(replace(CAST(" + f"{part_sql}" + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def composite_key_sql(part_sqls):
    """Return the CONCAT_WS key over the SQL expressions `part_sqls`, in their order (at least one is required)."""
    parts = ", ".join(escaped_key_part_sql(part_sql) for part_sql in part_sqls)
    return "CONCAT_WS('" + COMPOSITE_KEY_SEPARATOR + "', " + parts + ")"


def split_composite_key(text):
    """Return the parts of a composite key text, unescaped: the inverse of `composite_key_sql`."""
    parts, current, escaped = [], [], False
    for char in text:
        if escaped:
            current.append(char)
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == COMPOSITE_KEY_SEPARATOR:
            parts.append("".join(current))
            current = []
        else:
            current.append(char)
    parts.append("".join(current))
    return parts
