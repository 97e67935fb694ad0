"""`ProblemConstraint` (a concept with a result table per constraint) and `ProblemObjective`."""

from typing import Any

from ...concept import Concept
from ...types import Float, Integer
from .prescriptive_variable import declare_result_member


_TABLE_OR_VIEW_SQL = (
    "SELECT 1 FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND schema_name IN ('main', current_schema()) "
    "AND database_name = current_database() UNION ALL SELECT 1 FROM duckdb_views() WHERE NOT internal "
    "AND lower(view_name) = lower(?) AND schema_name IN ('main', current_schema()) "
    "AND database_name = current_database()")
# The members every constraint's table holds besides its keys, and their columns' types.
RESULT_COLUMNS = (("in_conflict", "BIGINT"), ("shadow_price", "DOUBLE"))


class ProblemConstraint(Concept):
    """A constraint of a problem; its table holds one row per instance with `in_conflict` and `shadow_price`."""

    def __init__(self, problem: Any, constraint_expr: Any, name: Any = None, keyed_by: Any = None,
                 default_filters: Any = None):
        self.problem = problem
        self.constraint_expr = constraint_expr
        self.keyed_by = dict(keyed_by) if keyed_by else {}
        self.default_filters = list(default_filters) if default_filters else []
        if isinstance(name, (list, tuple)):
            name = name[0] if len(name) > 0 else None
        if name is None or name == "":
            name = _automatic_name(problem, self.keyed_by)
        model = problem.model
        _refuse_another_keying(problem, str(name), self.keyed_by)
        table_found = _refuse_foreign_table(model, str(name), self.keyed_by)
        super().__init__(model, name, identify_by=self.keyed_by, sync=False)
        members = [declare_result_member(self, "in_conflict", Integer),
                   declare_result_member(self, "shadow_price", Float)]
        if not table_found:
            # No table of that name: it is made with its result columns at once.
            self.__dict__["_absent_table_columns"] = dict(RESULT_COLUMNS)
        self._sync_schema()
        self._synced = True
        try:
            for prop in members:
                prop._sync_schema(self)
            for key in self.keyed_by:
                if key in self.properties:
                    self.properties[key]._sync_schema(self)
        finally:
            self._synced = False

    @property
    def shadow_price(self) -> float:
        return self.__dict__.get("_shadow_price_value", 0.0)

    @shadow_price.setter
    def shadow_price(self, value: float) -> None:
        # Declaring the `shadow_price` member also lands here with its member reference: only numbers are kept.
        if isinstance(value, (int, float)):
            self.__dict__["_shadow_price_value"] = value


def _refuse_foreign_table(model: Any, name: str, keyed_by: Any = None) -> bool:
    """Refuse a constraint name whose table belongs to something else (or, with `keyed_by`, to an earlier constraint
    of that name keyed by other columns): every solve empties that table. Returns whether a table (or view) of that
    name may exist."""
    existing = model._concepts.get(name) if hasattr(model, "_concepts") else None
    if existing is not None and isinstance(existing, ProblemConstraint):
        return True
    table = name.lower()
    # The catalog reads need no engine registration: those queued so far go out later, in one batch.
    run = getattr(model.con, "execute_catalog_neutral", model.con.execute)
    # Whether the name is taken at all is asked first: the columns of every table are read only when it is.
    if len(run(_TABLE_OR_VIEW_SQL, [table, table]).fetchall()) == 0:
        return False
    columns = {row[0] for row in run(
        "SELECT lower(column_name) FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
        "AND schema_name IN ('main', current_schema()) AND database_name = current_database()", [table]).fetchall()}
    # A table with both result columns was a constraint's (of this model object or of an earlier one).
    if columns and not {"in_conflict", "shadow_price"} <= columns:
        raise ValueError(
            f"Cannot name a constraint {name!r}: the table {table!r} already exists and does not belong to a "
            "constraint; every solve empties a constraint's table, so choose another name.")
    if keyed_by is not None and columns:
        _refuse_table_keyed_otherwise(run, name, table, columns, keyed_by)
    return len(columns) > 0


