"""Data tables of a model: existing tables, data frames and integer ranges made joinable."""

from __future__ import annotations

import re
from typing import Any

from .wrapper import DataFrameWrapper

_RANGE_ARITY_MESSAGE = "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)"
_TRAILING_ALIAS = re.compile(r'\s+AS\s+"[^"]*"$')


def draw_free_name(model: Any, prefix: str, counter: str) -> str:
    """The next generated name ``<prefix><n>`` (n from the model's counter ``counter``) that no table, view or
    registered frame holds yet. A relation of that name may be a user's, or another model's on the same database:
    the model never replaces one it did not create, so it skips the number."""
    from .loader_helpers import quote_identifier

    while True:
        number = model.__dict__.get(counter, 0) + 1
        setattr(model, counter, number)
        name = f"{prefix}{number}"
        if not _relation_visible(model, quote_identifier(name)):
            return name


def _names_default_relation(model: Any, parts: list[str]) -> bool:
    """Whether a qualified name points into the connection's current database and schema."""
    database, schema = model.con.execute("SELECT current_database(), current_schema()").fetchone()
    prefix = [part.lower() for part in parts[:-1]]
    return prefix == [schema.lower()] or prefix == [database.lower(), schema.lower()]


def _relation_visible(model: Any, quoted_name: str) -> bool:
    try:
        model.con.execute(f"SELECT * FROM {quoted_name} LIMIT 0").fetchall()
    except Exception:
        return False
    return True


def table(model: Any, table_name: str) -> DataFrameWrapper:
    """Wrap an existing table, by name, as a data table of the model.

    A table reached without a schema, or in the default schema, is the relation the wrapper
    names, and stays untouched. A table of another schema is copied under its last name part,
    which must not already name a table or view of the model's user. The steps run as one unit on the connection.
    """
    from .compiler.main import connection_lock

    with connection_lock(model):
        return _table(model, table_name)


def _table(model: Any, table_name: str) -> DataFrameWrapper:
    from .loader_helpers import quote_identifier

    parts = table_name.split(".")
    qualified_sql = ".".join(quote_identifier(part) for part in parts)
    from .frame_inputs import table_rows_as_frame

    frame = table_rows_as_frame(model, qualified_sql)
    name = parts[-1]
    if len(parts) == 1 or _names_default_relation(model, parts):
        return DataFrameWrapper(frame, name, model)
    quoted_name = quote_identifier(name)
    copies = model.__dict__.setdefault("_table_copies", set())
    if name not in copies and _relation_visible(model, quoted_name):
        raise ValueError(
            f"Table '{table_name}' cannot be wrapped under the name '{name}': a table or view of that name "
            "already exists, and the model never replaces a table it did not create. Copy the rows into "
            "the model with model.data() instead."
        )
    model.con.register(name, frame)
    model.con.execute(f"CREATE OR REPLACE TABLE {quoted_name} AS SELECT * FROM {quoted_name};")
    copies.add(name)
    return DataFrameWrapper(frame, name, model)


def data(model: Any, df: Any) -> DataFrameWrapper:
    """Copy a data frame into the new temporary table ``df_<n>`` of the model's connection and wrap it.

    The table lives while the wrapper (or anything made from it) does, and never in the model's database file. The
    name is drawn and the table made as one unit on the connection, so that two threads never draw one name."""
    from .compiler.main import connection_lock
    from .frame_column_names import relation_column_names
    from .frame_tables import copy_frame_into_temporary_table, drop_released_frame_relations, release_when_unreferenced
    from .loader_helpers import quote_identifier

    from .frame_inputs import as_pandas_frame

    with connection_lock(model):
        df = as_pandas_frame(df)
        drop_released_frame_relations(model)
        name = draw_free_name(model, "df_", "_df_counter")
        copy_frame_into_temporary_table(model, name, df)
        wrapper = DataFrameWrapper(df, name, model, holds_own_rows=True,
                                   column_names=relation_column_names(model.con, quote_identifier(name)))
        release_when_unreferenced(model, wrapper, "TABLE", name)
    return wrapper


def _draw_range_name(model: Any) -> tuple[str, str]:
    from .loader_helpers import quote_identifier

    name = draw_free_name(model, "vesk_range_", "_range_counter")
    return name, quote_identifier(name)


