"""Writing a solve's results into the database: solution tables, member columns and constraint rows, as one unit.

Every statement of one write-back runs in one transaction, so a reopened file holds the state before the solve or
after it, never a mix. A member column that refuses its values is recorded in `write_back_errors`, and the unit is
run again without it: the other targets still get their values, still in one transaction.

Rows of a member's table that the solution does not cover (entities that left the variable's instances since an
earlier solve) keep the value that solve wrote: the write-back only touches the rows of the current solution.
"""

import math
from contextlib import nullcontext
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from ...composite_key import split_composite_key
from ...loader_helpers import quote_identifier, sql_string_literal
from ...rule_write_unit import in_open_transaction
from .prescriptive_constraint_tables import (
    rebuild_missing_constraint_tables,
    refuse_constraints_of_one_name_sharing_a_key,
    refuse_keys_a_column_would_merge,
    refuse_keys_a_float_column_would_change,
    refuse_keys_an_integer_column_would_change,
    refuse_keys_that_do_not_fit,
)

_INTEGER_KEY_TYPES = frozenset(("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                "UINTEGER", "UBIGINT", "UHUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "LONG",
                                "SHORT", "SIGNED"))
_NUMERIC_KEY_TYPES = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                      "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL")


def _temp(name: str) -> str:
    """A temporary table's qualified name: never a user's table of the same name."""
    return "temp.main." + quote_identifier(name)


def _update_sql(table: str, column: str, value_sql: str, sol_table: str, join: str) -> str:
    pad = "\n" + " " * 20
    return (f"UPDATE {quote_identifier(table)} tbl{pad}SET {quote_identifier(column)} = {value_sql}{pad}"
            f"FROM {sol_table} sol{pad}WHERE {join};{pad}")


def _resolve_populate_target(variable: Any) -> tuple[Any, str, list]:
    """(join condition of a concept, property column, concepts whose tables carry the column) of a variable: the one
    concept whose table stores the member for the base concept's entities. That is the base itself, or the ancestor
    whose row it shares (a subtype that names its parent's entities reads the parent's column). A parent or a
    sibling with an identity of its own keeps other entities, under other keys, and is never written."""
    from ...inherited_storage import storage_owner

    base = variable.base_concept
    prop = variable.prop_ref.prop_obj
    column = getattr(prop, "column_name", None) or variable.prop_ref.name
    return (lambda concept: _solution_join(base, concept)), column, [storage_owner(base, prop)]


def _solution_join(base: Any, concept: Any) -> str:
    """The condition that pairs a row of `concept`'s table with its row of the solution table (keyed by the text of
    `base`'s identity). Both tables made by the model with one integer identity column: the solution's key read as
    that integer (the key texts of an integer column are its canonical decimal texts, so the pairs are those of the
    texts); a composite identity by the text the model's tables key it by (its generated id), as the engine writes
    it; otherwise the row's key as text, as the engine writes it (a floating -0.0 as 0.0)."""
    from ...column_cache import key_column_type
    from ...composite_key import composite_key_sql, key_value_text_sql
    from ...compiler.utils import get_pk_column

    keys = list(base.get_identity_scheme() or {})
    if len(keys) > 1:
        key_sql = composite_key_sql([f"tbl.{quote_identifier(k)}" for k in keys])
        return f"{key_sql} = sol.key_id AND sol.sol_index = 0"
    key = get_pk_column(base)
    base_type = key_column_type(base.model, base.table_name, key)
    own_type = key_column_type(concept.model, concept.table_name, key)
    if base_type in _INTEGER_KEY_TYPES and own_type in _INTEGER_KEY_TYPES:
        return f"tbl.{quote_identifier(key)} = TRY_CAST(sol.key_id AS {own_type}) AND sol.sol_index = 0"
    return f"{key_value_text_sql(f'tbl.{quote_identifier(key)}')} = sol.key_id AND sol.sol_index = 0"


def _register_and_insert(con: Any, name: str, frame: Any, sql: str) -> None:
    """Register `frame` as `name` for the one statement, under the statement lock; never left registered."""
    _register_and_run(con, {name: frame}, sql)


def _register_and_run(con: Any, frames: dict, sql: str) -> None:
    """Register each frame under its name for the one text `sql` (one statement or several), under the statement
    lock; none is left registered."""
    raw = getattr(con, "_con", con)
    lock = con.statement_lock() if hasattr(con, "statement_lock") else None
    if lock is not None:
        lock.acquire()
    registered: list = []
    try:
        for name, frame in frames.items():
            raw.register(name, frame)
            registered.append(name)
        con.execute(sql)
    finally:
        try:
            for name in registered:
                raw.unregister(name)
        finally:
            if lock is not None:
                lock.release()


