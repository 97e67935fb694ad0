"""Magic sets: the rules of one dependency group narrowed, for one evaluation, to the entities a query binds and to
every entity whose data can reach them.

For each member of the group written through a head variable of a bound concept, a magic table holds the bound
identities as text; it grows inside the database along the edges the group's rules read until nothing new is
added; a magic concept reads that table, and every rule writing the member gets a join filter tying its head
variable to the magic concept. ``cleanup_magic_sets`` undoes all three after the evaluation.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from ..loader_helpers import quote_identifier

__all__ = ["apply_magic_sets", "cleanup_magic_sets", "close_magic_set", "head_reference",
           "narrowable", "own_field"]


# -- the shapes the rules are read in ----------------------------------------------------------------------------

def _call_parts(node: Any) -> Any:
    """(member, subject, target) of a member call or a two-ended relationship check; None for anything else."""
    from ..member_call import PropertyReferenceCall, RelationshipCall

    if isinstance(node, PropertyReferenceCall):
        return node.prop_ref.prop_obj, node.prop_ref.concept_ref, node.target
    if isinstance(node, RelationshipCall):
        args = list(node.args)
        if len(args) == 0:
            return None
        return node.rel, args[0], args[1] if len(args) > 1 else None
    return None


def head_reference(consequence: Any, member: Any) -> Any:
    """The concept reference a consequence writes ``member`` through, or None when it writes another one."""
    from ..concept_helpers import ConceptReference

    parts = _call_parts(consequence)
    if parts is None or parts[0] is not member or not isinstance(parts[1], ConceptReference):
        return None
    return parts[1]


def _head_concept_refs(rule: Any) -> list:
    """The concept references on which the rule's consequences write members."""
    from ..concept_helpers import ConceptReference

    found = []
    for consequence in rule.consequences:
        parts = _call_parts(consequence)
        if parts is not None and isinstance(parts[1], ConceptReference):
            found.append(parts[1])
    return found


def _relationship_call_endpoints(rule: Any, member: Any) -> list:
    """(subject, target) of every call of ``member`` in the rule's filters, under negations and operators too."""
    from ..expression_nodes import Expression, NegatedExpression

    pairs: list = []

    def walk(node: Any) -> None:
        if node is None:
            return
        parts = _call_parts(node)
        if parts is not None:
            if parts[0] is member:
                pairs.append((parts[1], parts[2]))
            return
        if isinstance(node, NegatedExpression):
            walk(node.expr)
        elif isinstance(node, Expression):
            walk(node.left)
            walk(node.right)

    for node in rule.query.filters:
        walk(node)
    return pairs


def _magic_directions_for(rule: Any, member: Any) -> set:
    """Which way the magic set grows along ``member``'s edges: "backward", "forward" or both."""
    heads = _head_concept_refs(rule)
    directions = set()
    for subject, target in _relationship_call_endpoints(rule, member):
        if any(head is target for head in heads):
            directions.add("backward")
        if any(head is subject for head in heads):
            directions.add("forward")
    if len(directions) == 0:
        directions.add("backward")
    return directions


def _identity_col_name(concept_ref: Any) -> str:
    """The column holding the identity of the concept ``concept_ref`` stands for (its first identity member's
    column, else "id")."""
    concept = own_field(concept_ref, "concept")
    scheme = list(concept.get_identity_scheme() or {})
    name = scheme[0] if len(scheme) > 0 else "id"
    member = concept.properties.get(name)
    column = getattr(member, "column_name", None)
    return column if column else name


def _col_name(prop_ref: Any) -> str:
    """The column of the member ``prop_ref`` reads: its own column name, else the reference's member name."""
    column = getattr(prop_ref.prop_obj, "column_name", None)
    return column if column else prop_ref.name


def _equality_edge_growth_specs(rule: Any, concept_name: str) -> list:
    """(table, identity column, pointer column) of each top-level filter ``a.pointer == head.<identity>`` within
    the concept: rows whose pointer is in the magic set bring their own identity in."""
    found = []
    for node in _equality_filters(rule, concept_name):
        for pointer, target in ((node.left, node.right), (node.right, node.left)):
            if _points_at_head(pointer, target, _head_concept_refs(rule), concept_name):
                concept = own_field(pointer.concept_ref, "concept")
                found.append((concept.table_name, _identity_col_name(pointer.concept_ref), _col_name(pointer)))
    return found


