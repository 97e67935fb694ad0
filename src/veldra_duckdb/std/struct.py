"""Struct functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def struct_pack(**kwargs):
    """Builds a struct whose fields are the given name-value pairs (in the order given)."""
    args = []
    for name, value in kwargs.items():
        args.extend((name, value))
    return FunctionCallExpression("struct_pack", args)


def struct_extract(struct_expr, key):
    """The value of the struct field named by key."""
    return FunctionCallExpression("struct_extract", [struct_expr, key])
