"""Two readings of relationships that give one concept the same member name: the later would take the member over
without a word, and queries and writes through the name would reach the other's storage."""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly


def refuse_role_name_taken(concept: Any, name: str, member: Any) -> None:
    """Refuse ``member`` (a relationship being declared) under ``name`` when another relationship of a different
    reading names that member of ``concept`` already (`ValueError`, naming both readings). The same reading declared
    again replaces its member, as before."""
    earlier = (getattr(concept, "properties", None) or {}).get(name)
    if earlier is None or earlier is member or not is_exactly(earlier, "Relationship"):
        return
    before, now = getattr(earlier, "fstring", None), getattr(member, "fstring", None)
    if not isinstance(before, str) or not isinstance(now, str) or before == now:
        return
    concept_name = getattr(concept, "_concept_name", None)
    raise ValueError(
        f"The relationship {now!r} names the member {str(name)!r} of the concept {concept_name!r}, which the "
        f"relationship {before!r} names already: the later would take the member over, and queries and writes "
        f"through {str(name)!r} would reach the other's table. Give the role another name in one of the readings, "
        "or pass short_name=... to name the member.")
