"""Solving a `Problem`: checks, the problem AST, the one engine call, the fold of its rows and the write-back."""

import math
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from ...compiler.ast_serializer import escape, serialize_node
from ...compiler.utils import get_alias
from ...loader_helpers import quote_identifier
from .prescriptive_result import ProblemSolveInfo

SOLVE_SQL = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
             "FROM vesk_solve_prescriptive(?, ?, ?)")
SOLVE_SQL_TIME_LIMIT = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, "
                        "sol_index FROM vesk_solve_prescriptive(?, ?, ?, time_limit_sec => ?)")
_MISSING_BOUND = "[5,,NULL]"
_CHILD_FIELDS = ("left", "right", "expr", "arg", "prop_ref", "target")
_LIST_FIELDS = ("exprs", "args", "_filters", "_per")


# --- checks --------------------------------------------------------------------------------------------


_VARIABLE_FIELDS = (("name", pa.string()), ("sol_index", pa.int32()), ("key", pa.string()), ("value", pa.float64()),
                    ("reduced_cost", pa.float64()), ("basis_status", pa.string()))
_COMPARISONS = ("<=", ">=", "=", "==", "!=", "<", ">")


def _validate_constraints(constraints: list) -> None:
    """Every constraint has a shape the engine solves; the first one that has not is refused."""
    from ...aggregate_expression import AggregateExpression
    from ...expression_nodes import Expression, FunctionCallExpression

    for constraint in constraints:
        expr = constraint.constraint_expr
        if isinstance(expr, AggregateExpression) and expr.func == "ALL_DIFFERENT":
            continue
        if isinstance(expr, FunctionCallExpression) and expr.func_name in ("sos1", "sos2"):
            if len(expr.args) != 1:
                raise ValueError("special_ordered_set_type_1/2() requires exactly one variable argument")
            continue
        if not isinstance(expr, Expression):
            raise TypeError("Constraint must be an expression")
        if expr.op == "implies":
            if not isinstance(expr.left, Expression) or expr.left.op not in ("=", "=="):
                raise ValueError("implies() antecedent must be a binary comparison (e.g. x == 1)")
            if not isinstance(expr.right, Expression) or expr.right.op not in _COMPARISONS:
                raise ValueError("implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)")
            continue
        if expr.op not in _COMPARISONS:
            raise TypeError("Constraint must be a comparison expression (<=, >=, ==, !=, <, >)")


def _validate_variables(variables: list) -> None:
    """Every variable has at least one instance in the current data."""
    for variable in variables:
        base = variable.base_concept
        scheme = base.get_identity_scheme()
        columns = [getattr(base, key) for key in scheme] if scheme else [base.id]
        query = base.model.select(*columns)
        if variable.where:
            query = query.where(*variable.where)
        # One row settles it: the query's rows are not fetched.
        probe = f"SELECT 1 FROM ({query.to_sql()}) AS vesk_instances LIMIT 1"
        if base.model.con.execute(probe).fetchone() is None:
            raise ValueError(f"Problem has 0 variable instances for variable on {base.name}. Make sure your where= "
                             "filters match active data.")


def solve_options(kwargs: dict) -> tuple[bool, int, Any]:
    """(conflict, solution_limit, time_limit_sec) from the keyword arguments of `solve`."""
    conflict = bool(kwargs.get("conflict", False))
    limit = kwargs.get("solution_limit", 1)
    if limit is None or limit is False or limit == 0 or limit == "" or limit == [] or limit == ():
        limit = 1
    limit = int(limit)
    if limit < 1:
        raise ValueError(f"solution_limit must be >= 1, got {limit}")
    time_limit = kwargs.get("time_limit_sec")
    if time_limit is not None:
        time_limit = float(time_limit)
        if not time_limit > 0.0:
            raise ValueError(f"time_limit_sec must be a positive number of seconds, got {time_limit!r}")
    return conflict, limit, time_limit


# --- the problem AST -----------------------------------------------------------------------------------


