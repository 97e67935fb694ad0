"""Reads of node and model fields that never trigger a modelling object's member lookup or navigation."""

from __future__ import annotations

from typing import Any

_MISSING = object()


def own_field(obj: Any, name: str, default: Any = None) -> Any:
    """The field ``name`` of ``obj`` from its instance state or its class, else ``default``.

    Concepts, concept references and member references answer unknown attribute names with members or navigations;
    this read looks only where a real field lives.
    """
    state = getattr(obj, "__dict__", None)
    if state is not None and name in state:
        return state[name]
    attribute = getattr(type(obj), name, _MISSING)
    if attribute is _MISSING:
        return default
    getter = getattr(type(attribute), "__get__", None)
    return getter(attribute, obj, type(obj)) if getter is not None else attribute


def has_own_field(obj: Any, name: str) -> bool:
    """Whether ``obj`` carries the field ``name`` in its instance state or its class."""
    state = getattr(obj, "__dict__", None)
    if state is not None and name in state:
        return True
    return hasattr(type(obj), name)


def class_names(obj: Any) -> tuple[str, ...]:
    """The names of the classes along ``obj``'s class hierarchy (an is-a test by name, without importing them)."""
    return tuple(klass.__name__ for klass in type(obj).__mro__)
