"""A problem's conditions read as a query reads them.

A filter means in a problem what it means in `model.where(...).select(...)`: a link compared holds where an
existing entity it links meets the comparison, once per entity however many of its links do, and negated where
none does; a member read through a path under `not_` or `|` binds the path's end there, not for the whole row. The
query compiler gets there by rewriting a private copy of a query; the problem's filters (a variable's `where=`, a
constraint's filters, the `.where(...)` of its sums and of the objective's) go through the same rewrites on a
private copy of each constraint, objective and variable before they are written for the engine. The problem itself
keeps the nodes it was given.
"""

from __future__ import annotations

from typing import Any

from ...compiler.ast_clone import clone_expression
from ...compiler.condition_scopes import scope_condition_variables
from ...compiler.link_conditions import read_links_as_checks


class _ConditionHolder:
    """What the rewrites read of a query: its filters, its columns (here the values the filters sit beside) and its
    grouping (none)."""

    def __init__(self, filters: list, values: list) -> None:
        self.filters = filters
        self.projections = values
        self.grouping = []


def conditions_as_in_queries(filters: list, values: list) -> tuple[list, list]:
    """Copies of ``filters`` (the conditions on a row) and ``values`` (the expressions read on it, whose aggregates'
    filters are conditions too), rewritten as the query compiler rewrites a query's."""
    memo: dict = {}
    holder = _ConditionHolder([clone_expression(item, memo) for item in filters],
                              [clone_expression(item, memo) for item in values])
    read_links_as_checks(holder)
    scope_condition_variables(holder)
    return holder.filters, holder.projections
