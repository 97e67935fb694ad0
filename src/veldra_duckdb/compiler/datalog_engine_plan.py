"""The engine's plan of the registered rules: the rules are registered at the catalog resync, the engine stratifies
them from its own dependency graph (refusing recursion through negation, and aggregation inside recursion without a
semiring, before anything is written) and returns the statements of each stratum it can write alone: one statement
listing every row of a link relation at the fixpoint, one listing a member's values at the fixpoint, or a round over a
member's values (set up a temporary table of folded values, change the differing ones, clean up) that is repeated
while it changes rows. The driver runs those
statements in its own unit; the other strata keep the driver's own evaluation."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

PLAN_SQL = ("SELECT stratum, action, rules, relations, target_table, statement, repeat "
            "FROM vesk_evaluate_datalog_rules() ORDER BY stratum")
_REFUSAL = "Non-stratifiable Datalog program detected"


@dataclass
class EngineStratum:
    """A stratum the engine writes: its table, and the statement listing its rows, or the statement listing its
    values at the fixpoint (key "k", value "v", round "r"; the round limit as parameter), or the statements of one
    round over its values (repeated while the "change" statements change rows when ``repeat``)."""

    table: str
    rows: Any = None
    values: Any = None
    setup: list = field(default_factory=list)
    change: list = field(default_factory=list)
    cleanup: list = field(default_factory=list)
    repeat: bool = False


def register_rules(model: Any) -> None:
    """Bring the engine's rules up to date: a full resync when the model's rules (or their semirings) differ from
    those registered."""
    from .catalog_sync import sync_catalog_to_cpp
    from .datalog_catalog_sync import registered_rules, registration_key

    current = registration_key(registered_rules(model))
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
    planned: dict = {}
    for _stratum, action, rules, _relations, table, statement, repeat in rows:
        if action == "library" or statement is None:
            continue
        stratum = planned.setdefault(frozenset(rules.split(",")), EngineStratum(table, repeat=bool(repeat)))
        if action in ("rows", "values"):
            setattr(stratum, action, statement)
        else:
            getattr(stratum, action).append(statement)
    return planned
