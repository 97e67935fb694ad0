"""Bit-string functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def bit_count(integer_expr):
    """Number of set bits in an integer or a bit string."""
    return FunctionCallExpression("bit_count", [integer_expr])


def bit_position(substring_expr, bitstring_expr):
    """Index, counted from 1, of the first occurrence of the substring in the bit string."""
    return FunctionCallExpression("bit_position", [substring_expr, bitstring_expr])


def get_bit(bitstring_expr, index_expr):
    """The single bit at the index, counted from 0."""
    return FunctionCallExpression("get_bit", [bitstring_expr, index_expr])


def set_bit(bitstring_expr, index_expr, state_expr):
    """The bit string with the bit at the index, counted from 0, set to the state (0 or 1)."""
    return FunctionCallExpression("set_bit", [bitstring_expr, index_expr, state_expr])