def own_field(node: Any, name: str) -> Any:
    """A node's own field, or None: asking a member reference for an attribute it lacks would navigate."""
    state = getattr(node, "__dict__", None)
    return state.get(name) if isinstance(state, dict) else None


def _points_at_head(pointer: Any, target: Any, heads: list, concept_name: Any) -> bool:
    """Whether ``pointer == target`` holds a pointer to a head entity's identity, both within the concept."""
    if not any(head is target.concept_ref for head in heads):
        return False
    pointer_concept = own_field(pointer.concept_ref, "concept")
    target_concept = own_field(target.concept_ref, "concept")
    if pointer_concept is None or target_concept is None:
        return False
    if pointer_concept._concept_name != concept_name or target_concept._concept_name != concept_name:
        return False
    return _col_name(target) == _identity_col_name(target.concept_ref)


def _equality_filters(rule: Any, concept_name: Any) -> list:
    """The rule's top-level equality filters between members of two different references whose one side points
    at a head entity's identity within the concept."""
    from ..expression_nodes import Expression
    from ..member_reference import PropertyReference

    heads = _head_concept_refs(rule)
    found = []
    for node in rule.query.filters:
        if not isinstance(node, Expression) or node.op not in ("=", "=="):
            continue
        left, right = node.left, node.right
        if not isinstance(left, PropertyReference) or not isinstance(right, PropertyReference):
            continue
        if left.concept_ref is right.concept_ref:
            continue
        if _points_at_head(left, right, heads, concept_name) or _points_at_head(right, left, heads, concept_name):
            found.append(node)
    return found


# -- which groups a magic set can narrow without losing rows -----------------------------------------------------

def _member_reads(node: Any, found: list, seen: set) -> None:
    """(member, subject) of every member a node reads: member references, member calls and relationship checks,
    at any depth."""
    from ..concept import Concept
    from ..concept_helpers import ConceptReference
    from ..expression import BaseExpression
    from ..member_reference import PropertyReference

    if id(node) in seen:
        return
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            _member_reads(item, found, seen)
        return
    if is_exactly(node, "Query", "UnionQuery"):
        _member_reads([getattr(node, "filters", None) or (), getattr(node, "projections", None) or (),
                       getattr(node, "queries", None) or ()], found, seen)
        return
    if not isinstance(node, BaseExpression) or isinstance(node, (Concept, ConceptReference)):
        return
    parts = _call_parts(node)
    if parts is not None:
        found.append((parts[0], parts[1]))
    elif isinstance(node, PropertyReference):
        found.append((node.prop_obj, node.concept_ref))
    for value in list(vars(node).values()):
        _member_reads(value, found, seen)


def _linked_to_head(rule: Any, subject: Any, head: Any, written: set) -> bool:
    """Whether growth brings ``subject``'s identity in beside ``head``'s: a call of a stored (never derived) edge
    between the two, or a same-concept filter ``subject.pointer == head.<identity>``."""
    if subject is head:
        return True
    for member, _kind in rule.body_properties:
        if not _walks_edges(member) or id(member) in written:
            continue
        for source, target in _relationship_call_endpoints(rule, member):
            if (source is head and target is subject) or (source is subject and target is head):
                return True
    head_name = getattr(own_field(head, "concept"), "_concept_name", None)
    return any(
        getattr(node.left, "concept_ref", None) is subject or getattr(node.right, "concept_ref", None) is subject
        for node in _equality_filters(rule, head_name))


