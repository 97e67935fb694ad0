"""`Problem`: an optimisation problem over a model: decision variables, constraints, one objective, `solve`."""

import re
from typing import Any

from ...concept_helpers import ConceptReference
from ...query import Query
from ...types import Float
from .prescriptive_bridge_domain import BridgeDomain
from .prescriptive_constraint import ProblemConstraint, ProblemObjective
from .prescriptive_dsl import all_different, implies, special_ordered_set_type_1, special_ordered_set_type_2
from .prescriptive_result import ProblemSolveInfo
from .prescriptive_variable import ProblemVariable, ProblemVariableValuesExpression

__all__ = [
    "Problem", "ProblemVariableValuesExpression", "ProblemVariable", "ProblemConstraint", "ProblemObjective",
    "ProblemSolveInfo", "implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
]

_VARIABLE_TABLE = re.compile(r"^Variable_(\d+)_", re.IGNORECASE)
_INTEGER_TYPE_NAMES = ("integer", "int", "int64", "int128", "bigint")
_KINDS = ("cont", "int", "bin")


class Problem:
    """One optimisation problem stated over one `Model`."""

    def __init__(self, model: Any, value_type: Any = Float):
        self.model = model
        self.value_type = value_type
        self.variables: list = []
        self.constraints: list = []
        self.objectives: list = []
        self._solve_info = None
        self._var_counter = 0
        self._weighted_binary_var_props: dict = {}

    # --- names and kinds -------------------------------------------------------------------------------

    def _next_var_name(self) -> str:
        current = getattr(self.model, "_prescriptive_var_seq", None)
        if current is None:
            current = self._highest_var_seq_on_disk()
        number = current + 1
        self.model._prescriptive_var_seq = number
        self._var_counter = number
        return f"Variable_{number}"

    def _highest_var_seq_on_disk(self) -> int:
        try:
            highest = 0
            names = "SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views()"
            for row in self.model.con.execute(names).fetchall():
                match = _VARIABLE_TABLE.match(str(row[0]))
                if match:
                    highest = max(highest, int(match.group(1)))
            return highest
        except Exception:  # an unreadable catalog only means numbering starts at 1
            return 0

    @staticmethod
    def _default_var_type(prop_ref: Any) -> str:
        prop_obj = getattr(prop_ref, "prop_obj", None)
        declared = getattr(prop_obj, "target_type", None) if prop_obj is not None else None
        name = getattr(declared, "name", None) if declared is not None else None
        if not isinstance(name, str) or not name:
            type_name = getattr(declared, "__name__", None) if isinstance(declared, type) else None
            name = type_name if type_name else ("" if declared is None else str(declared))
        return "int" if name.strip().lower() in _INTEGER_TYPE_NAMES else "cont"

    # --- declarations ----------------------------------------------------------------------------------

    def solve_for(self, prop_ref: Any, type: Any = None, lower: Any = None, upper: Any = None, where: Any = None,
                  name: Any = None, populate: bool = True) -> ProblemVariable:
        from ...member_call import PropertyReferenceCall
        from ...member_call import RelationshipCall

        # A call of a member (the bridge form) takes its default kind from the member it calls.
        kind = self._default_var_type(getattr(prop_ref, "prop_ref", prop_ref)) if type is None else type
        if kind not in _KINDS:
            raise ValueError(f"Unsupported variable type: {kind}")
        _refuse_continuous_over_integers(prop_ref, kind)
        if isinstance(prop_ref, PropertyReferenceCall) and isinstance(prop_ref.target, tuple) \
                and len(prop_ref.target) == 2:
            prop_obj = getattr(prop_ref.prop_ref, "prop_obj", None)
            if getattr(prop_obj, "is_concept_to_concept", False) and getattr(prop_obj, "target_type", None) \
                    is not None:
                return self._solve_for_weighted_binary(prop_ref.prop_ref, prop_ref.target, kind, lower, upper,
                                                       where, name, populate)
        var_name = self._next_var_name()
        if isinstance(prop_ref, RelationshipCall):
            label = getattr(prop_ref.rel, "name", None) or "the property"
            raise TypeError(
                f"solve_for received a CALLED property -- `{label}(...)`. Calling a property that spans two concepts "
                "(plus an extra index role beyond its value) builds a relationship call this cannot resolve to a "
                "single row set. Pass the property UNCALLED and express the indexing with where=:\n"
                f"    problem.solve_for(Concept.{label}, lower=..., where=[...])\n"
                "Variables indexed by an extra role beyond a property's 2 concepts + value are not supported yet.")
        if isinstance(prop_ref, PropertyReferenceCall):
            prop_ref = prop_ref.prop_ref
        if not hasattr(prop_ref, "concept_ref"):
            if not getattr(prop_ref, "concepts_and_roles", None) and hasattr(prop_ref, "fstring"):
                raise TypeError(_conceptless_message(prop_ref))
            raise TypeError("solve_for expects a concept property reference (e.g., Concept.property), got "
                            f"{type_name(prop_ref)}")
        base = prop_ref.concept_ref
        if isinstance(base, ConceptReference):
            base = base.concept
        variable = ProblemVariable(problem=self, name=var_name, base_concept=base, prop_ref=prop_ref,
                                   var_type=kind, lower=lower, upper=upper, where=where, name_keys=name,
                                   populate=populate)
        self.variables.append(variable)
        return variable

    def _solve_for_weighted_binary(self, source_prop_ref: Any, target_pair: Any, type: Any, lower: Any,
                                   upper: Any, where: Any, name: Any, populate: Any) -> ProblemVariable:
        """A variable over a member stored in a bridge table: one instance per requested (source, target) pair."""
        from ...bridge_format import JoinTable
        from ...loader_helpers import quote_identifier

        prop_obj = source_prop_ref.prop_obj
        mapping = getattr(prop_obj, "mapped_to", None)
        if not isinstance(mapping, JoinTable):
            raise TypeError(
                f"solve_for received `{prop_obj.name}(...)`, a weighted-binary property with no JoinTable mapping "
                f"synced yet -- attach it to a concept (e.g. `Concept.{prop_obj.name} = ...`) before calling "
                "solve_for on it.")
        kind = self._default_var_type(source_prop_ref) if type is None else type
        if kind not in _KINDS:
            raise ValueError(f"Unsupported variable type: {kind}")
        _refuse_continuous_over_integers(source_prop_ref, kind)
        quoted_name = _quoted(prop_obj.name)
        if id(prop_obj) in self._weighted_binary_var_props:
            raise ValueError(f"Variables already defined for {quoted_name}. Each weighted-binary property can only "
                             "be used once in solve_for().")
        source_ref = source_prop_ref.concept_ref
        target_ref = target_pair[0]
        source_concept = _concept_of(source_ref)
        target_concept = _concept_of(target_ref)
        model = self.model
        var_name = self._next_var_name()
        identity = {mapping.source_key: source_concept, mapping.target_key: target_concept}
        domain = model.Concept(var_name + "_domain", table_name=mapping.table_name, identify_by=dict(identity))
        value_column = getattr(prop_obj, "column_name", None) or prop_obj.name
        domain.value = model.Property("{Concept:" + domain.name + "} has {Primitive:" + prop_obj.target_type.name
                                      + ":value}", column_name=value_column)
        extra_conditions: list = []

        def _normalize_domain_ref(ref: Any) -> Any:
            fields = getattr(ref, "lookup_fields", None)
            if fields is None or len(fields) == 0:
                return ref
            fresh = ref.concept.ref()
            for member, value in fields.items():
                extra_conditions.append(getattr(fresh, member) == value)
            return fresh

        source_ref = _normalize_domain_ref(source_ref)
        target_ref = _normalize_domain_ref(target_ref)
        filters = list(where) if where is not None and len(where) > 0 else []
        filters.extend(extra_conditions)
        pairs_table = var_name + "_domain_pairs"
        pairs = model.Concept(var_name + "_pairs", table_name=pairs_table, identify_by=dict(identity))
        creation = pairs.new(**{mapping.source_key: source_ref, mapping.target_key: target_ref})
        if len(filters) > 0:
            model.where(*filters).define(creation)
        else:
            model.define(creation)
        try:
            model.flush_and_evaluate()
        except Exception as error:  # any failure of a rule: the domain would be empty, so the call stops here
            raise ValueError(
                f"solve_for({quoted_name}) could not build its domain: settling the model's pending rules failed, "
                "and the failing rule may have nothing to do with this call.\n"
                f"  {type_name(error)}: {error}\n"
                "The domain table was NOT built, so solving now would optimize over an empty domain and report "
                "OPTIMAL. Fix the rule above and call solve_for again.") from error
        bridge, pairs_q = quote_identifier(mapping.table_name), quote_identifier(pairs_table)
        src, dst = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
        outside = model.con.execute(
            f"SELECT count(*) FROM {bridge} b WHERE NOT EXISTS (SELECT 1 FROM {pairs_q} p WHERE p.{src} IS NOT "
            f"DISTINCT FROM b.{src} AND p.{dst} IS NOT DISTINCT FROM b.{dst})").fetchone()[0]
        bridge_name = _quoted(mapping.table_name)
        if outside != 0:
            raise ValueError(
                f"solve_for({quoted_name}) found {outside} row(s) already in {bridge_name} outside the (source, "
                "target) pairs this call asks for: they would be no decision variables, so the problem's sums over "
                "the member would leave them out whatever values they hold, while queries of the member read them "
                "beside the solution.\n"
                f"Either widen `where=` so those pairs are part of the problem, or remove them from {bridge_name} "
                "first. Nothing has been written.")
        try:
            model.con.execute(
                f"INSERT INTO {bridge} ({src}, {dst}) SELECT DISTINCT p.{src}, p.{dst} FROM {pairs_q} AS p WHERE "
                f"p.{src} IS NOT NULL AND p.{dst} IS NOT NULL ON CONFLICT DO NOTHING")
        except Exception as error:  # any refusal of the insert is explained with the table shape it needs
            raise ValueError(
                f"solve_for({quoted_name}) could not add its domain rows to bridge table {bridge_name}.\n"
                f"  {type_name(error)}: {error}\n"
                f"solve_for needs that table to carry a UNIQUE or PRIMARY KEY over ({mapping.source_key}, "
                f"{mapping.target_key}) -- it upserts on that key -- and to have no other NOT NULL column without a "
                "default, since it writes only those two columns and the value column. A table vesk created from "
                f"JoinTable({bridge_name}, {_quoted(mapping.source_key)}, {_quoted(mapping.target_key)}) already has that shape. "
                "Nothing has been written.") from error
        variable = ProblemVariable(problem=self, name=var_name, base_concept=domain, prop_ref=domain.value,
                                   var_type=kind, lower=lower, upper=upper, where=None, name_keys=name,
                                   populate=populate)
        # Every solve reads the pairs again: new entities, and writes to what `where=` reads, change them.
        variable.__dict__["bridge_domain"] = BridgeDomain(model, domain, pairs, pairs_table, mapping.table_name,
                                                          mapping.source_key, mapping.target_key, value_column,
                                                          var_name)
        self.variables.append(variable)
        self._weighted_binary_var_props[id(prop_obj)] = True
        return variable

    def satisfy(self, constraint_expr: Any, name: Any = None, keyed_by: Any = None) -> Any:
        """State a constraint; returns it. Its table, named `name`, holds a row per instance with `in_conflict` and
        `shadow_price`, keyed by the columns `keyed_by` names with their types (`{"worker": Integer}`, one name per
        value the rows are keyed by), or by `id` without it.

        A name is one table: a constraint of that name in this problem, another problem of the model, or a table an
        earlier process left, must have the same `keyed_by`, else it is refused here (a constraint without a name
        takes the next Constraint_<n> no constraint keyed otherwise uses). Constraints of one name in one problem
        share its table, one row per key: their rows must have keys of their own (`x <= cap` per item beside
        `y <= cap` per box), and a solve in which two of them have a row of one key (two constraints over no entity,
        two rows per item) is refused before anything is written. A solve refuses too, before
        anything is written, a row key the column of its type would store as another key or two keys as one (an
        Integer key '1.4', '01' or '1_000'; a Float key that is an integer beyond 2^53).
        """
        from ...model import Model
        from ...model_helpers import RequirementWrapper

        if isinstance(constraint_expr, (list, tuple)):
            return [self.satisfy(item, name, keyed_by) for item in constraint_expr]
        _refuse_key_names_of_result_columns(name, keyed_by)
        filters: list = []
        expression = constraint_expr
        model = self.model
        if isinstance(constraint_expr, RequirementWrapper):
            req_name, condition, violation = constraint_expr.req_tuple
            if req_name in model.constraints:
                del model.constraints[req_name]
            model._requirements = [entry for entry in model._requirements if entry[0] != req_name]
            if isinstance(violation, Query):
                filters = list(getattr(violation, "_prescriptive_filters", violation.filters))
            expression = _requirement_expression(condition, violation)
        elif isinstance(constraint_expr, Query):
            filters = list(constraint_expr.filters)
        if isinstance(constraint_expr, (Model, Query)):
            if not model._requirements:
                raise ValueError("satisfy() called with Model/Query but no requirement was registered.")
            req_name, condition, violation = model._requirements.pop()
            if req_name in model.constraints:
                del model.constraints[req_name]
            expression = _requirement_expression(condition, violation)
        # The violation query carries the negation of the requirement's own condition: that one is the
        # constraint, every other filter (a negation the user wrote among them) selects its rows.
        filters = [item for item in filters if not _negates(item, expression)]
        constraint = ProblemConstraint(self, expression, name=name, keyed_by=keyed_by, default_filters=filters)
        self.constraints.append(constraint)
        return constraint

    def minimize(self, objective_expr: Any, name: Any = None) -> ProblemObjective:
        return self._objective(objective_expr, name, "minimize")

    def maximize(self, objective_expr: Any, name: Any = None) -> ProblemObjective:
        return self._objective(objective_expr, name, "maximize")

    def _objective(self, objective_expr: Any, name: Any, sense: str) -> ProblemObjective:
        if self.objectives:
            existing = self.objectives[0]
            raise ValueError(
                f"Problem already has an objective ({existing.sense}, name={existing.name!r}); only a single "
                "minimize()/maximize() call per Problem is supported -- combine multiple goals into one expression "
                "instead of calling this twice.")
        objective = ProblemObjective(self, objective_expr, name, sense)
        self.objectives.append(objective)
        return objective

    # --- solving and reports ---------------------------------------------------------------------------

    def solve(self, solver_name: Any = "highs", **kwargs: Any) -> None:
        """Solve the problem and write its solution into the members' columns, in one transaction.

        Keyword arguments: `conflict` (find a conflicting subset of an infeasible problem), `solution_limit`,
        `time_limit_sec`, `sensitivity`, and for a MIP `mip_rel_gap` / `mip_abs_gap`, the gaps within which the
        best solution found counts as optimal (without them the optimum is proven to 1e-9; the gap reached is in
        `solve_info().relative_gap`). A constraint row whose data is missing (NULL outside a sum) states nothing.
        A constraint grouped per a member's value (`.per(item.grp)`, or per the entity a member names) has one row
        per value: a row with no value of a grouping member is in no group, and so in no row of the constraint; a
        `RuntimeWarning` names the constraint, the members and how many rows of their concept are left out so.

        Only the rows of the current solution are written: a row that was an instance in an earlier solve and no
        longer is (its entity left the variable's filters) keeps the value that solve wrote, so such rows and the
        objective can disagree; filter them out when reading, or give them a value yourself. A variable over a
        bridge member reads its (source, target) pairs again at every solve, with the data as they are then: a new
        pair gets its bridge row, and a bridge row outside the pairs is no instance and keeps its value.

        A call that raises (a refusal, a failed write-back) writes nothing: the members and the constraints' tables
        keep what the last completed solve wrote, and `solve_info()` has no record until a solve completes.
        """
        from .prescriptive_compiler import compile_prescriptive_problem

        if solver_name == "minizinc":
            solver_name = "highs"
        if solver_name != "highs":
            raise ValueError(f"Solver '{solver_name}' is not supported. VESK only supports the 'highs' solver.")
        from ...compiler.main import connection_lock

        from ...transaction_state import refuse_inside_transaction

        model = self.model
        with connection_lock(model):
            model._writing_solution = True
            try:
                refuse_inside_transaction(
                    model.con, "Problem.solve()",
                    "the solver reads the problem's data on a connection of the engine's own, which sees committed "
                    "data only, so it would solve over rows this transaction has changed or not yet committed.")
                compile_prescriptive_problem(self, **kwargs)
            except BaseException as error:
                # A call that raises wrote nothing and solved nothing the data now hold: no record is current.
                self._solve_info = None
                # Its words only: the error's frames would keep the solve's data alive.
                self._failed_solve = f"{type_name(error)}: {str(error).split(chr(10), 1)[0]}"
                raise
            finally:
                model._writing_solution = False
            self._failed_solve = None
            # The solved members' new values reach the rules that read them at the next settling; during the
            # write-back itself no settling may run (it would read half of the solution).
            model.datalog_dirty = True

    def solve_info(self) -> Any:
        if self._solve_info is None:
            raise ValueError(_no_record_message(self.__dict__.get("_failed_solve")))
        return self._solve_info

    def num_variables(self) -> int:
        return len(self.variables)

    def num_constraints(self) -> int:
        return len(self.constraints)

    def num_min_objectives(self) -> int:
        return sum(1 for objective in self.objectives if objective.sense == "minimize")

    def num_max_objectives(self) -> int:
        return sum(1 for objective in self.objectives if objective.sense == "maximize")

    def termination_status(self) -> Any:
        """Returns the termination status of the solver run."""
        return "UNDEFINED" if self._solve_info is None else self._solve_info.termination_status

    def display(self) -> None:
        print(f"Problem: {self.num_variables()} variables, {self.num_constraints()} constraints")

    def verify(self, *constraints: Any) -> None:
        """Verifies that the specified constraint requirements hold."""
        import json

        for requirement in constraints:
            name, condition, _violation = requirement.req_tuple
            sql = self.model.constraints.get(name)
            if not sql:
                sql = self.model._build_violation_sql(condition)[0]
            result = json.loads(self.model.exec_sql(sql, raise_on_error=True))
            if result:
                print("VIOLATED REQUIREMENT:", name, "condition:", condition, "SQL:", sql, "result:", result)
                raise ValueError(f"Requirement '{name}' violated")


