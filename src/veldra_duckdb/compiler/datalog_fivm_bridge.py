"""The incremental-view bridge's naming and plumbing: view names, the self-reference redirect, the backfill.

The driver that picks relations and registers their rules as views is not here yet; these are the parts
that do not depend on it.
"""

from ..loader_helpers import quote_identifier

_FIVM_PREFIX = "__fivm__"


def _fivm_view_name(table_name):
    """The incremental view that keeps a join-table relationship: the prefix, then the join table's name."""
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table, prop_name):
    """The incremental view that keeps a weighted property: the prefix, the concept table, "__", the property."""
    return _FIVM_PREFIX + str(concept_table) + "__" + str(prop_name)


def _redirect_self_reference(sql, physical_table_name, fivm_view_name):
    """`sql` reading the view wherever it read the relation's own join table (quoted names, whole matches)."""
    physical = quote_identifier(physical_table_name)
    if physical not in sql:
        raise ValueError(
            "FIVM bridge: expected the recursive rule's own compiled SQL to reference " + physical
            + " (its own physical join table) at least once, but it didn't -- refusing to guess. Compiled SQL: "
            + sql
        )
    return sql.replace(physical, quote_identifier(fivm_view_name))


def _backfill_base_relation(model, relation, weight_col=None):
    """Write the rows of a relationship's join table again through the proxy, so its views receive them.

    Views follow only writes made after they exist. Every column of each row is written back (weights and
    any other column included), and the delete and re-inserts form one transaction when none is open, so a
    failure part-way restores the table and the views.
    """
    mapping = relation.mapped_to
    table = mapping.table_name
    con = model.con
    columns = [row[0] for row in con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND schema_name = current_schema() "
        "ORDER BY column_index", [table]).fetchall()]
    for needed in (mapping.source_key, mapping.target_key, weight_col):
        if needed and needed not in columns:
            raise ValueError(f"FIVM bridge: join table {quote_identifier(table)} has no column "
                             f"{quote_identifier(needed)} to backfill")
    column_text = ", ".join(quote_identifier(column) for column in columns)
    rows = con.execute("SELECT " + column_text + " FROM " + quote_identifier(table) + ";").fetchall()
    if not rows:
        return
    own_transaction = _begin_if_none_open(con)
    try:
        con.execute("DELETE FROM " + quote_identifier(table) + ";")
        insert = ("INSERT INTO " + quote_identifier(table) + " (" + column_text + ") VALUES ("
                  + ", ".join("?" for _ in columns) + ");")
        for row in rows:
            con.execute(insert, list(row))
    except BaseException:
        if own_transaction:
            con.execute("ROLLBACK")
        raise
    if own_transaction:
        con.execute("COMMIT")


def _begin_if_none_open(con):
    try:
        con.execute("BEGIN TRANSACTION")
    except Exception:
        return False  # the caller's transaction is open: it decides
    return True
