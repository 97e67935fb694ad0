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
            problem._constraint_counter = getattr(problem, "_constraint_counter", 0) + 1
            name = f"Constraint_{problem._constraint_counter}"
        model = problem.model
        table_found = _refuse_foreign_table(model, str(name))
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


def _refuse_foreign_table(model: Any, name: str) -> bool:
    """Refuse a constraint name whose table belongs to something else: every solve empties that table. Returns
    whether a table (or view) of that name may exist."""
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
    return len(columns) > 0


class ProblemObjective:
    """The single objective of a problem: `sense` "minimize" or "maximize" over `objective_expr`."""

    def __init__(self, problem: Any, objective_expr: Any, name: Any = None, sense: str = "minimize"):
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
