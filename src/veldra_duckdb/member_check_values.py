"""A member check used as a value is refused where it is written.

`e.salary()` checks that the employee's salary is present, and `e.salary(20)` that it is 20: each is a condition, true
or false for a row, not the salary. Compared with a number (`e.salary() > 15`) the database reads the truth value as
0 or 1 and keeps nothing, silently; added to one it has no form at all. Read anywhere else a value is read, it answers
as silently: `sum(e.salary())` counts the employees with a salary, `max(...)` is TRUE, `top(3, e.salary())` sorts by
presence, `upper(e.name())` reads 'TRUE'. So a check is refused as the argument of an aggregate, a window, a library
function or a sort key, as a grouping key, in a list test, as the value given to another member, to `new` or to
`lookup`, and as the default after `|`. The refusal names the member's own value, which is what such a query means
to read. A check compared for equality with a truth value (`e.salary() == True`), or with another condition, stays a
condition, and so it does selected, under `where`, `not_`, `&`, `|`, in an aggregate's `.where(...)` and in
`exists(...)`.
"""

from __future__ import annotations

from typing import Any, Sequence

_ORDERING = frozenset({">", "<", ">=", "<="})


def refuse_member_check_as_value(left: Any, op: str, right: Any, arithmetic: bool = False) -> None:
    """Raise TypeError when ``left op right`` compares a member check with a value, or computes with one."""
    for check, other in ((left, right), (right, left)):
        if not _is_member_check(check):
            continue
        if arithmetic or op in _ORDERING or not _is_truth_value(other):
            raise TypeError(_message(left, op, right, check, other, arithmetic))


_CHECK_CLASSES: tuple = ()


def _check_classes() -> tuple:
    global _CHECK_CLASSES
    if len(_CHECK_CLASSES) == 0:
        # Read once: every node built asks, and an import statement would cost more than the test.
        from .member_call import PropertyReferenceCall, RelationshipCall

        _CHECK_CLASSES = (PropertyReferenceCall, RelationshipCall)
    return _CHECK_CLASSES


def _is_member_check(node: Any) -> bool:
    if isinstance(node, _CHECK_CLASSES if len(_CHECK_CLASSES) > 0 else _check_classes()):
        return True
    return type(node).__name__ == "ExistsExpression" and "checked_member" in node.__dict__


def _checked_member(check: Any) -> Any:
    """The member reference ``check`` tests without arguments (`e.salary()`, `e.dept()`), else None."""
    from .member_call import PropertyReferenceCall

    if isinstance(check, PropertyReferenceCall):
        return check.prop_ref if check.target is True else None
    if type(check).__name__ == "ExistsExpression":
        return check.__dict__.get("checked_member")
    return None


def _what_is_checked(member: Any) -> str:
    """What the check of ``member`` without arguments holds for: a Boolean member is had when TRUE, a link to another
    concept when it reaches an entity, any other member when a value is present."""
    from .expression import _is_boolean_member
    from .readable_text import readable

    value = readable(member)
    held = member.__dict__.get("prop_obj")
    if getattr(held, "is_concept_to_concept", False) is True:
        target = getattr(held, "target_concept_name", None)
        return f"{value} links {'an entity' if target is None else 'a ' + str(target)}"
    if _is_boolean_member(held):
        return f"{value} is TRUE"
    return f"{value} is present"


def _missing_value_advice(member: Any, op: str) -> str:
    """The forms that answer `e.m() == None` or `e.m() != None`, which SQL would answer with NULL for every row."""
    from .expression import _is_boolean_member
    from .readable_text import readable

    value = readable(member)
    held = member.__dict__.get("prop_obj")
    if getattr(held, "is_concept_to_concept", False) is True:
        holds, fails = "it links an entity", "it links none"
    elif _is_boolean_member(held):
        holds, fails = "it is TRUE", "it is FALSE or missing"
    else:
        holds, fails = "it has a value", "it has none"
    negated, plain = f"not_({value}()) for the rows where {fails}", f"{value}() for the rows where {holds}"
    advice = f"Write {negated}, or {plain}." if op == "==" else f"Write {plain}, or {negated}."
    if _is_boolean_member(held) and getattr(held, "is_concept_to_concept", False) is not True:
        advice += (f" {value}.isin([True, False]) holds where it has a value, TRUE or FALSE, and "
                   f"not_({value}.isin([True, False])) where it has none.")
    return advice


def _is_truth_value(node: Any) -> bool:
    """A truth value: True or False, or a node that is Boolean by construction (another condition). An entity is not
    one here: `e.dept() == d` compares the check with the department itself."""
    from .expression import BaseExpression, _concept_classes

    if isinstance(node, bool):
        return True
    if isinstance(node, _concept_classes()):
        return False
    return isinstance(node, BaseExpression) and node._is_boolean_valued()


def _message(left: Any, op: str, right: Any, check: Any, other: Any, arithmetic: bool) -> str:
    from .readable_text import readable

    member = _checked_member(check)
    written = f"{readable(member)}()" if member is not None else readable(check)
    use = f"{'computed with' if arithmetic else 'compared with'} {readable(other)}"
    if member is None:
        return (f"{written} checks that the member holds what it names: it is a condition, not a value, and cannot be "
                f"{use}. Compare or compute with the member's value itself, without the call.")
    refused = f"{written} checks that {_what_is_checked(member)}: it is a condition, not a value, and cannot be {use}."
    if other is None and not arithmetic and op in ("==", "!=", "="):
        return refused + " " + _missing_value_advice(member, "!=" if op == "!=" else "==")
    value = readable(member)
    meant = f"{value if left is check else readable(left)} {op} {value if right is check else readable(right)}"
    return f"{refused} To {'compute with' if arithmetic else 'compare'} the member's value, write {meant}."


