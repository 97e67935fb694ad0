"""Aggregates, grouped aggregates, sort keys, ranks, top-k limits and window functions of the modelling language.

Every function builds a node and returns it; nothing is computed or sent to the database here. The compiler reads
the nodes by class name and field name, so the class names and fields below are part of the interface.
"""

from ..relationship import BaseExpression
from ..aggregate_expression import AggregateExpression
from ..expression import ExistsExpression
from ..dsl_validation import reject_non_numeric_property
from ..member_check_values import refuse_member_checks_read_by
from ..parameter import Parameter
from ..node_changes import note_change, noting_setattr

PUBLIC_NAMES = (
    "count", "exists", "not_exists", "sum", "min", "max", "avg", "product", "stddev_samp", "string_join",
    "desc", "asc", "rank", "dense_rank", "percent_rank", "cume_dist", "row_number", "first_value", "last_value",
    "nth_value", "top", "bottom", "top_distinct", "bottom_distinct", "limit", "order_by", "cumsum_asc",
    "cummax_asc", "cummin_asc", "sum_over", "avg_over", "min_over", "max_over", "count_over", "lag", "lead",
    "grouping", "grouping_id", "median", "mode", "entropy", "stddev_pop", "var_pop", "var_samp",
    "approx_count_distinct",
)

_TOP_K_TYPE_MESSAGE = "top()/bottom()/limit() require an integer (or Parameter) k, got {value!r}"
_TOP_K_SIGN_MESSAGE = (
    'top()/bottom()/limit() require a non-negative k -- got {value}. "at most k rows" has no meaning for a negative k.'
)
_UNLIMITED_PER_MESSAGE = (
    "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering isn't supported yet; use "
    "top(k, ...)/bottom(k, ...).per(...) with an explicit limit instead."
)
_WINDOW_WHERE_MESSAGE = (
    "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window aggregate (SQL's AGG(x) "
    "FILTER (WHERE p) OVER (...)) has no Veldra spelling yet. In the un-partitioned case, a plain (non-windowed) "
    "aggregate's own .where() is a usable substitute (e.g. min(x).where(cond) instead of min_over(x).where(cond)) -- "
    "but that substitute doesn't generalize once a real .per(...) partition is involved."
)
_BARE_CONCEPT_GROUPING_MESSAGE = (
    "{func_name}() requires a specific property, not a bare concept reference like {value!r} -- pass the column "
    "directly instead, e.g. {func_name}(SomeConcept.some_property)."
)


# --------------------------------------------------------------------------------------------------------------------
# Collapsing aggregates and the per builder.


class PerBuilder:
    """
    Enables prefix grouping calls: aggregates.per(Account).count(Ticket)
    """

    __visit_name__ = "per_builder"

    def __init__(self, grouping):
        self.grouping = grouping

    def count(self, arg=None):
        return _collapsing("COUNT", () if arg is None else (arg,)).per(*self.grouping)

    def sum(self, arg):
        return _collapsing("SUM", (arg,)).per(*self.grouping)

    def min(self, arg):
        return _collapsing("MIN", (arg,)).per(*self.grouping)

    def max(self, arg):
        return _collapsing("MAX", (arg,)).per(*self.grouping)

    def avg(self, arg):
        return _collapsing("AVG", (arg,)).per(*self.grouping)


def per(*grouping):
    """Specifies a grouping dimension for subsequent aggregates."""
    return PerBuilder(grouping)


def _collapsing(func, args, reads_values=True):
    # The last positional argument is the aggregated value; any before it are kept as the call's leading arguments.
    # An existence test reads no value: `exists(e.salary())` asks for an entity with a salary.
    if reads_values:
        refuse_member_checks_read_by(func.lower(), args, "aggregate")
    node = AggregateExpression(func, args[-1] if len(args) > 0 else None)
    if len(args) >= 2:
        node._over = list(args[:-1])
    return node


def count(*args):
    """Counts the matching entities."""
    return _collapsing("COUNT", args)


