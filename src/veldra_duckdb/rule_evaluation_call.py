"""The statement "SELECT vesk_evaluate_datalog_rules();" run through a model's connection: it evaluates every rule
of the model now, from scratch, and answers one row with one column of the same name holding a status text. A failed
evaluation raises, leaving the tables as they were."""

from __future__ import annotations

import re
from typing import Any

_CALL = re.compile(
    r'^\s*SELECT\s+vesk_evaluate_datalog_rules\s*\(\s*\)(?:\s+(?:AS\s+)?(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*)))?'
    r"\s*;?\s*$",
    re.IGNORECASE,
)
_NAME = "vesk_evaluate_datalog_rules"


def is_evaluation_call(text: str) -> bool:
    return evaluation_call_alias(text) is not None


def evaluation_call_alias(text: str) -> str | None:
    """The column name the call's answer goes under (the function's own name unless the call gives another), or
    None when `text` is not the call alone."""
    m = _CALL.match(text)
    if m is None:
        return None
    if m.group(1) is not None:
        return m.group(1).replace('""', '"')
    return m.group(2) if m.group(2) is not None else _NAME


_NO_SETTING = object()


def evaluation_status(model: Any) -> str:
    """Evaluate the model's rules (all of them, whatever changed, even with automatic evaluation switched off) and
    describe what was done."""
    if getattr(model, "_deferring_evaluation", False) or getattr(model, "_evaluating_datalog", False):
        raise RuntimeError("SELECT vesk_evaluate_datalog_rules(); cannot run while the model is writing a rule's data "
                           "or evaluating its rules; no rule was evaluated.")
    rules = len(getattr(model, "datalog_rules", None) or ())
    setting = model.__dict__.get("auto_evaluate_rules", _NO_SETTING)
    model.auto_evaluate_rules = True
    try:
        from .compiler.datalog_fivm_bridge import rebuild_views, views_reading

        model.datalog_dirty = True
        model._datalog_data_dirty = True  # evaluate every rule, not only the ones added since the last pass
        rebuild_views(model, views_reading(model, None))  # and build every kept view afresh from its tables
        model.flush_and_evaluate()
    finally:
        if setting is _NO_SETTING:
            del model.auto_evaluate_rules
        else:
            model.auto_evaluate_rules = setting
    return f"evaluated {rules} rule{'' if rules == 1 else 's'}"


def answer_evaluation_call(con: Any, model: Any, alias: str = _NAME) -> Any:
    """The result of the call on the wrapped connection ``con``: one row holding the status, in the column `alias`."""
    from .loader_helpers import quote_identifier

    status = evaluation_status(model)
    return con.execute("SELECT CAST(? AS VARCHAR) AS " + quote_identifier(alias), [status])
