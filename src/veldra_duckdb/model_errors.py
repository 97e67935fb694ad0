"""DuckDB's errors on the statements a model runs for its own work (rule evaluation, its checks of the data), told in
the model's terms.

Those statements are the library's, not the user's: DuckDB quotes them (`LINE 1: SELECT count(*) FROM "edge" ...`)
and names their generated aliases (`Node_9`) and rules (`rule_140030027961808`). The user's error keeps DuckDB's
sentence without the quoted statement, names aliases by their concepts and rules as they were written, and, for a
table of the model that has gone missing, says what the table holds and how to give it back.
"""

from __future__ import annotations

import contextlib
import re
from typing import Any, Iterator

import duckdb

_MISSING_TABLE = re.compile(r'Table with name "?([^"!\s]+)"? does not exist!(?:\s*Did you mean "([^"]+)"\?)?')
# Names of DuckDB's own catalog, which its "Did you mean" may offer for a missing table.
_SYSTEM_PREFIXES = ("sqlite_", "pg_", "duckdb_", "information_schema")
_RULE_NAME = re.compile(r"\brule_\d+\b")
# A generated alias: a concept's name and a number, quoted on its own or before a column ("Node_9.nid"); a value
# in a message that merely looks like one ("nid: Node_1") is left alone.
_ALIAS = re.compile(r'"([A-Za-z][A-Za-z0-9]*)_\d+"|\b([A-Za-z][A-Za-z0-9]*)_\d+(?=\.[A-Za-z_"])')


def missing_table_advice(model: Any, text: str) -> str:
    """What to do about a model's table that DuckDB's message `text` finds missing; empty for any other message."""
    from .loader_helpers import quote_identifier
    from .model_tables import owned_tables

    found = _MISSING_TABLE.search(text)
    if found is None:
        return ""
    table, candidate = found.group(1), found.group(2)
    owned = owned_tables(model)
    holds = owned.get(table.lower())
    if holds is None:
        return ""
    if candidate is not None and (candidate.lower() in owned or candidate.lower().startswith(_SYSTEM_PREFIXES)):
        candidate = None  # DuckDB's nearest name is another of the model's tables or one of its own catalog's
    back = "" if candidate is None else (
        f" (ALTER TABLE {quote_identifier(candidate)} RENAME TO {quote_identifier(table)})")
    return (f"The table {table}, where the model keeps {holds}, is gone from the database (renamed or dropped). "
            f"Give the table back its name{back}, or create a table of that name again.")


def missing_storage_advice(model: Any, text: str) -> str:
    """What to do about a table or key column of the model that DuckDB's message `text` finds gone or taken by a
    view; empty for any other message."""
    advice = missing_table_advice(model, text)
    if advice == "":
        advice = view_storage_advice(model, text)
    return advice if advice != "" else missing_column_advice(model, text)


_VIEW_REFUSED_WRITE = re.compile(r"Can only (?:update|insert into|delete from) base table|Can only modify view with "
                                 r"ALTER VIEW statement|is not an? (?:base )?table", re.IGNORECASE)


def view_storage_advice(model: Any, text: str) -> str:
    """What to do when DuckDB's message `text` refuses to write or alter a view that stands where the model keeps a
    concept's rows or a member's values; empty for any other message."""
    if _VIEW_REFUSED_WRITE.search(text) is None:
        return ""
    from .model_tables import owned_tables

    owned = owned_tables(model)
    unions = {str(getattr(concept, "table_name", "")).lower() for concept in (getattr(model, "_concepts", None) or
              {}).values() if getattr(concept, "_is_concept_union", False)}
    try:
        views = [row[0] for row in model.con.execute(
            "SELECT view_name FROM duckdb_views() WHERE NOT internal AND database_name = current_database() AND "
            "schema_name = current_schema()").fetchall()]
    except duckdb.InterruptException:
        raise
    except duckdb.Error:
        return ""
    taken = [view for view in views if view.lower() in owned and view.lower() not in unions]
    if len(taken) == 0:
        return ""
    return " ".join(_view_taken_sentence(model, view, owned[view.lower()]) for view in sorted(taken))


def view_taken_advice(model: Any, table: str) -> str:
    """The sentence `view_storage_advice` gives when the model's ``table`` is a view of the database; else empty."""
    from .model_tables import owned_tables

    try:
        found = model.con.execute(
            "SELECT view_name FROM duckdb_views() WHERE NOT internal AND lower(view_name) = lower(?) AND "
            "database_name = current_database() AND schema_name = current_schema()", [table]).fetchall()
    except duckdb.InterruptException:
        raise
    except duckdb.Error:
        return ""
    if len(found) == 0:
        return ""
    return _view_taken_sentence(model, found[0][0], owned_tables(model).get(table.lower(), "rows"))