def exists(*args):
    """True if at least one matching row exists.

    Chains .where() and .per() exactly like count(); prefer it over count(...).where(...) > 0 whenever the count
    itself is never selected.
    """
    return ExistsExpression(_collapsing("COUNT", args, reads_values=False), False)


def not_exists(*args):
    """True if no matching row exists -- the negation of exists().

    Stands for count(f).where(...) == 0.
    """
    return ExistsExpression(_collapsing("COUNT", args, reads_values=False), True)


def sum(*args):
    """Sums values of the specified property."""
    return _collapsing("SUM", args)


def min(*args):
    """Finds the minimum value."""
    return _collapsing("MIN", args)


def max(*args):
    """Finds the maximum value."""
    return _collapsing("MAX", args)


def avg(*args):
    """Computes the average value."""
    return _collapsing("AVG", args)


def product(*args):
    """Computes the product of values of the specified property."""
    return _collapsing("PRODUCT", args)


def stddev_samp(*args):
    """Computes the sample standard deviation of values of the specified property."""
    return _collapsing("STDDEV_SAMP", args)


def string_join(*args, sep=","):
    """Joins values of the specified property into a single separated string."""
    node = _collapsing("STRING_JOIN", args)
    node._sep = sep
    return node


# --------------------------------------------------------------------------------------------------------------------
# Sort keys, ranks and top-k limits.


class SortKey:
    """Specifies a property and a sorting direction (ASC or DESC)."""

    __setattr__ = noting_setattr

    __visit_name__ = "sort_key"

    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction

    def __str__(self):
        return f"{self.expr} {self.direction}"

    __repr__ = __str__


def desc(expr):
    """Wraps an expression to be sorted in descending order."""
    refuse_member_checks_read_by("desc", (expr,), "sort key")
    return SortKey(expr, "DESC")


def asc(expr):
    """Wraps an expression to be sorted in ascending order."""
    refuse_member_checks_read_by("asc", (expr,), "sort key")
    return SortKey(expr, "ASC")


def _extend_partition(node, *grouping):
    """Partition the window by these expressions as well; returns the node (a `per` method of the window nodes)."""
    refuse_member_checks_read_by(".per", grouping, "grouping key")
    node.grouping.extend(grouping)
    note_change()
    return node


def _raise_window_where_unsupported():
    """A window value takes no filter of its own: SQL's FILTER inside OVER has no spelling here yet."""
    raise NotImplementedError(_WINDOW_WHERE_MESSAGE)


def _window_where(node, *filters):
    """The `where` method of the window nodes; the filters are not looked at."""
    _raise_window_where_unsupported()


class RankExpression(BaseExpression):
    """Represents a ranking aggregate (translates to RANK() window function)."""

    __visit_name__ = "rank"

    def __init__(self, sort_keys, func="rank"):
        self.sort_keys = sort_keys
        self.func = func
        self.grouping = []

    per = _extend_partition

    def __repr__(self):
        return f"{self.func}({_keys_text(self.sort_keys)}){_per_text(self.grouping)}"


class TopExpression(BaseExpression):
    """Represents a top-K/bottom-K limit query or window function partition limit."""

    __visit_name__ = "top"

    def __init__(self, limit, sort_keys, kind="top"):
        if limit is not None and not isinstance(limit, Parameter):
            if not isinstance(limit, int):
                raise TypeError(_TOP_K_TYPE_MESSAGE.format(value=limit))
            if limit < 0:
                raise ValueError(_TOP_K_SIGN_MESSAGE.format(value=limit))
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping = []
        self.kind = kind

    def per(self, *grouping):
        """Keep the limit per partition of these expressions; returns this node. Refused without a limit."""
        if self.limit is None:
            raise ValueError(_UNLIMITED_PER_MESSAGE)
        return _extend_partition(self, *grouping)

    def __repr__(self):
        return f"{self.kind}({self.limit}, {_keys_text(self.sort_keys)}){_per_text(self.grouping)}"


# --------------------------------------------------------------------------------------------------------------------
# Window nodes. None accepts a filter; `per` extends the partition in place and checks nothing.


