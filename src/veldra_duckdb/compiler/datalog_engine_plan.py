"""The engine's plan of the registered rules: the rules are registered at the catalog resync, the engine stratifies
them from its own dependency graph (refusing recursion through negation, and aggregation inside recursion without a
semiring, before anything is written) and returns, for each stratum it can write alone, the one statement that lists
every row its relation holds at the fixpoint. The driver runs those statements in its own unit; the other strata keep
the driver's own evaluation."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

PLAN_SQL = "SELECT stratum, action, rules, relations, target_table, statement FROM vesk_evaluate_datalog_rules()"
_REFUSAL = "Non-stratifiable Datalog program detected"


@dataclass(frozen=True)
class EngineStratum:
    """A stratum the engine writes: the table its statement fills, and the statement."""

    table: str
    statement: str


def register_rules(model: Any) -> None:
    """Bring the engine's rules up to date: a full resync when the model's rules (or their semirings) differ from
    those registered."""
    from .catalog_sync import sync_catalog_to_cpp
    from .datalog_catalog_sync import registration_key

    current = registration_key(list(model.datalog_rules))
    sync_catalog_to_cpp(model, force=getattr(model, "_datalog_registered_rules", None) != current)


def engine_strata(model: Any) -> dict:
    """The strata the engine writes, keyed by the frozenset of their rule names; empty when the engine has no plan.

    A refusal of the program by the engine is raised as ValueError with the engine's sentence.
    """
    register_rules(model)
    try:
        rows = model.con.execute(PLAN_SQL).fetchall()
    except Exception as exc:
        message = str(exc)
        if _REFUSAL in message:
            raise ValueError(message[message.index(_REFUSAL):]) from None
        return {}
    planned = {}
    for _stratum, action, rules, _relations, table, statement in rows:
        if action == "rows" and statement is not None:
            planned[frozenset(rules.split(","))] = EngineStratum(table, statement)
    return planned
