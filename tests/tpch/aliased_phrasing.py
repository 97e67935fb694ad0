"""Another phrasing of a query, written the other way a user might select and sort: every selected column under an
alias, and every sort key of a whole-query `top` or `bottom` written as an expression of the same order where one
fits (`x * 1` for a number or a numeric aggregate, `substring(x, 1, 4000)` for a string member).

The phrasing asks the same question, so its rows are the query's: `aliased(query)` rebuilds the query with the same
filters and is compared with the same oracle.
"""

from veldra_duckdb import where
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.expression import PropertyReference
from veldra_duckdb.expression_nodes import AliasedExpression, DistinctExpression
from veldra_duckdb.std.aggregates import SortKey, TopExpression
from veldra_duckdb.std.strings import substring

_NUMBERS = ("Integer", "Float", "Decimal", "Number")
_NUMERIC_AGGREGATES = ("SUM", "COUNT", "AVG")


def aliased(query):
    """``query`` with each selected column aliased and each whole-query top-k's sort keys written as expressions."""
    filters = [_with_expression_keys(condition) for condition in query.filters]
    projections = [_aliased_projection(projection, at) for at, projection in enumerate(query.projections)]
    return where(*filters).select(*projections)


def _aliased_projection(projection, at):
    if isinstance(projection, AliasedExpression):
        return projection
    if isinstance(projection, DistinctExpression):
        return DistinctExpression([_aliased_projection(item, f"{at}_{inner}")
                                   for inner, item in enumerate(projection.exprs)])
    return AliasedExpression(projection, f"column_{at}")


def _with_expression_keys(condition):
    if not isinstance(condition, TopExpression) or len(condition.grouping) > 0:
        return condition
    keys = [SortKey(_expression_of_same_order(key.expr), key.direction) if isinstance(key, SortKey) else
            _expression_of_same_order(key) for key in condition.sort_keys]
    return TopExpression(condition.limit, keys, condition.kind)


def _expression_of_same_order(value):
    if isinstance(value, AggregateExpression):
        return value * 1 if str(value.func).upper() in _NUMERIC_AGGREGATES else value
    if isinstance(value, PropertyReference):
        kind = _type_name(value)
        if kind in _NUMBERS:
            return value * 1
        if kind == "String":
            return substring(value, 1, 4000)
    return value


def _type_name(member):
    target = getattr(member.prop_obj, "target_type", None)
    name = target if isinstance(target, str) else getattr(target, "name", None)
    return "" if name is None else str(name).split("(")[0].split(".")[0].capitalize()
