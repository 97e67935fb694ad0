"""Tagged-union functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def union_value(**kwargs):
    """Packs a single member name and its value (member=value) into a tagged union."""
    if len(kwargs) != 1:
        raise ValueError(f"union_value() takes exactly one keyword argument (member=value), got {len(kwargs)}")
    ((member, value),) = kwargs.items()
    return FunctionCallExpression("union_value", [member, value])


def union_extract(union_expr, member):
    """The value of the member named by member."""
    return FunctionCallExpression("union_extract", [union_expr, member])


def union_tag(union_expr):
    """The name (tag) of the member that is currently set."""
    return FunctionCallExpression("union_tag", [union_expr])
