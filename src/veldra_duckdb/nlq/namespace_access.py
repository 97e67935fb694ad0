"""Which attributes generated code may read, and which objects it may store items in: allow-lists by type.

The validator's deny rules stop the plainly dangerous at the text; these allow-lists decide at run time. Every
attribute read in generated code is rewritten into a call of the guard's `read_attribute`, which answers only the
names listed for the object's type, and, on the query language's own objects and on data frames, a model member
or column found by the object's dynamic look-up whose value is itself an expression or a column. Everything else is
refused, whatever its name: methods that take code as text (`DataFrame.eval`, `query`, `pipe`, `apply`), that
write or read files (`to_csv`, `to_parquet`, `read_*`, `tofile`), or that change the model (`define`, `new`).
The caller's own tool objects handed in as graphs keep their public attributes: the caller chose to offer them.
"""

from __future__ import annotations

import ast
import datetime
import decimal
import functools
from typing import Any

_STR = frozenset({
    "capitalize", "casefold", "center", "count", "endswith", "find", "index", "isalnum", "isalpha", "isascii",
    "isdecimal", "isdigit", "islower", "isnumeric", "isspace", "istitle", "isupper", "join", "ljust", "lower",
    "lstrip", "partition", "removeprefix", "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition",
    "rsplit", "rstrip", "split", "splitlines", "startswith", "strip", "swapcase", "title", "upper", "zfill",
})  # fmt: skip
_LIST = frozenset({"append", "clear", "copy", "count", "extend", "index", "insert", "pop", "remove", "reverse", "sort"})
_DICT = frozenset({"clear", "copy", "get", "items", "keys", "pop", "popitem", "setdefault", "update", "values"})
_SET = frozenset({
    "add", "clear", "copy", "difference", "discard", "intersection", "isdisjoint", "issubset", "issuperset", "pop",
    "remove", "symmetric_difference", "union", "update",
})  # fmt: skip
_NUMBER = frozenset({"real", "imag", "numerator", "denominator", "bit_length", "is_integer", "as_integer_ratio"})
_DATE_TIME = frozenset({
    "year", "month", "day", "hour", "minute", "second", "microsecond", "weekday", "isoweekday", "isoformat",
    "isocalendar", "date", "time", "strftime", "days", "seconds", "microseconds", "total_seconds",
})  # fmt: skip

# The query language: members are reached through each object's own dynamic look-up; these are its methods that
# only build expressions or read results. Writing ones (`define`, `require`, `new`, `to_concept`) are left out.
_EXPRESSION = frozenset({
    "alias", "as_bool", "isin", "not_in", "label", "opt", "optional", "per", "plus", "ref", "repeat", "star",
    "where", "name", "to_sql",
})  # fmt: skip
_QUERY = frozenset({"where", "select", "to_df", "to_dict", "to_sql", "pivot", "rollup", "cross_join"})
_UNION_QUERY = frozenset({"pivot", "to_df", "to_dict", "to_sql"})
_PER_BUILDER = frozenset({"avg", "count", "max", "min", "sum"})
_GRAPH_RESULT = frozenset({"to_df", "to_dict"})

# Results: the read-only parts of data frames, series and arrays. Nothing that runs text, a named method or a
# file: no eval, query, pipe, apply, agg, aggregate, transform, map, pivot_table, to_* writers but to_dict and
# to_list, no values or to_numpy (arrays can write files).
_FRAME = frozenset({
    "abs", "all", "any", "astype", "at", "columns", "copy", "count", "cumsum", "describe", "drop",
    "drop_duplicates", "dropna", "dtypes", "duplicated", "empty", "fillna", "groupby", "head", "iat", "idxmax",
    "idxmin", "iloc", "index", "isin", "isna", "isnull", "items", "iterrows", "itertuples", "keys", "loc", "max",
    "mean", "median", "merge", "min", "ndim", "nlargest", "notna", "notnull", "nsmallest", "nunique", "prod",
    "rank", "rename", "reset_index", "round", "set_index", "shape", "size", "sort_index", "sort_values", "std",
    "sum", "tail", "to_dict", "transpose", "value_counts", "var", "T",
})  # fmt: skip
_SERIES = _FRAME | frozenset({
    "between", "dt", "name", "str", "to_frame", "to_list", "tolist", "unique", "is_unique", "clip", "diff",
    "shift", "cummax", "cummin",
})  # fmt: skip
_GROUPBY = frozenset({
    "count", "first", "head", "idxmax", "idxmin", "last", "max", "mean", "median", "min", "nunique", "prod",
    "size", "std", "sum", "tail", "var", "cumcount", "value_counts",
})  # fmt: skip
_INDEX = frozenset({"name", "names", "size", "tolist", "to_list", "unique", "nunique", "shape"})
_STRING_ACCESSOR = frozenset({
    "contains", "endswith", "len", "lower", "match", "fullmatch", "replace", "slice", "split", "startswith",
    "strip", "title", "upper",
})  # fmt: skip
_DATETIME_ACCESSOR = frozenset({
    "date", "day", "dayofweek", "hour", "minute", "month", "quarter", "second", "strftime", "weekday", "year",
})  # fmt: skip
_ARRAY = frozenset({"tolist", "shape", "size", "ndim", "item"})
_ARRAY_SCALAR = frozenset({"item", "tolist", "real", "imag", "is_integer"})


