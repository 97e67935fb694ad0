"""Semirings: the algebras in which a recursive aggregate member folds its derivations, the seven built-ins, the
table that picks a built-in from a rule's shape, and the checks that a rule's data suits a semiring."""

from __future__ import annotations

import math
from typing import Any, Callable, Iterator

from ..node_dispatch import is_exactly


def format_zero_value(value: Any) -> str:
    """The SQL literal of a zero value."""
    if isinstance(value, float) and math.isinf(value):
        return "'Infinity'::DOUBLE" if value > 0 else "'-Infinity'::DOUBLE"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    return str(value)


_ADD_TEMPLATES = {
    "MIN": "LEAST({a}, {b})",
    "MAX": "GREATEST({a}, {b})",
    "SUM": "({a} + {b})",
    "+": "({a} + {b})",
    "OR": "({a} OR {b})",
}

_MULT_TEMPLATES = {
    "+": "({a} + {b})",
    "*": "({a} * {b})",
    "LEAST": "LEAST({a}, {b})",
    "MIN": "LEAST({a}, {b})",
    "GREATEST": "GREATEST({a}, {b})",
    "MAX": "GREATEST({a}, {b})",
    "AND": "({a} AND {b})",
}


class Semiring:
    """A named ⊕/⊗ algebra with its identities, flags, SQL templates, tolerance and optional data check."""

    def __init__(self, name: Any, add_op: Any, mult_op: Any, zero: Any, identity: Any, p_stable: Any = None,
                 absorptive: bool = False, idempotent: bool = False, naturally_ordered: bool = True,
                 sql_add: Any = None, sql_mult: Any = None, sql_order: Any = None, sql_zero: Any = None,
                 epsilon: Any = None, monotonicity_check: Any = None) -> None:
        self.name = name
        self.add_op = add_op
        self.mult_op = mult_op
        self.zero = zero
        self.identity = identity
        self.p_stable = p_stable
        self.absorptive = absorptive
        self.idempotent = idempotent
        self.naturally_ordered = naturally_ordered
        self.sql_add = sql_add
        self.sql_mult = sql_mult
        self.sql_order = sql_order
        self.sql_zero = sql_zero
        self.epsilon = epsilon
        self.monotonicity_check = monotonicity_check

    def get_sql_add(self) -> str:
        if self.sql_add:
            return self.sql_add
        op = self.add_op.upper()
        return _ADD_TEMPLATES.get(op, op + "({a}, {b})")

    def get_sql_mult(self) -> str:
        if self.sql_mult:
            return self.sql_mult
        return _MULT_TEMPLATES.get(self.mult_op, "({a} " + str(self.mult_op) + " {b})")

    def get_sql_order(self) -> str:
        if self.sql_order:
            return self.sql_order
        return "({a} >= {b})" if self.add_op.upper() == "MAX" else "({a} <= {b})"

    def get_sql_zero(self) -> str:
        if self.sql_zero:
            return self.sql_zero
        return format_zero_value(self.zero)

    def get_convergence_epsilon(self) -> float:
        if self.epsilon is not None:
            return self.epsilon
        return 0.0 if self.idempotent else 1e-6

    def is_convergent(self) -> bool:
        return self.p_stable is not None

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Semiring) and self.name == other.name

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"Semiring({self.name!r}, ⊕={self.add_op}, ⊗={self.mult_op})"


# -- monotonicity checks ------------------------------------------------------------------------------------------

_NUMERIC_TYPES = ("Float", "Integer", "Number")


def _type_name(member: Any) -> str:
    target = getattr(member, "target_type", None)
    if target is not None:
        name = getattr(target, "name", None)
        if name is None:
            name = type(target).__name__
        return name if isinstance(name, str) else ""
    name = getattr(member, "type", None)
    return name if isinstance(name, str) else ""


