"""SQL text and value functions through which generated SQL receives names, values and type names."""

from __future__ import annotations

import datetime
import decimal
from contextlib import contextmanager
from typing import Any, Iterator, Self

import pandas as pd

from .node_dispatch import is_exactly
from .temporal_literals import DateTimeText


class RenderedSQL(str):
    """SQL text already rendered by ``sql_literal``; never to be read as a column name."""

    __slots__ = ()


class RenderedValue(RenderedSQL):
    """The ``sql_literal`` text of a host value that keeps the value (``value``), so that many rows of them can
    travel to the database as a frame instead of as text."""

    def __new__(cls, value: Any) -> Self:
        rendered = super().__new__(cls, sql_literal(value))
        rendered.value = as_host_scalar(value)
        return rendered


# Value types a loader may write, tested after ``as_host_scalar``.
_WRITABLE_SCALARS: tuple[type, ...] = (
    str,
    bool,
    int,
    float,
    datetime.date,
    datetime.time,
    datetime.timedelta,
    decimal.Decimal,
    bytes,
)

# Characters a type name may hold besides letters and digits.
_TYPE_NAME_EXTRA_CHARS = frozenset(" (),_")
_TYPE_ARGUMENT_EXTRA_CHARS = frozenset(" ,")


def quote_identifier(name: Any) -> str:
    """Double-quote ``name`` as one identifier, doubling embedded double quotes.

    Always quotes, so callers pass raw names: quoting an already quoted name quotes it again.
    """
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value: Any) -> str:
    """Single-quote the text form of ``value``, doubling embedded single quotes (None gives 'None').

    A NUL character, which ends a statement's text early, is put back by ``replace(..., chr(0))`` from a mark (a
    private-use character the text does not hold, `nul_marks`), so the value round-trips in one flat expression however
    many NULs it holds.
    """
    text = str(value)
    if "\x00" not in text:
        return "'" + text.replace("'", "''") + "'"
    from .nul_marks import nul_mark_for

    mark = nul_mark_for(text)
    marked = text.replace("\x00", mark).replace("'", "''")
    return f"replace('{marked}', '{mark}', chr(0))"


def as_host_scalar(value: Any) -> Any:
    """Bring a value read out of a frame to a plain host scalar; missing values become None.

    NumPy datetime64/timedelta64 values stay unconverted: ``item()`` would turn a value finer than
    microseconds into a bare nanosecond count.
    """
    if value is not None and not hasattr(value, "__len__"):
        try:
            if pd.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    # Read only where the class declares them: a concept answers unknown attributes with member lookups.
    item = getattr(value, "item", None) if hasattr(type(value), "item") else None
    dtype = getattr(value, "dtype", None) if hasattr(type(value), "dtype") else None
    if dtype is None:
        return value
    if getattr(dtype, "kind", None) in ("M", "m"):
        return value
    if item is None:
        return value
    if getattr(value, "ndim", None) != 0:
        return value
    try:
        return item()
    except Exception:
        return value


def _bytes_literal(value: bytes) -> str:
    # Every byte as a \xHH escape, so DuckDB stores exactly the given bytes.
    return "'" + "".join(f"\\x{byte:02X}" for byte in value) + "'::BLOB"


def double_literal(value: float) -> str:
    """The shortest text of a finite float that DuckDB reads as that same DOUBLE.

    Written with an exponent: DuckDB reads a number without one as a DECIMAL, and its DECIMAL-to-DOUBLE conversion
    misses the float by one unit in the last place for some 16- and 17-digit values (0.30000000000000004 among them).
    """
    text = float.__repr__(float(value))
    return text if "e" in text else text + "e0"