def _column_types(con: Any, table: str) -> dict:
    rows = con.execute(
        "SELECT lower(column_name), data_type FROM information_schema.columns WHERE lower(table_name) = lower(?) "
        "AND table_schema = 'main' AND table_catalog = current_database()", [table]).fetchall()
    return {name: kind for name, kind in rows}


def _constraint_key_columns(con: Any, constraint: Any, keys: list) -> tuple[list, list]:
    """(key column names, one list of values per column) of a constraint's rows; refused before anything is
    written when a key does not split into one value per name of `keyed_by`."""
    names = list(constraint.keyed_by) or ["id"]
    if not constraint.keyed_by:
        # The engine keys the one row of a constraint over no entity ''; its table calls it 0. Among several rows
        # '' is an entity's own key and stays as it is.
        return names, [[0 if key == "" and len(keys) == 1 else key for key in keys]]
    if len(names) == 1:
        composite = [key for key in keys if "_" in key]
        # The column's type is only asked for when a key could be misread.
        kind = str(_column_types(con, constraint.table_name).get(names[0].lower(), "")).upper() if composite else ""
        for key in composite:
            # A composite key text ('1_1') would be read as the number 11.
            if kind.startswith(_NUMERIC_KEY_TYPES) and "_" in key:
                raise ValueError(
                    f"Constraint '{constraint.name}' is keyed by one name, {names[0]!r}, but its row {key!r} is "
                    f"keyed by {len(split_composite_key(key))} values; give keyed_by one name per value. Nothing "
                    "has been written.")
        return names, [keys]
    columns: list = [[] for _ in names]
    for key in keys:
        parts = split_composite_key(key)
        if len(parts) != len(names):
            raise ValueError(
                f"Constraint '{constraint.name}' is keyed by {len(names)} names ({', '.join(names)}), but its row "
                f"{key!r} is keyed by {len(parts)} value(s); give keyed_by one name per value, in the order the "
                "constraint reads them. Nothing has been written.")
        for column, part in zip(columns, parts):
            column.append(part)
    return names, columns


def _constraint_frames(con: Any, problem: Any, fold: Any) -> tuple[str, dict]:
    """The one text that empties every constraint's table and inserts its rows, and the frames it reads (one per
    constraint with results); all keys are checked before anything is written."""
    statements: list = []
    frames: dict = {}
    names_used = [constraint.name for constraint in problem.constraints]
    for constraint in problem.constraints:
        statements.append(f"DELETE FROM {quote_identifier(constraint.table_name)}")
        results = fold.constraint_solved.get(constraint.name, {})
        if not results:
            continue
        if (fold.kept_token is not None and len(constraint.keyed_by) <= 1 and names_used.count(constraint.name) == 1
                and fold.constraint_rows.get(constraint.name) == len(results)):
            # Checked here, read by the statement from the engine's kept solution.
            _constraint_key_columns(con, constraint, list(results))
            statements.append(_kept_constraint_insert(constraint, fold.kept_token))
            continue
        keys, conflicts, prices = [], [], []
        for key, (in_conflict, value) in results.items():
            keys.append(key)
            conflicts.append(int(in_conflict) if in_conflict not in (None, 0) else None)
            prices.append(None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value))
        names, key_columns = _constraint_key_columns(con, constraint, keys)
        frame = {f"k{i}": pa.array(values) for i, values in enumerate(key_columns)}
        frame["in_conflict"] = pa.array(conflicts, pa.int64())
        frame["shadow_price"] = pa.array(prices, pa.float64())
        targets = ", ".join(quote_identifier(name) for name in names)
        sources = ", ".join(f"k{i}" for i in range(len(names)))
        frame_name = f"df_constraint_{len(frames) + 1}"
        statements.append(f"INSERT INTO {quote_identifier(constraint.table_name)} ({targets}, in_conflict, "
                          f"shadow_price) SELECT {sources}, in_conflict, shadow_price FROM {frame_name}")
        frames[frame_name] = pa.table(frame)
    return "; ".join(statements), frames


