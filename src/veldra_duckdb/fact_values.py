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

    return tuple(cons for cons in consequences
                 if not (isinstance(cons, PropertyReferenceCall) and _is_missing(cons.target)))