def _numeric_body_columns(model: Any, rule: Any) -> Iterator[tuple]:
    """(table, column) of each numeric member the rule's body reads (weights bound to a variable included), its own
    head members left out, and members only matched by equality (keys, edge ends) left out: they carry no weight."""
    from .datalog_helpers import get_dest_table

    keys_only = _matched_only(rule)
    for member, _kind in rule.body_properties:
        if member in rule.head_properties or id(member) in keys_only:
            continue
        if _type_name(member) in _NUMERIC_TYPES:
            column = getattr(member, "column_name", None)
            yield get_dest_table(model, member), column if column else member.name


def _matched_only(rule: Any) -> set:
    """Identities of the members the rule reads only as a side of an equality (with a member or a literal, or with
    a variable the head does not read: a member equated to a variable the head reads passes its value on, a weight)."""
    reads = _Reads()
    for consequence in rule.consequences:
        reads.collect(consequence, into_matched=False)
    head_variables = set(reads.variables)
    for condition in rule.query.filters:
        reads.collect(condition)
    weights = {member for member, variable in reads.equated if variable in head_variables}
    return reads.matched - reads.other - weights


class _Reads:
    """The members a rule reads, sorted: a bare side of "=" / "==" into ``matched`` (with ``equated`` pairs of a
    member and the variable it is equated to), any other read into ``other``; ``variables`` met outside equalities."""

    _CHILDREN = ("prop_ref", "concept_ref", "target", "args", "left", "right", "expr", "arg", "_filters", "_per",
                 "_agg", "_properties")

    def __init__(self) -> None:
        self.matched: set = set()
        self.other: set = set()
        self.equated: set = set()
        self.variables: set = set()

    def collect(self, node: Any, into_matched: bool = True, depth: int = 0) -> None:
        from ..expression import PropertyReference
        from ..expression_nodes import Expression
        from ..types import PrimitiveReference

        if node is None or depth > 200:
            return
        if isinstance(node, (list, tuple)):
            for item in node:
                self.collect(item, into_matched, depth + 1)
            return
        state = getattr(node, "__dict__", None)
        if not isinstance(state, dict):
            return
        if isinstance(node, PrimitiveReference):
            self.variables.add(state.get("var_name"))
            return
        if into_matched and isinstance(node, Expression) and state.get("op") in ("=", "=="):
            sides = (state.get("left"), state.get("right"))
            for side, other_side in (sides, sides[::-1]):
                if isinstance(side, PropertyReference) and state_of(side).get("prop_obj") is not None:
                    member = id(state_of(side)["prop_obj"])
                    self.matched.add(member)
                    if isinstance(other_side, PrimitiveReference):
                        self.equated.add((member, state_of(other_side).get("var_name")))
                    self.collect(state_of(side).get("concept_ref"), into_matched, depth + 1)
                elif not isinstance(side, PrimitiveReference):
                    self.collect(side, False, depth + 1)
            return
        for name in ("prop_obj", "rel"):
            member = state.get(name)
            if member is not None and is_exactly(member, "Property", "Relationship"):
                self.other.add(id(member))
        for name in self._CHILDREN:
            child = state.get(name)
            if isinstance(child, dict):
                child = list(child.values())
            # An aggregate's own conditions (a negated existence's `.where(...)`) are conditions, wherever the
            # aggregate stands: their equalities match keys there too.
            self.collect(child, into_matched or name == "_filters", depth + 1)


def state_of(node: Any) -> dict:
    """A node's own fields, read without the attribute navigation of modelling objects."""
    state = getattr(node, "__dict__", None)
    return state if isinstance(state, dict) else {}


def _display_name(semiring: Any) -> str:
    name = str(semiring.name)
    return name[:1].upper() + name[1:].lower()


def _refuse_not_a_number(model: Any, semiring: Any, requirement: str, table: str, column: str) -> None:
    """A NaN sorts above every number, so a minimum passes it by, and it spreads through every sum and product it
    meets: refused like a value out of the semiring's domain."""
    from ..loader_helpers import quote_identifier

    col = quote_identifier(column)
    row = model.con.execute(f"SELECT count(*) FROM {quote_identifier(table)} WHERE isnan(CAST({col} AS DOUBLE))"
                            ).fetchone()
    if row is not None and row[0] > 0:
        raise ValueError(
            f"Monotonicity violation: {_display_name(semiring)} semiring requires {requirement}. Found NaN (not a "
            f"number) in '{table}.{column}', {row[0]} row(s); give those rows a number or leave them NULL."
        )