def _no_record_message(failure: Any) -> str:
    """Why `solve_info()` has no record: no solve yet, or the last `solve()` raised (`failure`, its first words)."""
    if failure is None:
        return "No solve results available. Call solve() first."
    return (f"No solve results available: the last solve() raised {failure}\n"
            "That call wrote nothing: the members and the constraints' tables still hold what the last solve that "
            "completed wrote, for the data of that time. Call solve() again once the problem can be solved.")


def _refuse_continuous_over_integers(prop_ref: Any, kind: str) -> None:
    """A continuous solution (2.5) written into an integer member would be rounded without a word."""
    target = getattr(prop_ref, "prop_ref", prop_ref)
    if kind == "cont" and Problem._default_var_type(target) == "int":
        name = getattr(target, "name", None) or "the member"
        raise ValueError(
            f"solve_for({name!r}, type='cont'): {name!r} holds integers, so a continuous solution such as 2.5 could "
            "not be stored in it; declare the variable type='int' (or 'bin'), or declare the member as a Float.")


def type_name(value: Any) -> str:
    return value.__class__.__name__


def _quoted(name: Any) -> str:
    return f"'{name}'"


def _concept_of(ref: Any) -> Any:
    return ref.concept if isinstance(ref, ConceptReference) else ref


def _negates(item: Any, expression: Any) -> bool:
    """Whether the filter `item` is the negation of `expression` that a requirement's violation query adds."""
    from ...expression_nodes import NegatedExpression

    return isinstance(item, NegatedExpression) and item.expr is expression


