"""Which recursive relations the incremental-view bridge keeps, and what it needs to know about each.

Two shapes are kept: a relationship stored in a join table and defined by one recursive rule plus any number of base
rules, with no aggregation (reachability), and a scalar property whose one recursive rule carries a number along a
join-table relationship, weighted by a numeric column of that join table, under the tropical or the real semiring
(shortest distances), with constant base rules (its test is in `datalog_fivm_weighted_shape`). Either is kept only
when everything its rules read keeps in step with its view: stored data no rule writes, or a relation another view
keeps. Anything else stays with rule evaluation: every test here leaves a relation out on a mismatch and raises
nothing of its own.
"""

from __future__ import annotations

from typing import Any


# -- the dependency graph of the rules, members keyed by identity -------------------------------------------------


class RuleGraph:
    """The members the rules read and write, the rules defining each, and the negated and aggregate reads."""

    def __init__(self, rules: list) -> None:
        from .datalog_scc import graph_sccs

        self.members: dict = {}
        self.defining: dict = {}
        self.successors: dict = {}
        self.negated: set = set()
        self.aggregated: set = set()
        for rule in rules:
            for head in rule.head_properties:
                self.members[id(head)] = head
                self.defining.setdefault(id(head), []).append(rule)
            for body, kind in rule.body_properties:
                self.members.setdefault(id(body), body)
                for head in rule.head_properties:
                    self.successors.setdefault(id(body), set()).add(id(head))
                    if kind == "negated":
                        self.negated.add((id(body), id(head)))
                    elif kind == "aggregate":
                        self.aggregated.add((id(body), id(head), id(rule)))
        self.components, _recursive = graph_sccs(list(self.members), self.successors)

    def rules_of(self, member: Any) -> list:
        return list(self.defining.get(id(member), ()))


class DerivedRelations:
    """The stored relations the rules write, and whether what a relation's rules read is kept in step with its view.

    A view follows the writes made to the tables it reads as they are made. Rule evaluation writes the relations it
    derives after the bridge has copied the views back, so a view over such a relation would lag it (or never see
    it); only a relation another view keeps, copied back earlier in the same pass, reaches it in time.
    """

    def __init__(self, model: Any, written: set) -> None:
        self.model = model
        self.values = {relation for relation in written if relation[0] == "value"}
        self.row_tables = {relation[1] for relation in written if relation[0] != "value"}

    @classmethod
    def of(cls, model: Any, rules: list) -> Any:
        """The relations ``rules`` write, or None when a rule's head cannot be told (evaluation reports it)."""
        from .datalog_heads import rule_head
        from .datalog_program import head_consequence

        written = set()
        for rule in rules:
            try:
                written.add(rule_head(model, head_consequence(rule.consequences)).relation)
            except Exception:
                return None
        return cls(model, written)

    def read_in_step(self, member: Any, rules: list, kept: list) -> bool:
        """Whether every derived relation the rules of ``member`` read is ``member``'s own or kept by a view of
        ``kept`` (relations copied back before it): no entities rules create, no relation rules evaluate."""
        own = self._stored(member)
        in_step = set(own)
        for other in kept:
            in_step |= self._stored(other)
        for rule in rules:
            read = set(self._entity_tables(rule))
            for body, _kind in rule.body_properties:
                read |= self._stored(body)
            if any(self._derived(stored) and stored not in in_step for stored in read):
                return False
        return True

    def _derived(self, stored: Any) -> bool:
        return stored in self.values or stored in self.row_tables

    def _stored(self, member: Any) -> set:
        """Where a member's rows or values are stored: its relation and, for rows, its tables."""
        from .datalog_program import member_relation

        relation = member_relation(self.model, member)
        stored = set()
        if relation is not None:
            stored.add(relation if relation[0] == "value" else relation[1])
        table = getattr(getattr(member, "mapped_to", None), "table_name", None)
        if table is not None:
            stored.add(table)
        return stored

    def _entity_tables(self, rule: Any) -> set:
        """The concept tables a rule's body may scan: of the concepts it references, and of the ends of the members
        it reads."""
        concepts = getattr(self.model, "_concepts", {})
        tables = {concept.table_name for concept, _kind in getattr(rule, "body_concepts", ())}
        for body, _kind in rule.body_properties:
            for end in (getattr(body, "source_concept_name", None), getattr(body, "target_concept_name", None)):
                concept = concepts.get(end) if end is not None else None
                if concept is not None:
                    tables.add(concept.table_name)
        return tables


