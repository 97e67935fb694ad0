"""Local post-processing of rank and top-k results fetched as records, and the `|` case-when chain.

Least version: the engine orders, ranks and limits the results itself, so records come back in their final order;
here an ungrouped top-k filter cuts the list to its limit and the internal columns are removed. Re-sorting and
re-ranking by hidden sort-key columns belongs to the full version.
"""

from __future__ import annotations

from typing import Any

from .expression import BaseExpression

_ARM_SELECT_MESSAGE = "`|` case-when arms must select() exactly one value"
_MIXED_ARMS_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that reads a plain per-row "
    "column -- the aggregate arm collapses to one row per group, the other arm is one row per input row, and there's "
    "no way to reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. count(...)), or move "
    "the aggregate comparison outside the `|` chain entirely."
)


def _detect_rank_and_top(query: Any) -> tuple[list, list]:
    """The rank projections (node, output name) and the top-k filters of a query or union."""
    ranks, tops = [], []
    for position, projection in enumerate(getattr(query, "projections", None) or []):
        node = projection.expr if type(projection).__name__ == "AliasedExpression" else projection
        if _is_kind(node, "RankExpression"):
            name = projection.alias_name if node is not projection else f"rank_{position}"
            ranks.append((node, name))
    for condition in getattr(query, "filters", None) or []:
        if _is_kind(condition, "TopExpression"):
            tops.append(condition)
    return ranks, tops


def _is_kind(node: Any, class_name: str) -> bool:
    return any(cls.__name__ == class_name for cls in type(node).__mro__)


def _needs_local_postprocess(query: Any) -> bool:
    """True when the query has a rank projection or a top-k filter."""
    ranks, tops = _detect_rank_and_top(query)
    return len(ranks) > 0 or len(tops) > 0


def post_process_results(query: Any, records: list) -> list:
    """Cut the records to an ungrouped top-k limit and remove every internal column (names beginning "__")."""
    _, tops = _detect_rank_and_top(query)
    if len(tops) > 0 and len(getattr(tops[0], "grouping", None) or []) == 0:
        limit = getattr(tops[0], "limit", None)
        if isinstance(limit, int) and not isinstance(limit, bool):
            records = records[:limit]
    for record in records:
        for key in [key for key in record if isinstance(key, str) and key.startswith("__")]:
            del record[key]
    return records


def _to_case_arm(x: Any) -> Any:
    """A query operand becomes a carrier (an aggregate with no function, its conditions as filters); others stay."""
    from .aggregate_expression import AggregateExpression
    from .query import Query

    if not isinstance(x, Query):
        return x
    if len(x.projections) != 1:
        raise ValueError(_ARM_SELECT_MESSAGE)
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = x.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*x.filters)
    return carrier


def _case_chain_arm_value(arm: Any) -> Any:
    if type(arm).__name__ == "AggregateExpression" and not arm.func:
        return arm.arg
    return arm


def _validate_case_chain_arms(arms: list) -> None:
    from .compiler.utils import extract_variables, is_aggregate_or_window_shaped

    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(value) for value in values):
        return
    for value in values:
        if is_aggregate_or_window_shaped(value):
            continue
        found: set = set()
        extract_variables(value, found)
        if len(found) > 0:
            raise ValueError(_MIXED_ARMS_MESSAGE)


class _CaseChain(BaseExpression):
    """Per row, the value of the first arm whose conditions hold (SQL coalesce over CASE WHEN arms)."""

    __visit_name__ = "case_chain"

    def __init__(self, arms: list) -> None:
        _validate_case_chain_arms(arms)
        self.arms = arms

    @staticmethod
    def _arms_of(other: Any) -> list:
        if isinstance(other, _CaseChain):
            return other.arms
        return [_to_case_arm(other)]

    def __or__(self, other: Any) -> "_CaseChain":
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other: Any) -> "_CaseChain":
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)