def _view_taken_sentence(model: Any, view: str, holds: str) -> str:
    concepts = [concept for concept in (getattr(model, "_concepts", None) or {}).values()
                if str(getattr(concept, "table_name", "")).lower() == view.lower()]
    where = (f"model.Concept({concepts[0]._concept_name!r}, table_name=..., ...)" if len(concepts) > 0 else
             "mapped_to=... naming a table of another name")
    return (f"The name {view!r}, where the model keeps {holds}, is taken by a view of the database, and a view cannot "
            f"store them. Map them to a table of another name with {where}, or rename or drop the view.")


def missing_column_advice(model: Any, text: str) -> str:
    """What to do about key columns of the model's tables that are gone, when DuckDB's message `text` is a binding
    error (a renamed key column shows as a column or a table not found); empty when none is gone."""
    from .loader_helpers import quote_identifier
    from .model_tables import key_columns

    if "Binder Error" not in text:
        return ""
    expected = key_columns(model)
    try:
        present = model.con.execute(
            "SELECT lower(table_name), lower(column_name) FROM duckdb_columns() "
            "WHERE database_name = current_database() AND schema_name = current_schema()").fetchall()
    except Exception:
        return ""  # the catalog cannot be read now: DuckDB's sentence stands alone
    columns: dict = {}
    for table, column in present:
        columns.setdefault(table, set()).add(column)
    told = []
    for table, keys in expected.items():
        if table not in columns:
            continue  # a table gone altogether is told by its own advice
        for column, holds in keys.items():
            if column.lower() not in columns[table]:
                told.append(f"The column {column} of the table {table}, {holds}, is gone (renamed or dropped). Give "
                            f"the column back its name (ALTER TABLE {quote_identifier(table)} RENAME COLUMN <its new "
                            f"name> TO {quote_identifier(column)}), or add it again.")
    return " ".join(told)


def told_in_model_terms(model: Any, error: BaseException) -> BaseException:
    """`error` as the user reads it: a DuckDB error of one of the model's own statements without the statement,
    its aliases and rules named as written, and advice on a missing table; any other error with its rules named."""
    if not isinstance(error, Exception):
        return error
    original = str(error)
    text = with_rule_texts(model, original)
    if isinstance(error, duckdb.Error):
        from .query_errors import without_internals

        text = _named_aliases(model, without_internals(text))
        advice = missing_storage_advice(model, text)
        if advice != "":
            text = f"{text}\n{advice}"
    if text == original:
        return error
    try:
        told = type(error)(text)
    except TypeError:
        return error
    for name in ("failing_relations",):
        if hasattr(error, name):
            setattr(told, name, getattr(error, name))
    return told


@contextlib.contextmanager
def told_in_model_terms_within(model: Any) -> Iterator[None]:
    """Raise a DuckDB error of the block as `told_in_model_terms` tells it; an interrupt and every other error pass
    unchanged."""
    try:
        yield
    except duckdb.InterruptException:
        raise
    except duckdb.Error as error:
        told = told_in_model_terms(model, error)
        if told is error:
            raise
        raise told from error


def with_rule_texts(model: Any, text: str) -> str:
    """`text` with every rule the library names by its registration name (`rule_<n>`) written as the user wrote it."""
    if _RULE_NAME.search(text) is None:
        return text
    from .compiler.datalog_program import rule_name
    from .readable_text import rule_text

    texts = {rule_name(rule): rule_text(rule) for rule in getattr(model, "datalog_rules", None) or ()}
    return _RULE_NAME.sub(lambda found: texts.get(found.group(0), "a rule taken out since"), text)


def named_link_tables(model: Any, text: str) -> str:
    """`text` with the aliases the library gives the tables of a member's links (`jt_Node_9linksNode_10`) named by
    the member (`Node.links`)."""
    concepts = {str(name) for name in (getattr(model, "_concepts", None) or {})}
    if len(concepts) == 0:
        return text
    names = "|".join(re.escape(concept) for concept in sorted(concepts, key=len, reverse=True))
    # The member's name stands between separator characters (\x01), which a terminal does not show.
    links = re.compile(rf'"?jt_({names})_\d+(?:\x01([^\x01"]+)\x01|([A-Za-z_][A-Za-z0-9_]*?))(?:{names})_\d+\b"?')
    return links.sub(lambda found: f"{found.group(1)}.{found.group(2) or found.group(3)}", text)


def _named_aliases(model: Any, text: str) -> str:
    """Aliases the library made for concept references (`Node_9`) named by their concept, and those of the tables
    of a member's links by the member."""
    concepts = {str(name) for name in (getattr(model, "_concepts", None) or {})}
    text = named_link_tables(model, text)

    def name(found: re.Match) -> str:
        concept = found.group(1) or found.group(2)
        return concept if concept in concepts else found.group(0)

    return _ALIAS.sub(name, text)
