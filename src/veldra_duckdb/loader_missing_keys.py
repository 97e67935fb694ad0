"""The loaders' refusal of an entity creation without a value for a field of its identity: a missing key (None, NaN)
names no entity, and the database would only say that a NOT NULL constraint failed. Checked before anything is
written."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from .loader_helpers import is_column_reference, quote_identifier, source_of


def _message(concept_name: str, field: str, given: str) -> str:
    return (f"{concept_name}.new({field}=...) is given {given}; a missing value names no {concept_name}, so "
            f"nothing was written. Give every entity a value of {field} (drop the rows without one, for example with "
            "frame.dropna(subset=[...])).")


def _is_missing_scalar(value: Any) -> bool:
    """Whether ``value`` is None, NaN, ``pd.NA`` or ``pd.NaT`` (a modelling object is none of them)."""
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    return isinstance(value, (float, np.floating)) and value != value


def refuse_missing_key(model: Any, value: Any, concept_name: str, field: str) -> None:
    """Raise ValueError when ``value``, the value of the identity field ``field`` of a ``concept_name`` creation (a
    literal, a series, or a column of a frame or table), is missing for an entity."""
    if is_column_reference(value):
        column = quote_identifier(value.name)
        missing = model.con.execute(
            f"SELECT count(*) FROM {source_of(model, value.wrapper)} WHERE {column} IS NULL").fetchone()[0]
        if missing > 0:
            rows = "row" if missing == 1 else "rows"
            raise ValueError(_message(concept_name, field, f"no value in {missing} {rows} of the column {value.name!r}"))
        return
    if isinstance(value, pd.Series):
        if value.isna().any():
            raise ValueError(_message(concept_name, field, "a missing value in the series"))
        return
    if _is_missing_scalar(value):
        raise ValueError(_message(concept_name, field, f"{value!r}"))
