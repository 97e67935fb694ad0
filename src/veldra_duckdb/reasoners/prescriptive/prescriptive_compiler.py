"""Solving a `Problem`: checks, the problem AST, the one engine call, the fold of its rows and the write-back."""

from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from ...compiler.ast_fields import own_field
from ...compiler.ast_serializer import escape, serialize_node
from ...compiler.catalog_sync import sync_catalog_to_cpp
from ...compiler.link_sets import keyless_link_tables
from ...loader_helpers import quote_identifier
from ...compiler.utils import get_alias
from .prescriptive_bridge_domain import add_missing_bridge_rows, domain_filters, end_bridge_rows
from .prescriptive_conditions import conditions_as_in_queries
from .prescriptive_refusals import engine_refusals_told
from .prescriptive_result import ProblemSolveInfo
from .prescriptive_write_back import _register_and_insert, release_kept_solution, write_back  # noqa: F401 (the frame helper is shared)
from ...node_dispatch import is_exactly

SOLVE_SQL = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
             "FROM vesk_solve_prescriptive(?, ?, ?{options})")
# The engine keeps the variables' values for the write-back's statements to read: none becomes a Python object.
_KEEP_OPTION = ", keep => true"
_GAP_OPTIONS = ("mip_rel_gap", "mip_abs_gap")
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


def reach_filters(variable: Any) -> list:
    """The filters that keep a variable to the entities its member reference reaches.

    A variable declared through a reference made from a member path (`solve_for(o.buyer.ref("c").x)`) has one
    instance per entity that path reaches, as a query over that reference has one row per such entity: its base
    concept must be that reference. A variable declared on the concept, or on a reference that ranges over the whole
    concept, needs none.
    """
    from ...concept_helpers import ConceptReference
    from ...expression_nodes import Expression

    concept_ref = own_field(variable.prop_ref, "concept_ref")
    if isinstance(concept_ref, ConceptReference) and own_field(concept_ref, "relationship_path") is not None:
        return [Expression(variable.base_concept, "=", concept_ref)]
    return []


def own_filters(variable: Any) -> list:
    """The filters a variable's instances meet besides its `where=`: what its member reference reaches, and for a
    variable over a bridge member the current pairs of its domain."""
    return [*reach_filters(variable), *domain_filters(variable)]


def _validate_variables(variables: list) -> None:
    """Every variable has at least one instance in the current data."""
    for variable in variables:
        base = variable.base_concept
        scheme = base.get_identity_scheme()
        columns = [getattr(base, key) for key in scheme] if scheme else [base.id]
        query = base.model.select(*columns)
        filters = [*(variable.where or []), *own_filters(variable)]
        if filters:
            query = query.where(*filters)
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


def gap_options(kwargs: dict) -> dict:
    """The MIP gaps `mip_rel_gap` / `mip_abs_gap` that `solve` was given: a MIP stops as optimal within them.
    Without them the engine proves the optimum to 1e-9."""
    gaps: dict = {}
    for name in _GAP_OPTIONS:
        value = kwargs.get(name)
        if value is None:
            continue
        number = float(value)
        if not (0.0 <= number < float("inf")):
            raise ValueError(f"{name} must be a finite number of at least 0, got {number!r}")
        gaps[name] = number
    return gaps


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


def walk_nodes(expression: Any, leaf: Any = None) -> Any:
    """Every node of `expression`, each once; the children of a node for which `leaf(node)` holds are not visited."""
    pending, seen = [expression], set()
    while len(pending) > 0:
        node = pending.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        yield node
        if leaf is None or not leaf(node):
            pending.extend(_children(node))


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


def _reach(node: Any) -> str:
    path = own_field(node, "relationship_path")
    if path is not None:
        return f"one reached through {path!r}" + (" and optional" if own_field(node, "is_optional", False) is True
                                                 else "")
    if own_field(node, "is_optional", False) is True:
        return f"an optional one over every {_concept_type_name(node)}"
    return f"one over every {_concept_type_name(node)}"


def _check_alias_reach(alias: Any, node: Any, refs: dict) -> None:
    """Refuse an alias about to name a reference of the same concept that ranges over other rows than the one it
    already names (one reached through a member path, the other not, or through another path): the solver reads an
    alias as one reference, so one of the two would silently take the other's rows."""
    existing = refs.get(alias)
    if existing is None or existing is node:
        return
    kind = _concept_type_name(existing)
    if kind is None or _concept_type_name(node) is None or serialize_node(existing) == serialize_node(node):
        return
    raise ValueError(
        f'prescriptive solver: alias "{alias}" names two different "{kind}" references in this problem -- '
        f"{_reach(existing)} and {_reach(node)}. Rename one of them (choose a different .ref(...) alias string) so "
        "that each alias ranges over one set of rows."
    )