def _reads(rule: Any, member: Any) -> bool:
    return any(body is member for body, _kind in rule.body_properties)


def _recursive_and_base(rules: list, member: Any) -> tuple:
    recursive = [rule for rule in rules if _reads(rule, member)]
    base = [rule for rule in rules if not _reads(rule, member)]
    return recursive, base


# -- eligibility ---------------------------------------------------------------------------------------------------


def get_fivm_eligible_relations(model: Any) -> list:
    """The relations the bridge keeps in this pass, in dependency order; empty while the bridge is switched off."""
    if not getattr(model, "enable_fivm_bridge", False):
        return []
    rules = getattr(model, "datalog_rules", None)
    if rules is None or len(rules) == 0:
        return []
    graph = RuleGraph(list(rules))
    derived = DerivedRelations.of(model, list(rules))
    if derived is None:
        return []
    eligible = []
    for component in graph.components:
        if len(component) != 1:
            continue
        member = graph.members[component[0]]
        if _is_candidate(graph, member) and derived.read_in_step(member, graph.rules_of(member), eligible) \
                and _has_a_bridged_shape(model, graph, member):
            eligible.append(member)
    return eligible


def _is_candidate(graph: RuleGraph, member: Any) -> bool:
    key = id(member)
    if key not in graph.successors.get(key, ()):
        return False
    if len(graph.rules_of(member)) == 0:
        return False
    return not any(key in edge for edge in graph.negated)


def _has_a_bridged_shape(model: Any, graph: RuleGraph, member: Any) -> bool:
    from ..relationship import Relationship

    rules = graph.rules_of(member)
    if isinstance(member, Relationship):
        return _boolean_shape(model, graph, member, rules)
    # A weighted recursive rule reads its own member inside its head aggregate: only aggregation over the member
    # by other rules, or inside its rules over other members than the weight, is refused (by the record's checks).
    own = {id(rule) for rule in rules}
    if any(body == id(member) and rule not in own for body, _head, rule in graph.aggregated):
        return False
    from .datalog_fivm_weighted_shape import _weighted_eligibility_info

    return _weighted_eligibility_info(model, member, rules) is not None


def _boolean_shape(model: Any, graph: RuleGraph, relation: Any, rules: list) -> bool:
    if join_table_of(model, relation) is None:
        return False
    if any(id(relation) in (body, head) for body, head, _rule in graph.aggregated):
        return False
    recursive, _base = _recursive_and_base(rules, relation)
    if len(recursive) != 1:
        return False
    if any(rule.head_aggregate for rule in rules):
        return False
    return all(_rule_head_aliases(rule) is not None for rule in rules)


def _join_table_class() -> type:
    from ..bridge_format import JoinTable

    return JoinTable


def join_table_of(model: Any, relation: Any) -> Any:
    """The relation's join table with plain keys (no "<Concept>:" prefixes), or None."""
    from ..bridge_format import JoinTable, resolve_bridge_qualification

    mapping = getattr(relation, "mapped_to", None)
    if not isinstance(mapping, JoinTable):
        return None
    try:
        mapping = resolve_bridge_qualification(model, mapping, relation.source_concept_name,
                                               getattr(relation, "target_concept_name", None))
    except Exception:
        return None
    if mapping.source_qualified is True or mapping.target_qualified is True or len(mapping.index_keys) > 0:
        return None
    return mapping


def _rule_head_aliases(rule: Any) -> Any:
    """(source alias, target alias) of a rule whose head is a plain two-ended relationship call, or None."""
    from ..concept_helpers import ConceptReference
    from ..member_call import PropertyReferenceCall, RelationshipCall

    if len(rule.consequences) == 0:
        return None
    head = rule.consequences[0]
    if isinstance(head, PropertyReferenceCall):
        ends = (head.prop_ref.concept_ref, head.target)
    elif isinstance(head, RelationshipCall) and len(list(head.args)) == 2:
        ends = tuple(head.args)
    else:
        return None
    if not all(isinstance(end, ConceptReference) for end in ends):
        return None
    return ends
