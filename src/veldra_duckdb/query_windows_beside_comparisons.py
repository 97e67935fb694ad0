"""Aggregates selected beside values of the rows, in a query that compares its rows with an aggregate over them, where
the engine would compute them over the rows the comparison keeps.

`where(e.dept == d, e.salary <= avg(e.salary)).select(e.id, sum(e.salary).per(d))` shows each kept employee beside the
total of all the department's employees: an aggregate beside values of the rows is its window form, over the rows
before the comparisons. When the comparison's aggregate has `.per(...)` keys (`e.salary <= avg(e.salary).per(d)`), or
an aggregate with a `.where(...)` of its own is selected beside them, one statement tests the comparison before it
computes the windows, which then read the kept rows alone. Such a query is refused in words, naming the forms that
answer it.
"""

from __future__ import annotations

from typing import Any


def refuse_windows_over_kept_rows(query: Any) -> None:
    """Raise ValueError when ``query`` selects aggregates beside values of its rows that its one statement would
    compute over the rows a comparison with an aggregate keeps, not over all its rows."""
    from .compiler.ast_serializer_query_grouping import collect_all_aggs
    from .compiler.group_comparisons import _group_aggregates, _mixes_rows, _over_rows_of_its_own
    from .compiler.group_comparisons import over_rows_of_their_own
    from .node_dispatch import is_exactly

    filters = getattr(query, "filters", None)
    projections = getattr(query, "projections", None)
    if filters is None or projections is None:
        return
    grouping = getattr(query, "grouping", None)
    if (grouping is not None and len(grouping) > 0) or getattr(query, "_is_rollup", False) is True:
        return
    comparisons = []
    for entry in filters:
        if is_exactly(entry, "TopExpression"):
            return
        aggregates = _group_aggregates([], [entry])
        if len(aggregates) == 0 or all(_over_rows_of_its_own(aggregate, query) for aggregate in aggregates):
            continue
        if _mixes_rows(entry):
            comparisons.append((entry, aggregates))
    if len(comparisons) == 0:
        return
    selected = collect_all_aggs(projections, [])
    own = [aggregate for aggregate in selected if over_rows_of_their_own(aggregate, query)]
    beside_rows = [aggregate for aggregate in selected if all(aggregate is not other for other in own)]
    if len(beside_rows) == 0 or not _selected_beside_rows(projections, own):
        return
    keyed = any(len(aggregate._per) > 0 for _, aggregates in comparisons for aggregate in aggregates)
    if not keyed and len(own) == 0:
        return
    from .query_kept_rows_aggregate_split import row_comparisons

    if row_comparisons(query) is not None:
        return  # the kept-rows split answers it
    reason = ("the comparison's aggregate has .per(...) keys" if keyed
              else "an aggregate with a .where(...) of its own is selected beside them")
    raise ValueError(
        f"This query compares its rows with an aggregate over them ({comparisons[0][0]}) and selects aggregates beside "
        f"values of its rows ({beside_rows[0]}); {reason}, so one statement would compute the selected aggregates over "
        "the rows the comparison keeps, not over all the query's rows as an aggregate beside values of the rows reads. "
        "Give the selected aggregate references of its own, over which it runs for each key alone "
        "(sum(e2.salary).per(d).where(e2.dept == d), e2 a reference of its own, in place of sum(e.salary).per(d)), "
        "or select it in a query without the comparison.")


def _selected_beside_rows(projections: list, own: list) -> bool:
    """Whether ``projections`` read values of the rows outside their aggregates: in one column with an aggregate, or
    in a column of their own."""
    from .compiler.group_comparisons import _mixes_rows
    from .query_kept_rows_aggregate_split import _holds_aggregate, _reads_values

    for projection in projections:
        if _holds_aggregate(projection):
            if _mixes_rows(projection):
                return True
        elif _reads_values(projection):
            return True
    return False