class _Policy:
    """The attribute names allowed on one type, and the types its dynamic look-up may answer other names with."""

    def __init__(self, names: frozenset, dynamic: tuple = ()) -> None:
        self.names = names
        self.dynamic = dynamic


@functools.lru_cache(maxsize=1)
def _policies() -> tuple:
    """(class, policy) pairs, most specific first; built on first use so that importing loads no library."""
    import numpy
    import pandas
    from pandas.core.groupby import DataFrameGroupBy, SeriesGroupBy
    from pandas.core.indexes.accessors import DatetimeProperties
    from pandas.core.strings.accessor import StringMethods

    from ..expression import BaseExpression
    from ..query import Query
    from ..reasoners.graph import Graph
    from ..reasoners.graph.graph_proxies import GraphAlgorithmRelationship, GraphNodeProxy
    from ..std.aggregates import PerBuilder
    from ..types import Type
    from ..union_query import UnionQuery

    graph_methods = frozenset(name for name in vars(Graph) if not name.startswith("_")) | {"Node", "Edge"}
    return (
        (GraphAlgorithmRelationship, _Policy(_GRAPH_RESULT, dynamic=(BaseExpression,))),
        (BaseExpression, _Policy(_EXPRESSION, dynamic=(BaseExpression,))),
        (Query, _Policy(_QUERY)),
        (UnionQuery, _Policy(_UNION_QUERY)),
        (PerBuilder, _Policy(_PER_BUILDER)),
        (Graph, _Policy(graph_methods)),
        (GraphNodeProxy, _Policy(frozenset({"ref"}))),
        (Type, _Policy(frozenset({"name", "ref"}))),
        (pandas.DataFrame, _Policy(_FRAME, dynamic=(pandas.Series,))),
        (pandas.Series, _Policy(_SERIES)),
        (DataFrameGroupBy, _Policy(_GROUPBY)),
        (SeriesGroupBy, _Policy(_GROUPBY)),
        (pandas.Index, _Policy(_INDEX)),
        (StringMethods, _Policy(_STRING_ACCESSOR)),
        (DatetimeProperties, _Policy(_DATETIME_ACCESSOR)),
        (numpy.ndarray, _Policy(_ARRAY)),
        (pandas.api.extensions.ExtensionArray, _Policy(_ARRAY)),
        (numpy.generic, _Policy(_ARRAY_SCALAR)),
        (bool, _Policy(_NUMBER)),
        (int, _Policy(_NUMBER)),
        (float, _Policy(_NUMBER)),
        (decimal.Decimal, _Policy(frozenset())),
        (str, _Policy(_STR)),
        (list, _Policy(_LIST)),
        (dict, _Policy(_DICT)),
        (set, _Policy(_SET)),
        (frozenset, _Policy(_SET - {"add", "clear", "discard", "pop", "remove", "update"})),
        (tuple, _Policy(frozenset({"count", "index"}))),
        (datetime.date, _Policy(_DATE_TIME)),
        (datetime.time, _Policy(_DATE_TIME)),
        (datetime.timedelta, _Policy(_DATE_TIME)),
        (type(None), _Policy(frozenset())),
    )