def _children(node: Any) -> list:
    out = []
    for field in _CHILD_FIELDS:
        value = node.__dict__.get(field) if hasattr(node, "__dict__") else None
        if value is None or isinstance(value, (str, int, float, bool)):
            continue
        if isinstance(value, (list, tuple)):
            out.extend(value)
        else:
            out.append(value)
    for field in _LIST_FIELDS:
        value = node.__dict__.get(field) if hasattr(node, "__dict__") else None
        if isinstance(value, (list, tuple)):
            for item in value:
                out.extend(item if isinstance(item, (list, tuple)) else [item])
    return out


def _concept_type_name(node: Any) -> Any:
    from ...concept import Concept
    from ...concept_helpers import ConceptReference

    concept = node.concept if isinstance(node, ConceptReference) else node
    return concept._concept_name if isinstance(concept, Concept) else None


def _check_alias_collision(alias: Any, node: Any, refs: dict) -> None:
    """Refuse an alias about to name a concept of another type than the node it already names."""
    existing = refs.get(alias)
    if existing is None or existing is node:
        return
    before, now = _concept_type_name(existing), _concept_type_name(node)
    if before is None or now is None or before == now:
        return
    raise ValueError(
        f'prescriptive solver: alias "{alias}" is ambiguous in this problem -- it refers to both a "{before}" concept '
        f'and a "{now}" concept (for example, one may be an explicit .ref("{alias}") alias for a different concept '
        "type, while the other is that exact string used elsewhere as a concept's own name/alias). Rename one of "
        "them (e.g. choose a different .ref(...) alias string) to resolve this collision."
    )


def collect_concept_references(node: Any, refs: dict, seen: set | None = None) -> None:
    """Add the concepts and concept references under `node` to `refs` (alias -> node); walks by identity."""
    from ...concept import Concept
    from ...concept_helpers import ConceptReference

    seen = set() if seen is None else seen
    if node is None or id(node) in seen or isinstance(node, (str, int, float, bool)):
        return
    seen.add(id(node))
    if isinstance(node, (Concept, ConceptReference)):
        alias = get_alias(node)
        _check_alias_collision(alias, node, refs)
        refs[alias] = node  # a first sighting fixes the alias's position; the node met last is the one kept
        if isinstance(node, ConceptReference):
            return
    if isinstance(node, Concept):
        return
    concept_ref = getattr(node, "concept_ref", None) if hasattr(node, "__dict__") else None
    if concept_ref is not None:
        collect_concept_references(concept_ref, refs, seen)
    for child in _children(node):
        collect_concept_references(child, refs, seen)


def process_lookups(node: Any, target: list) -> None:
    """Turn lookups on concept references into equality filters appended to `target`, emptying each lookup."""
    from ...concept_helpers import ConceptReference
    from ...expression_nodes import Expression
    from ...member_reference import PropertyReference

    if node is None:
        return
    if type(node).__name__ == "AggregateExpression":
        filters: list = []
        for item in node._filters or []:
            process_lookups(item, filters)
            filters.append(item)
        node._filters = filters
        return
    if isinstance(node, ConceptReference) and getattr(node, "lookup_fields", None):
        for field, value in node.lookup_fields.items():
            member = node.concept.properties.get(field)
            target.append(Expression(PropertyReference(node, field, member), "=", value))
        node.lookup_fields = {}
        return
    fields = node.__dict__ if hasattr(node, "__dict__") else {}
    for name in ("left", "right", "expr"):
        if name in fields:
            process_lookups(fields[name], target)
    for item in fields.get("exprs") or []:
        process_lookups(item, target)
    if "arg" in fields:
        process_lookups(fields["arg"], target)
    for item in fields.get("args") or []:
        for inner in item if isinstance(item, list) else [item]:
            process_lookups(inner, target)
    for name in ("prop_ref", "target"):
        if name in fields:
            process_lookups(fields[name], target)


def _with_lookups(filters: Any) -> list:
    out: list = []
    for item in filters or []:
        process_lookups(item, out)
        out.append(item)
    return out


def _bound_text(bound: Any) -> str:
    return _MISSING_BOUND if bound is None else serialize_node(bound)


def _filter_list(filters: list) -> str:
    text = "".join(serialize_node(item) for item in filters)
    return "[11,,," + text + "]" if text else ""


