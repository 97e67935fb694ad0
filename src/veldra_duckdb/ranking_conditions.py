"""Where a ranking or another window value may stand as a condition, and the refusals where it may not.

A top-k or bottom-k keeps rows of a query: one without `.per(...)` is the query's ORDER BY ... LIMIT, one with
`.per(...)` a window over the query's rows compared with k. Standing alone among an aggregate's own conditions, a
top-k is answered by the compiler over the rows it keeps (see `compiler.aggregate_rankings`). Any other window value
among an aggregate's own conditions (`count(x).where(rank(...) <= 1)`), or a ranking nested in one of them, is
answered where no window over a query's rows reaches; a ranking narrowing a requirement would rank its violations;
and a query limit nested in another condition (`not_(top(...))`, `top(...) | c`) is no filter of the query's rows.
These forms are refused by name rather than answered as if the ranking were not there.
"""

from __future__ import annotations

from typing import Any, Iterator

from .node_dispatch import kind_of

# The node kinds whose value is computed over the ordered rows of a query.
WINDOW_KINDS = frozenset({"top", "rank", "cumsum", "cumulative", "window_aggregate", "lag_lead", "value_window"})

# Node kinds that hold no operand to look into.
_LEAF_KINDS = frozenset(
    {"concept", "concept_reference", "path_traversal", "rpq_path_result", "property", "relationship", "frame",
     "table", "parameter", "primitive_reference"}
)

_OPERAND_FIELDS = ("left", "right", "expr", "exprs", "arg", "args")

_AGGREGATE_CONDITION_MESSAGE = (
    "{found} cannot be a condition of an aggregate's own .where(...) ({aggregate}): of the window values only a "
    "top-k or bottom-k standing as a condition of its own chooses an aggregate's rows, and this one would be left out. "
    "Rank the rows in the query instead, where the aggregates read only the rows it keeps: "
    "where(conditions, top(k, ...).per(group)).select(group, count(x).per(group))."
)

_NESTED_LIMIT_MESSAGE = (
    "{found} without .per(...) limits the rows of the whole query and is taken only as a condition of its own in "
    "where(...); inside {context} it would be left out."
)

_LIMIT_AS_COLUMN_MESSAGE = (
    "{found} without .per(...) limits the rows of the whole query and cannot be a column of select(...); write it "
    "as a condition of its own: where({found}).select(...)"
)


def _operands(node: Any) -> Iterator[Any]:
    """The operands of ``node`` that may hold a condition: expression fields and list items. An aggregate's own
    conditions are not among them: its `.where(...)` looks at those."""
    if isinstance(node, (list, tuple)):
        yield from node
        return
    kind = kind_of(node)
    if kind is None or kind in _LEAF_KINDS:
        return
    state = getattr(node, "__dict__", None)
    if type(state) is not dict:
        return
    for name in _OPERAND_FIELDS:
        value = state.get(name)
        if value is not None:
            yield value


def _first_among(pending: list, matches: Any) -> Any:
    """The first node, depth first from the nodes of ``pending`` through their operands, that ``matches``, or None."""
    pending = list(reversed(pending))
    seen: set = set()
    while len(pending) > 0:
        node = pending.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if matches(node):
            return node
        pending.extend(reversed(list(_operands(node))))
    return None


def first_window_in(conditions: Any, kinds: frozenset = WINDOW_KINDS) -> Any:
    """The first node of one of ``kinds`` among ``conditions`` and their operands, or None."""
    return _first_among([conditions], lambda node: kind_of(node) in kinds)


def refuse_windows_among_aggregate_conditions(aggregate: Any, conditions: tuple) -> None:
    """Raise ValueError when an aggregate's own conditions hold a window value other than a top-k standing as a
    condition of its own (which the compiler answers over the rows it keeps)."""
    standing = [item for item in conditions if kind_of(item) == "top"]
    found = first_window_in([item for item in conditions if kind_of(item) != "top"] + [
        list(_operands(item)) for item in standing])
    if found is not None:
        raise ValueError(_AGGREGATE_CONDITION_MESSAGE.format(found=_text(found), aggregate=_text(aggregate)))


def _is_query_limit(node: Any) -> bool:
    return kind_of(node) == "top" and len(getattr(node, "grouping", None) or ()) == 0


def refuse_nested_query_limits(filters: Any) -> None:
    """Raise ValueError when a top-k without a partition is nested in another of a query's conditions."""
    for item in filters:
        if _is_query_limit(item):
            continue
        nested = _next_query_limit(item)
        if nested is not None:
            raise ValueError(_NESTED_LIMIT_MESSAGE.format(found=_text(nested), context=_text(item)))


def refuse_query_limits_as_columns(projections: Any) -> None:
    """Raise ValueError when a top-k without a partition stands among a query's columns or inside one: it keeps
    rows, it has no value of a row."""
    found = _first_among(list(projections), _is_query_limit)
    if found is not None:
        raise ValueError(_LIMIT_AS_COLUMN_MESSAGE.format(found=_text(found)))


def _next_query_limit(condition: Any) -> Any:
    """The first top-k without a partition among the operands of ``condition``, or None."""
    return _first_among(list(_operands(condition)), _is_query_limit)


def _text(node: Any) -> str:
    from .readable_text import readable

    try:
        return readable(node)
    except Exception:  # noqa: BLE001 - a node whose text cannot be made is named by its class
        return type(node).__name__


_REQUIREMENT_SCOPE_MESSAGE = (
    "{found} cannot narrow a requirement with .where(...): the requirement's violations would be ranked, not the "
    "rows it is checked over, so a violation outside the ranking could still be reported. Check a query of "
    "the kept rows instead."
)


def refuse_windows_in_requirement_scope(filters: tuple) -> None:
    """Raise ValueError when the conditions narrowing a requirement hold a ranking or another window value."""
    found = first_window_in(list(filters))
    if found is not None:
        raise ValueError(_REQUIREMENT_SCOPE_MESSAGE.format(found=_text(found)))