def narrowable(members: list, rules: list, all_rules: list) -> bool:
    """Whether a magic set can narrow the group: no rule outside it reads its members, and every rule of it reads
    the group's members only on its head entity or on entities one stored edge away (which growth adds)."""
    inside = {id(member) for member in members}
    written = {id(member) for rule in all_rules for member in rule.head_properties}
    for rule in all_rules:
        if any(rule is kept for kept in rules):
            continue
        if any(id(member) in inside for member, _kind in rule.body_properties):
            return False
    for rule in rules:
        heads = _head_concept_refs(rule)
        if len(heads) != 1:
            return False
        found: list = []
        seen: set = set()
        _member_reads(list(rule.query.filters), found, seen)
        for consequence in rule.consequences:
            parts = _call_parts(consequence)
            if parts is not None:
                _member_reads(parts[2], found, seen)
        for member, subject in found:
            if id(member) in inside and not _linked_to_head(rule, subject, heads[0], written):
                return False
    return True


# -- growth ------------------------------------------------------------------------------------------------------

def _walks_edges(member: Any) -> bool:
    from ..relationship import Relationship

    return isinstance(member, Relationship) or getattr(member, "is_concept_to_concept", False) is True


def _edge_columns(model: Any, member: Any) -> Any:
    """(table, source text, target text) of a member's links, as SQL over the table's own key columns; None for a
    member with one end. A bridge that stores "<Concept>:" before its keys is read without it."""
    from ..bridge_format import JoinTable, resolve_bridge_qualification
    from ..relationship import Relationship
    from .path_rewrite import resolve_edge_fields
    from .utils import get_pk_column

    mapping = getattr(member, "mapped_to", None)
    qualified = (False, False)
    if isinstance(mapping, JoinTable):
        mapping = resolve_bridge_qualification(model, mapping, member.source_concept_name,
                                               member.target_concept_name)
        table, source, target = mapping.table_name, mapping.source_key, mapping.target_key
        qualified = (mapping.source_qualified is True, mapping.target_qualified is True)
    elif isinstance(member, Relationship):
        table, source, target = resolve_edge_fields(member, model)
    else:
        concept = model._concepts[member.source_concept_name]
        table, source, target = concept.table_name, get_pk_column(concept), member.column_name or member.name
    if target is None:
        return None

    def text(column: str, prefixed: bool) -> str:
        value = f"CAST({quote_identifier(column)} AS VARCHAR)"
        return f"regexp_replace({value}, '^[^:]*:', '')" if prefixed else value

    return table, text(source, qualified[0]), text(target, qualified[1])


def _grow_magic_set(model: Any, magic_tbl: str, sql: str) -> bool:
    """Add to the magic table the identities the selection ``sql`` gives that it does not hold yet; whether it grew."""
    magic = quote_identifier(magic_tbl)
    rows = model.con.execute(f"INSERT INTO {magic} (id) {sql} EXCEPT SELECT id FROM {magic}").fetchall()
    return len(rows) > 0 and rows[0][0] is not None and int(rows[0][0]) > 0


def _growth_selection(magic_tbl: str, added_from: str, table: str, matched: str) -> str:
    """The identities ``added_from`` of ``table``'s rows whose ``matched`` is in the magic set."""
    return (f"SELECT DISTINCT {added_from} FROM {quote_identifier(table)} WHERE {added_from} IS NOT NULL AND "
            f"{matched} IN (SELECT id FROM {quote_identifier(magic_tbl)})")


def close_magic_set(model: Any, magic_tbl: str, concept_name: str, rules: list) -> None:
    """Grow the magic set along every edge the rules read until a whole pass adds nothing.

    Every pass that goes on has added at least one identity present in the tables read, so the loop ends after at
    most as many passes as there are such identities, however long the chains.
    """
    grew = True
    while grew:
        grew = False
        for rule in rules:
            for member, _kind in rule.body_properties:
                if not _walks_edges(member):
                    continue
                edge = _edge_columns(model, member)
                if edge is None:
                    continue
                table, source, target = edge
                for direction in sorted(_magic_directions_for(rule, member)):
                    added_from, matched = (source, target) if direction == "backward" else (target, source)
                    sql = _growth_selection(magic_tbl, added_from, table, matched)
                    grew = _grow_magic_set(model, magic_tbl, sql) or grew
            for table, identity, pointer in _equality_edge_growth_specs(rule, concept_name):
                sql = _growth_selection(magic_tbl, f"CAST({quote_identifier(identity)} AS VARCHAR)", table,
                                        f"CAST({quote_identifier(pointer)} AS VARCHAR)")
                grew = _grow_magic_set(model, magic_tbl, sql) or grew