def serialize_prescriptive_problem(problem: Any) -> str:
    """The problem AST of `problem`: its variables, constraints, objective and concept references."""
    for variable in problem.variables:
        variable.where = _with_lookups(variable.where)
    for constraint in problem.constraints:
        constraint.default_filters = _with_lookups(constraint.default_filters)
        process_lookups(constraint.constraint_expr, constraint.default_filters)
    for objective in problem.objectives:
        process_lookups(objective.objective_expr, [])
    refs: dict = {}
    for variable in problem.variables:
        for node in (variable.lower, variable.upper, variable.base_concept, *variable.where):
            collect_concept_references(node, refs)
    for constraint in problem.constraints:
        collect_concept_references(constraint.constraint_expr, refs)
        for item in constraint.default_filters:
            collect_concept_references(item, refs)
    for objective in problem.objectives:
        collect_concept_references(objective.objective_expr, refs)
    variables = "".join(
        "[6," + escape(v.name) + "," + escape(v.var_type) + "," + _bound_text(v.lower) + _bound_text(v.upper)
        + "[0," + escape(v.base_concept._concept_name) + ",Concept][1," + escape(v.prop_ref.name) + ","
        + escape(v.base_concept._concept_name) + "]" + _filter_list(v.where) + "]"
        for v in problem.variables)
    constraints = "".join(
        "[6," + escape(c.name) + ",," + serialize_node(c.constraint_expr) + _filter_list(c.default_filters)
        + "[12,,," + "".join("[5,," + escape(key) + "]" for key in c.keyed_by) + "]]"
        for c in problem.constraints)
    objectives = "".join("[6," + escape(o.sense) + ",," + serialize_node(o.objective_expr) + "]"
                         for o in problem.objectives)
    references = "".join(serialize_node(node) for node in refs.values())
    return ("[18,,,[19,,," + variables + "][20,,," + constraints + "][21,,," + objectives + "][12,,,"
            + references + "]]")


# --- the fold -------------------------------------------------------------------------------------------


class SolveFold:
    """The engine's rows folded in one pass; the variable rows, nearly all of them, stay in one Arrow table."""

    def __init__(self, rows: list, variables: Any = None):
        self.status_str = "ERROR"
        self.obj_val = None
        self.is_conflict_found = False
        self.relative_gap = None
        self.solve_time_sec = 0.0
        self.constraint_solved: dict = {}
        columns: tuple = ([], [], [], [], [], [])
        for element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index in rows:
            self.status_str = status
            if element_type == "variable":
                for column, item in zip(columns, (name, sol_index, key, value, reduced_cost, basis_status)):
                    column.append(item)
            elif element_type == "status":
                self.is_conflict_found = in_conflict == 1
                self.obj_val = value
            elif element_type == "mip_gap":
                self.relative_gap = value
            elif element_type == "solve_time":
                self.solve_time_sec = value
            elif element_type == "constraint":
                self.constraint_solved.setdefault(name, {})[key] = (in_conflict, value)
        if variables is None:
            variables = pa.table({field: pa.array(column, kind) for (field, kind), column in zip(_VARIABLE_FIELDS, columns)})
        self.variables = variables
        self.distinct_sol_indices = set(pc.unique(variables["sol_index"]).to_pylist())
        self.is_solved = self.status_str in ("OPTIMAL", "SOLUTION_LIMIT") or (
            self.status_str == "TIME_LIMIT" and variables.num_rows > 0)

    @classmethod
    def from_table(cls, table: Any) -> "SolveFold":
        """The fold of the engine's rows as an Arrow table: only the few rows that are not variable rows become
        Python values."""
        is_variable = pc.equal(table["element_type"], "variable")
        others = table.filter(pc.invert(is_variable))
        variables = table.filter(is_variable)
        fold = cls(list(zip(*(column.to_pylist() for column in others.columns))), pa.table(
            {field: variables[field].cast(kind) for field, kind in _VARIABLE_FIELDS}))
        if table.num_rows > 0:
            # Every row carries the final status.
            fold.status_str = table["status"][table.num_rows - 1].as_py()
        return fold

    def variable_rows(self, name: str) -> Any:
        """(sol_index, key, value, reduced_cost, basis_status) of the variable `name`, in the engine's order."""
        return self.variables.filter(pc.equal(self.variables["name"], name))

    def _first_solution(self, field: str) -> dict:
        out: dict = {}
        first = self.variables.filter(pc.equal(self.variables["sol_index"], 0))
        for name, key, value in zip(first["name"].to_pylist(), first["key"].to_pylist(), first[field].to_pylist()):
            out.setdefault(name, {})[key] = value
        return out

    @property
    def var_reduced_cost(self) -> dict:
        return self._first_solution("reduced_cost")

    @property
    def var_basis_status(self) -> dict:
        return self._first_solution("basis_status")

    def solve_info(self, sensitivity: Any) -> ProblemSolveInfo:
        return ProblemSolveInfo(
            termination_status=self.status_str,
            objective_value=self.obj_val if self.is_solved else None,
            error="Solver error or model error" if self.status_str == "ERROR" else None,
            conflict=self.is_conflict_found,
            conflict_status="CONFLICT_FOUND" if self.is_conflict_found else "NO_CONFLICT_EXISTS",
            num_points=len(self.distinct_sol_indices) if self.distinct_sol_indices else None,
            sensitivity=sensitivity,
            relative_gap=self.relative_gap if self.is_solved else None,
            solve_time_sec=self.solve_time_sec,
        )