def _kept_constraint_insert(constraint: Any, token: int) -> str:
    """The INSERT of a constraint's rows (one key column) from the solution the engine kept under `token`."""
    if len(constraint.keyed_by) == 0:
        # A constraint over no entity has one row per solve, keyed '' by the engine: its table calls it 0. Among
        # several rows '' is an entity's own key and stays as it is.
        target, key = "id", "CASE WHEN key = '' AND count(*) OVER () = 1 THEN '0' ELSE key END"
    else:
        target, key = next(iter(constraint.keyed_by)), "key"
    return (f"INSERT INTO {quote_identifier(constraint.table_name)} ({quote_identifier(target)}, in_conflict, "
            f"shadow_price) SELECT {key}, in_conflict, shadow_price FROM vesk_kept_solution({int(token)}, "
            f"{sql_string_literal(constraint.name)}, 'constraints')")


def _write_solution_tables(con: Any, variable: Any, rows: Any, first: Any, status: str) -> None:
    """The variable's solution table and result table, made by one text."""
    df_temp = pa.table({"sol_index": rows["sol_index"], "key_id": rows["key"], "val": rows["value"]})
    df_ids = pa.table({"id": first["key"], "reduced_cost": first["reduced_cost"], "basis_status": first["basis_status"]})
    # The status is one value for every row: a literal of the statement, not a column of the frame.
    _register_and_run(con, {"df_temp": df_temp, "df_ids": df_ids},
                      f"CREATE OR REPLACE TEMP TABLE {quote_identifier(variable.temp_table_name)} AS "
                      "SELECT CAST(sol_index AS INTEGER) AS sol_index, CAST(key_id AS VARCHAR) AS key_id, "
                      "CAST(val AS DOUBLE) AS val FROM df_temp; "
                      f"CREATE OR REPLACE TEMP TABLE {quote_identifier(variable.table_name)} AS "
                      "SELECT CAST(id AS VARCHAR) AS id, CAST(reduced_cost AS DOUBLE) AS reduced_cost, "
                      "CAST(basis_status AS VARCHAR) AS basis_status, "
                      f"CAST({sql_string_literal(status)} AS VARCHAR) AS termination_status FROM df_ids")


def _write_kept_solution_tables(con: Any, variable: Any, token: int, status: str) -> None:
    """The variable's solution table and result table, read from the solution the engine kept under `token`."""
    name = sql_string_literal(variable.name)
    con.execute(f"CREATE OR REPLACE TEMP TABLE {quote_identifier(variable.temp_table_name)} AS "
                f"SELECT sol_index, key_id, val FROM vesk_kept_solution({int(token)}, {name}, 'values'); "
                f"CREATE OR REPLACE TEMP TABLE {quote_identifier(variable.table_name)} AS "
                f"SELECT id, reduced_cost, basis_status, CAST({sql_string_literal(status)} AS VARCHAR) "
                f"AS termination_status FROM vesk_kept_solution({int(token)}, {name}, 'first')")


def _read_directly(con: Any, sql: str, parameters: list) -> list:
    """The rows of one statement that reads only the solve's own tables or the engine's kept solutions: run on the
    connection itself under the statement lock, with no rule settled or write followed around it."""
    with _statement_lock(con):
        return getattr(con, "_con", con).execute(sql, parameters).fetchall()


def _statement_lock(con: Any) -> Any:
    """The statement lock of a model's connection; nothing to hold for a plain one."""
    return con.statement_lock() if hasattr(con, "statement_lock") else nullcontext()


def _read_solved_values(con: Any, variable: Any, token: int) -> None:
    """Keep on the variable its first solution as columns, read from the solution the engine kept under `token` (the
    one its solution table was made from), in the engine's order: its dictionary is made when first asked for."""
    sql = (f"SELECT key_id, val FROM vesk_kept_solution({int(token)}, {sql_string_literal(variable.name)}, 'values') "
           "WHERE sol_index = 0")
    with _statement_lock(con):
        table = getattr(con, "_con", con).execute(sql).to_arrow_table()
    variable.keep_solved_value_columns(table["key_id"], table["val"])


def release_kept_solution(con: Any, token: Any) -> None:
    """Let the engine drop the solution it kept under `token` (a solve's tables are written by then)."""
    if token is None:
        return
    try:
        _read_directly(con, "SELECT released FROM vesk_release_solution(?)", [int(token)])
    except Exception:  # a closed connection: the engine drops the oldest kept solutions by itself
        pass


