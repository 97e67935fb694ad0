"""After an evaluation refused on the data: the rules the failure reaches, and the evaluation of all the others.

The failing stratum's relations are out of date, and so is whatever is computed from them: a rule that reads one of
them (by the relations it reads, by the engine's dependency rows, or by any mention in its SQL), a rule that writes a
relation such a rule writes (a relation is rebuilt from all of its writers), and a computed member whose value reads
one. That closure is left as it is; every other rule and computed member is evaluated, so what they derive is up to
date.
"""

from __future__ import annotations

from typing import Any

import duckdb

# Each attempt that fails in a stratum of its own adds that stratum to what is left out; a program has few strata
# that fail independently, and past this many the whole program counts as out of date.
_MOST_ATTEMPTS = 8


def evaluate_rules_left_by_failure(model: Any, failing: Any) -> Any:
    """Evaluate every rule and computed member a failure of the relations ``failing`` does not reach.

    Returns the relations left out of date, each with the name it goes by in messages, or None when they cannot be
    told (the failure's relations are not the program's, the program cannot be planned, or the others fail too).
    """
    from .datalog_compiler import held_off

    if held_off(model) or getattr(model, "_evaluating_datalog", False):
        return None
    # As during any evaluation, the statements below settle nothing before them.
    model._evaluating_datalog = True
    try:
        return _evaluate_around(model, set(failing))
    finally:
        model._evaluating_datalog = False


def _evaluate_around(model: Any, failing: set) -> Any:
    from .datalog_compiler import evaluate_rules_in_part, infer_semirings_and_verify_stratification
    from .datalog_program import Stratum, plan_rules, stratify

    strata = stratify(plan_rules(model, list(model.datalog_rules)))
    for _ in range(_MOST_ATTEMPTS):
        left = _left_out(model, strata, failing)
        if left is None:
            return None
        rules, unsettled = left
        kept = [Stratum(s.relations, [p for p in s.rules if id(p.rule) not in rules], s.recursive) for s in strata]
        kept = [stratum for stratum in kept if len(stratum.rules) > 0]
        try:
            kept = infer_semirings_and_verify_stratification(model, kept)
            evaluate_rules_in_part(model, (strata, kept, frozenset(unsettled)))
            return unsettled
        except duckdb.InterruptException:
            raise
        except Exception as exc:
            more = getattr(exc, "failing_relations", None)
            if more is None or set(more) <= failing:
                return None
            failing |= set(more)
    return None


def _left_out(model: Any, strata: list, failing: set) -> Any:
    """(the ids of the rules the failure reaches, {relation: name} of every relation left out of date), or None when
    no failing relation is one the program or a computed member writes."""
    from ..computed_members import computed_members
    from ..sql_reads import read_names, view_statements
    from .datalog_affected import _affected_rule_names as affected_rule_names

    planned = [p for stratum in strata for p in stratum.rules]
    computed = computed_members(model)
    if not any(p.head.relation in failing for p in planned) and not any(c.relation in failing for c in computed):
        return None
    views = view_statements(model)
    reads = {id(p.rule): read_names(model, p.sql, views) for p in planned}
    computed_reads = {id(c): read_names(model, c.rows_sql(), views) for c in computed}
    unsettled = {relation: _relation_label(model, relation, planned, computed) for relation in failing}
    left: set = set()
    grown = True
    while grown:
        grown = False
        engine_names = affected_rule_names(model, [p.name for p in planned if id(p.rule) in left]) if left else None
        for p in planned:
            if id(p.rule) in left:
                continue
            if (p.head.relation in unsettled or (engine_names is not None and p.name in engine_names)
                    or any(relation in unsettled for relation in p.reads)
                    or any(reads[id(p.rule)].reads_relation(relation) for relation in unsettled)):
                left.add(id(p.rule))
                unsettled.setdefault(p.head.relation, _relation_label(model, p.head.relation, planned, computed))
                grown = True
        for c in computed:
            if c.relation not in unsettled and any(computed_reads[id(c)].reads_relation(r) for r in unsettled):
                unsettled[c.relation] = c.label
                grown = True
    return left, unsettled


def _relation_label(model: Any, relation: tuple, planned: list, computed: list) -> str:
    for c in computed:
        if c.relation == relation:
            return c.label
    for p in planned:
        if p.head.relation == relation:
            return head_label_of(model, p.head)
    return label_of_table(model, relation)


def head_label_of(model: Any, head: Any) -> str:
    """The name a rule head's relation goes by in messages: "<Concept>.<member>" for a member or a relationship, the
    concept for created entities."""
    from .datalog_head_checks import head_label

    if head.kind == "value":
        return head_label(head, head.columns[-1])
    member = head.member
    if member is not None:
        concept = getattr(member, "source_concept_name", None)
        return f"{concept}.{member.name}" if concept else str(member.name)
    return label_of_table(model, head.relation)


def label_of_table(model: Any, relation: tuple) -> str:
    """A relation named after its storage: the concept whose table holds it, else the table (and the column)."""
    for concept in getattr(model, "concepts", None) or []:
        if str(concept.table_name).lower() == str(relation[1]).lower():
            return f"{concept._concept_name}.{relation[2]}" if relation[0] == "value" else concept._concept_name
    return ".".join(str(part) for part in relation[1:])
