"""The names of a split query's columns that the user left unaliased: the names one statement would give them.

The split reads each block's keys and aggregates under internal names ("_split_key_0", "_split_agg_0"); a column
the user named keeps that name. Any other takes the name the engine gives the same value in a query of its block
alone (`dname` for `d.dname`, `count(emp)` for `count(e).per(d)`), read from that query's compiled columns; a name
that repeats an earlier one gets the suffix DuckDB gives a repeated name ("_1", "_2", ...).
"""

from __future__ import annotations

from typing import Any


def name_columns_as_written(query: Any, shape: Any) -> None:
    """Give the unaliased keys and aggregates of ``shape`` (a split of ``query``) the names of their values."""
    unnamed_keys = [index for index, (_, internal, name) in enumerate(shape.keys) if name == internal]
    aggregates = [aggregate for _, grouped, _ in shape.clusters for aggregate in grouped] + shape.scalars
    if len(unnamed_keys) == 0 and not any(aggregate.name == aggregate.internal for aggregate in aggregates):
        return
    key_names: dict = {}
    for position, (_, aggregates, filters) in enumerate(shape.clusters):
        keys = [_as_named(expression, internal, name) for expression, internal, name in shape.keys]
        items = [_as_named(aggregate.node, aggregate.internal, aggregate.name) for aggregate in aggregates]
        names = _compiled_names(query.model, filters, keys + items)
        if names is None:
            return
        if position == 0:
            key_names = {index: names[index] for index in unnamed_keys}
        for aggregate, name in zip(aggregates, names[len(keys):]):
            aggregate.name = name
    for aggregate in shape.scalars:
        names = _compiled_names(query.model, aggregate.filters,
                                [_as_named(aggregate.node, aggregate.internal, aggregate.name)])
        if names is None:
            return
        aggregate.name = names[0]
    shape.keys = [(expression, internal, key_names.get(index, name))
                  for index, (expression, internal, name) in enumerate(shape.keys)]
    _keep_apart(shape)


def _as_named(expression: Any, internal: str, name: str) -> Any:
    """The expression under the user's alias, or bare when the user gave none."""
    from .expression_nodes import AliasedExpression

    return expression if name == internal else AliasedExpression(expression, name)


def _compiled_names(model: Any, filters: list, projections: list) -> Any:
    """The column names of the query of ``filters`` selecting ``projections``, as its compiled SQL gives them; None
    when it does not compile on its own."""
    from .query import Query
    from .result_names import user_column_names

    try:
        sql = Query(model, list(filters)).select(*projections).to_sql()
        described = model.con.execute("DESCRIBE " + sql).fetchall()
    except Exception:
        return None
    names = user_column_names([row[0] for row in described])
    return names if len(names) == len(projections) else None


def _keep_apart(shape: Any) -> None:
    """Suffix a name that an earlier column of the result already has."""
    taken: set = set()
    for kind, detail in shape.columns:
        if kind == "key":
            expression, internal, name = shape.keys[detail]
            unique = _unique(name, taken)
            shape.keys[detail] = (expression, internal, unique)
        else:
            detail.name = _unique(detail.name, taken)


def _unique(name: str, taken: set) -> str:
    candidate, suffix = name, 0
    while candidate in taken:
        suffix += 1
        candidate = f"{name}_{suffix}"
    taken.add(candidate)
    return candidate