def _policy_of_type(klass: type) -> _Policy | None:
    for listed, policy in _policies():
        if issubclass(klass, listed):
            if listed is tuple and hasattr(klass, "_fields"):
                # A named row (itertuples): its field names are its data.
                return _Policy(policy.names | frozenset(klass._fields))
            return policy
    return None


def _defined_on_type(value: Any, name: str) -> bool:
    return any(name in vars(klass) for klass in type(value).__mro__)


def _type_name(value: Any) -> str:
    return type(value).__name__


class AccessGuard:
    """The run-time half of the sandbox for one run: attribute reads and item stores of the generated code."""

    def __init__(self, tools: Any = ()) -> None:
        self._policies: dict[type, _Policy | None] = {}
        # Caller-supplied objects of types the lists do not know: offered on purpose, public attributes allowed.
        self._tools = [tool for tool in tools if self._policy_of(tool) is None]
        self._tool_ids = {id(tool) for tool in self._tools}  # the list above keeps these ids theirs for the run

    def _policy_of(self, value: Any) -> _Policy | None:
        klass = type(value)
        try:
            return self._policies[klass]
        except KeyError:
            policy = self._policies[klass] = _policy_of_type(klass)
            return policy

    def read_attribute(self, value: Any, name: str) -> Any:
        """`value.name` when the allow-list of `value`'s type allows it; raises `SandboxExecutionError` otherwise."""
        policy = self._policy_of(value)
        if policy is not None and name in policy.names:
            return getattr(value, name)
        if id(value) in self._tool_ids and not name.startswith("_"):
            return getattr(value, name)
        if policy is not None and policy.dynamic and not _defined_on_type(value, name):
            # A model member or a column: answered by the object's own look-up, and only with another
            # expression or column (never the model, a list the model owns, or a method).
            found = getattr(value, name)
            if isinstance(found, policy.dynamic):
                return found
        if policy is not None and not policy.dynamic and not _defined_on_type(value, name):
            if name not in getattr(value, "__dict__", {}):
                # Nothing of that name exists: say so, as Python would, rather than call it forbidden.
                raise AttributeError(f"'{_type_name(value)}' object has no attribute '{name}'")
        from .sandbox import SandboxExecutionError

        raise SandboxExecutionError(
            f"generated code may not use '.{name}' on an object of type {_type_name(value)}: only the query "
            "language's own methods and read-only methods of results are available"
        )

    def writable(self, value: Any) -> Any:
        """`value` itself when generated code may store items in it (its own lists, dicts and frames, directly or
        through a frame's indexers)."""
        import pandas
        from pandas.core.indexing import NDFrameIndexerBase

        if type(value) in (list, dict) or isinstance(value, (pandas.DataFrame, pandas.Series, NDFrameIndexerBase)):
            return value
        from .sandbox import SandboxExecutionError

        raise SandboxExecutionError(f"generated code may not store items in an object of type {_type_name(value)}")


READ_ATTRIBUTE_NAME = "__vesk_read_attribute__"
WRITABLE_NAME = "__vesk_writable__"


class _GuardRewriter(ast.NodeTransformer):
    """Turns `x.name` into `__vesk_read_attribute__(x, 'name')` and `x[k] = v` into `__vesk_writable__(x)[k] = v`."""

    def visit_Attribute(self, node: ast.Attribute) -> Any:
        self.generic_visit(node)
        if not isinstance(node.ctx, ast.Load):
            return node  # assignment to attributes is refused by the validator before this runs
        call = ast.Call(ast.Name(READ_ATTRIBUTE_NAME, ast.Load()), [node.value, ast.Constant(node.attr)], [])
        return ast.copy_location(call, node)

    def visit_Subscript(self, node: ast.Subscript) -> Any:
        self.generic_visit(node)
        if isinstance(node.ctx, ast.Store):
            checked = ast.Call(ast.Name(WRITABLE_NAME, ast.Load()), [node.value], [])
            node.value = ast.copy_location(checked, node.value)
        return node


def guard_tree(tree: ast.Module) -> ast.Module:
    """The validated tree with every attribute read and item store sent through the guard."""
    return ast.fix_missing_locations(_GuardRewriter().visit(tree))


def guard_names(guard: AccessGuard) -> dict[str, Any]:
    """The namespace entries the rewritten tree calls; their names start with "_", which generated code cannot."""
    return {READ_ATTRIBUTE_NAME: guard.read_attribute, WRITABLE_NAME: guard.writable}
