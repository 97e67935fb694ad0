"""Whether the defines still pending may be written before the rules are evaluated in a settle.

A settle evaluates the rules and writes the pending defines in turns. Evaluated first, the rules read a member a
pending define gives (a sum per department) before it has a value: that evaluation succeeds on the intermediate data
and writes what it derives, and when the next turn, with the define written, is refused, those intermediate values
stay in the tables as if a refused evaluation had written them. Defines that read nothing the rules derive give the
same values whichever goes first, so they go first.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

_CHILDREN = ("prop_ref", "concept_ref", "target", "args", "left", "right", "expr", "arg", "_filters", "_per", "_agg",
             "_properties", "consequences")


def pending_defines_go_first(model: Any) -> bool:
    """True when every pending define reads and writes no member the rules derive, and no rule creates entities."""
    pending = list(getattr(model, "_pending_rules", None) or [])
    rules = list(getattr(model, "datalog_rules", None) or [])
    if len(pending) == 0 or len(rules) == 0:
        return False
    derived: set = set()
    for rule in rules:
        if any(is_exactly(consequence, "EntityCreation") for consequence in getattr(rule, "consequences", ())):
            return False  # entities a rule creates are rows any define may read
        derived |= {id(member) for member in getattr(rule, "head_properties", ())}
    mentioned: set = set()
    for define in pending:
        if not _collect_members(getattr(define, "consequences", ()), mentioned, 0):
            return False
    return len(mentioned & derived) == 0


def _collect_members(node: Any, found: set, depth: int) -> bool:
    """Add the identities of the members ``node`` mentions; False when the walk cannot be trusted to see them all."""
    if node is None or isinstance(node, (str, int, float, bool, bytes)):
        return True
    if depth > 60:
        return False
    if isinstance(node, (list, tuple, set, frozenset)):
        return all(_collect_members(item, found, depth + 1) for item in node)
    if isinstance(node, dict):
        return all(_collect_members(item, found, depth + 1) for item in node.values())
    state = getattr(node, "__dict__", None)
    if not isinstance(state, dict):
        return True
    for name in ("prop_obj", "rel"):
        member = state.get(name)
        if member is not None and is_exactly(member, "Property", "Relationship"):
            found.add(id(member))
    if is_exactly(node, "Query"):
        return False  # a nested query reads what its own filters name: not walked here
    return all(_collect_members(state.get(name), found, depth + 1) for name in _CHILDREN)
