"""A view concept (`model.define(Concept, query)`) takes no subtypes: its rows are its query's, so no subtype's
members could be its entities."""

from __future__ import annotations

from typing import Any

__all__ = ["is_view_concept", "refuse_view_parents", "refuse_view_with_subtypes"]

_ADVICE = (
    "A view concept's rows are its query's: it has no table a subtype's members could join. Narrow the rows with "
    "another view concept instead (model.define(Sub, query) with the query's conditions), or extend the concept "
    "the view reads its rows from."
)


def _is_view(model: Any, concept: Any) -> bool:
    views = getattr(model, "views", None) or {}
    return getattr(concept, "_concept_name", None) in views


def is_view_concept(model: Any, concept: Any) -> bool:
    """Answer whether ``concept`` is a view concept of ``model``: its rows are its query's, in no table of its own."""
    return _is_view(model, concept)


def refuse_view_parents(model: Any, name: str, extends: Any) -> None:
    """Refuse declaring the concept `name` as extending a view concept."""
    for parent in extends or ():
        if _is_view(model, parent):
            parent_name = parent._concept_name
            raise ValueError(
                f"Concept {name!r} cannot extend {parent_name!r}, a view concept (model.define({parent_name}, "
                f"query)). {_ADVICE}"
            )


def refuse_view_with_subtypes(model: Any, concept: Any) -> None:
    """Refuse making `concept` a view concept while another concept extends it."""
    name = concept._concept_name
    subtypes = sorted(
        other._concept_name for other in model._concepts.values()
        if any(parent is concept for parent in getattr(other, "extends", ()) or ())
    )
    if subtypes:
        raise ValueError(
            f"define({name}, query) would make {name!r} a view concept, but {', '.join(map(repr, subtypes))} "
            f"extend{'s' if len(subtypes) == 1 else ''} it. {_ADVICE}"
        )
