"""Blob functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def encode(string_expr):
    """Encodes a string into a BLOB as UTF-8."""
    return FunctionCallExpression("encode", [string_expr])


def decode(blob_expr, encoding="utf-8"):
    """Decodes a BLOB into a string using the given encoding: utf-8, latin-1 or ascii, by any of Python's names."""
    return FunctionCallExpression("decode", [blob_expr, encoding])


def base64(blob_expr):
    """Converts a BLOB to a base64-encoded string."""
    return FunctionCallExpression("base64", [blob_expr])


def from_base64(string_expr):
    """Converts a base64-encoded string to a BLOB."""
    return FunctionCallExpression("from_base64", [string_expr])


def hex(blob_expr):
    """Converts a BLOB to its hexadecimal representation."""
    return FunctionCallExpression("hex", [blob_expr])


def unhex(string_expr):
    """Converts a hexadecimal string back to a BLOB."""
    return FunctionCallExpression("unhex", [string_expr])
