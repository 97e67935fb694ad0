"""Map functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def map(keys_expr, values_expr):
    """Builds a map from a list of keys and a list of values."""
    return FunctionCallExpression("map", [keys_expr, values_expr])


def map_keys(map_expr):
    """The list of a map's keys."""
    return FunctionCallExpression("map_keys", [map_expr])


def map_values(map_expr):
    """The list of a map's values."""
    return FunctionCallExpression("map_values", [map_expr])


def map_from_entries(entries_list_expr):
    """Builds a map from a list of key-value entries (structs)."""
    return FunctionCallExpression("map_from_entries", [entries_list_expr])


def map_entries(map_expr):
    """The list of a map's entries as key-value structs."""
    return FunctionCallExpression("map_entries", [map_expr])


def element_at(map_expr, key_expr):
    """The value stored in a map under a key."""
    return FunctionCallExpression("element_at", [map_expr, key_expr])


def cardinality(map_or_list_expr):
    """The number of entries of a map or of elements of a list."""
    return FunctionCallExpression("cardinality", [map_or_list_expr])