def _refuse_table_keyed_otherwise(run: Any, name: str, table: str, columns: set, keyed_by: dict) -> None:
    """Refuse to key a constraint by other columns than the table an earlier constraint of its name left (over a
    file, say) is keyed by: its rows and the new ones cannot share the table."""
    wanted = sorted(str(key).lower() for key in keyed_by) if len(keyed_by) > 0 else ["id"]
    primary = [row[0] for row in run(
        "SELECT constraint_column_names FROM duckdb_constraints() WHERE lower(table_name) = lower(?) "
        "AND constraint_type = 'PRIMARY KEY' AND schema_name IN ('main', current_schema()) "
        "AND database_name = current_database()", [table]).fetchall()]
    if len(primary) > 0:
        held = sorted(str(column).lower() for column in primary[0])
        fits = held == wanted
    else:
        held = sorted(columns - {column for column, _type in RESULT_COLUMNS})
        fits = set(wanted) <= columns
    if not fits:
        raise ValueError(
            f"Cannot name a constraint {name!r} keyed by {_keys_text(wanted)}: the table {table!r} holds the rows of "
            f"an earlier constraint of that name keyed by {_keys_text(held)}, and a constraint's table holds the rows "
            "of one keying. Choose another name, key it as that one, or drop the table first. Nothing has been "
            "written.")


def _automatic_name(problem: Any, keyed_by: dict) -> str:
    """The problem's next name Constraint_<n> that no constraint of the model keyed otherwise uses."""
    while True:
        problem._constraint_counter = getattr(problem, "_constraint_counter", 0) + 1
        name = f"Constraint_{problem._constraint_counter}"
        if _keyed_otherwise(problem, name, keyed_by) is None:
            return name


def _keyed_otherwise(problem: Any, name: str, keyed_by: dict) -> Any:
    """The constraint of the model that uses the name `name` with other keys than `keyed_by`, if there is one."""
    concepts = getattr(problem.model, "_concepts", None) or {}
    existing = concepts.get(name)
    if not isinstance(existing, ProblemConstraint):
        # A table's name is found in any case: 'Cap' and 'cap' are one table.
        existing = next((concept for concept in concepts.values() if isinstance(concept, ProblemConstraint)
                         and concept.table_name.lower() == name.lower()), None)
    if existing is None or _keying(existing.keyed_by) == _keying(keyed_by):
        return None
    return existing


def _refuse_another_keying(problem: Any, name: str, keyed_by: dict) -> None:
    """Refuse a constraint name that a constraint of this model (of this problem or another) already uses with
    other keys: both would write their rows into the one table of that name, whose key columns are the first's."""
    existing = _keyed_otherwise(problem, name, keyed_by)
    if existing is None:
        return
    owner = "this problem" if existing.problem is problem else "another problem of this model"
    raise ValueError(
        f"The constraint name {name!r} is already used by {owner}, with keyed_by={_keying_text(existing.keyed_by)}; "
        f"this constraint has keyed_by={_keying_text(keyed_by)}, and a constraint's table holds the rows of one "
        "keying. Give this constraint another name, or the same keyed_by. Nothing has been written.")


def _keying(keyed_by: dict) -> list:
    """The key columns of a constraint's table (a name compared as DuckDB compares column names) and their types."""
    from ...types import resolve_type_role

    return sorted((str(key).lower(), type_label(resolve_type_role(kind))) for key, kind in keyed_by.items())


def type_label(kind: Any) -> str:
    """The name of a key's declared type (Integer, String, a concept's name)."""
    label = getattr(kind, "name", None)
    if isinstance(label, str) and label != "":
        return label
    return kind.__name__ if isinstance(kind, type) else str(kind)


def _keying_text(keyed_by: dict) -> str:
    if len(keyed_by) == 0:
        return "None"
    return "{" + ", ".join(f"{key!r}: {type_label(kind)}" for key, kind in keyed_by.items()) + "}"


def _keys_text(columns: list) -> str:
    return ", ".join(repr(column) for column in columns)


class ProblemObjective:
    """The single objective of a problem: `sense` "minimize" or "maximize" over `objective_expr`."""

    def __init__(self, problem: Any, objective_expr: Any, name: Any = None, sense: str = "minimize"):
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
