"""A rule program made ready to run: each rule's head and head-row SQL, the stored relations it reads (and how),
the strata of the relation dependency graph, and the refusals of programs that cannot be stratified."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any

from .datalog_heads import RuleHead, head_rows_sql, rule_head
from .datalog_prepare import prepare_rule
from .datalog_scc import graph_sccs

_TABLE_READ = re.compile(r'\b(?:FROM|JOIN)\s+"((?:[^"]|"")+)"', re.IGNORECASE)


@dataclass
class PlannedRule:
    rule: Any
    head: RuleHead
    compiled: Any  # the head-row SQL, or a call that compiles it when first asked for
    reads: dict = field(default_factory=dict)  # relation -> set of kinds ("normal", "negated", "aggregate")

    @property
    def sql(self) -> str:
        """The SQL listing the rows the rule derives."""
        if callable(self.compiled):
            self.compiled = self.compiled()
        return self.compiled

    @property
    def name(self) -> str:
        return rule_name(self.rule)

    @property
    def text(self) -> str:
        """The rule as the user wrote it, for messages."""
        from ..readable_text import rule_text

        return rule_text(self.rule)


@dataclass
class Stratum:
    relations: list
    rules: list
    recursive: bool


def rule_name(rule: Any) -> str:
    """The name a rule goes by in messages and in the dependency rows: "rule_" and its identity number."""
    return f"rule_{id(rule)}"


def tables_read(sql: str) -> set:
    """The tables a statement scans (quoted names after FROM or JOIN)."""
    return {match.group(1).replace('""', '"') for match in _TABLE_READ.finditer(sql)}


def member_relation(model: Any, member: Any) -> Any:
    """The stored relation a member read in a body lands on, or None for a member rules cannot write."""
    from ..relationship import Relationship
    from .path_rewrite import resolve_edge_fields

    if isinstance(member, Relationship) and getattr(member, "is_concept_to_concept", True):
        try:
            return ("set", resolve_edge_fields(member, model)[0])
        except Exception:
            return None
    concept = getattr(model, "_concepts", {}).get(getattr(member, "source_concept_name", None))
    if concept is None:
        return None
    if len(getattr(member, "extra_primitive_roles", None) or ()) > 0 and \
            getattr(member, "is_primitive_valued", False) is True:
        # A value kept per index lives in the rows of its value bridge, which rules write as a set of rows.
        bridge = member.bridge_for(concept._concept_name)
        if bridge is not None and getattr(bridge, "table_name", None) is not None:
            return ("set", bridge.table_name)
    return ("value", concept.table_name, getattr(member, "column_name", None) or member.name)


def member_label(member: Any) -> str:
    name = getattr(member, "name", None)
    return str(name) if name is not None else str(member)


def plan_rules(model: Any, rules: list, viewable: Any = ()) -> list:
    """Each rule with its head, its head-row SQL and the relations it reads.

    The head-row SQL of a rule whose head member is among ``viewable`` (relations an incremental view may keep, from
    rule bodies it compiles itself) is compiled when first asked for: rule evaluation asks only when no view keeps
    the relation after all."""
    planned = []
    later = {id(member) for member in viewable}
    for rule in rules:
        prepared = prepare_rule(rule)
        head = rule_head(model, head_consequence(prepared.consequences))
        if head.member is not None and id(head.member) in later:
            compiled = _compiled_when_asked(model, prepared, head)
        else:
            compiled = head_rows_sql(model, prepared, head)
        planned.append(PlannedRule(rule, head, compiled))
    written = {p.head.relation for p in planned}
    entity_tables = {relation[1]: relation for relation in written if relation[0] == "entities"}
    for p in planned:
        for member, kind in p.rule.body_properties:
            relation = member_relation(model, member)
            if relation is not None and relation in written:
                p.reads.setdefault(relation, set()).add(kind)
        for table in (tables_read(p.sql) if len(entity_tables) > 0 else ()):
            relation = entity_tables.get(table)
            if relation is not None:
                p.reads.setdefault(relation, set()).update(entity_read_kinds(p.rule, table))
    return planned


def _compiled_when_asked(model: Any, prepared: Any, head: RuleHead) -> Any:
    return lambda: head_rows_sql(model, prepared, head)


def entity_read_kinds(rule: Any, table: str) -> set:
    """How a rule's body reads the entities stored in ``table``: the kinds its references to concepts stored there
    are read with (a not-exists test over a subtype reads it negated), or a plain read when none names one."""
    kinds = {kind for concept, kind in getattr(rule, "body_concepts", ()) if concept.table_name == table}
    return kinds if len(kinds) > 0 else {"normal"}


def head_consequence(consequences: Any, merge: bool = False) -> Any:
    """The one consequence that is not a stated value of an entity creation among the consequences; with
    ``merge``, the stated values are first folded into their creations."""
    from ..concept_helpers import EntityCreation, PropertyFact

    creations = [c for c in consequences if isinstance(c, EntityCreation)]
    if merge:
        for cons in consequences:
            if isinstance(cons, PropertyFact) and any(cons.entity_creation is c for c in creations):
                cons.entity_creation._properties[cons.property_name] = cons.value
    for cons in consequences:
        if not isinstance(cons, PropertyFact) or not any(cons.entity_creation is c for c in creations):
            return cons
    raise ValueError("where(...).define(...) needs a consequence to derive; this rule has none.")


def mark_failing(error: BaseException, relations: Any) -> BaseException:
    """Note on ``error`` the relations of the stratum it stopped, unless a narrower step noted its own first: the rules
    the failure does not reach can then still be evaluated (see `datalog_left_out`)."""
    if getattr(error, "failing_relations", None) is None:
        try:
            error.failing_relations = list(relations)
        except AttributeError:
            pass  # an error that takes no attributes: what it stopped cannot be told, so every rule counts
    return error


def _relation_label(p: PlannedRule) -> str:
    """The name a relation goes by in refusals: its member's, or the concept whose entities the rule creates."""
    from ..concept_helpers import EntityCreation

    if p.head.member is not None:
        return member_label(p.head.member)
    for cons in p.rule.consequences:
        if isinstance(cons, EntityCreation):
            return str(cons._concept._concept_name)
    return p.head.table


def stratify(planned: list) -> list:
    """The strata of the program, each after the strata it reads; refuses recursion through negation."""
    relations = []
    for p in planned:
        if p.head.relation not in relations:
            relations.append(p.head.relation)
    edges: dict = {}
    for p in planned:
        for relation in p.reads:
            edges.setdefault(relation, set()).add(p.head.relation)
    components, recursive = graph_sccs(relations, edges)
    labels = {p.head.relation: _relation_label(p) for p in planned}
    strata = []
    for i, component in enumerate(components):
        inside = set(component)
        rules = [p for p in planned if p.head.relation in inside]
        for p in rules:
            for relation, kinds in p.reads.items():
                if relation in inside and "negated" in kinds:
                    raise mark_failing(ValueError(
                        "Non-stratifiable Datalog program detected: negation inside recursion cycle involving "
                        f"property/relationship '{labels[relation]}' and '{labels[p.head.relation]}'"
                    ), component)
        strata.append(Stratum(component, rules, i in recursive))
    return strata
