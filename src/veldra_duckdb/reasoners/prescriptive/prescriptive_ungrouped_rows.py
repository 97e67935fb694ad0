"""The rows a grouped constraint leaves out: a constraint summed per a member's value (or per the entity a member
names) has one row per value, and a row whose value of that member is missing is in no group, as a row whose data is
missing states nothing. Each constraint that leaves rows out so is named in a warning, with the rows' count."""

from __future__ import annotations

import warnings
from typing import Any

from ...loader_helpers import get_concept_class, quote_identifier
from ...node_dispatch import is_exactly
from .prescriptive_compiler import walk_nodes


def warn_of_rows_in_no_group(problem: Any, solved: dict) -> list[str]:
    """Warn (`RuntimeWarning`) of every constraint of `problem` with rows in the engine's rows `solved` (constraint
    name -> its rows) that groups per members some rows of their concept have no value of; returns the texts."""
    decided = {id(variable.prop_ref.__dict__.get("prop_obj")) for variable in problem.variables}
    texts = []
    for constraint in problem.constraints:
        if constraint.name not in solved:
            continue  # a constraint without rows is told of as such
        for concept, members in _grouping_members(constraint.constraint_expr, decided).values():
            left_out = _rows_without_a_value(problem.model, concept, members)
            if left_out is None or left_out == 0:
                continue
            labels = ", ".join(f"{concept._concept_name}.{member.name}" for member in members)
            one = len(members) == 1
            texts.append(
                f"Problem.solve(): the constraint {constraint.name!r} is grouped per {labels}, and {left_out} "
                f"row{'' if left_out == 1 else 's'} of {concept._concept_name} "
                f"{'has' if left_out == 1 else 'have'} no value of {labels if one else 'one of ' + labels}: a row "
                f"whose value is missing is in no group, so the constraint left {'it' if left_out == 1 else 'them'} "
                f"out of every group in this solve. Give those rows {'a value' if one else 'values'} of {labels}, "
                "or filter them out.")
    for text in texts:
        warnings.warn(text, RuntimeWarning, stacklevel=4)
    return texts


def _grouping_members(expression: Any, decided: set) -> dict:
    """{id(concept): (concept, [members])} of the members, read straight from a concept, that the aggregates of
    `expression` are grouped per; a member a variable decides, a path and an entity are not among them."""
    found: dict = {}
    for node in walk_nodes(expression):
        grouping = node.__dict__.get("_per") if hasattr(node, "__dict__") else None
        for item in grouping if isinstance(grouping, list) else []:
            if not is_exactly(item, "PropertyReference") or item.__dict__.get("relationship_path") is not None:
                continue
            member = item.__dict__.get("prop_obj")
            concept = get_concept_class(item.__dict__.get("concept_ref"))
            if member is None or id(member) in decided or not hasattr(concept, "_concept_name"):
                continue
            members = found.setdefault(id(concept), (concept, []))[1]
            if all(known is not member for known in members):
                members.append(member)
    return found


def _rows_without_a_value(model: Any, concept: Any, members: list) -> int | None:
    """How many rows of the concept's table have no value of one of the members, each stored as a column of that
    table; None when one is stored elsewhere (as in a bridge)."""
    table = getattr(concept, "table_name", None)
    columns = [getattr(member, "column_name", None) or getattr(member, "name", None) for member in members]
    if not table or any(not column for column in columns):
        return None
    missing = " OR ".join(f"{quote_identifier(column)} IS NULL" for column in columns)
    try:
        return model.con.execute(f"SELECT count(*) FROM {quote_identifier(table)} WHERE {missing}").fetchone()[0]
    except Exception:
        return None  # a member stored elsewhere: its missing values are not told apart here
