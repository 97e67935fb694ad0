"""Enum functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def enum_range(enum_val):
    """The range of values of the enum type of enum_val."""
    return FunctionCallExpression("enum_range", [enum_val])


def enum_first(enum_val):
    """The first value of the enum type of enum_val."""
    return FunctionCallExpression("enum_first", [enum_val])


def enum_last(enum_val):
    """The last value of the enum type of enum_val."""
    return FunctionCallExpression("enum_last", [enum_val])


def enum_code(enum_val):
    """The internal code (index value) of the enum member enum_val."""
    return FunctionCallExpression("enum_code", [enum_val])