# -- rewriting and undoing ---------------------------------------------------------------------------------------

def _bound_heads(member: Any, rules: list, bound_constants: dict) -> dict:
    """The rules writing ``member``, by the name of the concept of the head variable they write it through, for
    the concepts the query binds (a member shared by two concepts gets one magic set per concept)."""
    by_concept: dict = {}
    for rule in rules:
        heads = [head_reference(consequence, member) for consequence in rule.consequences]
        head = next((h for h in heads if h is not None), None)
        name = getattr(own_field(head, "concept"), "_concept_name", None)
        if isinstance(name, str) and name != "" and name in bound_constants:
            by_concept.setdefault(name, []).append((rule, head))
    return by_concept


def _member_label(member: Any) -> str:
    return str(getattr(member, "name", None) or getattr(member, "_name", "member"))


def apply_magic_sets(model: Any, scc_props: Any, scc_rules: list, bound_constants: dict) -> tuple:
    """Narrow the group's rules to the bound entities; returns (tables, concepts, (rule, filter) pairs) to undo.

    A failure part way undoes what this call made before the error propagates.
    """
    tables: list = []
    concepts: list = []
    injected: list = []
    if len(bound_constants) == 0:
        return tables, concepts, injected
    try:
        for member in scc_props:
            for concept_name, heads in _bound_heads(member, scc_rules, bound_constants).items():
                _rewrite_member(model, member, concept_name, heads, scc_rules, bound_constants[concept_name],
                                (tables, concepts, injected))
    except BaseException:
        cleanup_magic_sets(model, tables, concepts, injected)
        raise
    return tables, concepts, injected


def _rewrite_member(model: Any, member: Any, concept_name: str, heads: list, rules: list, values: Any,
                    made: tuple) -> None:
    from ..expression_nodes import Expression
    from ..types import String

    tables, concepts, injected = made
    label = _member_label(member)
    magic_table = f"magic_{concept_name}_{label}_temp"
    magic = quote_identifier(magic_table)
    model.con.execute(f"CREATE TABLE IF NOT EXISTS {magic} (id VARCHAR PRIMARY KEY)")
    tables.append(magic_table)
    model.con.execute(f"DELETE FROM {magic}")
    for value in sorted({str(v) for v in values}):
        model.con.execute(f"INSERT INTO {magic} (id) VALUES (?)", [value])
    concept_label = f"Magic_{concept_name}_{label}"
    if concept_label in model._concepts:
        del model._concepts[concept_label]
    magic_concept = model.Concept(concept_label, identify_by={"id": String})
    orphaned = getattr(magic_concept, "table_name", None)
    magic_concept.table_name = magic_table
    concepts.append(concept_label)
    if orphaned and orphaned != magic_table:
        tables.append(orphaned)
    close_magic_set(model, magic_table, concept_name, rules)
    for rule, head in heads:
        magic_ref = magic_concept.ref(f"magic_ref_{id(rule)}")
        join = Expression(magic_ref.id, "==", head.id)
        rule.query.filters.append(join)
        injected.append((rule, join))


def cleanup_magic_sets(model: Any, magic_tbls_to_cleanup: list, magic_concepts_to_cleanup: list,
                       injected_filters: list) -> None:
    """Take the injected filters out of their rules (by identity), the magic concepts out of the catalog, and drop
    the magic tables (a failed drop is passed over)."""
    for rule, join in injected_filters:
        filters = rule.query.filters
        for position, node in enumerate(filters):
            if node is join:
                del filters[position]
                break
    for name in magic_concepts_to_cleanup:
        if name in model._concepts:
            del model._concepts[name]
    for name in magic_tbls_to_cleanup:
        try:
            model.con.execute(f"DROP TABLE {quote_identifier(name)}")
        except Exception:
            pass  # a helper table that is already gone or a closed connection: nothing is left to drop
