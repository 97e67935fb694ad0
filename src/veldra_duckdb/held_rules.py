"""Pending defines that failed when rules were settled before a statement: held, reported, and kept out of the way.

A define whose rule head waits for the next settle (a frame-driven `Order.new(..., customer=Customer.lookup(...))`)
is written before whatever statement comes next, which is rarely its own. When it fails there, nothing of it is
stored; it stays queued but held: settling before later statements passes over it (it would only fail again and
stop statements that do not need it), the user is warned once, and a query that reads what it writes is refused
with its error rather than answered without its rows. `model.flush_pending_rules()` tries held defines again;
`model.flush_pending_rules("skip")` drops those that still fail.
"""

from __future__ import annotations

import warnings
from typing import Any

_ADVICE = ("Once its data are fixed, model.flush_pending_rules() writes it; model.flush_pending_rules('skip') drops "
           "it.")


def is_held(rule_builder: Any) -> bool:
    return getattr(rule_builder, "failure", None) is not None


def warn_user(message: str) -> None:
    """A ``RuntimeWarning`` pointing at the user's line: the first caller outside this package."""
    import os
    import sys

    package = os.path.dirname(os.path.abspath(__file__))
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package + os.sep):
        frame = frame.f_back
        level += 1
    warnings.warn(message, RuntimeWarning, stacklevel=level)


def hold(rule_builder: Any, error: BaseException) -> None:
    """Mark a pending define as failed with ``error`` and warn of it (once per define and error text)."""
    rule_builder.failure = error
    warn_user(held_message(rule_builder))


def release(rule_builder: Any) -> None:
    rule_builder.failure = None


def describe(rule_builder: Any) -> str:
    """The define as the user wrote it: `model.define(Order.new(id=df_1.id, ...))`."""
    return describe_define(getattr(rule_builder, "consequences", None) or [])


def describe_define(consequences: Any) -> str:
    """`model.define(...)` of ``consequences`` as the user wrote them."""
    from .readable_text import readable

    return "model.define(" + ", ".join(readable(item, 160) for item in list(consequences)) + ")"


def held_message(rule_builder: Any) -> str:
    return (f"{describe(rule_builder)} could not be written, and nothing of it was stored: {rule_builder.failure} "
            f"It is set aside: statements and queries that do not read what it writes run without it. {_ADVICE}")


def held_rules(model: Any) -> list:
    return [rule for rule in getattr(model, "_pending_rules", None) or [] if is_held(rule)]


def waiting_rules(model: Any) -> bool:
    """Whether a pending define waits that is not held."""
    return any(not is_held(rule) for rule in getattr(model, "_pending_rules", None) or [])


def written_concepts(rule_builder: Any) -> list:
    """The concepts whose rows or members the define writes (its heads), each once."""
    from .concept import Concept, ConceptReference

    found: dict = {}
    for consequence in getattr(rule_builder, "consequences", None) or []:
        for head in _heads(consequence):
            concept = head.concept if isinstance(head, ConceptReference) else head
            if isinstance(concept, Concept):
                found.setdefault(id(concept), concept)
    return list(found.values())


def _heads(consequence: Any) -> list:
    kind = type(consequence).__name__
    if kind == "EntityCreation":
        return [consequence._concept]
    if kind == "PropertyReferenceCall":
        return [consequence.prop_ref.concept_ref]
    if kind == "RelationshipCall":
        return list(consequence.args[:1])
    if kind in ("Expression", "PropertyDefinition"):
        # The member side is an expression, which refuses a truth test: `or` would raise on it.
        left = getattr(consequence, "left", None)
        if left is None:
            left = getattr(consequence, "prop_ref", None)
        return [getattr(left, "concept_ref", None)]
    return []


def refuse_query_over_held_rules(model: Any, query: Any) -> None:
    """Refuse ``query`` when it reads a concept a held define writes: without that define its answer is short."""
    from .requirement_checks import concepts_read, touches

    held = held_rules(model)
    if len(held) == 0:
        return
    read = concepts_read(query)
    for rule_builder in held:
        written = written_concepts(rule_builder)
        if touches(written if len(written) > 0 else None, read):
            raise ValueError(
                f"This query reads what {describe(rule_builder)} writes, and that define could not be written: "
                f"{rule_builder.failure} {_ADVICE}")
