"""The loaders' refusal of a number too large in magnitude for a Float member or key: DuckDB reads a whole number
or a text past the largest double as an infinity, so 10**400 would be stored as inf without a word. An infinity
given as a float is a value of its own and is written. Checked before anything is written."""

from __future__ import annotations

import decimal
import sys
from typing import Any

import pandas as pd

from .loader_helpers import as_host_scalar

_FLOAT_TYPES = frozenset({"DOUBLE", "FLOAT", "REAL", "FLOAT8", "FLOAT4"})
_LARGEST = decimal.Decimal(sys.float_info.max)


def float_type(concept: Any, field: str, member: Any) -> Any:
    """The floating-point SQL type a field of ``concept`` stores (a member's value, else an identity field), or
    None."""
    role = getattr(member, "target_type", None) if member is not None else None
    if role is None:
        role = (getattr(concept, "identify_by", None) or {}).get(field)
    sql_type = getattr(role, "sql_type", None)
    return sql_type if isinstance(sql_type, str) and sql_type.upper() in _FLOAT_TYPES else None


def _magnitude(value: Any) -> Any:
    """The exact magnitude of a whole number, a Decimal or a text that spells a number; None for anything else."""
    if isinstance(value, bool):
        return None
    try:
        if isinstance(value, int):
            return abs(decimal.Decimal(value))
        if isinstance(value, (decimal.Decimal, str)):
            number = decimal.Decimal(value.strip() if isinstance(value, str) else value)
            return abs(number) if number.is_finite() else None
    except (decimal.InvalidOperation, ValueError):
        return None
    return None


def _too_large(value: Any) -> bool:
    magnitude = _magnitude(as_host_scalar(value))
    return magnitude is not None and magnitude > _LARGEST


def refuse_double_overflow(value: Any, concept_name: str, field: str, sql_type: Any) -> None:
    """Raise ValueError when ``value`` (a literal or a series) holds a number past the range of the floating-point
    type ``sql_type``; nothing when ``sql_type`` is None."""
    if sql_type is None:
        return
    found = None
    if isinstance(value, pd.Series):
        found = next((as_host_scalar(item) for item in value if _too_large(item)), None)
    elif _too_large(value):
        found = as_host_scalar(value)
    if found is not None:
        shown = repr(found) if len(repr(found)) <= 60 else repr(found)[:57] + "..."
        raise ValueError(
            f"{concept_name}.{field} holds floating-point numbers ({sql_type}), but the load gives it {shown}, which "
            f"is out of range for {sql_type} (its largest magnitude is {sys.float_info.max!r}); nothing was written.")


def refuse_fact_double_overflow(rule: Any) -> None:
    """Raise ValueError when the member fact ``rule`` of define_facts gives a Float member a number past the range
    of a double: a fact travels as a rule's constant, which DuckDB reads as an infinity without a word."""
    from .loader_helpers import get_concept_class

    member = getattr(rule.prop_ref, "prop_obj", None)
    if member is None:
        return
    concept = get_concept_class(rule.prop_ref.concept_ref)
    name = getattr(concept, "_concept_name", None) or getattr(member, "source_concept_name", None) or "?"
    refuse_double_overflow(rule.target, name, member.name, float_type(None, member.name, member))


def refuse_creation_double_overflow(creation: Any) -> None:
    """The same refusal for each field of an entity creation of define_facts."""
    concept = creation._concept
    for field, value in creation._properties.items():
        sql_type = float_type(concept, field, concept.properties.get(field))
        refuse_double_overflow(value, concept._concept_name, field, sql_type)
