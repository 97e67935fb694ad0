"""The names of a split query's columns that the user left unaliased: the names one statement would give them.

The split reads each block's keys and aggregates under internal names ("_split_key_0", "_split_agg_0"); a column
the user named keeps that name. Any other takes the name the engine gives the same value in a query of its block
alone (`dname` for `d.dname`, `count(emp)` for `count(e).per(d)`), read from that query's compiled columns; a name
that repeats an earlier one gets the suffix DuckDB gives a repeated name ("_1", "_2", ...). The names are kept in
the plan cache per the split's statements and the user's names, so a repeat of the query asks for them no more.
"""

from __future__ import annotations

from typing import Any

_CACHE_TAG = "split column names"


def name_columns_as_written(query: Any, shape: Any, statements: list) -> None:
    """Give the unaliased keys and aggregates of ``shape`` (a split of ``query`` into ``statements``, the SQL of its
    blocks and scalars) the names of their values."""
    from .compiler.main import catalog_in_sync, plan_cache_of

    aggregates = [aggregate for _, grouped, _ in shape.clusters for aggregate in grouped] + shape.scalars
    if all(name != internal for _, internal, name in shape.keys) and all(
            aggregate.name != aggregate.internal for aggregate in aggregates):
        return
    model = query.model
    key = (_CACHE_TAG, tuple(statements), tuple(name for _, _, name in shape.keys),
           tuple(aggregate.name for aggregate in aggregates))
    in_sync = catalog_in_sync(model)
    kept = plan_cache_of(model).get(key) if in_sync else None
    names = kept["names"] if kept is not None else _names_as_written(model, shape)
    if names is None:
        return
    if kept is None and in_sync:
        plan_cache_of(model)[key] = {"names": names}
    key_names, aggregate_names = names
    shape.keys = [(expression, internal, name) for (expression, internal, _), name in zip(shape.keys, key_names)]
    for aggregate, name in zip(aggregates, aggregate_names):
        aggregate.name = name
    _keep_apart(shape)


def _names_as_written(model: Any, shape: Any) -> Any:
    """(the keys' names, the aggregates' names in block order and then the scalars'), or None when a block's query
    does not compile on its own."""
    keys = [_as_named(expression, internal, name) for expression, internal, name in shape.keys]
    key_names = None
    aggregate_names: list = []
    for _, aggregates, filters in shape.clusters:
        items = [_as_named(aggregate.node, aggregate.internal, aggregate.name) for aggregate in aggregates]
        names = _compiled_names(model, filters, keys + items)
        if names is None:
            return None
        key_names = names[:len(keys)] if key_names is None else key_names
        aggregate_names.extend(names[len(keys):])
    for aggregate in shape.scalars:
        names = _compiled_names(model, aggregate.filters, [_as_named(aggregate.node, aggregate.internal,
                                                                      aggregate.name)])
        if names is None:
            return None
        aggregate_names.extend(names)
    return key_names, aggregate_names


def _as_named(expression: Any, internal: str, name: str) -> Any:
    """The expression under the user's alias, or bare when the user gave none."""
    from .expression_nodes import AliasedExpression

    return expression if name == internal else AliasedExpression(expression, name)


def _compiled_names(model: Any, filters: list, projections: list) -> Any:
    """The column names of the query of ``filters`` selecting ``projections``, as its compiled SQL gives them; None
    when it does not compile on its own."""
    from .result_names import compiled_column_names

    names = compiled_column_names(model, filters, projections)
    return names if names is not None and len(names) == len(projections) else None


def _keep_apart(shape: Any) -> None:
    """Suffix a name that an earlier column of the result already has."""
    taken: set = set()
    for kind, detail in shape.columns:
        if kind == "key":
            expression, internal, name = shape.keys[detail]
            shape.keys[detail] = (expression, internal, _unique(name, taken))
        else:
            detail.name = _unique(detail.name, taken)


def _unique(name: str, taken: set) -> str:
    candidate, suffix = name, 0
    while candidate in taken:
        suffix += 1
        candidate = f"{name}_{suffix}"
    taken.add(candidate)
    return candidate