def _member_updates(problem: Any, fold: Any) -> list:
    """(target, label, UPDATE text) per member column the solve writes or resets, in order."""
    out = []
    for variable in problem.variables:
        if not variable.populate or (not fold.is_solved and not variable.solved_values):
            continue
        join_of, column, targets = _resolve_populate_target(variable)
        value = "sol.val" if fold.is_solved else "NULL"
        label = "PRESCRIPTIVE UPDATE ERROR" if fold.is_solved else "PRESCRIPTIVE RESET ERROR"
        for concept in targets:
            out.append((f"{concept.table_name}.{column}", label,
                        _update_sql(concept.table_name, column, value, _temp(variable.temp_table_name),
                                    join_of(concept))))
    return out


def _write_all(con: Any, problem: Any, fold: Any, solutions: dict, updates: list, constraints: tuple,
               skipped: set) -> tuple:
    """Every statement of the write-back; returns (target, label, error) of the first member write that fails."""
    if fold.is_solved:
        for variable in problem.variables:
            if fold.kept_token is not None:
                _write_kept_solution_tables(con, variable, fold.kept_token, fold.status_str)
                continue
            rows, first = solutions[variable.name]
            _write_solution_tables(con, variable, rows, first, fold.status_str)
    for target, label, sql in updates:
        if target in skipped:
            continue
        try:
            con.execute(sql)
        except Exception as error:  # the caller records it and runs the unit again without this target
            return target, label, error
    sql, frames = constraints
    if sql != "":
        _register_and_run(con, frames, sql)
    return None


def write_back(problem: Any, con: Any, fold: Any, in_transaction: Any = None) -> None:
    """Write the solve's results into the database in one transaction, then into the variables.

    `in_transaction` says whether the caller holds a transaction open on `con`; None has it asked of `con`."""
    solutions = {}
    if fold.is_solved and fold.kept_token is None:
        for variable in problem.variables:
            rows = fold.variable_rows(variable.name)
            solutions[variable.name] = (rows, rows.filter(pc.equal(rows["sol_index"], 0)))
    refuse_constraints_of_one_name_sharing_a_key(problem, fold)
    refuse_keys_an_integer_column_would_change(problem, fold)
    refuse_keys_a_float_column_would_change(problem, fold)
    constraints = _constraint_frames(con, problem, fold)
    updates = _member_updates(problem, fold)
    errors: list = []
    skipped: set = set()
    _prefetch_view_lookups(con, problem, updates)
    owned = not (in_open_transaction(con) if in_transaction is None else in_transaction)
    rebuilt = False
    while True:
        if owned:
            con.execute("BEGIN TRANSACTION")
        try:
            failed = _write_all(con, problem, fold, solutions, updates, constraints, skipped)
        except BaseException as error:
            if owned:
                _roll_back(con)
            if not isinstance(error, Exception):
                raise
            if owned and not rebuilt and rebuild_missing_constraint_tables(con, problem):
                # A constraint's table dropped since it was declared is made again, empty, and the unit runs again.
                rebuilt = True
                continue
            refuse_keys_that_do_not_fit(con, problem, fold, error)
            refuse_keys_a_column_would_merge(con, problem, fold, error)
            raise
        if failed is None:
            if owned:
                con.execute("COMMIT")
            break
        target, label, error = failed
        errors.append((target, error))
        print(f"{label}: {error}")
        if not owned:
            # The caller's transaction is aborted by the failed statement: nothing can go on in it.
            raise error
        _roll_back(con)
        skipped.add(target)
    for variable in problem.variables:
        if fold.is_solved and fold.kept_token is not None:
            # Read now, inside the write-back: the values are this solve's, whatever later writes do.
            variable.solved_values = {}
            _read_solved_values(con, variable, fold.kept_token)
        elif fold.is_solved:
            first = solutions[variable.name][1]
            variable.solved_values = dict(zip(first["key"].to_pylist(), first["value"].to_pylist()))
        else:
            variable.solved_values = {}
    problem._solve_info.write_back_errors = errors


def _prefetch_view_lookups(con: Any, problem: Any, updates: list) -> None:
    """One statement looks up the incremental views of every table the write-back writes (members' tables and
    constraints' tables) instead of one per table and kind of view."""
    prefetch = getattr(con, "prefetch_view_lookups", None)
    if prefetch is None:
        return
    tables = [target.rsplit(".", 1)[0] for target, _, _ in updates]
    tables.extend(constraint.table_name for constraint in problem.constraints)
    with _statement_lock(con):
        prefetch(tables)


def _roll_back(con: Any) -> None:
    try:
        con.rollback()
    except Exception:  # nothing open to roll back
        pass
