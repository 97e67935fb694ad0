"""The values of `define_facts`, read as a `define` reads them: a NaN (a float's, NumPy's, a Decimal's) or pandas'
missing value is a missing value, read back as NULL, on this road as on every other."""

from __future__ import annotations

import decimal
from typing import Any


def _is_missing(value: Any) -> bool:
    if isinstance(value, float):
        return value != value
    if isinstance(value, decimal.Decimal):
        return value.is_nan()
    from .loader_helpers import as_host_scalar

    return type(value).__module__.split(".")[0] in ("numpy", "pandas") and as_host_scalar(value) is None


def without_missing_values(consequences: Any) -> tuple:
    """The facts ``consequences`` without the member facts of a missing value: such a fact states nothing (a rule
    derives no NULL), so the member reads back missing, as a define of it stores NULL."""
    from .member_call import PropertyReferenceCall

    return tuple(_creation_without_missing_members(cons) for cons in consequences
                 if not (isinstance(cons, PropertyReferenceCall) and _is_missing(cons.target)))


def _creation_without_missing_members(cons: Any) -> Any:
    """An entity creation's copy without its members given None, as a define stores no value for them: a rule's
    head cannot hold a bare None, and one such fact left every rule unsettled. Its identity fields are kept (a
    missing one is refused by the write as on every road); any other fact is unchanged, and the user's creation is
    left as it was."""
    import copy

    from .concept_helpers import EntityCreation

    if not isinstance(cons, EntityCreation):
        return cons
    keys = {str(key) for key in (getattr(cons._concept, "identify_by", None) or {})}
    missing = [name for name, value in cons._properties.items() if name not in keys and value is None]
    if len(missing) == 0:
        return cons
    kept = copy.copy(cons)
    kept._properties = {name: value for name, value in cons._properties.items() if name not in missing}
    return kept


def _decimal_member(member: Any) -> bool:
    from .types import resolve_sql_type

    try:
        return str(resolve_sql_type(getattr(member, "target_type", None))).upper().startswith("DECIMAL")
    except ValueError:
        return False


def with_decimals_as_text(consequences: Any) -> None:
    """Give a Decimal value of a DECIMAL member as its text, which the member's column reads with every digit: the
    rules union their facts' values, and DuckDB unites DECIMALs of different widths (a 28-digit whole number beside
    a 10-place fraction) as DOUBLEs, which lose digits."""
    from .concept_helpers import EntityCreation
    from .loader_helpers import get_concept_class
    from .member_call import PropertyReferenceCall

    for cons in consequences:
        if isinstance(cons, EntityCreation):
            concept = get_concept_class(cons)
            fields = cons._properties
            for name, value in list(fields.items()):
                member = concept.properties.get(name) if name in concept.properties else None
                if isinstance(value, decimal.Decimal) and value.is_finite() and _decimal_member(member):
                    fields[name] = str(value)
        elif isinstance(cons, PropertyReferenceCall) and isinstance(cons.target, decimal.Decimal) \
                and cons.target.is_finite() and _decimal_member(getattr(cons.prop_ref, "prop_obj", None)):
            cons.target = str(cons.target)