# --- the write-back -------------------------------------------------------------------------------------


def _temp(name: str) -> str:
    """A temporary table's qualified name: never a user's table of the same name."""
    return "temp.main." + quote_identifier(name)


def _update_sql(table: str, column: str, value_sql: str, sol_table: str, join: str) -> str:
    pad = "\n" + " " * 20
    return (f"UPDATE {quote_identifier(table)} tbl{pad}SET {quote_identifier(column)} = {value_sql}{pad}"
            f"FROM {sol_table} sol{pad}WHERE {join};{pad}")


def _resolve_populate_target(variable: Any) -> tuple[str, str, list]:
    """(join condition, property column, concepts whose tables carry the column) of a variable: the base concept
    and every concept that holds the very same member object under that column (its subtypes)."""
    from ...composite_key import composite_key_sql
    from ...compiler.utils import get_pk_column

    base = variable.base_concept
    prop = variable.prop_ref.prop_obj
    column = getattr(prop, "column_name", None) or variable.prop_ref.name
    keys = list(base.get_identity_scheme() or {})
    if len(keys) > 1:
        key_sql = composite_key_sql([f"tbl.{quote_identifier(k)}" for k in keys])
    else:
        key_sql = f"CAST(tbl.{quote_identifier(get_pk_column(base))} AS VARCHAR)"
    join = f"{key_sql} = sol.key_id AND sol.sol_index = 0"
    concepts = [concept for concept in base.model._concepts.values()
                if concept.properties.get(column) is prop]
    if not any(concept is base for concept in concepts):
        concepts.append(base)
    return join, column, concepts


def _register_and_insert(con: Any, name: str, frame: Any, sql: str) -> None:
    """Register `frame` as `name` for the one INSERT, under the statement lock; never left registered."""
    raw = getattr(con, "_con", con)
    lock = con.statement_lock() if hasattr(con, "statement_lock") else None
    if lock is not None:
        lock.acquire()
    try:
        raw.register(name, frame)
        try:
            con.execute(sql)
        finally:
            raw.unregister(name)
    finally:
        if lock is not None:
            lock.release()


