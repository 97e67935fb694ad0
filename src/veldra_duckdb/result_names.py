"""The names of a result's columns as the user sees them.

DuckDB names a column that has no alias after its SQL text, its relations by their aliases: a member read through a
concept or a reference carries that alias (`(a.pop * 2)`). Values the engine reads from relations of its own (a graph
algorithm's rows, a bridge of member values, a grouped subquery) would carry the engine's alias for them, which the
user never wrote. Such a qualifier is taken out, so the column is named as DuckDB names the same value read
unqualified: a graph distance `d` selected alone is named `score`, and `d * 60` is named `(score * 60)`.
"""

from __future__ import annotations

import re
from typing import Any

# The engine's own relation aliases ("__vesk_<kind>_<n>", a graph's rows "__vesk_graph_<n>_rows") as DuckDB prints
# them in a column's name: bare, followed by the dot before the column.
_ENGINE_QUALIFIER = re.compile(r'(?<![\w"])__vesk_[a-z]+_\d+(?:_rows)?\.')


def user_column_names(names: list) -> list:
    """``names`` without the engine's qualifiers; a name that then repeats an earlier one gets the suffix DuckDB gives
    a repeated name ("_1", "_2", ...)."""
    renamed: list = []
    taken = {name for name in names if not isinstance(name, str) or _ENGINE_QUALIFIER.search(name) is None}
    for name in names:
        if not isinstance(name, str) or _ENGINE_QUALIFIER.search(name) is None:
            renamed.append(name)
            continue
        plain = _ENGINE_QUALIFIER.sub("", name)
        candidate, suffix = plain, 0
        while candidate in taken:
            suffix += 1
            candidate = f"{plain}_{suffix}"
        taken.add(candidate)
        renamed.append(candidate)
    return renamed


def with_user_column_names(frame: Any) -> Any:
    """``frame`` with its columns named as ``user_column_names`` names them (the same frame when none changes)."""
    names = list(frame.columns)
    renamed = user_column_names(names)
    if renamed == names:
        return frame
    frame = frame.copy(deep=False)
    frame.columns = renamed
    return frame


def compiled_column_names(model: Any, filters: list, projections: list) -> Any:
    """The names the user sees for the columns of the query of ``filters`` selecting ``projections``, as its compiled
    SQL gives them; None when it does not compile on its own. The caller holds the statement lock."""
    from .node_search import tree_contains
    from .parameter import Parameter
    from .query import Query

    # A filter's parameter leaves a placeholder DESCRIBE cannot bind; the names come from the select list, which
    # the filters without parameters still relate as the query does.
    unbound = [condition for condition in filters
               if not tree_contains(condition, lambda node: isinstance(node, Parameter))]
    for kept in (list(filters), unbound) if len(unbound) < len(filters) else (list(filters),):
        try:
            sql = Query(model, kept).select(*projections).to_sql()
            described = model.con.execute("DESCRIBE " + sql).fetchall()
        except Exception:
            continue
        return user_column_names([row[0] for row in described])
    return None
