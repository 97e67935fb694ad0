"""The named query parameter node, bound by name when the query runs (`$name` in the compiled SQL)."""

import re

from .expression import BaseExpression

_VALID_PARAMETER_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Parameter(BaseExpression):
    """A placeholder for a value supplied at run time, named like a DuckDB named parameter.

    Raises ValueError for a name that is not an ASCII letter or underscore followed by letters, digits or underscores.
    """

    __visit_name__ = "parameter"

    def __init__(self, name):
        # fullmatch: `$` alone would also accept a name ending in a line break.
        if _VALID_PARAMETER_NAME.fullmatch(name) is None:
            raise ValueError(
                f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or underscore and "
                "contain only letters, digits, and underscores, matching DuckDB's own named-parameter syntax ($name)."
            )
        self.name = name

    def __repr__(self):
        return f"Parameter({self.name})"