# What a call reads at an argument, by kind of call: how the refusal says it, and the verb of the form it names.
_READS = {
    "aggregate": ("aggregated by {name}()", "aggregate"),
    "function": ("passed to {name}()", "pass"),
    "sort key": ("a sort key of {name}()", "sort by"),
    "grouping key": ("a grouping key of {name}()", "group by"),
    "member value": ("given to {name}", "give"),
}


def refuse_member_checks_read_by(name: str, arguments: Sequence[Any], reads: str,
                                  looked_at: Sequence[Any] | None = None) -> None:
    """Raise TypeError when an argument of ``name(*arguments)`` is a member check, the call reading a value there.

    ``reads`` is a key of ``_READS``; ``looked_at`` narrows the arguments tested to those the call reads that way
    (all of them by default). A sort key's expression (`desc(e.salary())`) is looked at too.
    """
    for argument in arguments if looked_at is None else looked_at:
        if _is_member_check(argument):
            _refuse_read(name, arguments, reads, argument)
        elif type(argument).__name__ == "SortKey" and _is_member_check(argument.__dict__.get("expr")):
            _refuse_read(name, arguments, reads, argument.__dict__.get("expr"))


def _refuse_read(name: str, arguments: Sequence[Any], reads: str, check: Any) -> None:
    use, verb = _READS[reads]
    written_form = f"{name}({', '.join(_with_value(item, check) for item in arguments)})"
    extra = _counting_form(check) if name == "count" else ""
    raise TypeError(_read_message(check, use.format(name=name), verb, written_form) + extra)


def refuse_member_check_in_list(check: Any, collection: Any, method: str) -> None:
    """Raise TypeError for ``check.isin(collection)`` (or ``not_in``) unless every item is a truth value."""
    if not _is_member_check(check) or all(isinstance(item, bool) for item in collection):
        return
    from .readable_text import readable

    written_form = f"{_value_text(check)}.{method}({readable(list(collection))})"
    raise TypeError(_read_message(check, f"compared with {readable(list(collection))}", "compare", written_form))


def refuse_member_check_as_default(value: Any, default: Any) -> None:
    """Raise TypeError for ``value | default`` where the default is a member check and ``value`` no condition (the
    `|` then gives the default for a missing value, and would give the check's truth value). A member linking
    another concept is a condition there, its check `value()`: the `|` is an OR of two conditions."""
    if not _is_member_check(default):
        return
    from .boolean_calls import is_condition
    from .compiler.link_conditions import is_link
    from .readable_text import readable

    if is_condition(value) or is_link(value):
        return
    written_form = f"{readable(value)} | {_value_text(default)}"
    raise TypeError(_read_message(default, f"the default value of {readable(value)}", "give", written_form))


def _sorted_expression(argument: Any) -> Any:
    if type(argument).__name__ == "SortKey":
        return argument.__dict__.get("expr")
    return argument


def _is_presence(check: Any) -> bool:
    return _checked_member(check) is not None


def _value_text(check: Any) -> str:
    """The member's own value where ``check`` is written, or the check itself for a call that is not a presence."""
    from .readable_text import readable

    member = _checked_member(check)
    return readable(member) if member is not None else readable(check)


def _with_value(item: Any, check: Any) -> str:
    from .readable_text import readable

    expression = _sorted_expression(item)
    if expression is not check:
        return readable(item)
    if expression is item:
        return _value_text(check)
    return f"{str(item.__dict__.get('direction')).lower()}({_value_text(check)})"


def _read_message(check: Any, use: str, verb: str, written_form: str) -> str:
    from .readable_text import readable

    if not _is_presence(check):
        return (f"{readable(check)} checks that the member holds what it names: it is a condition, not a value, and "
                f"cannot be {use}. To {verb} the member's value, use the member itself, without the call.")
    member = _checked_member(check)
    return (f"{readable(member)}() checks that {_what_is_checked(member)}: it is a condition, not a value, and cannot "
            f"be {use}. To {verb} the member's value, write {written_form}.")


def _counting_form(check: Any) -> str:
    from .readable_text import readable

    if not _is_presence(check):
        return f" To count where it holds, give it to the count's .where(...): count(...).where({readable(check)})."
    member = _checked_member(check)
    owner = readable(member.__dict__.get("concept_ref"))
    return f" To count the entities that have it, write count({owner}).where({readable(member)}())."


def refuse_member_check_given_to_member(ref: Any, member: Any, arguments: Sequence[Any]) -> None:
    """Raise TypeError when ``ref(*arguments)`` gives a member check for an entity or a value of ``member``; a truth
    value only goes to the value of a Boolean member (`e.flag(e.salary())`, as `e.flag == e.salary()` does)."""
    if not any(_is_member_check(argument) for argument in arguments):
        return
    from .expression import _is_boolean_member
    from .readable_text import readable

    looked_at = list(arguments)
    if len(looked_at) > 0 and _is_boolean_member(member):
        looked_at.pop()
    name = str(getattr(member, "name", "the member")) if ref is member else readable(ref)
    refuse_member_checks_read_by(name, arguments, "member value", looked_at=looked_at)


def refuse_member_check_as_field(concept_name: str, field_name: str, value: Any, member: Any,
                                 method: str = "new") -> None:
    """Raise TypeError for ``Concept.new(field=check)`` (or ``Concept.lookup``) unless the field is a Boolean
    member."""
    if not _is_member_check(value):
        return
    from .expression import _is_boolean_member

    if member is not None and _is_boolean_member(member):
        return
    written_form = f"{concept_name}.{method}({field_name}={_value_text(value)})"
    raise TypeError(_read_message(value, f"given to {concept_name}.{method}", "give", written_form))
