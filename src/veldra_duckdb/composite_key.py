"""The SQL text of a composite identity key: one VARCHAR joining the escaped identity parts with "_"."""

COMPOSITE_KEY_SEPARATOR = "_"


def key_value_text_sql(value_sql):
    """Return SQL that casts `value_sql` to VARCHAR as the solver's engine keys it: a floating -0.0 as 0.0, the one
    value SQL takes both for. For a column of any other type DuckDB folds it to the cast alone."""
    text = f"CAST({value_sql} AS VARCHAR)"
    return (f"CASE WHEN typeof({value_sql}) IN ('DOUBLE', 'FLOAT') AND {text} = '-0.0' THEN '0.0' "
            f"ELSE {text} END")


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
