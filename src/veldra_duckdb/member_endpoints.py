"""The concepts a member's endpoints must be: a call that puts another concept's entity at an end is refused.

A relationship joins its ends by key alone, so a reference of an unrelated concept whose keys happen to match
would join rows that no link relates. An end takes its declared concept, a concept that extends it or that it
extends at any depth, or, for a union-typed end, a member of the union.
"""

from __future__ import annotations

from typing import Any

from .expression import _concept_classes


def _argument_concept(arg: Any) -> Any:
    """The concept of a concept, a concept reference or an entity creation; None for any other argument."""
    from .concept_helpers import EntityCreation

    concept_class, reference_class = _concept_classes()
    if isinstance(arg, reference_class):
        return arg.concept
    if isinstance(arg, concept_class):
        return arg
    if isinstance(arg, EntityCreation):
        return arg._concept
    return None


def is_concept_or_subtype(concept: Any, name: str) -> bool:
    """Whether `concept` is named `name` or extends a concept of that name at any depth (visited by identity)."""
    queue, visited = [concept], set()
    while len(queue) > 0:
        current = queue.pop(0)
        if id(current) in visited:
            continue
        visited.add(id(current))
        if getattr(current, "_concept_name", None) == name:
            return True
        queue.extend(getattr(current, "extends", None) or ())
    return False


def _fits(concept: Any, expected: Any) -> bool:
    # A supertype names the same entities through the keys its subtypes share with it.
    if is_concept_or_subtype(concept, expected._concept_name) or is_concept_or_subtype(expected, concept._concept_name):
        return True
    if getattr(expected, "_is_concept_union", False):
        return any(is_concept_or_subtype(concept, member) for member in getattr(expected, "_union_members", {}))
    return False


def _expected_names(member: Any) -> list:
    """The concept names of the member's ends in call order: its source, any middle ends, its target."""
    source, target = getattr(member, "source_concept_name", None), getattr(member, "target_concept_name", None)
    names = [name for name, _ in getattr(member, "concepts_and_roles", None) or ()]
    if len(names) < 2:
        return [source, target]
    names[0], names[-1] = source, target
    return names


def _end_label(position: int, count: int) -> str:
    if position == 0:
        return "source"
    return "target" if position == count - 1 else f"end {position + 1}"


def refuse_outside_union(member: Any, target_concept: Any) -> None:
    """Refuse a target of a union-typed member whose concept is not one of the union's members (`ValueError`)."""
    target_name = getattr(target_concept, "_concept_name", None)
    members = sorted(getattr(member, "_union_members", None) or [])
    if target_name in members:
        return
    raise ValueError(
        f"{member.name!r} is a union-typed relationship over {members!r} -- {target_name!r} is not one of its "
        "declared members"
    )


def _refuse(member: Any, end: str, expected: Any, given: Any, arg: Any) -> None:
    if getattr(expected, "_is_concept_union", False) and getattr(member, "_is_union_typed", False):
        refuse_outside_union(member, given)
    concept_class, _ = _concept_classes()
    what = "the concept" if isinstance(arg, concept_class) else "an entity of"
    raise TypeError(
        f"Relationship {getattr(member, 'name', None)!r} takes a {expected._concept_name} (or a subtype or "
        f"supertype of it) as its {end}, but was given {what} {given._concept_name}. Its ends are joined by key, so each "
        f"{given._concept_name} would be paired with whichever {expected._concept_name} shares its key."
    )


def check_end(member: Any, end: str, expected_name: Any, arg: Any) -> None:
    """Refuse `arg` at the end `end` of `member` declared as `expected_name` when it is another concept's entity.

    An argument that is no concept, an end whose concept the model does not hold, and the rows of a query
    (a concept backed by a union or another query) pass unchecked.
    """
    given = _argument_concept(arg)
    if given is None or not isinstance(expected_name, str) or getattr(given, "_is_cte_backed", False):
        return
    concepts = getattr(getattr(member, "model", None), "_concepts", None)
    expected = concepts.get(expected_name) if concepts is not None else None
    if expected is None or _fits(given, expected):
        return
    _refuse(member, end, expected, given, arg)


def check_direct_call(member: Any, args: Any) -> None:
    """Refuse a direct call `Member(source, ..., target, ...)` of a member between concepts whose concept arguments
    are not of the concepts of the ends they stand at."""
    if not getattr(member, "is_concept_to_concept", False):
        return
    names = _expected_names(member)
    for position, (expected_name, arg) in enumerate(zip(names, args)):
        check_end(member, _end_label(position, len(names)), expected_name, arg)


def check_target(member: Any, target: Any) -> None:
    """Refuse a traversal `source.member(target)` whose target is another concept's entity. A tuple target holds the
    ends after the source in order (a ternary member's middle end and target), or a weighted call's target and value.
    """
    if not getattr(member, "is_concept_to_concept", False):
        return
    names = _expected_names(member)
    ends = target if isinstance(target, tuple) else (target,)
    positions = range(1, len(names)) if isinstance(target, tuple) else [len(names) - 1]
    for position, arg in zip(positions, ends):
        check_end(member, _end_label(position, len(names)), names[position], arg)


__all__ = ["check_direct_call", "check_end", "check_target", "is_concept_or_subtype", "refuse_outside_union"]