class CumsumExpression(BaseExpression):
    """A running sum of `arg` in sort-key order within each partition."""

    __visit_name__ = "cumsum"

    def __init__(self, arg, sort_keys):
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []

    per = _extend_partition
    where = _window_where

    def __repr__(self):
        return f"cumsum_asc({self.arg}, {_keys_text(self.sort_keys)}){_per_text(self.grouping)}"


class CumulativeExpression(BaseExpression):
    """A running minimum or maximum (`func` "min" or "max") of `arg` in sort-key order within each partition."""

    __visit_name__ = "cumulative"

    def __init__(self, func, arg, sort_keys):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []

    per = _extend_partition
    where = _window_where

    def __repr__(self):
        return f"cum{self.func}_asc({self.arg}, {_keys_text(self.sort_keys)}){_per_text(self.grouping)}"


class WindowAggExpression(BaseExpression):
    """`func` over `arg` for the whole partition, repeated on each of its rows; a None `arg` counts rows."""

    __visit_name__ = "window_aggregate"
    # Set on the window form the compiler gives a grouped aggregate (`sum(x).per(g)` beside rows): its column is
    # named as the aggregate the user wrote.
    grouped_form = False

    def __init__(self, func, arg):
        self.func = func
        self.arg = arg
        self.grouping = []

    per = _extend_partition
    where = _window_where

    def __repr__(self):
        arg = "" if self.arg is None else self.arg
        return f"{self.func}_over({arg}){_per_text(self.grouping)}"