def _check_non_negative(model: Any, rule: Any, semiring: Any, value_noun: str, reason_suffix: str) -> None:
    from ..loader_helpers import quote_identifier

    for table, column in _numeric_body_columns(model, rule):
        _refuse_not_a_number(model, semiring, f"non-negative {value_noun}{reason_suffix}", table, column)
        col, tbl = quote_identifier(column), quote_identifier(table)
        row = model.con.execute(f"SELECT MIN({col}) FROM {tbl} WHERE {col} IS NOT NULL").fetchone()
        if row is not None and row[0] is not None and row[0] < 0:
            raise ValueError(
                f"Monotonicity violation: {_display_name(semiring)} semiring requires non-negative {value_noun}"
                f"{reason_suffix}. Found negative value {row[0]} in '{table}.{column}'."
            )


def _check_unit_interval(model: Any, rule: Any, semiring: Any) -> None:
    from ..loader_helpers import quote_identifier

    for table, column in _numeric_body_columns(model, rule):
        _refuse_not_a_number(model, semiring, "values in range [0, 1]", table, column)
        col, tbl = quote_identifier(column), quote_identifier(table)
        row = model.con.execute(f"SELECT MIN({col}), MAX({col}) FROM {tbl} WHERE {col} IS NOT NULL").fetchone()
        if row is None or row[0] is None or row[1] is None:
            continue
        if row[0] < 0.0 or row[1] > 1.0:
            raise ValueError(
                f"Monotonicity violation: {_display_name(semiring)} semiring requires values in range [0, 1]. "
                f"Found values [{row[0]}, {row[1]}] in '{table}.{column}'."
            )


def _non_negative(value_noun: str, reason_suffix: str) -> Callable:
    def check(model: Any, rule: Any, semiring: Any) -> None:
        _check_non_negative(model, rule, semiring, value_noun, reason_suffix)

    return check


def verify_monotonicity(model: Any, rule: Any, semiring: Any) -> None:
    """Run the semiring's data check on the rule; a semiring without one accepts any data."""
    check = getattr(semiring, "monotonicity_check", None)
    if check is None:
        return
    check(model, rule, semiring)


_PATH_COST = " (to guarantee adding an edge never decreases path cost)"
_SUM_CONVERGES = " (SUM-based accumulation must be monotonically non-decreasing to converge)"

BOOLEAN = Semiring("boolean", "OR", "AND", False, True, p_stable=0, absorptive=True, idempotent=True,
                   sql_zero="FALSE")
TROPICAL = Semiring("tropical", "MIN", "+", math.inf, 0, p_stable=1, idempotent=True, sql_zero="'Infinity'::DOUBLE",
                    monotonicity_check=_non_negative("weights", _PATH_COST))
VITERBI = Semiring("viterbi", "MAX", "*", 0.0, 1.0, p_stable=1, idempotent=True, sql_zero="0.0",
                   monotonicity_check=_check_unit_interval)
SPANNING = Semiring("spanning", "MAX", "LEAST", -math.inf, math.inf, p_stable=1, absorptive=True, idempotent=True,
                    sql_zero="'-Infinity'::DOUBLE")
COUNTING = Semiring("counting", "SUM", "*", 0, 1, p_stable=None, sql_zero="0",
                    monotonicity_check=_non_negative("values", _SUM_CONVERGES))
REAL = Semiring("real", "SUM", "*", 0.0, 1.0, p_stable=1, sql_zero="0.0", epsilon=1e-6,
                monotonicity_check=_non_negative("values", _SUM_CONVERGES))