def collect_concept_references(node: Any, refs: dict, visited: set | None = None) -> None:
    """Add the concepts and concept references under `node` to `refs` (alias -> node); walks by identity.

    A reference made from a member reference brings in the references along that member path, and a computed member
    brings in those of its definition bound on the reference that reads it.
    """
    _collect_references(node, refs, set() if visited is None else visited, [])


def _collect_references(node: Any, refs: dict, visited: set, made: list) -> None:
    """One step of the walk; `made` keeps the definitions bound during the walk alive, so that a node made later
    cannot take a freed one's identity and pass for visited."""
    from ...compiler.utils import bind_definition
    from ...concept import Concept
    from ...concept_helpers import ConceptReference
    from ...member_reference import PropertyReference
    from ...relationship import Relationship

    if node is None or id(node) in visited or isinstance(node, (str, int, float, bool)):
        return
    visited.add(id(node))
    if isinstance(node, (Concept, ConceptReference)):
        alias = get_alias(node)
        _check_alias_collision(alias, node, refs)
        _check_alias_reach(alias, node, refs)
        refs[alias] = node  # a first sighting fixes the alias's position; the node met last is the one kept
        _collect_references(own_field(node, "relationship_path"), refs, visited, made)
        return
    if isinstance(node, Relationship):
        _collect_references(own_field(node, "concept"), refs, visited, made)
        return
    concept_ref = own_field(node, "concept_ref")
    if concept_ref is not None:
        _collect_references(concept_ref, refs, visited, made)
    if isinstance(node, PropertyReference):
        definition = getattr(own_field(node, "prop_obj"), "definition", None)
        if definition is not None:
            bound = bind_definition(definition, concept_ref)
            made.append(bound)
            _collect_references(bound, refs, visited, made)
    for child in _children(node):
        _collect_references(child, refs, visited, made)


def process_lookups(node: Any, target: list) -> None:
    """Turn lookups on concept references into equality filters appended to `target`, emptying each lookup."""
    from ...concept_helpers import ConceptReference
    from ...expression_nodes import Expression
    from ...member_reference import PropertyReference

    if node is None:
        return
    if is_exactly(node, "AggregateExpression"):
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


def _variable_parts(variable: Any, reach: list) -> tuple:
    """(lower, upper, filters) of ``variable`` as the engine reads them: its filters and the filters of its bounds'
    aggregates rewritten as a query's."""
    bounds = [bound for bound in (variable.lower, variable.upper) if bound is not None]
    filters, values = conditions_as_in_queries([*variable.where, *reach], [variable.base_concept, *bounds])
    read = iter(values[1:])
    lower = None if variable.lower is None else next(read)
    upper = None if variable.upper is None else next(read)
    return lower, upper, filters


