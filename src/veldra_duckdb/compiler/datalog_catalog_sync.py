"""Rule registration: every rule with a body reaches the engine as one rule AST (its head nodes, its body query and
the semiring of its head member), registered by name at each catalog resync.

Rule AST:      "[22," name ",," head body semiring "]"
Semiring node: "[24," name "," add_op ",[6," mult_op "," weight "][5,zero_literal," zero "][5,p_stable," n "]
               [5,absorptive," 0|1 "]]"
"""

from __future__ import annotations

from typing import Any

from .ast_text import escape
from .datalog_program import rule_name

REGISTER_RULE_SQL = "SELECT vesk_register_datalog_rule(?, ?);"


def semiring_node(semiring: Any) -> str:
    """The semiring node of ``semiring``; every field is read with a default."""
    name = getattr(semiring, "name", None)
    name = str(semiring if name is None else name).lower()
    add_op = getattr(semiring, "add_op", None) or "MIN"
    mult_op = getattr(semiring, "mult_op", None) or "+"
    weight = getattr(semiring, "weight_prop", None) or "weight"
    getter = getattr(semiring, "get_sql_zero", None)
    zero = str(getter()) if callable(getter) else ""
    p_stable = getattr(semiring, "p_stable", None)
    absorptive = "1" if getattr(semiring, "absorptive", False) is True else "0"
    return (f"[24,{escape(name)},{escape(str(add_op))},[6,{escape(str(mult_op))},{escape(str(weight))}]"
            f"[5,zero_literal,{escape(zero)}][5,p_stable,{'' if p_stable is None else escape(str(p_stable))}]"
            f"[5,absorptive,{absorptive}]]")


def _rule_semiring(consequences: list) -> Any:
    for consequence in consequences:
        prop_ref = getattr(consequence, "prop_ref", None)
        member = getattr(prop_ref, "prop_obj", None) if prop_ref is not None else None
        semiring = getattr(member, "semiring", None) if member is not None else None
        if semiring is not None:
            return semiring
    return None


def registration_key(rules: list) -> list:
    """What the registered ASTs depend on beyond the rules themselves: each rule with its semiring."""
    return [(id(rule), id(_rule_semiring(list(rule.consequences)))) for rule in rules]


def rule_ast(rule: Any) -> str:
    """The rule AST of ``rule`` as it is registered with the engine: the head written from the prepared rule's
    clean consequences, then its body (with the head variables' path traversals as filters), then the semiring."""
    from .ast_serializer import serialize_node
    from .ast_serializer_query import serialize_query
    from .datalog_prepare import prepare_rule

    prepared = prepare_rule(rule, lambda consequences: "".join(serialize_node(c) for c in consequences))
    semiring = _rule_semiring(prepared.consequences)
    semiring_text = "" if semiring is None else semiring_node(semiring)
    return f"[22,{escape(rule_name(rule))},,{prepared.head_text}{serialize_query(prepared.query)}{semiring_text}]"


def registered_rules(model: Any) -> list:
    """The rules the engine is told about: all but those whose relation the incremental-view bridge keeps."""
    from .datalog_fivm_eligibility import get_fivm_eligible_relations

    kept = get_fivm_eligible_relations(model)
    rules = list(model.datalog_rules)
    if len(kept) == 0:
        return rules
    kept_ids = {id(member) for member in kept}
    return [rule for rule in rules if all(id(member) not in kept_ids for member in rule.head_properties)]


def sync_datalog_rules(model: Any) -> None:
    """Register the model's rules with the engine (but those the bridge keeps aside); a rule that fails is left out
    of the engine's plan, with a warning (`RuntimeWarning`) that names it and says why."""
    registered = []
    for rule in registered_rules(model):
        try:
            text = rule_ast(rule)
            if _holds_a_flag_head(rule, text):
                registered.append(rule)  # the library's own evaluation writes it: nothing to register
                continue
            model.con.execute(REGISTER_RULE_SQL, (rule_name(rule), text)).fetchall()
        except Exception as exc:
            import duckdb

            if isinstance(exc, duckdb.InterruptException):
                raise
            import warnings

            from ..model_errors import told_in_model_terms
            from ..readable_text import rule_text

            warnings.warn(f"The rule {rule_text(rule)} could not be registered with the engine, so the engine's "
                          f"plan leaves it out and the library's own evaluation derives it: "
                          f"{told_in_model_terms(model, exc)}", RuntimeWarning, stacklevel=2)
            continue
        registered.append(rule)
    model._datalog_registered_rules = registration_key(registered)


def _holds_a_flag_head(rule: Any, text: str) -> bool:
    """Whether the rule AST ``text`` of ``rule`` has a flag for its head (a relationship of one concept, stored as a
    boolean column, read as ``coalesce(flag = true, false)``): the engine takes no such head, and the library's own
    evaluation writes it."""
    return text.startswith(f"[22,{escape(rule_name(rule))},,[6,coalesce,")