FUZZY = Semiring("fuzzy", "MAX", "MIN", 0.0, 1.0, p_stable=1, absorptive=True, idempotent=True, sql_zero="0.0",
                 sql_mult="LEAST({a}, {b})", monotonicity_check=_check_unit_interval)

IMPLICIT_SEMIRINGS = {
    ("MIN", "+"): TROPICAL,
    ("MAX", "*"): VITERBI,
    ("MAX", "LEAST"): SPANNING,
    ("SUM", "*"): REAL,
    ("MAX", "MIN"): FUZZY,
    ("SUM", "+"): COUNTING,
}


def choose_implied_semiring(model: Any, member: Any, rules: list) -> Any:
    """Give a recursive member the semiring that its rules' one (aggregate, operator) pair implies, and check the
    rules' data against it.

    Returns the pair when the table implies no semiring for it (the member keeps what it carries), else None; rules
    without a head aggregate imply nothing. Two different pairs for one member raise the conflict ``ValueError``.
    """
    # A step that subtracts (min(b.d - 1)) adds a negated step: it folds as the sum it is.
    combos = {(rule.head_aggregate, "+" if rule.propagation_op == "-" else rule.propagation_op)
              for rule in rules if rule.head_aggregate}
    if len(combos) == 0:
        return None
    # A rule that aggregates without propagating (a starting value that is itself a sum) folds by the same addition
    # as the rules that propagate: it implies nothing of its own.
    propagating = {combo for combo in combos if combo[1] is not None}
    if len(propagating) > 0 and {aggregate for aggregate, _ in combos} == {aggregate for aggregate, _ in propagating}:
        combos = propagating
    if len(combos) > 1:
        name = getattr(member, "name", None)
        raise ValueError(
            "Multiple conflicting aggregate/propagation operations detected for recursive property "
            f"'{name if name is not None else member}': {combos}"
        )
    combo = next(iter(combos))
    semiring = IMPLICIT_SEMIRINGS.get(combo)
    if semiring is None:
        refuse_opposite_fold(member, combo[0])
        return combo
    member.semiring = semiring
    for rule in rules:
        verify_monotonicity(model, rule, semiring)
    return None


# The fold each head aggregate asks of its derivations: a count adds its ones up.
_AGGREGATE_FOLDS = {"MIN": "MIN", "MAX": "MAX", "SUM": "SUM", "COUNT": "SUM"}


def refuse_opposite_fold(member: Any, aggregate: Any) -> None:
    """Refuse a declared semiring whose addition folds derivations otherwise than the rule's aggregate: evaluated, a
    `max` rule under a least-value semiring would answer the least value without a word."""
    semiring = getattr(member, "semiring", None)
    if semiring is None:
        return
    add_op = getattr(semiring, "add_op", None)
    wanted = _AGGREGATE_FOLDS.get(str(aggregate).upper())
    folds = str(add_op).upper() if isinstance(add_op, str) else None
    if wanted is None or folds not in _AGGREGATE_FOLDS.values() or folds == wanted:
        return
    name = getattr(member, "name", None)
    raise ValueError(
        f"The semiring '{getattr(semiring, 'name', semiring)}' declared on '{name if name is not None else member}' "
        f"folds its values by {folds}, but its rules take the {str(aggregate).lower()} of them: declare a semiring "
        f"that folds by {wanted}" + fold_advice(wanted))


def fold_advice(fold: str) -> str:
    """The semirings that fold by ``fold``, as a user declares them (the text that follows "a semiring that folds
    by ...")."""
    if fold == "MAX":
        return (" (SPANNING for a largest minimum, VITERBI for a largest product, "
                "`Semiring(\"longest\", \"MAX\", \"+\", float(\"-inf\"), 0)` for a largest sum; "
                "`from veldra_duckdb import Semiring, SPANNING, VITERBI`).")
    if fold == "MIN":
        return " (TROPICAL for a least sum; `from veldra_duckdb import TROPICAL`)."
    return " (COUNTING for a count of paths, REAL for a sum of products; `from veldra_duckdb import COUNTING, REAL`)."