def _requirement_expression(condition: Any, violation: Any) -> Any:
    from ...expression_nodes import NegatedExpression

    original = getattr(condition, "_original_condition", None)
    if original is not None:
        return original
    original = getattr(violation, "_original_condition", None)
    if original is not None:
        return original
    if isinstance(condition, Query) and condition.filters and isinstance(condition.filters[-1], NegatedExpression):
        return condition.filters[-1].expr
    return condition


def _conceptless_message(prop: Any) -> str:
    from ...property import parse_fstring_placeholders

    placeholders = [p for p in parse_fstring_placeholders(prop.fstring) if p.get("type") == "Primitive"]
    value = placeholders[-1] if placeholders else None
    indexes = placeholders[:-1]
    if value is not None and value.get("role"):
        label = value["role"]
    elif getattr(prop, "name", None):
        label = prop.name
    else:
        label = "that property"
    shown = prop.fstring.replace("{Primitive:", "{")
    lines = [f"solve_for received `{label}`, declared as f\"{shown}\" -- a property with no Concept in it. A variable "
             "is created per row of the property's owning concept, and this one has no owner, so there are no "
             "rows to create variables over."]
    if value is not None and indexes:
        index_list = ", ".join(f"\"{p.get('role')}\": {p.get('name')}" for p in indexes)
        lines.append("Declare what it is indexed by as a concept, and hang the value off it:\n"
                     f"    Day = model.Concept(\"Day\", identify_by={{{index_list}}})\n"
                     f"    Day.{label} = model.Property(f\"{{Day}} has {{{value.get('name')}:{label}}}\")\n"
                     f"    problem.solve_for(Day.{label}, type=...)")
    lines.append("Variables over a concept-less property are not supported.")
    return "\n".join(lines)


def _refuse_key_names_of_result_columns(name: Any, keyed_by: Any) -> None:
    """A constraint's table holds its keys beside the columns every solve writes: a key cannot take one of their
    names."""
    from .prescriptive_constraint import RESULT_COLUMNS

    if not isinstance(keyed_by, dict):
        return
    taken = {column for column, _type in RESULT_COLUMNS}
    for key_name in keyed_by:
        if isinstance(key_name, str) and key_name.lower() in taken:
            raise ValueError(
                f"Constraint {name!r} cannot be keyed by {key_name!r}: its table holds the columns "
                f"{', '.join(sorted(taken))} that every solve writes; give the key another name.")
