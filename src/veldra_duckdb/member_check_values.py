"""A member check used as a value is refused where it is written.

`e.salary()` checks that the employee's salary is present, and `e.salary(20)` that it is 20: each is a condition, true
or false for a row, not the salary. Compared with a number (`e.salary() > 15`) the database reads the truth value as
0 or 1 and keeps nothing, silently; added to one it has no form at all. The refusal names the member's own value,
which is what such a query means to read. A check compared for equality with a truth value (`e.salary() == True`), or
with another condition, stays a condition.
"""

from __future__ import annotations

from typing import Any

_ORDERING = frozenset({">", "<", ">=", "<="})


def refuse_member_check_as_value(left: Any, op: str, right: Any, arithmetic: bool = False) -> None:
    """Raise TypeError when ``left op right`` compares a member check with a value, or computes with one."""
    for check, other in ((left, right), (right, left)):
        if not _is_member_check(check):
            continue
        if arithmetic or op in _ORDERING or not _is_truth_value(other):
            raise TypeError(_message(left, op, right, check, other, arithmetic))


def _is_member_check(node: Any) -> bool:
    from .member_call import PropertyReferenceCall, RelationshipCall

    return isinstance(node, (PropertyReferenceCall, RelationshipCall))


def _is_truth_value(node: Any) -> bool:
    """A truth value: True or False, or a node that is Boolean by construction (another condition)."""
    from .expression import BaseExpression

    if isinstance(node, bool):
        return True
    return isinstance(node, BaseExpression) and node._is_boolean_valued()


def _message(left: Any, op: str, right: Any, check: Any, other: Any, arithmetic: bool) -> str:
    from .member_call import PropertyReferenceCall
    from .readable_text import readable

    member = check.prop_ref if isinstance(check, PropertyReferenceCall) else None
    presence = member is not None and check.target is True
    written = f"{readable(member)}()" if presence else readable(check)
    use = f"{'computed with' if arithmetic else 'compared with'} {readable(other)}"
    if not presence:
        return (f"{written} checks that the member holds what it names: it is a condition, not a value, and cannot be "
                f"{use}. Compare or compute with the member's value itself, without the call.")
    value = readable(member)
    meant = f"{value if left is check else readable(left)} {op} {value if right is check else readable(right)}"
    return (f"{written} checks that {value} is present: it is a condition, not a value, and cannot be {use}. To "
            f"{'compute with' if arithmetic else 'compare'} the member's value, write {meant}.")
