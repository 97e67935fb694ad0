"""Objects a model-level `define` or `require` hands back for completion, and a frame-data predicate."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import pandas as pd

from .node_dispatch import is_exactly


class RuleBuilder:
    """A rule head defined on the model, pending until completed with ``where`` or settled bodiless."""

    def __init__(self, model: Any, consequences: tuple) -> None:
        self.model = model
        self.consequences = consequences
        self.failure = None  # the error of a failed attempt to write it, while it is held (see held_rules)
        from .transaction_belongings import open_transaction_mark

        # A define made inside a transaction goes with it: dropped, if still queued, when it is rolled back.
        self.made_in_transaction = open_transaction_mark(getattr(model, "con", None))
        if not hasattr(model, "_pending_rules"):
            model._pending_rules = []
        model._pending_rules.append(self)
        from .defines_at_exit import remember_unwritten_work

        remember_unwritten_work(model)

    def where(self, *filters: Any) -> Any:
        """Define the consequences under exactly these filters; returns the model."""
        from .query import Query

        pending = getattr(self.model, "_pending_rules", None)
        if pending is not None and self in pending:
            pending.remove(self)
        Query(self.model, list(filters)).define(*self.consequences)
        return self.model


class RequirementWrapper:
    """A registered requirement that can be narrowed to a scope or followed by another."""

    def __init__(self, model: Any, req_tuple: tuple) -> None:
        self.model = model
        self.req_tuple = req_tuple

    def require(self, first: Any, second: Any = None, name: Any = None) -> Any:
        """Declare a further, separate requirement on the model."""
        return self.model.require(first, second, name)

    def where(self, *filters: Any) -> "RequirementWrapper":
        """Narrow the requirement's violation query by ``filters`` and register it again."""
        name, _condition, violation_query = self.req_tuple
        from .query import Query
        from .ranking_conditions import refuse_windows_in_requirement_scope

        refuse_windows_in_requirement_scope(filters)
        if not isinstance(violation_query, Query):
            return self
        if "_original_filters" not in vars(violation_query):
            violation_query._original_filters = list(violation_query.filters)
        violation_query.filters.extend(filters)
        violation_query._prescriptive_filters = list(violation_query.filters)
        sql = _scoped_violation_sql(self.model, _condition, violation_query)
        self.model.constraints[name] = sql
        try:
            self.model.con.execute("SELECT vesk_register_constraint(?, ?)", (name, sql)).fetchall()
        except Exception:
            pass  # stored above; the next catalog resync registers it again
        return self


def _scoped_violation_sql(model: Any, condition: Any, violation_query: Any) -> str:
    """The violation SQL of a requirement once ``violation_query`` carries its scope.

    An aggregate condition keeps an empty query that only collects the connecting filters: its own SQL lists the
    joined rows, violated or not, so the violation SQL is built again from the condition with those filters.
    """
    from .requirement_violation import has_aggregate

    if not hasattr(type(condition), "to_sql") and has_aggregate(condition):
        from .requirement_violation import build_violation_sql

        try:
            return build_violation_sql(model, condition, violation_query)[0]
        except ValueError:
            pass  # a scope attached in several calls joins its concepts only at the last; the check refuses until then
    return violation_query.to_sql()


def _carries_wrapper(value: Any) -> bool:
    return getattr(value, "wrapper", None) is not None


def has_dataframe_wrapper(expr: Any) -> bool:
    """Whether an expression tree carries data taken from a data frame."""
    if expr is None:
        return False
    if isinstance(expr, (pd.DataFrame, pd.Series)):
        return True
    if isinstance(expr, (list, tuple)):
        return any(has_dataframe_wrapper(item) for item in expr)
    if isinstance(expr, Mapping):
        return any(has_dataframe_wrapper(value) for value in expr.values())
    if _carries_wrapper(expr):
        return True
    if is_exactly(expr, "ConceptReference"):
        lookup = getattr(expr, "lookup_fields", None)
        if not lookup:
            return False
        return any(isinstance(v, (pd.DataFrame, pd.Series)) or _carries_wrapper(v) for v in lookup.values())
    if is_exactly(expr, "EntityCreation"):
        return any(has_dataframe_wrapper(value) for value in expr._properties.values())
    if is_exactly(expr, "PropertyReferenceCall"):
        return has_dataframe_wrapper(expr.target) or has_dataframe_wrapper(expr.prop_ref.concept_ref)
    if is_exactly(expr, "RelationshipCall"):
        return any(has_dataframe_wrapper(arg) for arg in expr.args)
    if is_exactly(expr, "Expression"):
        return has_dataframe_wrapper(expr.left) or has_dataframe_wrapper(expr.right)
    return False
