"""Names a declaration may take: names DuckDB tells apart from the model's other names, and none the library keeps.

DuckDB compares identifiers ignoring letter case, so concepts `Customer` and `customer` would share one table and
members `v1` and `V1` one column, each answering for the other. The library names its own tables, members and
concepts with the prefix "vesk" (rule records, loads, ranges, the scalar concept, predictions); a user's concept
over such a table would be taken for the library's and rewritten by it.
"""

from __future__ import annotations

from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Iterator

LIBRARY_PREFIX = "vesk"

_LIBRARY_DECLARING: ContextVar[bool] = ContextVar("vesk_library_declaring", default=False)

_LIBRARY_NAME_MESSAGE = (
    "{what} begins with 'vesk' (in any letter case), which the library keeps for the names of its own tables, "
    "members and concepts; choose a name that does not."
)


@contextmanager
def library_declarations() -> Iterator[None]:
    """Within the block, declarations are the library's own and may take names that begin with "vesk"."""
    token = _LIBRARY_DECLARING.set(True)
    try:
        yield
    finally:
        _LIBRARY_DECLARING.reset(token)


def _refuse_library_name(name: Any, what: str) -> None:
    """Refuse `name` (described by `what`) when it takes the library's prefix outside the library's declarations."""
    if isinstance(name, str) and name.lower().startswith(LIBRARY_PREFIX) and not _LIBRARY_DECLARING.get():
        raise ValueError(_LIBRARY_NAME_MESSAGE.format(what=what))


def _differs_only_in_case(first: Any, second: Any) -> bool:
    return isinstance(first, str) and isinstance(second, str) and first != second and first.lower() == second.lower()


def check_concept_names(model: Any, name: str, table_name: str) -> None:
    """Refuse a concept whose name or table DuckDB would not tell apart from another concept's, or that begins with
    the library's prefix (`ValueError`). A concept of the same name replaces the earlier one, as before."""
    _refuse_library_name(name, f"The concept name {name!r}")
    _refuse_library_name(table_name, f"The table name {table_name!r} of the concept {name!r}")
    for other in list(getattr(model, "_concepts", {}).values()):
        other_name = other._concept_name
        if _differs_only_in_case(name, other_name):
            raise ValueError(
                f"Concept {name!r} differs from the concept {other_name!r} only in letter case, and DuckDB does not "
                "tell such names apart: the two would share one table and answer for each other's entities. Choose "
                "a name that differs in more than letter case."
            )
        other_table = getattr(other, "table_name", None)
        if other_name != name and _differs_only_in_case(table_name, other_table):
            raise ValueError(
                f"Concept {name!r} would keep its rows in the table {table_name!r}, which DuckDB does not tell apart "
                f"from the table {other_table!r} of the concept {other_name!r}: the two would share it. Choose a "
                "table name that differs in more than letter case."
            )


def check_member_name(concept: Any, name: str, member: Any) -> None:
    """Refuse binding `member` to `concept` under a name that begins with the library's prefix, or that DuckDB would
    not tell apart from another member of the concept (`ValueError`). The same member under another spelling (as
    member access gives it) and a member replaced under its own name pass."""
    concept_name = getattr(concept, "_concept_name", None)
    _refuse_library_name(name, f"The member name {name!r} of the concept {concept_name!r}")
    column = getattr(member, "column_name", None) if getattr(member, "_custom_column_name", False) else None
    for other_name, other in list((getattr(concept, "properties", None) or {}).items()):
        if other is member:
            continue
        if _differs_only_in_case(name, other_name):
            clash = f"its member {other_name!r}"
        elif column is not None and _differs_only_in_case(column, getattr(other, "column_name", None)):
            clash = f"the column {other.column_name!r} of its member {other_name!r}"
        else:
            continue
        raise ValueError(
            f"Member {name!r} of the concept {concept_name!r} differs from {clash} only in letter case, and DuckDB "
            "does not tell such names apart: the two would share one column and one would overwrite the other. "
            f"Choose a name that differs in more than letter case, or use {other_name!r}."
        )


def check_identity_names(concept_name: str, names: Any) -> None:
    """Refuse identity members of one concept whose names differ only in letter case, or that take the library's
    prefix (`ValueError`)."""
    seen: dict = {}
    for name in names:
        _refuse_library_name(name, f"The identity member name {name!r} of the concept {concept_name!r}")
        earlier = seen.setdefault(str(name).lower(), name)
        if earlier != name:
            raise ValueError(
                f"The identity members {earlier!r} and {name!r} of the concept {concept_name!r} differ only in letter "
                "case, and DuckDB does not tell such names apart: they would share one column."
            )


__all__ = ["check_concept_names", "check_identity_names", "check_member_name", "library_declarations"]
