"""Field-wise searches of expression trees: does a node, or anything below it, pass a test.

The query road asks a few questions of whole trees whatever their node kinds are (does a query hold a bind
parameter, does a projection hold an aggregate or window node). They follow the operand fields that every node
kind names alike (`left`, `right`, `expr`, `exprs`, `arg`, `args`, and a top-k node's `limit`), reading them from the node's attribute
dictionary: a member reference answers an attribute lookup it does not hold by navigating, so probing it with
`getattr` could change the query.
"""

from __future__ import annotations

from typing import Any, Callable
from .node_dispatch import is_exactly

_ABSENT = object()

# The one-operand fields a search follows; `exprs` and `args` hold sequences of operands, and a list inside `args`
# is one level of further operands (a list argument of a function call).
_SINGLE_FIELDS = ("left", "right", "expr", "arg", "limit")


def node_field(node: Any, name: str) -> Any:
    """Return field ``name`` of ``node`` as stored on the instance, or ``_ABSENT`` when it holds none."""
    fields = getattr(node, "__dict__", None)
    if type(fields) is not dict:
        return _ABSENT
    return fields.get(name, _ABSENT)


def has_field(node: Any, name: str) -> bool:
    return node_field(node, name) is not _ABSENT


def tree_contains(node: Any, test: Callable[[Any], bool]) -> bool:
    """Answer whether ``node`` or a node reached through its operand fields passes ``test``.

    A present field holding None is followed and finds nothing; tuples inside `args` are not opened.
    """
    if node is None:
        return False
    if test(node):
        return True
    for name in _SINGLE_FIELDS:
        value = node_field(node, name)
        if value is not _ABSENT and tree_contains(value, test):
            return True
    exprs = node_field(node, "exprs")
    if exprs is not _ABSENT and exprs is not None:
        for item in exprs:
            if tree_contains(item, test):
                return True
    args = node_field(node, "args")
    if args is not _ABSENT and args is not None:
        for item in args:
            for element in item if isinstance(item, list) else (item,):
                if tree_contains(element, test):
                    return True
    return False


def is_parameter(node: Any) -> bool:
    """A bind parameter, recognised by the name of its class."""
    return is_exactly(node, "Parameter")
