"""A window over another aggregate (`avg_over(sum(p.age).per(co, c)).per(co)`) computes over that aggregate's groups
only where they are the query's rows: each of the inner `.per(...)` keys is a key of the query's grouping or an
entity the query selects (itself or its identity). Otherwise the query's rows merge the inner groups, and the window
would read one value per merged group; such a query is refused in words.
"""

from __future__ import annotations

from typing import Any

_FINER_INNER_GROUPS = (
    "vesk: {window} computes over the groups of {inner}, but the query's rows are not those groups: it selects no "
    "{missing}, so its rows merge them. Select the inner aggregate's keys too "
    "(select({keys}, {window})), or select the inner aggregate with all of its keys in a query of its own and "
    "aggregate that query's column, as in {word}(u[{last}]).per(u[0]) with u = union(where(...).select({keys}, "
    "<aggregate>))."
)


def refuse_windows_over_finer_aggregates(projections: list, filters: list, grouping: list) -> None:
    """Raise ValueError for a window whose argument holds an aggregate grouped by a key the query's rows do not
    keep apart (neither among ``grouping`` nor selected in ``projections``)."""
    for window in _windows(list(projections) + list(filters)):
        for inner in _inner_aggregates(window):
            missing = [key for key in inner._per if not _kept(key, projections, grouping)]
            if len(missing) > 0:
                _refuse(window, inner, missing)


def _windows(nodes: list) -> list:
    from .ast_serializer_query_grouping import _walk_child_fields

    found: list = []

    def walk(node: Any) -> None:
        if node is None or isinstance(node, list):
            return
        if type(node).__name__ == "WindowAggExpression":
            found.append(node)
            return
        _walk_child_fields(node, walk)

    for node in nodes:
        walk(node)
    return found


def _inner_aggregates(window: Any) -> list:
    from .ast_serializer_query_grouping import collect_all_aggs

    return [inner for inner in collect_all_aggs([window.arg], []) if len(inner._per) > 0]


def _kept(key: Any, projections: list, grouping: list) -> bool:
    from .ast_serializer_query_grouping import _classes, expressions_equal
    from .having_per_entity import _selects_identity
    from .union_key_reduction import unaliased

    if any(expressions_equal(key, kept) for kept in grouping):
        return True
    _, concept, reference, _ = _classes()
    plain = [unaliased(projection) for projection in projections]
    if isinstance(key, (concept, reference)):
        return _selects_identity(plain, key)
    return any(expressions_equal(key, projection) for projection in plain)


def _refuse(window: Any, inner: Any, missing: list) -> None:
    from ..readable_text import readable

    keys = ", ".join(readable(key) for key in inner._per)
    # Written from its parts: the window's own text is the engine's.
    written = f"{window.func}_over({readable(window.arg)})"
    if len(window.grouping) > 0:
        written += ".per(" + ", ".join(readable(key) for key in window.grouping) + ")"
    raise ValueError(_FINER_INNER_GROUPS.format(
        window=written, inner=readable(inner), missing=", ".join(readable(key) for key in missing),
        keys=keys, last=len(inner._per), word=window.func))