def sql_literal(value: Any) -> str:
    """Render a loader value as SQL literal text: NULL, TRUE/FALSE, a bare number, or a quoted text."""
    value = as_host_scalar(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(int(value))
    if isinstance(value, float):
        if value == float("inf"):
            return "'inf'"
        if value == float("-inf"):
            return "'-inf'"
        return double_literal(value)
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        value = value.astimezone(datetime.UTC).replace(tzinfo=None)
    if isinstance(value, DateTimeText):
        value = value.utc_text()
    if isinstance(value, (bytes, bytearray)):
        return _bytes_literal(bytes(value))
    return sql_string_literal(value)


def lookup_condition(lhs_sql: str, value: Any) -> str:
    """One equality test of a lookup; a missing value compares with IS NULL. ``lhs_sql`` is inserted as given."""
    if as_host_scalar(value) is None:
        return f"{lhs_sql} IS NULL"
    return f"{lhs_sql} = {sql_literal(value)}"


def validate_sql_type_name(sql_type: Any, context: str = "type") -> str:
    """Return ``sql_type`` when it is shaped like a plain DuckDB type name; raise ``ValueError`` otherwise.

    The part before the first parenthesis may hold letters, digits, blanks, underscores and commas; a
    parenthesised part must close the name and hold only digits, blanks and commas.
    """
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(f"invalid {context}: sql_type must be a non-empty string, got {sql_type!r}")
    for char in sql_type:
        if not (char.isalnum() or char in _TYPE_NAME_EXTRA_CHARS):
            raise ValueError(f'invalid {context} "{sql_type}": disallowed character {char!r}')
    open_at = sql_type.find("(")
    if open_at >= 0:
        well_formed = (
            sql_type.endswith(")")
            and ")" not in sql_type[:open_at]
            and all(c.isdigit() or c in _TYPE_ARGUMENT_EXTRA_CHARS for c in sql_type[open_at + 1:-1])
        )
        if not well_formed:
            raise ValueError(f'invalid {context} "{sql_type}"')
    return sql_type


# ----------------------------------------------------------------------------------------------------------------
# Kinds of loader values.


def is_column_reference(value: Any) -> bool:
    """Whether ``value`` is a column of a data-frame or table wrapper (it offers ``wrapper``)."""
    if value is None or isinstance(value, (str, int, float)) or is_exactly(value, "ConceptReference"):
        # Plain values and lookups skip the attribute search: a reference would look the name up among its
        # concept's members, slowly, and find one that happens to be called "wrapper".
        return False
    return hasattr(value, "wrapper")


def lookup_fields_of(value: Any) -> dict:
    """The ``lookup_fields`` of a reference made by ``Concept.lookup(...)``; empty for anything else."""
    fields = getattr(value, "lookup_fields", None)
    return fields if isinstance(fields, dict) else {}


def is_lookup(value: Any) -> bool:
    """Whether ``value`` is a ``ConceptReference`` (by class name) with lookup fields."""
    return is_exactly(value, "ConceptReference") and len(lookup_fields_of(value)) > 0


def get_concept_class(ref_or_concept: Any) -> Any:
    """The concept behind an entity creation or a concept reference; anything else comes back unchanged."""
    if hasattr(ref_or_concept, "_concept"):
        return ref_or_concept._concept
    if hasattr(ref_or_concept, "concept"):
        return ref_or_concept.concept
    return ref_or_concept


# ----------------------------------------------------------------------------------------------------------------
# Connection services of the loaders.


def frame_view_name(frame: Any) -> str:
    """The view name under which the loaders register a data frame: the same for one frame object."""
    return f"temp_df_{id(frame)}"


def register_frame(model: Any, frame: Any) -> str:
    """Register ``frame`` on the model's connection under its view name, for the rest of the load; return the name."""
    from .frame_decimal_columns import with_decimal_columns_as_numbers

    view_name = frame_view_name(frame)
    model.con.register(view_name, with_decimal_columns_as_numbers(frame))
    model.__dict__.setdefault("_load_frame_views", set()).add(view_name)
    return view_name


@contextmanager
def frames_registered_for_the_load(model: Any) -> Iterator[None]:
    """For the block (one load, however deep its loads nest): frames the loaders register stay registered; after the
    outermost block they are unregistered, so the connection keeps no reference to them."""
    depth = model.__dict__.get("_load_depth", 0)
    model.__dict__["_load_depth"] = depth + 1
    try:
        yield
    finally:
        model.__dict__["_load_depth"] = depth
        if depth == 0:
            views = model.__dict__.pop("_load_frame_views", set())
            for view_name in views:
                try:
                    model.con.unregister(view_name)
                except Exception:  # gone already (a ROLLBACK took it): nothing is held
                    pass


def source_of(model: Any, wrapper: Any) -> str:
    """The FROM text of a driving wrapper: a table wrapper's table, quoted part by part; the relation that holds the
    rows of a frame the model copied (`model.data`, `ref`, `range`); else its frame's view."""
    from .wrapper import TableWrapper

    if isinstance(wrapper, TableWrapper):
        return ".".join(quote_identifier(part) for part in str(wrapper.name).split("."))
    if getattr(wrapper, "_holds_own_rows", False) is True and getattr(wrapper, "_model", None) is model:
        return quote_identifier(wrapper._wrapper_name)
    return register_frame(model, wrapper.df)


def has_writable_id_column(model: Any, table_name: str) -> bool:
    """Whether the table's ``id`` column takes an explicit value (it has neither a default nor a generation).

    Answers false for a missing table, a table without an ``id`` column and a failing catalog query.
    """
    try:
        rows = model.con.execute(
            "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'"
            " AND database_name = current_database() AND schema_name = current_schema()",
            [table_name],
        ).fetchall()
    except Exception:
        return False
    return len(rows) > 0 and rows[0][0] is None


def takes_generated_id(model: Any, concept: Any) -> bool:
    """Whether a new entity of ``concept`` gets a generated ``uuid()`` in its ``id`` column when none is given: the
    column is the concept's key and takes an explicit value. A concept keyed by members of its own keeps an ``id``
    column of its parent's identity empty, whatever its type."""
    from .compiler.utils import get_pk_column

    return get_pk_column(concept) == "id" and has_writable_id_column(model, concept.table_name)


def sync_edge_cache(model: Any, sql: str, params: Any) -> None:
    """Run one ``vesk_add_edge`` statement; a failure only prints a warning, since the written rows stand."""
    try:
        model.con.execute(sql, params)
    except Exception as err:
        print(f"WARNING: vesk_add_edge cache sync failed ({err}); graph cache may be stale for: {sql}")


def notify_edge(model: Any, triple: tuple, first_sql: str, second_sql: str, from_sql: str = "") -> None:
    """Tell the engine about edges of ``triple`` (table, key A, key B) whose ids are the SQL texts given.

    ``first_sql`` and ``second_sql`` are the ids of key A and key B; ``from_sql`` is an optional FROM clause
    they read from, so the engine hears of one edge per row.
    """
    sql = f"SELECT vesk_add_edge(?, ?, ?, CAST({first_sql} AS VARCHAR), CAST({second_sql} AS VARCHAR)){from_sql}"
    sync_edge_cache(model, sql, list(triple))


def notify_edges_both_ways(model: Any, triple: tuple, first_sql: str, second_sql: str, from_sql: str = "") -> None:
    """``notify_edge`` forward, then with the two key columns and the two ids swapped."""
    table, key_a, key_b = triple
    notify_edge(model, (table, key_a, key_b), first_sql, second_sql, from_sql)
    notify_edge(model, (table, key_b, key_a), second_sql, first_sql, from_sql)


def notify_edge_values(model: Any, triple: tuple, first: Any, second: Any) -> None:
    """Tell the engine about one edge of ``triple`` whose two ids are host values (sent as their text)."""
    sync_edge_cache(model, "SELECT vesk_add_edge(?, ?, ?, ?, ?)", [*triple, str(first), str(second)])


def bridge_keys_sql(mapping: Any, source: Any, target: Any, source_sql: str, target_sql: str) -> tuple:
    """The stored keys of a bridge row over the two SQL expressions: bare, or qualified per the mapping's ends."""
    from .bridge_format import bridge_endpoint_key_sql
    from .inherited_storage import key_owner_name

    return (
        bridge_endpoint_key_sql(source_sql, key_owner_name(source), getattr(mapping, "source_qualified", False)),
        bridge_endpoint_key_sql(target_sql, key_owner_name(target), getattr(mapping, "target_qualified", False)),
    )


def frame_lookup_subselect(end: Any, view: str) -> str:
    """The key of the row a lookup end names, as a sub-select correlated with ``view`` where a value is a column."""
    import pandas as pd

    from .compiler.utils import get_pk_column
    from .inherited_rows import lookup_rows_sql

    concept = end.concept
    table = quote_identifier(concept.table_name)
    conditions = []
    for field, value in end.lookup_fields.items():
        lhs = f"{table}.{quote_identifier(field)}"
        if isinstance(value, pd.Series) or is_column_reference(value):
            conditions.append(f"{lhs} = {view}.{quote_identifier(value.name)}")
        else:
            conditions.append(lookup_condition(lhs, value))
    rows = lookup_rows_sql(concept, end.lookup_fields)
    return f"(SELECT {quote_identifier(get_pk_column(concept))} FROM {rows} WHERE {' AND '.join(conditions)})"


# ----------------------------------------------------------------------------------------------------------------
# Forwarders of the fact-loading driver; each binds its target at call time.


def _load_entity_creation(model, rule, concept_df, concept_literal_rows, bridge_writes=None):
    from . import loader_entity

    return loader_entity._load_entity_creation(model, rule, concept_df, concept_literal_rows, bridge_writes)


def _load_property_definition(model, rule, concept_df, concept_literal_rows):
    from . import loader_property

    return loader_property._load_property_definition(model, rule, concept_df, concept_literal_rows)


def _load_relationship_fact(model, rule, concept_df, concept_literal_rows):
    from . import loader_relation

    return loader_relation._load_relationship_fact(model, rule, concept_df, concept_literal_rows)


def _load_property_reference_call(model, rule, concept_df, concept_literal_rows):
    from . import loader_property

    return loader_property._load_property_reference_call(model, rule, concept_df, concept_literal_rows)


# ----------------------------------------------------------------------------------------------------------------
# The batched inserts of a fact load's queued entity rows.


def _lookup_subselect(value: Any, condition_of) -> str:
    # The looked-up row's own key column: a concept identified by other fields has no ``id`` column.
    from .compiler.utils import get_pk_column
    from .inherited_rows import lookup_rows_sql

    target = value.concept
    conditions = " AND ".join(condition_of(field, field_value) for field, field_value in value.lookup_fields.items())
    key = quote_identifier(get_pk_column(target))
    return f"(SELECT {key} FROM {lookup_rows_sql(target, value.lookup_fields)} WHERE {conditions})"


def _literal_lookup_condition(field: str, value: Any) -> str:
    return lookup_condition(quote_identifier(field), value)


def _reads_no_frame(row: dict) -> bool:
    """Whether ``row`` is a creation's literal values alone: it is one entity, however many rows a frame has."""
    from .loader_row_frames import frame_of_row

    return frame_of_row(row, None) is None and not any(
        isinstance(value, str) and not isinstance(value, RenderedSQL) for value in row.values())


def _row_select(model: Any, concept: Any, wrapper: Any, row: dict) -> tuple:
    """(columns, their SQL expressions, the FROM clause) of the SELECT that reads ``row`` from ``wrapper``; a row of
    literal values alone has no FROM clause."""
    from .wrapper import TableWrapper

    source_from = source_of(model, wrapper)
    from_clause = "" if _reads_no_frame(row) else f" FROM {source_from}"
    labels = None if isinstance(wrapper, TableWrapper) else wrapper._names_in_relation()

    def source_condition(field, field_value):
        if is_column_reference(field_value):
            return f"{quote_identifier(field)} = {source_from}.{quote_identifier(field_value.name)}"
        return _literal_lookup_condition(field, field_value)

    target_cols, select_exprs = [], []
    text_columns = None
    for column, value in row.items():
        target_cols.append(column)
        if is_lookup(value):
            select_exprs.append(_lookup_subselect(value, source_condition))
            continue
        candidate = value.name if hasattr(value, "name") and not hasattr(value, "concept") else value
        is_source_column = (
            isinstance(candidate, str)
            and not isinstance(candidate, RenderedSQL)
            and (labels is None or candidate in labels)
        )
        if is_source_column and labels is not None:
            if text_columns is None:
                text_columns = _text_columns(model, concept)
            if str(column).lower() in text_columns:
                candidate = _text_of_frame_column(model, source_from, candidate)
        select_exprs.append(quote_identifier(candidate) if is_source_column else str(value))
    return target_cols, select_exprs, from_clause


def _text_columns(model: Any, concept: Any) -> set:
    """The lower-cased columns of the concept's rows (its own table's and its row-sharing ancestors') that read a
    frame's Decimal column as the text of its values (text and DECIMAL columns)."""
    from .inherited_storage import row_sharing_ancestors
    from .loader_lookup_rows import column_types

    from .frame_decimal_columns import reads_value_text

    found = set()
    for holder in [concept, *row_sharing_ancestors(concept)]:
        found |= {column for column, sql_type in column_types(model, holder.table_name).items()
                  if reads_value_text(sql_type)}
    return found


def _text_of_frame_column(model: Any, source_from: str, name: str) -> str:
    """The column a text member reads for the frame column `name`: the text of its values when it held Decimals."""
    from .frame_decimal_columns import text_source_column

    text = text_source_column(model, source_from, name)
    return name if text is None else text


def _insert_from_source(model: Any, concept: Any, wrapper: Any, rows: list) -> None:
    from .loader_entity_rows import write_entity_rows
    from .loader_one_value_per_key import refuse_two_values_across_selects
    from .loader_row_frames import frame_of_row
    from .loader_unmatched import refuse_unmatched_frame_lookup

    has_id_col = takes_generated_id(model, concept)
    columns = [column for row in rows for column in row]
    by_column = dict(zip(columns, _member_names(concept, columns)))
    for row in rows:
        source_from = source_of(model, frame_of_row(row, wrapper))
        for column, value in row.items():
            if is_lookup(value):
                refuse_unmatched_frame_lookup(model, value, f"{source_from} AS __v",
                                              f"model.define({concept._concept_name}.new(...))", by_column[column])
    selects = [_row_select(model, concept, frame_of_row(row, wrapper), row) for row in rows]
    refuse_two_values_across_selects(model, concept, selects, lambda column: by_column.get(column, column))
    for target_cols, select_exprs, from_clause in selects:
        if has_id_col and "id" not in target_cols:
            target_cols = [*target_cols, "id"]
            select_exprs = [*select_exprs, "uuid()"]
        write_entity_rows(model, concept, target_cols, f"SELECT {', '.join(select_exprs)}{from_clause}")


def _insert_literal_rows(model: Any, concept: Any, rows: list) -> None:
    """Insert queued literal rows: one statement per column list and lookup shape, lookups joined set-based."""
    from .inherited_storage import row_sharing_ancestors
    from .loader_entity_rows import write_entity_rows
    from .loader_lookup_rows import column_types, refuse_unmatched_cells, rows_by_shape, rows_sql

    from .loader_one_value_per_key import refuse_two_values_in_rows

    refuse_two_values_in_rows(concept._concept_name, [str(key) for key in concept.get_identity_scheme()], rows,
                              lambda column: _member_names(concept, [column])[0])
    has_id_col = takes_generated_id(model, concept)
    groups: dict[tuple, list] = {}
    for row in rows:
        target_cols, cells = [], []
        for column, value in row.items():
            target_cols.append(column)
            cells.append(value if is_lookup(value) or isinstance(value, str) else str(value))
        if has_id_col and "id" not in target_cols:
            target_cols.append("id")
            cells.append("uuid()")
        groups.setdefault(tuple(target_cols), []).append(cells)
    for columns, cell_rows in groups.items():
        names = [f"__o{position}" for position in range(len(columns))]
        members = _member_names(concept, columns)

        def cell_types(columns=columns):
            types = {}
            for holder in [concept, *row_sharing_ancestors(concept)]:
                for column, sql_type in column_types(model, holder.table_name).items():
                    types.setdefault(column, sql_type)
            return [types.get(str(column).lower()) for column in columns]

        for shaped in rows_by_shape(cell_rows):
            with rows_sql(model, shaped, names, cell_types) as (select, source):
                refuse_unmatched_cells(model, shaped, source, f"model.define({concept._concept_name}.new(...))",
                                       members)
                write_entity_rows(model, concept, list(columns), select)


def _member_names(concept: Any, columns: Any) -> list:
    """The member each column of a concept's table stores (the column's own name when none does).

    A member assigned under another name than its reading gives is listed after it: the later name is the user's.
    """
    by_column = {}
    for name, member in concept.properties.items():
        by_column[str(getattr(member, "column_name", None) or name)] = name
    return [by_column.get(str(column), str(column)) for column in columns]


def _targets_first(concept_literal_rows: dict) -> list:
    """The queued (concept, rows) pairs, each concept after the other queued concepts its rows look up.

    A row's lookup reads its target's table when it is inserted, so a target created by the same load goes first;
    otherwise (and within a cycle) the order the concepts were first queued in stays.
    """
    pending = list(concept_literal_rows.items())
    ordered: list = []
    while pending:
        queued = {id(concept) for concept, _ in pending}
        for index, (concept, rows) in enumerate(pending):
            targets = {id(value.concept) for row in rows for value in row.values()
                       if is_lookup(value) and value.concept is not concept}
            if not targets & queued:
                ordered.append(pending.pop(index))
                break
        else:
            ordered.append(pending.pop(0))
    return ordered


def _execute_concept_insertions(model: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Write every queued entity row of a fact load, concept by concept in the order they were first queued.

    A concept driven by a frame or table gets one ``INSERT OR IGNORE ... SELECT`` per queued row; any other
    concept one multi-row ``INSERT OR IGNORE ... VALUES`` per distinct column list. Errors propagate.
    """
    for concept, rows in _targets_first(concept_literal_rows):
        wrapper = concept_df.get(concept)
        if wrapper is not None:
            _insert_from_source(model, concept, wrapper, rows)
        else:
            _insert_literal_rows(model, concept, rows)
