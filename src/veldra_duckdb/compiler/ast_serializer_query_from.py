"""The variables a query ranges over and its FROM list, in first-reference order (filters before projections).

Path walks bind their endpoints, so those join the variables; a lookup reference (`Concept.lookup(...)`) turns into
equality filters on its fields, appended to the working filter list. The engine's join order follows the FROM list,
so every collection here is insertion-ordered.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ..node_dispatch import is_exactly
from .ast_fields import class_names, own_field
from .ast_var_set import _OrderedVarSet

_NO_CONCEPT_MESSAGE = (
    "vesk: this query references no concept anywhere in its filters or projections, so it has nothing to run "
    "against (no FROM clause). A bare aggregate like count()/count('*') only means \"count the rows of this query\" "
    "when something else in the same query -- a .where(...) condition or another projection -- already establishes "
    "which concept's rows those are; pass the concept directly instead, e.g. count(Sale)."
)

_PAIRED_LOOKUP_LISTS_MESSAGE = (
    "{lookup} gives lists for {fields}: in a query's conditions a lookup names every entity whose value is among "
    "its one list, and does not pair the n-th values of several lists. To match pairs, put them in a frame and look "
    "up by its columns: rows = model.data(pandas.DataFrame({{...}})), then Concept.lookup(field=rows.field, ...)."
)


@dataclass
class FromResult:
    """What the FROM phase hands to the relatedness check and the envelope writer."""

    concepts_list: list
    rpq_bound_concepts: _OrderedVarSet
    has_false_filter: bool


def _walk_endpoints(value: Any) -> list:
    """The endpoints a walk binds: start and end of a three-part path, the end of a path query."""
    kinds = class_names(value)
    if "PathTraversal" in kinds:
        args = value.pattern.args
        return [args[0], args[2]] if len(args) == 3 else []
    if "RpqPathResult" in kinds:
        end = value.query.end
        return [end] if end is not None else []
    return []


def _gather(filters: list, projections: list) -> _OrderedVarSet:
    from .utils import extract_variables

    vars_set = _OrderedVarSet()
    for node in list(filters) + list(projections):
        extract_variables(node, vars_set)
    expanded = True
    while expanded:
        expanded = False
        new_concepts = _OrderedVarSet()
        for value in vars_set:
            for endpoint in _walk_endpoints(value):
                if endpoint not in vars_set:
                    new_concepts.add(endpoint)
        if new_concepts:
            vars_set.update(new_concepts)
            expanded = True
    return vars_set


def _lookup_equalities(vars_set: _OrderedVarSet) -> list:
    """The conditions of the lookups among ``vars_set``: each looked-up member equal to its value, or among the
    values of a list (`Club.lookup(cid=[1, 2])` names either club)."""
    from ..concept import ConceptReference
    from ..define_lists import is_value_list
    from ..expression import Expression, PropertyReference
    from ..readable_text import readable

    equalities = []
    for value in list(vars_set):
        if not isinstance(value, ConceptReference):
            continue
        fields = own_field(value, "lookup_fields")
        if fields is None or len(fields) == 0:
            continue
        listed = [name for name, field_value in fields.items() if is_value_list(field_value)]
        if len(listed) > 1:
            raise ValueError(_PAIRED_LOOKUP_LISTS_MESSAGE.format(lookup=readable(value), fields=", ".join(listed)))
        for name, field_value in fields.items():
            member = value.concept.properties.get(name)
            read = PropertyReference(value, name, member)
            if is_value_list(field_value):
                equalities.append(Expression(read, "in", list(field_value)))
            else:
                equalities.append(Expression(read, "=", field_value))
    return equalities


def build_from_list(filters: list, projections: list, all_aggs: list) -> FromResult:
    """Gather the variables, append lookup equalities to ``filters`` (the working list) and build the FROM list.

    Raises ValueError for a row count over a query that references no variable at all.
    """
    from ..concept import Concept, ConceptReference

    vars_set = _gather(filters, projections)
    equalities = _lookup_equalities(vars_set)
    if len(equalities) > 0:
        # The equalities may reach further variables; without any, a second gathering would find the same set.
        filters.extend(equalities)
        vars_set = _gather(filters, projections)
    concepts_list = [
        value for value in vars_set
        if isinstance(value, (Concept, ConceptReference)) or is_exactly(value, "DataFrameWrapper")
    ]
    rpq_bound_concepts = _OrderedVarSet()
    for value in vars_set:
        rpq_bound_concepts.update(_walk_endpoints(value))
    if not vars_set and any(agg.arg is None for agg in all_aggs):
        raise ValueError(_NO_CONCEPT_MESSAGE)
    has_false_filter = any(item is False for item in filters)
    return FromResult(concepts_list, rpq_bound_concepts, has_false_filter)
