"""The refusal of a member fact whose value no load can write: a tuple for a member of one value, a dict, a set, a
complex number or an object of no kind the loaders know. Each load case writes the values it recognises, so such a
value would otherwise pass every case and the define would return having written nothing."""

from __future__ import annotations

import datetime
from typing import Any

import numpy as np
import pandas as pd

from .loader_helpers import _WRITABLE_SCALARS, as_host_scalar

# Values a member fact may carry besides writable scalars: lists (a list lookup's values, a list member's value),
# NumPy date-times, and the library's own nodes (entities, lookups, frame columns, expressions).
_KNOWN_VALUES = (list, np.ndarray, pd.Series, pd.Index, np.datetime64, np.timedelta64, datetime.datetime)
_REFUSED = (dict, set, frozenset, complex)


def _is_library_object(value: Any) -> bool:
    return type(value).__module__.split(".")[0] == "veldra_duckdb"


def _pairs_its_ends(member: Any) -> bool:
    """Whether a tuple target of the member's calls holds its ends (a target and index values or a weight) rather
    than one value."""
    return (bool(getattr(member, "is_concept_to_concept", False))
            or len(list(getattr(member, "extra_primitive_roles", None) or ())) > 0
            or getattr(member, "value_type", None) is not None)


def refuse_unwritable_member_value(rule: Any, subject: str) -> None:
    """Raise TypeError, before anything is written, when the member fact ``rule`` gives a value no load writes."""
    member = getattr(rule.prop_ref, "prop_obj", None)
    value = rule.target
    name = rule.prop_ref._name
    if isinstance(value, tuple):
        from .member_reference import PropertyReference

        # A call's own ends travel as a tuple too (Member(source, value), e.member(Concept.new(...), value), a member
        # that pairs a target with index values or a weight): a tuple of plain values alone is the user's.
        # An empty tuple states a flag, e.vip(()).
        if len(value) == 0 or not isinstance(rule.prop_ref, PropertyReference) or _pairs_its_ends(member) \
                or any(_is_library_object(item) for item in value):
            return
        kind = "a tuple"
    else:
        host = as_host_scalar(value)
        if host is None or isinstance(host, (*_WRITABLE_SCALARS, *_KNOWN_VALUES)):
            return
        if _is_library_object(value) and not isinstance(value, _REFUSED):
            return
        kind = f"a {type(value).__name__}"
    raise TypeError(
        f"{subject} gives {name!r} {kind}, {value!r}, which it cannot store: a member takes one value (a number, a "
        f"text, a truth value, a date or time, None) or an entity. Nothing of the define was written. Give one value; "
        f"for several entities' values, a list beside a list lookup or a frame's column (model.data(...)).")
