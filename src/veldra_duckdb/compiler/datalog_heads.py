"""What one rule writes: the stored relation its head lands in, the columns it fills and the body expressions that
give them, and the SQL that lists the head rows of the rule."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from ..node_dispatch import is_exactly
from ..loader_helpers import quote_identifier


@dataclass
class RuleHead:
    """The stored relation a rule writes.

    ``kind`` is "set" (rows of an edge table), "value" (a member column of a concept's table, keyed by the concept's
    key column) or "entities" (new rows of a concept's table, keyed by its key columns). ``columns`` are the table's
    columns the rule fills, ``projections`` the body expressions that give them, in the same order, and ``prefixes``
    the "<Concept>:" text a bridge end stores before its keys (None for a bare key).
    """

    kind: str
    table: str
    columns: list
    projections: list
    key_columns: list
    member: Any = None
    prefixes: list = field(default_factory=list)

    @property
    def relation(self) -> tuple:
        """The identity of the stored relation: rules with the same one write the same rows."""
        if self.kind == "value":
            return ("value", self.table, self.columns[-1])
        return (self.kind, self.table)


class UnsupportedRuleHead(NotImplementedError):
    """A consequence whose storage rule evaluation cannot write."""


def _unsupported(what: str) -> UnsupportedRuleHead:
    return UnsupportedRuleHead(
        f"where(...).define(...) cannot derive {what} with a conditional rule; no rule was registered. Derive it with a "
        "define() without .where(), or store the member in its concept's table or a two-column edge table."
    )


def _key_projection(argument: Any) -> Any:
    from ..concept import Concept
    from ..concept_helpers import ConceptReference
    from .utils import get_pk_column

    if isinstance(argument, (Concept, ConceptReference)):
        return getattr(argument, get_pk_column(argument))
    return argument


def rule_head(model: Any, cons: Any) -> RuleHead:
    """The stored relation ``cons`` writes; ``UnsupportedRuleHead`` for a storage rules cannot write."""
    from ..concept_helpers import EntityCreation
    from ..member_call import PropertyReferenceCall

    if isinstance(cons, PropertyReferenceCall):
        return _member_call_head(model, cons.prop_ref.prop_obj, cons.prop_ref.concept_ref, cons.target)
    if is_exactly(cons, "RelationshipCall"):
        from ..relationship import Relationship

        if not isinstance(cons.rel, Relationship) or not getattr(cons.rel, "is_concept_to_concept", True):
            args = list(cons.args)
            if _is_indexed_value_member(cons.rel):
                return _indexed_value_head(model, cons.rel, args)
            return _member_call_head(model, cons.rel, args[0], args[1] if len(args) > 1 else ())
        return _relationship_head(model, cons)
    if isinstance(cons, EntityCreation):
        return _entity_head(cons)
    raise _unsupported(f"a consequence of kind '{type(cons).__name__}'")


def _is_indexed_value_member(member: Any) -> bool:
    roles = getattr(member, "extra_primitive_roles", None) or []
    return len(roles) > 0 and getattr(member, "is_primitive_valued", False) is True


def _indexed_value_head(model: Any, member: Any, args: list) -> RuleHead:
    from ..concept import Concept
    from ..inherited_storage import storage_owner
    from ..loader_helpers import get_concept_class
    from . import datalog_heads_stored as stored

    name = getattr(member, "name", "?")
    roles = member.extra_primitive_roles
    if len(args) != len(roles) + 2:
        raise _unsupported(f"member '{name}' with {len(args) - 1} values where its reading has {len(roles)} index "
                           "role(s) and a value")
    concept = get_concept_class(args[0])
    if not isinstance(concept, Concept):
        raise _unsupported(f"member '{name}' of something that is not a concept")
    concept = storage_owner(concept, member)
    return stored.indexed_value_head(model, member, concept, args[0], args[1:-1], args[-1])


def _member_call_head(model: Any, member: Any, subject: Any, target: Any) -> RuleHead:
    from ..bridge_format import JoinTable
    from ..concept import Concept
    from ..concept_helpers import ConceptReference, EntityCreation
    from ..inherited_storage import storage_owner
    from ..loader_helpers import get_concept_class
    from ..property import ForeignKey
    from ..relationship import Relationship
    from . import datalog_heads_stored as stored
    from .utils import get_pk_column

    name = getattr(member, "name", "?")
    concept = get_concept_class(subject)
    if not isinstance(concept, Concept):
        raise _unsupported(f"member '{name}' of something that is not a concept")
    # A member a subtype inherits is written where it is stored: the declaring ancestor's row of the same key.
    concept = storage_owner(concept, member)
    roles = getattr(member, "concepts_and_roles", None)
    if isinstance(target, tuple) and len(target) >= 2 and getattr(member, "value_type", None) is not None:
        return stored.valued_relationship_head(model, member, subject, target[0], target[1], list(target[2:]))
    if isinstance(target, tuple) and len(target) > 0:
        if roles is None or len(roles) != len(target) + 1:
            raise _unsupported(f"member '{name}' with {len(target)} values")
        return stored.wide_relationship_head(model, member, [subject, *target])
    bridge_for = getattr(member, "bridge_for", None)
    mapping = bridge_for(concept._concept_name) if callable(bridge_for) else getattr(member, "mapped_to", None)
    if isinstance(target, EntityCreation):
        raise _unsupported(f"member '{name}', whose value is an entity created by the rule,")
    if isinstance(mapping, ForeignKey):
        return stored.foreign_key_head(model, member, concept, subject, target)
    if isinstance(mapping, JoinTable) and (roles is None or len(roles) <= 2):
        return stored.bridge_member_head(model, member, concept, subject, target, mapping)
    if isinstance(member, Relationship) and isinstance(target, (Concept, ConceptReference)):
        return _relationship_head(model, _Call(member, [subject, target]))
    if isinstance(target, (Concept, ConceptReference)):
        raise _unsupported(f"member '{name}', whose value is an entity,")
    value = True if isinstance(target, tuple) else target
    scheme = concept.get_identity_scheme()
    if scheme is not None and len(scheme) > 1:
        return stored.composite_value_head(member, concept, subject, value)
    key = get_pk_column(concept)
    column = getattr(member, "column_name", None) or member.name
    return RuleHead("value", concept.table_name, [key, column], [_key_projection(subject), value], [key], member)


def _relationship_head(model: Any, cons: Any) -> RuleHead:
    from ..bridge_format import JoinTable, resolve_bridge_qualification
    from ..concept import Concept
    from ..loader_helpers import get_concept_class
    from .path_rewrite import resolve_edge_fields

    from ..property import ForeignKey
    from . import datalog_heads_stored as stored

    rel, args = cons.rel, list(cons.args)
    if len(args) == 0:
        raise _unsupported(f"relationship '{rel.name}' with no ends")
    if len(args) > 2 and getattr(rel, "value_type", None) is not None:
        return stored.valued_relationship_head(model, rel, args[0], args[1], args[-1], args[2:-1])
    if len(args) > 2:
        return stored.wide_relationship_head(model, rel, args)
    if len(args) == 2 and isinstance(getattr(rel, "mapped_to", None), ForeignKey):
        from ..inherited_storage import storage_owner

        subject = storage_owner(get_concept_class(args[0]), rel)
        return stored.foreign_key_head(model, rel, subject, args[0], args[1])
    subject = get_concept_class(args[0])
    subject_name = subject._concept_name if isinstance(subject, Concept) else None
    table, source_col, target_col = resolve_edge_fields(rel, model, subject_name)
    columns = [source_col] if target_col is None or len(args) == 1 else [source_col, target_col]
    from ..inherited_storage import key_owner_name

    names = [key_owner_name(subject) if subject_name else rel.source_concept_name]
    if len(columns) == 2:
        target = get_concept_class(args[1])
        names.append(key_owner_name(target) if isinstance(target, Concept) else rel.target_concept_name)
    mapping = rel.bridge_for(subject_name) if subject_name else rel.mapped_to
    prefixes = [None] * len(columns)
    if isinstance(mapping, JoinTable):
        mapping = resolve_bridge_qualification(model, mapping, rel.source_concept_name, rel.target_concept_name)
        flags = [mapping.source_qualified, mapping.target_qualified]
        prefixes = [f"{names[i]}:" if flags[i] is True else None for i in range(len(columns))]
    projections = [_key_projection(argument) for argument in args[: len(columns)]]
    return RuleHead("set", table, columns, projections, list(columns), rel, prefixes)


class _Call:
    """A relationship check written as a member call (``a.rel(b)``), read as ``rel(a, b)``."""

    def __init__(self, rel: Any, args: list) -> None:
        self.rel = rel
        self.args = args


def _entity_head(cons: Any) -> RuleHead:
    from .utils import get_pk_column

    concept = cons._concept
    key_names = list(concept.get_identity_scheme() or {}) or [get_pk_column(concept)]
    missing = [name for name in key_names if name not in cons._properties]
    if len(missing) > 0:
        raise _unsupported(f"entities of '{concept._concept_name}' without their identity field '{missing[0]}',")
    _refuse_inherited_fields(concept, cons._properties)
    _refuse_nested_creations(concept, cons._properties)
    columns, projections, keys = [], [], []
    for name, value in cons._properties.items():
        member = concept.properties.get(name)
        column = getattr(member, "column_name", None) or name
        columns.append(column)
        # An entity given for a field (a reference to another concept) stands for its key.
        projections.append(_key_projection(value))
        if name in key_names:
            keys.append(column)
    return RuleHead("entities", concept.table_name, columns, projections, keys, None)


def _refuse_nested_creations(concept: Any, fields: dict) -> None:
    """Refuse an entity head that gives a field another entity created in the same head (`Link.new(head=Red.new(
    ...))`): a rule writes the rows of one relation, so the inner entity would be created nowhere."""
    from ..concept_helpers import EntityCreation

    for field_name, value in fields.items():
        if not isinstance(value, EntityCreation):
            continue
        name, inner = concept._concept_name, value._concept._concept_name
        keys = ", ".join(f"{key}=..." for key in value._concept.get_identity_scheme()) or "..."
        raise UnsupportedRuleHead(
            f"where(...).define({name}.new({field_name}={inner}.new(...))) cannot derive a {name} whose "
            f"'{field_name}' is a {inner} created in the same head: a rule writes the rows of one relation, so it "
            f"cannot create both; no rule was registered. Create the {inner} "
            f"entities with a rule of their own, where(...).define({inner}.new({keys})), and give '{field_name}' a "
            f"reference to them bound in the body: r = {inner}.ref(), then where(..., r.<identity> == ...)"
            f".define({name}.new(..., {field_name}=r))."
        )


def _refuse_inherited_fields(concept: Any, fields: dict) -> None:
    """Refuse an entity head of a subtype that states members its ancestor stores: the rule writes the subtype's
    own rows only, and the values would land nowhere."""
    from ..inherited_storage import storage_owner

    held = {}
    for name in fields:
        member = concept.properties.get(name)
        if member is not None and storage_owner(concept, member) is not concept:
            held[name] = storage_owner(concept, member)._concept_name
    if len(held) == 0:
        return
    name = concept._concept_name
    keys = ", ".join(f"{key}=..." for key in concept.get_identity_scheme())
    listed = ", ".join(f"'{field}' (kept by {owner})" for field, owner in held.items())
    raise UnsupportedRuleHead(
        f"where(...).define({name}.new(...)) states {listed}, which {name} inherits: a rule that makes {name} "
        f"entities writes their keys and {name}'s own members only; no rule was registered. State the membership "
        f"with where(...).define({name}.new({keys})) and derive each inherited member with its own rule on the "
        f"reference, e.g. where(...).define(x.{next(iter(held))}(value)) for a reference x of {name}.")


def head_rows_sql(model: Any, rule: Any, head: RuleHead) -> str:
    """The SQL listing the rows the rule derives, one column per head column, named as the table's columns."""
    from ..query import Query
    from .main import compile_query

    query = Query(model, list(rule.query.filters)).select(*head.projections)
    query._allow_cross_join = True
    body = compile_query(query)
    inner = [f"c{i}" for i in range(len(head.columns))]
    outputs = []
    for i, column in enumerate(head.columns):
        value = inner[i]
        prefix = head.prefixes[i] if i < len(head.prefixes) else None
        if prefix is not None:
            value = f"({_text_literal(prefix)} || CAST({value} AS VARCHAR))"
        outputs.append(f"{value} AS {quote_identifier(column)}")
    return f"SELECT {', '.join(outputs)} FROM ({body}) AS vesk_rule_rows({', '.join(inner)})"


def _text_literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"
