"""A member that holds one value compared with a list of values (`p.id == [1, 2]`): refused in words, pointing to
`isin`.

The database reads such a comparison as one value against one list value, and fails to convert one into the other;
a member whose column holds lists compares with a list as with any value of its own. A query meets the failure when
it runs (`list_comparison_advice` tells it then); a rule is checked when it is declared, since its evaluation fails
only later, for every query that follows.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

_COMPARISONS = frozenset({"=", "==", "!=", "<", "<=", ">", ">="})
_MESSAGE = (
    "{comparison} compares {member}, which holds one value, with a list. To keep the rows whose value is among the "
    "list, write {member}.isin({values})."
)


def _compared_lists(node: Any, found: list, depth: int = 0) -> None:
    """The comparisons of a member read with a list below ``node``, as (comparison, member read, list)."""
    from .define_lists import is_value_list

    if node is None or depth > 40 or isinstance(node, (str, int, float, bool)):
        return
    if is_exactly(node, "Expression") and node.op in _COMPARISONS:
        for member, values in ((node.left, node.right), (node.right, node.left)):
            if is_exactly(member, "PropertyReference") and is_value_list(values):
                found.append((node, member, values))
                return
    for name in ("left", "right", "expr"):
        _compared_lists(node.__dict__.get(name) if hasattr(node, "__dict__") else None, found, depth + 1)


def _message(comparison: Any, member: Any, values: Any) -> str:
    from .readable_text import readable

    return _MESSAGE.format(comparison=readable(comparison), member=readable(member), values=readable(list(values)))


def refuse_list_comparisons(model: Any, filters: list) -> None:
    """Refuse, with ValueError, a filter comparing a member whose column holds one value with a list."""
    from .define_lists import holds_lists
    from .loader_helpers import get_concept_class

    found: list = []
    for entry in filters:
        _compared_lists(entry, found)
    for comparison, member, values in found:
        state = member.__dict__
        if not holds_lists(model, get_concept_class(state.get("concept_ref")), state.get("prop_obj"), state["_name"]):
            raise ValueError(_message(comparison, member, values))


def list_comparison_advice(query: Any) -> Any:
    """What to write instead of the first comparison of a member with a list among ``query``'s filters, or None."""
    found: list = []
    for entry in query.__dict__.get("filters") or ():
        _compared_lists(entry, found)
    return None if len(found) == 0 else _message(*found[0])
