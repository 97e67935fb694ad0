"""Which nodes are conditions by construction, the test that tells a Boolean OR from a default value after `|`.

`a | b` is a Boolean OR when `a` is a condition and a default value (SQL coalesce) after any other value. The engine
reads the same two meanings from the same test on its side, so both must agree: comparisons, `&`, `|`, negations,
presence tests, relationship calls, Boolean members and concepts (what `_is_boolean_valued` accepts), and calls
whose value is BOOLEAN: the library functions that are conditions, a cast to BOOLEAN and a coalesce whose first
argument is a condition.
"""

from __future__ import annotations

from typing import Any

# Library functions whose SQL value is BOOLEAN whatever their arguments (the engine's allow-list marks the same rows).
CONDITION_FUNCTIONS = frozenset({
    "like", "ilike", "glob", "startswith", "endswith", "contains", "regex_match", "regex_match_anchored",
    "regex_search", "regex_fullmatch", "isnan", "isinf", "isclose", "json_valid", "list_contains", "st_intersects",
    "st_contains", "st_equals",
})

_CASTS = ("cast", "try_cast")
_BOOLEAN_TYPE_NAMES = ("boolean", "bool")


def is_condition(node: Any) -> bool:
    """Whether ``node``'s value is a truth value by construction, so that `node | x` is a Boolean OR."""
    from .expression import BaseExpression, FunctionCallExpression

    if isinstance(node, FunctionCallExpression):
        return _is_condition_call(node)
    return isinstance(node, BaseExpression) and node._is_boolean_valued()


def _is_condition_call(node: Any) -> bool:
    name = node.func_name.lower() if isinstance(node.func_name, str) else ""
    args = list(node.args) if isinstance(node.args, (list, tuple)) else []
    if name == "coalesce":
        return len(args) > 0 and is_condition(args[0])
    if name in _CASTS:
        return len(args) == 2 and isinstance(args[1], str) and args[1].strip().lower() in _BOOLEAN_TYPE_NAMES
    return name in CONDITION_FUNCTIONS
