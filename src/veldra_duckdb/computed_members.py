"""Computed members: members given a value over their own concept's members by a model-level define without
conditions (``model.define(item.spend(item.cost * item.qty))``).

Queries compute such a member from its definition, so it answers from the current data; its stored column is kept
holding the same values. Every rule evaluation (which follows every write, on every road) brings the column up to
date after the rules have run, writing only the rows whose value changed, so reading the table and asking a query
give one answer.
"""

from __future__ import annotations

from typing import Any, NamedTuple

from .loader_helpers import quote_identifier


class ComputedMember(NamedTuple):
    """A member whose stored column follows its definition: the value's SQL over the concept's table, whose rows are
    matched on ``keys``."""

    member: Any
    definition: Any
    label: str
    table: str
    keys: tuple
    column: str
    value_sql: str

    @property
    def relation(self) -> tuple:
        """The stored relation it writes, named as rule heads name theirs."""
        return ("value", self.table, self.column)

    def rows_sql(self) -> str:
        """Each row's key and computed value, under the column's own name."""
        table = quote_identifier(self.table)
        keys = ", ".join(quote_identifier(key) for key in self.keys)
        return f"SELECT {keys}, {self.value_sql} AS {quote_identifier(self.column)} FROM {table} AS {table}"


def _kept(model: Any) -> dict:
    return model.__dict__.setdefault("_computed_members", {})


def remember(model: Any, computed: ComputedMember) -> None:
    """Keep ``computed``'s column following its definition from now on (replacing what the member had)."""
    _kept(model)[id(computed.member)] = computed


def forget(model: Any, member: Any) -> None:
    """The member's column no longer follows a definition (it was given a constant)."""
    _kept(model).pop(id(member), None)


def computed_members(model: Any) -> list:
    """The computed members whose definition is still the one their column follows; the others are forgotten."""
    kept = _kept(model)
    for key, computed in list(kept.items()):
        if getattr(computed.member, "definition", None) is not computed.definition:
            del kept[key]  # the member was given another definition (or none) since, outside a define
    return list(kept.values())


def refresh(model: Any, left_out: Any = frozenset()) -> None:
    """Bring every computed member's column up to date, except those whose relation is in ``left_out``.

    Raises ``ValueError`` naming the member when its value cannot be computed on the current data; the failure carries
    the member's relation (``failing_relations``) so that the other members and rules can still be evaluated.
    """
    from .compiler.datalog_derived_rows import update_values

    for computed in computed_members(model):
        if computed.relation in left_out:
            continue
        match = " AND ".join(f"t.{quote_identifier(key)} IS NOT DISTINCT FROM c.{quote_identifier(key)}"
                             for key in computed.keys)
        try:
            update_values(model.con, computed.table, f"({computed.rows_sql()}) AS c", match, [computed.column])
        except Exception as exc:
            import duckdb

            if isinstance(exc, duckdb.InterruptException):
                raise
            refusal = ValueError(f"The computed member '{computed.label}' could not be brought up to date on the "
                                 f"current data, so the evaluation was refused and nothing was written: {exc}")
            refusal.failing_relations = [computed.relation]
            raise refusal from exc