def write_back(problem: Any, con: Any, fold: SolveFold) -> None:
    errors: list = []
    if fold.is_solved:
        for variable in problem.variables:
            rows = fold.variable_rows(variable.name)
            first = rows.filter(pc.equal(rows["sol_index"], 0))
            variable.solved_values = dict(zip(first["key"].to_pylist(), first["value"].to_pylist()))
            sol_table = _temp(variable.temp_table_name)
            # Each result table is made anew, filled and typed by one statement; only temporary tables are named.
            df_temp = pa.table({"sol_index": rows["sol_index"], "key_id": rows["key"], "val": rows["value"]})
            _register_and_insert(con, "df_temp", df_temp,
                                 f"CREATE OR REPLACE TEMP TABLE {quote_identifier(variable.temp_table_name)} AS "
                                 "SELECT CAST(sol_index AS INTEGER) AS sol_index, CAST(key_id AS VARCHAR) AS key_id, "
                                 "CAST(val AS DOUBLE) AS val FROM df_temp")
            df_ids = pa.table({
                "id": first["key"], "reduced_cost": first["reduced_cost"], "basis_status": first["basis_status"],
                "termination_status": pa.array([fold.status_str] * first.num_rows, pa.string()),
            })
            _register_and_insert(con, "df_ids", df_ids,
                                 f"CREATE OR REPLACE TEMP TABLE {quote_identifier(variable.table_name)} AS "
                                 "SELECT CAST(id AS VARCHAR) AS id, CAST(reduced_cost AS DOUBLE) AS reduced_cost, "
                                 "CAST(basis_status AS VARCHAR) AS basis_status, "
                                 "CAST(termination_status AS VARCHAR) AS termination_status FROM df_ids")
            if variable.populate:
                join, column, targets = _resolve_populate_target(variable)
                for concept in targets:
                    try:
                        con.execute(_update_sql(concept.table_name, column, "sol.val", sol_table, join))
                    except Exception as error:  # recorded and reported; the write-back goes on
                        errors.append((f"{concept.table_name}.{column}", error))
                        print(f"PRESCRIPTIVE UPDATE ERROR: {error}")
    else:
        for variable in problem.variables:
            if not variable.solved_values:
                continue
            if variable.populate:
                join, column, targets = _resolve_populate_target(variable)
                for concept in targets:
                    try:
                        con.execute(_update_sql(concept.table_name, column, "NULL",
                                                _temp(variable.temp_table_name), join))
                    except Exception as error:  # recorded and reported; the write-back goes on
                        errors.append((f"{concept.table_name}.{column}", error))
                        print(f"PRESCRIPTIVE RESET ERROR: {error}")
            variable.solved_values = {}
    problem._solve_info.write_back_errors = errors
    for constraint in problem.constraints:
        con.execute(f"DELETE FROM {quote_identifier(constraint.table_name)}")
        key_column = next(iter(constraint.keyed_by), "id")
        results = fold.constraint_solved.get(constraint.name, {})
        if not results:
            continue
        keys, conflicts, prices = [], [], []
        for key, (in_conflict, value) in results.items():
            keys.append(0 if not constraint.keyed_by and key == "" else key)
            conflicts.append(int(in_conflict) if in_conflict not in (None, 0) else None)
            prices.append(None if value is None or (isinstance(value, float) and math.isnan(value)) else float(value))
        # One set-based INSERT from a frame: a row-by-row executemany costs about a millisecond per row.
        frame = pa.table({"key": pa.array(keys), "in_conflict": pa.array(conflicts, pa.int64()),
                          "shadow_price": pa.array(prices, pa.float64())})
        _register_and_insert(con, "df_constraint", frame,
                             f"INSERT INTO {quote_identifier(constraint.table_name)} ({quote_identifier(key_column)}, "
                             "in_conflict, shadow_price) SELECT key, in_conflict, shadow_price FROM df_constraint")


# --- the driver -----------------------------------------------------------------------------------------


def compile_prescriptive_problem(problem: Any, **kwargs: Any) -> None:
    """Solve `problem` once through the engine and write its results back into the model."""
    model = problem.model
    model.check_requirements()
    con = model.con
    _validate_constraints(problem.constraints)
    _validate_variables(problem.variables)
    conflict, limit, time_limit = solve_options(kwargs)
    problem_ast = serialize_prescriptive_problem(problem)
    if time_limit is None:
        result = con.execute(SOLVE_SQL, [problem_ast, conflict, limit])
    else:
        result = con.execute(SOLVE_SQL_TIME_LIMIT, [problem_ast, conflict, limit, time_limit])
    fold = SolveFold.from_table(result.to_arrow_table())
    problem._solve_info = fold.solve_info(kwargs.get("sensitivity", False))
    write_back(problem, con, fold)
