"""System information functions of the modelling language: each builds a library call without arguments."""

from ..relationship import FunctionCallExpression


def current_query():
    """The SQL text of the query that is being executed."""
    return FunctionCallExpression("current_query", [])


def current_schema():
    """The name of the current database schema."""
    return FunctionCallExpression("current_schema", [])


def current_user():
    """The name of the user of the current database connection."""
    return FunctionCallExpression("current_user", [])


def version():
    """The version text of the DuckDB engine underneath."""
    return FunctionCallExpression("version", [])


def txid_current():
    """The identifier of the current transaction."""
    return FunctionCallExpression("txid_current", [])