def serialize_prescriptive_problem(problem: Any) -> str:
    """The problem AST of `problem`: its variables, constraints, objective and concept references."""
    for variable in problem.variables:
        variable.where = _with_lookups(variable.where)
    for constraint in problem.constraints:
        constraint.default_filters = _with_lookups(constraint.default_filters)
        process_lookups(constraint.constraint_expr, constraint.default_filters)
    for objective in problem.objectives:
        process_lookups(objective.objective_expr, [])
    # The conditions as a query reads them, on copies: the problem keeps its own nodes.
    variable_parts = {id(v): _variable_parts(v, own_filters(v)) for v in problem.variables}
    constraint_parts = {}
    for constraint in problem.constraints:
        filters, (expression,) = conditions_as_in_queries(constraint.default_filters, [constraint.constraint_expr])
        constraint_parts[id(constraint)] = (expression, filters)
    objective_parts = {id(o): conditions_as_in_queries([], [o.objective_expr])[1][0] for o in problem.objectives}
    refs: dict = {}
    for variable in problem.variables:
        lower, upper, filters = variable_parts[id(variable)]
        for node in (lower, upper, variable.base_concept, *filters):
            collect_concept_references(node, refs)
    for constraint in problem.constraints:
        expression, filters = constraint_parts[id(constraint)]
        collect_concept_references(expression, refs)
        for item in filters:
            collect_concept_references(item, refs)
    for objective in problem.objectives:
        collect_concept_references(objective_parts[id(objective)], refs)
    variables = "".join(
        "[6," + escape(v.name) + "," + escape(v.var_type) + "," + _bound_text(variable_parts[id(v)][0])
        + _bound_text(variable_parts[id(v)][1])
        + "[0," + escape(v.base_concept._concept_name) + ",Concept][1," + escape(v.prop_ref.name) + ","
        + escape(v.base_concept._concept_name) + "]" + _filter_list(variable_parts[id(v)][2]) + "]"
        for v in problem.variables)
    constraints = "".join(
        "[6," + escape(c.name) + ",," + serialize_node(constraint_parts[id(c)][0])
        + _filter_list(constraint_parts[id(c)][1])
        + "[12,,," + "".join("[5,," + escape(key) + "]" for key in c.keyed_by) + "]]"
        for c in problem.constraints)
    objectives = "".join("[6," + escape(o.sense) + ",," + serialize_node(objective_parts[id(o)]) + "]"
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
        # Rows per constraint name as the engine gave them: more than its keys when two instances share a key.
        self.constraint_rows: dict = {}
        # The first key of each constraint name that the engine gave more than one row.
        self.repeated_constraint_keys: dict = {}
        # A solve that kept its solution in the engine: the token its tables are read by, and the variables that
        # have instances there (their rows never reach Python).
        self.kept_token = None
        self.kept_variables: set = set()
        kept_solutions = 0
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
                solved = self.constraint_solved.setdefault(name, {})
                if key in solved:
                    self.repeated_constraint_keys.setdefault(name, key)
                solved[key] = (in_conflict, value)
                self.constraint_rows[name] = self.constraint_rows.get(name, 0) + 1
            elif element_type == "kept":
                self.kept_token = int(key)
                kept_solutions = int(value or 0)
            elif element_type == "variable_count" and value is not None and value > 0:
                self.kept_variables.add(name)
        if variables is None:
            variables = pa.table({field: pa.array(column, kind) for (field, kind), column in zip(_VARIABLE_FIELDS, columns)})
        self.variables = variables
        self.distinct_sol_indices = set(pc.unique(variables["sol_index"]).to_pylist())
        if len(self.kept_variables) > 0:
            self.distinct_sol_indices |= set(range(kept_solutions))
        self.is_solved = self.status_str in ("OPTIMAL", "SOLUTION_LIMIT") or (
            self.status_str == "TIME_LIMIT" and (variables.num_rows > 0 or len(self.kept_variables) > 0))

    @classmethod
    def from_result(cls, result: Any) -> "SolveFold":
        """The fold of the engine's result. A solve that kept its solution in the engine returns a few rows per
        variable and one per constraint instance: fetched as tuples, they cost less than an Arrow table of them."""
        return cls(result.fetchall())

    def variable_names(self) -> set:
        """The names of the variables that have rows."""
        return set(pc.unique(self.variables["name"]).to_pylist()) | self.kept_variables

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
        info = ProblemSolveInfo(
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
        if not self.distinct_sol_indices:
            info.num_points = None  # no solution: no count of solutions either
        return info


# --- the driver -----------------------------------------------------------------------------------------


def compile_prescriptive_problem(problem: Any, **kwargs: Any) -> None:
    """Solve `problem` once through the engine and write its results back into the model."""
    model = problem.model
    model.check_requirements()
    con = model.con
    _validate_constraints(problem.constraints)
    # The rules are settled: the bridge variables' pairs are those of the current data.
    bridge_domains = add_missing_bridge_rows(problem)
    failed = True
    try:
        try:
            conflict, limit, time_limit = solve_options(kwargs)
            named = gap_options(kwargs)
            if time_limit is not None:
                named = {"time_limit_sec": time_limit, **named}
            problem_ast = serialize_prescriptive_problem(problem)
            sync_catalog_to_cpp(model)
            link_sets = ",".join(quote_identifier(table) for table in sorted(set(keyless_link_tables(model))))
            if link_sets != "":
                # A link table without a key is read through its distinct rows, as queries read it.
                named = {**named, "link_sets": link_sets}
            sql = SOLVE_SQL.format(options="".join(f", {name} => ?" for name in named) + _KEEP_OPTION)
            with engine_refusals_told():
                result = con.execute(sql, [problem_ast, conflict, limit, *named.values()])
                fold = SolveFold.from_result(result)
        except Exception:
            # A variable without instances is the fault to report, before whatever it made fail.
            _validate_variables(problem.variables)
            raise
        try:
            _settle_solve(problem, con, fold, kwargs)
        finally:
            release_kept_solution(con, fold.kept_token)
        failed = False
    finally:
        end_bridge_rows(bridge_domains, failed)


def _settle_solve(problem: Any, con: Any, fold: "SolveFold", kwargs: dict) -> None:
    """Check what the engine solved, record it on `problem` and write it back."""
    # The engine solved over every instance of a variable that has rows; only a variable without rows may have
    # none, and is refused before anything is written.
    solved = fold.variable_names()
    _validate_variables([variable for variable in problem.variables if variable.name not in solved])
    problem._solve_info = fold.solve_info(kwargs.get("sensitivity", False))
    # `solve` refused an open transaction and holds the connection since: the write-back opens its own. A failed
    # write-back writes nothing, and `solve` drops the record.
    write_back(problem, con, fold, False)
    from .prescriptive_empty_constraints import warn_of_constraints_without_rows
    from .prescriptive_ungrouped_rows import warn_of_rows_in_no_group

    warn_of_constraints_without_rows(problem, fold.constraint_solved)
    warn_of_rows_in_no_group(problem, fold.constraint_solved)
