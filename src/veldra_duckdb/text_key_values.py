"""A whole number given to look up a text field (`Customer.lookup(code=1)`) names the entity whose text is the
number's, '1', as a creation of it stores: compared as a number, every stored text that reads as 1 ('01', '1.0',
' 1', '+1') would match, and a member fact would overwrite them all."""

from __future__ import annotations

from typing import Any

from .loader_helpers import as_host_scalar


def _holds_text(concept: Any, field: str) -> bool:
    role = (getattr(concept, "identify_by", None) or {}).get(field)
    if role is None:
        member = concept.properties.get(field) if field in concept.properties else None
        role = getattr(member, "target_type", None) if member is not None else None
    return getattr(role, "sql_type", None) == "VARCHAR"


def as_lookup_value(concept: Any, field: str, value: Any) -> Any:
    """``value`` as the lookup of the field ``field`` of ``concept`` compares it: a whole number for a text field
    as its text; any other value as it is."""
    host = as_host_scalar(value)
    if isinstance(host, int) and not isinstance(host, bool) and _holds_text(concept, field):
        return str(host)
    return value
