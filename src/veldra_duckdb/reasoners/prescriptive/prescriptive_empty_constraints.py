"""The constraints of a solve that kept no rows: a row whose data is missing states nothing, so a constraint all of
whose rows miss their data constrains nothing, and the solve is optimal over a problem that lacks it. Each is named
in a warning, with the members it reads that have no value."""

from __future__ import annotations

import warnings
from typing import Any

from ...loader_helpers import get_concept_class, quote_identifier
from ...node_dispatch import is_exactly
from .prescriptive_compiler import walk_nodes


def warn_of_constraints_without_rows(problem: Any, solved: dict) -> list[str]:
    """Warn (`RuntimeWarning`) of every constraint of `problem` of which the engine's rows `solved` (constraint name
    -> its rows) hold none; returns the warnings' texts."""
    decided = {id(variable.prop_ref.__dict__.get("prop_obj")) for variable in problem.variables}
    texts = []
    for constraint in problem.constraints:
        if constraint.name in solved:
            continue
        members = _data_members(constraint.constraint_expr, decided)
        texts.append(f"Problem.solve(): the constraint {constraint.name!r} keeps no rows, so it constrained nothing "
                     f"in this solve: {_reason(problem.model, members)}")
    for text in texts:
        warnings.warn(text, RuntimeWarning, stacklevel=4)
    return texts


def _data_members(expression: Any, decided: set) -> dict:
    """{"Concept.member": (concept, member)} of the members `expression` reads that no variable decides."""
    found: dict = {}
    for node in walk_nodes(expression, lambda node: is_exactly(node, "PropertyReference")):
        if is_exactly(node, "PropertyReference"):
            member = node.__dict__.get("prop_obj")
            concept = get_concept_class(node.__dict__.get("concept_ref"))
            if member is not None and id(member) not in decided and hasattr(concept, "_concept_name"):
                found.setdefault(f"{concept._concept_name}.{member.name}", (concept, member))
    return found


def _reason(model: Any, members: dict) -> str:
    if len(members) == 0:
        return "its filters select no rows."
    states = {label: _stored_state(model, concept, member) for label, (concept, member) in members.items()}
    concepts = list(dict.fromkeys(label.split(".")[0] for label, state in states.items() if state == "no rows"))
    if len(concepts) > 0:
        return (f"{', '.join(concepts)} {'has' if len(concepts) == 1 else 'have'} no rows, so the constraint has no "
                "row to state. Add rows, or leave the constraint out.")
    empty = [label for label, state in states.items() if state == "no values"]
    if len(empty) > 0:
        return (f"every value of {', '.join(empty)} is missing, and a row whose value is missing states nothing. "
                "Give those members values, or leave the constraint out.")
    return (f"each of its rows misses one of the values it reads ({', '.join(members)}), or its filters select no "
            "rows; a row whose value is missing states nothing.")


def _stored_state(model: Any, concept: Any, member: Any) -> str | None:
    """"no rows" when the member's concept table has no rows, "no values" when the member, stored as a column of
    that table, holds no value in any row, else None (also for a member stored elsewhere, as in a bridge)."""
    column = getattr(member, "column_name", None) or getattr(member, "name", None)
    table = getattr(concept, "table_name", None)
    if not column or not table:
        return None
    try:
        rows, values = model.con.execute(
            f"SELECT count(*), count({quote_identifier(column)}) FROM {quote_identifier(table)}").fetchone()
    except Exception:
        return None  # a member stored elsewhere (a bridge): its values are not told apart here
    if rows == 0:
        return "no rows"
    return "no values" if values == 0 else None
