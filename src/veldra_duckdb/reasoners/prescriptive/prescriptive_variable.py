"""`ProblemVariable`: a decision variable, itself an unsynchronised concept over a base concept's member."""

from typing import Any

from ...concept import Concept
from ...expression_nodes import Expression
from ...property import ForeignKey, Property
from ...types import Float, String


class ProblemVariableValuesExpression(Expression):
    """Reads one solution's values of a variable in a query: `X.values(sol_index, value_ref)`."""

    def __init__(self, var: Any, sol_index: Any, value_ref: Any):
        super().__init__(var, "vesk_values", value_ref)
        self.sol_index = sol_index


class ProblemVariable(Concept):
    """One variable instance per entity of `base_concept` that `where` admits; decides `prop_ref`'s value."""

    # Its instances live in a temporary table that every solve makes again under the concept's table name.
    _in_temporary_table = True

    def __init__(self, problem: Any, name: str, base_concept: Any, prop_ref: Any, var_type: str = "cont",
                 lower: Any = None, upper: Any = None, where: Any = None, name_keys: Any = None,
                 populate: bool = True):
        self.problem = problem
        self.base_concept = base_concept
        self.prop_ref = prop_ref
        self.var_type = var_type
        self.lower = lower
        self.upper = upper
        self.where = where
        self.name_keys = name_keys
        self.populate = populate
        self.solved_values = {}
        self.temp_table_name = "vesk_sol_" + name.lower()
        model = problem.model
        super().__init__(model, name, sync=False)

        base_name = base_concept._concept_name
        prop_name = base_name.lower()
        key_member = Property(model, "{Concept:" + self.name + "} has {Concept:" + base_name + "}",
                              column_name="id", mapped_to=ForeignKey("id"))
        key_member.name = prop_name
        key_member.is_concept_to_concept = True
        # A concept name with a space or a quote is not read back from the reading's text: named here.
        key_member.source_concept_name = self.name
        key_member.target_concept_name = base_name
        self.properties[prop_name] = key_member
        from ...member_reference import PropertyReference

        object.__setattr__(self, prop_name, PropertyReference(self, prop_name, key_member))
        sol_cname = self.temp_table_name
        register_sol_concept = _SolutionConceptRegistration(model, sol_cname, prop_name, base_name)
        self._register_sol_concept = register_sol_concept
        if not hasattr(model, "_extra_catalog_syncs"):
            model._extra_catalog_syncs = []
        model._extra_catalog_syncs.append(register_sol_concept)
        declare_result_member(self, "reduced_cost", Float)
        declare_result_member(self, "basis_status", String)
        # Queued, they go out with the model's other pending registrations before its next statement.
        _queue_group(model, [
            ("vesk_register_concept", (self.name, self.table_name, "id", "")),
            ("vesk_register_relationship", (self.name, prop_name, base_name, "FK:id")),
            *register_sol_concept.catalog_rows,
            ("vesk_register_property", (self.name, "reduced_cost", "reduced_cost")),
            ("vesk_register_property", (self.name, "basis_status", "basis_status")),
        ])

    @property
    def solved_values(self) -> dict:
        """The first solution's value of each instance, key -> value, in the engine's order; made from the columns
        the write-back read when first asked for."""
        columns = self.__dict__.pop("_solved_value_columns", None)
        if columns is not None:
            keys, values = columns
            self.__dict__["_solved_values"] = dict(zip(keys.to_pylist(), values.to_pylist()))
        return self.__dict__.get("_solved_values", {})

    @solved_values.setter
    def solved_values(self, values: dict) -> None:
        self.__dict__.pop("_solved_value_columns", None)
        self.__dict__["_solved_values"] = values

    def keep_solved_value_columns(self, keys: Any, values: Any) -> None:
        """Keep the first solution as two Arrow columns (keys, values) read by the write-back."""
        self.__dict__["_solved_value_columns"] = (keys, values)

    def values(self, sol_index: Any, value_ref: Any) -> ProblemVariableValuesExpression:
        return ProblemVariableValuesExpression(self, sol_index, value_ref)


def declare_result_member(concept: Concept, member: str, role: Any) -> Property:
    """Declare the primitive member `member` of type `role` on `concept`, stored in a column of that name."""
    prop = Property(concept.model, "{Concept:" + concept.name + "} has {Primitive:" + role.name + ":" + member + "}",
                    column_name=member)
    prop.name = member
    prop.target_type = role
    concept.properties[member] = prop
    return prop


def _queue_group(model: Any, registrations: list[tuple[str, tuple]]) -> None:
    """Queue the registrations; the first failure ends the group without a message."""
    from ...catalog_batch import queue

    try:
        for function, parameters in registrations:
            queue(model, function, parameters)
    except Exception:  # registrations of a variable are best effort; a resync restores them
        pass


class _SolutionConceptRegistration:
    """The registration of a variable's solution table as a concept: run again by every catalog resync, which
    adds `catalog_rows` to its own batch; called, it runs them at once."""

    def __init__(self, model: Any, sol_cname: str, prop_name: str, base_name: str):
        self.model = model
        self.catalog_rows = (("vesk_register_concept", (sol_cname, sol_cname, "key_id", "")),
                             ("vesk_register_relationship", (sol_cname, prop_name, base_name, "FK:key_id")))

    def __call__(self) -> None:
        con = self.model.con
        for function, parameters in self.catalog_rows:
            con.execute(f"SELECT {function}(?, ?, ?, ?);", parameters).fetchall()
