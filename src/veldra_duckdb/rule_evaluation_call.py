"""The statement "SELECT vesk_evaluate_datalog_rules();" run through a model's connection: it evaluates every rule
of the model now, from scratch, and answers one row with one column of the same name holding a status text. A failed
evaluation raises, leaving the tables as they were."""

from __future__ import annotations

import re
from typing import Any

_CALL = re.compile(r"^\s*SELECT\s+vesk_evaluate_datalog_rules\s*\(\s*\)\s*;?\s*$", re.IGNORECASE)


def is_evaluation_call(text: str) -> bool:
    return _CALL.match(text) is not None


def evaluation_status(model: Any) -> str:
    """Evaluate the model's rules (all of them, whatever changed) and describe what was done."""
    rules = len(getattr(model, "datalog_rules", None) or ())
    model.datalog_dirty = True
    model._datalog_data_dirty = True  # evaluate every rule, not only the ones added since the last pass
    model.flush_and_evaluate()
    return f"evaluated {rules} rule{'' if rules == 1 else 's'}"


def answer_evaluation_call(con: Any, model: Any) -> Any:
    """The result of the call on the wrapped connection ``con``: one row holding the status."""
    status = evaluation_status(model)
    return con.execute("SELECT CAST(? AS VARCHAR) AS vesk_evaluate_datalog_rules", [status])