class LagLeadExpression(BaseExpression):
    """`arg` of the row `offset` positions before ("lag") or after ("lead") the current one, else `default`."""

    __visit_name__ = "lag_lead"

    def __init__(self, func, arg, sort_keys, offset=1, default=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping = []

    per = _extend_partition
    where = _window_where

    def __repr__(self):
        return (
            f"{self.func}({self.arg}, {_keys_text(self.sort_keys)}, offset={self.offset}, default={self.default})"
            f"{_per_text(self.grouping)}"
        )


class ValueWindowExpression(BaseExpression):
    """The first, last or `index`-th (from 1) value of `arg` in the partition sorted by the sort keys."""

    __visit_name__ = "value_window"

    def __init__(self, func, arg, sort_keys, index=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping = []

    per = _extend_partition
    where = _window_where

    def __repr__(self):
        index = "" if self.index is None else f", {self.index}"
        return f"{self.func}({self.arg}{index}, {_keys_text(self.sort_keys)}){_per_text(self.grouping)}"


def _refuse_window_checks(name, arguments, sort_keys):
    """Refuse a member check as the value a window reads (its first argument) or as one of its sort keys."""
    refuse_member_checks_read_by(name, arguments, "function", looked_at=arguments[:1])
    refuse_member_checks_read_by(name, arguments, "sort key", looked_at=sort_keys)


def _keys_text(sort_keys):
    return ", ".join(str(key) for key in sort_keys)


def _per_text(grouping):
    return "" if len(grouping) == 0 else ".per(" + ", ".join(str(item) for item in grouping) + ")"


# --------------------------------------------------------------------------------------------------------------------
# Ranking, top-k and window builders.


def rank(*sort_keys):
    """Calculates ranks according to one or more sort keys."""
    refuse_member_checks_read_by("rank", sort_keys, "sort key")
    return RankExpression(sort_keys, "rank")


def dense_rank(*sort_keys):
    """Calculates dense ranks according to one or more sort keys."""
    refuse_member_checks_read_by("dense_rank", sort_keys, "sort key")
    return RankExpression(sort_keys, "dense_rank")


def percent_rank(*sort_keys):
    """Calculates percent ranks according to one or more sort keys."""
    refuse_member_checks_read_by("percent_rank", sort_keys, "sort key")
    return RankExpression(sort_keys, "percent_rank")


def cume_dist(*sort_keys):
    """Calculates cumulative distribution values according to one or more sort keys."""
    refuse_member_checks_read_by("cume_dist", sort_keys, "sort key")
    return RankExpression(sort_keys, "cume_dist")


def row_number(*sort_keys):
    """Calculates row numbers according to one or more sort keys."""
    refuse_member_checks_read_by("row_number", sort_keys, "sort key")
    return RankExpression(sort_keys, "row_number")


def first_value(arg, *sort_keys):
    """The first value of `arg` in the partition sorted by the sort keys."""
    _refuse_window_checks("first_value", (arg, *sort_keys), sort_keys)
    return ValueWindowExpression("first_value", arg, sort_keys)


def last_value(arg, *sort_keys):
    """The last value of `arg` in the partition sorted by the sort keys."""
    _refuse_window_checks("last_value", (arg, *sort_keys), sort_keys)
    return ValueWindowExpression("last_value", arg, sort_keys)


def nth_value(arg, index, *sort_keys):
    """The `index`-th value (counting from 1) of `arg` in the partition sorted by the sort keys."""
    _refuse_window_checks("nth_value", (arg, index, *sort_keys), sort_keys)
    return ValueWindowExpression("nth_value", arg, sort_keys, index)


def top(k, *sort_keys):
    """Limits the query results to the top K matches based on sort keys.

    A key without `asc(...)` or `desc(...)` sorts like `desc`: `top(3, desc(a), b)` breaks ties of `a` by the
    largest `b`; write `asc(b)` for the smallest.
    """
    refuse_member_checks_read_by("top", (k, *sort_keys), "sort key")
    return TopExpression(k, sort_keys, kind="top")


def bottom(k, *sort_keys):
    """Limits the query results to the bottom K matches based on sort keys.

    Every key is reversed, `asc` and `desc` included: `bottom(k, a)` and `bottom(k, desc(a))` keep the k smallest
    `a`, `bottom(k, asc(a))` the k largest.
    """
    refuse_member_checks_read_by("bottom", (k, *sort_keys), "sort key")
    return TopExpression(k, sort_keys, kind="bottom")


def top_distinct(k, *sort_keys):
    """Keeps the k highest-ranking distinct rows of a distinct projection that covers every sort key.

    Duplicates are removed before the limit applies (SELECT DISTINCT ... ORDER BY ... LIMIT k).
    """
    refuse_member_checks_read_by("top_distinct", (k, *sort_keys), "sort key")
    return TopExpression(k, sort_keys, kind="top_distinct")


def bottom_distinct(k, *sort_keys):
    """Keeps the k lowest-ranking distinct rows: the mirror of top_distinct()."""
    refuse_member_checks_read_by("bottom_distinct", (k, *sort_keys), "sort key")
    return TopExpression(k, sort_keys, kind="bottom_distinct")


def limit(k, *sort_keys):
    """Keeps at most k rows, optionally ordered by the sort keys.

    A bare key is descending, so limit(k, x) means the same as top(k, x) and as limit(k, desc(x)).
    """
    refuse_member_checks_read_by("limit", (k, *sort_keys), "sort key")
    return TopExpression(k, sort_keys, kind="top")


def order_by(*sort_keys):
    """Orders every matching row without a limit (ORDER BY without LIMIT).

    A bare key is ascending here. For sorted and limited results use top() or bottom() directly: order_by() does not
    combine with a separate limit() filter.
    """
    refuse_member_checks_read_by("order_by", sort_keys, "sort key")
    keys = tuple(key if isinstance(key, SortKey) else asc(key) for key in sort_keys)
    return TopExpression(None, keys)


def cumsum_asc(arg, *sort_keys):
    """The running sum of `arg` in sort-key order."""
    reject_non_numeric_property(arg, "cumsum_asc")
    _refuse_window_checks("cumsum_asc", (arg, *sort_keys), sort_keys)
    return CumsumExpression(arg, sort_keys)


def cummax_asc(arg, *sort_keys):
    """The running maximum of `arg` in sort-key order."""
    _refuse_window_checks("cummax_asc", (arg, *sort_keys), sort_keys)
    return CumulativeExpression("max", arg, sort_keys)


def cummin_asc(arg, *sort_keys):
    """The running minimum of `arg` in sort-key order."""
    _refuse_window_checks("cummin_asc", (arg, *sort_keys), sort_keys)
    return CumulativeExpression("min", arg, sort_keys)


def sum_over(arg):
    """The sum of `arg` over the whole partition, on every row of it."""
    reject_non_numeric_property(arg, "sum_over")
    refuse_member_checks_read_by("sum_over", (arg,), "aggregate")
    return WindowAggExpression("sum", arg)


def avg_over(arg):
    """The average of `arg` over the whole partition, on every row of it."""
    reject_non_numeric_property(arg, "avg_over")
    refuse_member_checks_read_by("avg_over", (arg,), "aggregate")
    return WindowAggExpression("avg", arg)


def min_over(arg):
    """The minimum of `arg` over the whole partition, on every row of it."""
    refuse_member_checks_read_by("min_over", (arg,), "aggregate")
    return WindowAggExpression("min", arg)


def max_over(arg):
    """The maximum of `arg` over the whole partition, on every row of it."""
    refuse_member_checks_read_by("max_over", (arg,), "aggregate")
    return WindowAggExpression("max", arg)


def count_over(arg=None):
    """The count of `arg` (of rows, without an argument) over the whole partition, on every row of it."""
    refuse_member_checks_read_by("count_over", () if arg is None else (arg,), "aggregate")
    return WindowAggExpression("count", arg)


def lag(arg, *sort_keys, offset=1, default=None):
    """`arg` of the row `offset` positions before the current one in sort-key order, else `default`."""
    _refuse_window_checks("lag", (arg, *sort_keys), sort_keys)
    return LagLeadExpression("lag", arg, sort_keys, offset, default)


def lead(arg, *sort_keys, offset=1, default=None):
    """`arg` of the row `offset` positions after the current one in sort-key order, else `default`."""
    _refuse_window_checks("lead", (arg, *sort_keys), sort_keys)
    return LagLeadExpression("lead", arg, sort_keys, offset, default)


def _reject_bare_concept_grouping_arg(func_name, cols):
    from ..concept import Concept, ConceptReference

    for col in cols:
        if isinstance(col, (Concept, ConceptReference)):
            raise TypeError(_BARE_CONCEPT_GROUPING_MESSAGE.format(func_name=func_name, value=col))


def grouping(*cols):
    """A bitmask telling which rollup level an output row belongs to for the given grouping column(s).

    0 for the finest level and 1 where the row is rolled up over that column; meaningful only in a query that uses
    Query.rollup(). The engine passes it straight through to DuckDB's own GROUPING function: it is not counted as an
    aggregate, and it is evaluated after aggregation.
    """
    _reject_bare_concept_grouping_arg("grouping", cols)
    from ..expression import FunctionCallExpression

    return FunctionCallExpression("grouping", list(cols))


def grouping_id(*cols):
    """DuckDB's GROUPING_ID over one or more columns: a combined bitmask across several grouping columns at once.

    See grouping() for the meaning of the bits.
    """
    _reject_bare_concept_grouping_arg("grouping_id", cols)
    from ..expression import FunctionCallExpression

    return FunctionCallExpression("grouping_id", list(cols))


def median(*args):
    """Computes the median value of a property."""
    return _collapsing("MEDIAN", args)


def mode(*args):
    """Computes the most frequent/mode value of a property."""
    return _collapsing("MODE", args)


def entropy(*args):
    """Computes the entropy value of a property."""
    return _collapsing("ENTROPY", args)


def stddev_pop(*args):
    """Computes the population standard deviation of a property."""
    return _collapsing("STDDEV_POP", args)


def var_pop(*args):
    """Computes the population variance of a property."""
    return _collapsing("VAR_POP", args)


def var_samp(*args):
    """Computes the sample variance of a property."""
    return _collapsing("VAR_SAMP", args)


def approx_count_distinct(*args):
    """Approximates the count of distinct values of a property."""
    return _collapsing("APPROX_COUNT_DISTINCT", args)