def range_(model: Any, *args: Any) -> DataFrameWrapper:
    """Materialise ``range(stop)``, ``range(start, stop)`` or ``range(start, stop, step)`` as a temporary table.

    Bounds over the properties of one concept make the range per entity of that concept. The steps run as one unit
    on the connection.
    """
    from .compiler.main import connection_lock

    if not 1 <= len(args) <= 3:
        raise ValueError(_RANGE_ARITY_MESSAGE)
    concept = _sole_concept_in(args)
    with connection_lock(model):
        if concept is not None:
            return _relational_range(model, concept, args)
        args_sql = ", ".join(str(int(arg)) for arg in args)
        return _range_table(model, f"SELECT * FROM range({args_sql})")


def _range_table(model: Any, select_sql: str) -> DataFrameWrapper:
    """The rows of ``select_sql`` as the new temporary table ``vesk_range_<n>``, wrapped with a frame of its rows; the
    table lives while the wrapper does."""
    from .frame_tables import drop_released_frame_relations, release_when_unreferenced

    drop_released_frame_relations(model)
    name, q_name = _draw_range_name(model)
    model.con.execute(f"CREATE TEMPORARY TABLE {q_name} AS {select_sql}")
    frame = model.con.execute(f"SELECT * FROM {q_name}").df()
    wrapper = DataFrameWrapper(frame, name, model, holds_own_rows=True)
    release_when_unreferenced(model, wrapper, "TABLE", name)
    return wrapper


def _concept_label(concept: Any) -> str:
    return getattr(concept, "_concept_name", None) or str(concept)


def _sole_concept_in(args: Any) -> Any:
    """Return the one concept that the bounds reach, ``None`` for plain numbers."""
    from .compiler.utils import extract_variables
    from .concept import Concept

    concepts: list = []
    for arg in args:
        if isinstance(arg, (int, float)):
            continue
        found: set = set()
        extract_variables(arg, found)
        for variable in found:
            candidate = getattr(variable, "concept", variable)
            if isinstance(candidate, Concept) and not any(candidate is seen for seen in concepts):
                concepts.append(candidate)
    if not concepts:
        return None
    if len(concepts) > 1:
        names = ", ".join(_concept_label(concept) for concept in concepts)
        raise ValueError(
            f"range() bounds reference more than one concept ({names}), so there is no single row set to "
            "generate a range per. Use bounds from one concept, or build the combination explicitly with "
            "model.data()."
        )
    return concepts[0]


def _bound_sql(model: Any, arg: Any, table_sql: str) -> str:
    """Render one range bound as SQL correlated to a row of ``table_sql``."""
    from .expression import PropertyReference
    from .loader_helpers import quote_identifier

    if isinstance(arg, (int, float)):
        return str(int(arg))
    if isinstance(arg, PropertyReference):
        return f"{table_sql}.{quote_identifier(arg.prop_obj.column_name)}"
    from .compiler.main import compile_query

    sql = compile_query(model.select(arg))
    start, end = sql.find("SELECT "), sql.rfind(" FROM ")
    if start < 0 or end < 0:
        raise ValueError(f"range() could not evaluate the bound {arg!r} against its concept")
    return _TRAILING_ALIAS.sub("", sql[start + len("SELECT ") : end].strip())


def _relational_range(model: Any, concept: Any, args: Any) -> DataFrameWrapper:
    """Make a range table with one row per entity of ``concept`` and integer of its own range."""
    from .loader_helpers import quote_identifier

    table_sql = quote_identifier(concept.table_name)
    bounds = ", ".join(_bound_sql(model, arg, table_sql) for arg in args)
    pk_cols = list(concept.get_identity_scheme())
    if not pk_cols:
        raise ValueError(
            f"range() needs {_concept_label(concept)} to have an identity so the generated rows can be joined "
            "back to the row that produced them."
        )
    pk_select = ", ".join(f"{table_sql}.{quote_identifier(col)}" for col in pk_cols)
    return _range_table(
        model, f'SELECT {pk_select}, __r.range AS "range" FROM {table_sql}, range({bounds}) AS __r(range)')
