"""Writers of concept scans, entity creations, member reads and member and relationship calls in the text AST.

A concept reference or a concept is a `SCAN` node; a member read is a `COLUMN` node named after the member on the
alias of its source; calls that link two concepts are `RELATIONSHIP_CALL` (14) or, when they carry a value,
`VALUE_RELATIONSHIP_CALL` (27) nodes that name their ends by alias only.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Any

from ..node_dispatch import is_exactly
from .ast_fields import class_names, own_field
from .ast_text import constant_node, escape

_OPTIONAL_MARKER = "[5,optional,true]"


def _utils() -> Any:
    from . import utils

    return utils


@lru_cache(maxsize=1)
def _concept_reference_class() -> type:
    from ..concept import ConceptReference

    return ConceptReference


@lru_cache(maxsize=1)
def _concept_class() -> type:
    from ..concept import Concept

    return Concept


def endpoint_alias(endpoint: Any) -> Any:
    """The alias of an endpoint: a concept reference's own alias, else what `get_alias` gives."""
    if isinstance(endpoint, _concept_reference_class()):
        return endpoint.alias
    return _utils().get_alias(endpoint)


def _is_true(value: Any) -> bool:
    # Member flags are plain Booleans; a node here would be a malformed member and refuses the test itself.
    return value is True or (isinstance(value, (bool, int)) and bool(value))


class MemberWriters:
    """Mixin of the expression writer: scans, entity creations, member reads, member and relationship calls."""

    # Concept scans.

    def visit_concept_reference(self, node: Any) -> str:
        kinds = class_names(node)
        child = ""
        if "PathTraversal" in kinds:
            child = self.path_traversal_options(node)
        elif "RpqPathResult" in kinds:
            child = self.rpq_marker(node)
        else:
            path = own_field(node, "relationship_path")
            if path is not None:
                child = self.write(path)
        if own_field(node, "is_optional", False) is True:
            child += _OPTIONAL_MARKER
        return "[0," + escape(node.alias) + "," + escape(node.concept._concept_name) + child + "]"

    def visit_concept(self, node: Any) -> str:
        path = own_field(node, "relationship_path")
        child = self.write(path) if path is not None else ""
        return "[0," + escape(_utils().get_alias(node)) + "," + escape(node.__dict__["_concept_name"]) + child + "]"

    def visit_relationship(self, node: Any) -> str:
        concept_ref = own_field(node, "concept_ref")
        if concept_ref is not None:
            return "[1," + escape(node.name) + "," + escape(endpoint_alias(concept_ref)) + "]"
        concept = own_field(node, "concept")
        if concept is not None:
            return self.write(concept)
        return constant_node(str(node))

    # Entity creations.

    def visit_entity_creation(self, node: Any) -> str:
        state = node.__dict__
        concept = state["_concept"]
        members = concept.properties
        fields = ""
        for field_name, value in state["_properties"].items():
            member = members.get(field_name)
            column = getattr(member, "column_name", None) if member is not None else None
            if not (isinstance(column, str) and column != ""):
                column = field_name
            fields += "[7," + escape(column) + ",," + self._entity_value_node(value) + "]"
        return "[25," + escape(concept.__dict__["_concept_name"]) + ",," + fields + "]"

    def _entity_value_node(self, value: Any) -> str:
        reference_class = _concept_reference_class()
        if isinstance(value, reference_class):
            target, alias = value.concept, value.alias
        elif isinstance(value, _concept_class()):
            target, alias = value, _utils().get_alias(value)
        else:
            return self.write(value)
        return "[1," + escape(_utils().get_pk_column(target)) + "," + escape(alias) + "]"

    # Member reads.

    def visit_property_reference(self, node: Any) -> str:
        state = node.__dict__
        member = state["prop_obj"]
        concept_ref = state["concept_ref"]
        name = state["name"]
        definition = getattr(member, "definition", None)
        if definition is not None:
            # Computed from its definition, the member is still named as the user reads it: by its name alone, and
            # inside an expression as read through its reference ("item.spend").
            shown = str(endpoint_alias(concept_ref)) + "." + str(name)
            bound = self.write(_utils().bind_definition(definition, concept_ref))
            return "[7," + escape(name) + "," + escape(shown) + "," + bound + "]"
        alias = endpoint_alias(concept_ref)
        if len(getattr(member, "extra_primitive_roles", None) or ()) > 0:
            from ..indexed_property_storage import refuse_read_without_index

            refuse_read_without_index(member, f"{member.source_concept_name}.{name}")
        if self._is_relationship_property(member):
            path = state.get("relationship_path")
            if path is None:
                path = own_field(concept_ref, "relationship_path")
            if path is not None:
                alias = _join_table_hop_alias(path, alias)
        member_name = getattr(member, "name", None)
        if isinstance(member_name, str) and member_name != "" and member_name != name:
            return "[7," + escape(name) + ",[1," + escape(member_name) + "," + escape(alias) + "]]"
        return "[1," + escape(name) + "," + escape(alias) + "]"

    @staticmethod
    def _is_relationship_property(member: Any) -> bool:
        model = getattr(member, "model", None)
        if model is None:
            return False
        source_name = getattr(member, "source_concept_name", None)
        return isinstance(source_name, str) and source_name != "" and source_name not in model._concepts

    # Member and relationship calls.

    def visit_property_reference_call(self, node: Any) -> str:
        from ..expression import Expression, PropertyReference

        prop_ref = node.prop_ref
        target = node.target
        member = prop_ref.__dict__["prop_obj"] if isinstance(prop_ref, PropertyReference) else prop_ref.prop_obj
        concept_to_concept = _is_true(getattr(member, "is_concept_to_concept", False))
        if (
            isinstance(prop_ref, PropertyReference)
            and isinstance(target, tuple)
            and len(target) >= 2
            and concept_to_concept
            and getattr(member, "target_type", None) is not None
        ):
            return self._value_relationship_call(
                prop_ref.__dict__["name"], prop_ref.__dict__["concept_ref"], target[0], target[1], target[2:]
            )
        if not concept_to_concept:
            if target is None:
                return "[2," + escape("=") + ",," + self.write(prop_ref) + "[5,,null]]"
            if target is True and is_valued_but_not_boolean(member):
                # `e.m()` reads "e has m": a valued member other than a Boolean is had when a value is present (a
                # Boolean member and a unary flag are had when TRUE).
                from ..expression import PresenceExpression

                return self.write(PresenceExpression(prop_ref))
            if is_truth_check(node):
                return self._had_when_true(prop_ref)
            return self.write(Expression(prop_ref, "=", target))
        source_alias = endpoint_alias(_member_reference_field(prop_ref, "concept_ref"))
        target_alias = endpoint_alias(target)
        name = _member_reference_field(prop_ref, "name")
        return "[14," + escape(name) + "," + escape(source_alias) + "," + constant_node(target_alias) + "]"

    def visit_relationship_call(self, node: Any) -> str:
        rel = node.rel
        args = node.args
        if len(args) >= 3 and _is_true(getattr(rel, "is_concept_to_concept", False)):
            if getattr(rel, "value_type", None) is not None:
                return self._value_relationship_call(rel.name, args[0], args[1], args[-1], list(args[2:-1]))
        if "GraphAlgorithmRelationship" in class_names(rel):
            from .ast_serializer_graph import _serialize_graph_algorithm

            return _serialize_graph_algorithm(node)
        return self._relationship_call(node, rel, args)

    def _value_relationship_call(self, name: Any, source: Any, target: Any, value: Any, index_values: Any) -> str:
        source_alias = endpoint_alias(source)
        target_node = constant_node(endpoint_alias(target))
        value_node = self.write(value)
        index_nodes = self.write_children(index_values)
        return "[27," + escape(name) + "," + escape(source_alias) + "," + target_node + value_node + index_nodes + "]"

    def _relationship_call(self, node: Any, rel: Any, args: Any) -> str:
        from ..expression import Expression, PropertyReference

        if _is_true(getattr(rel, "is_concept_to_concept", True)):
            source_alias = endpoint_alias(args[0])
            target_alias = endpoint_alias(args[-1] if len(args) > 2 else args[1])
            # The ends between source and target, matched in order to the bridge's middle columns.
            middles = "".join("[5,middle," + escape(endpoint_alias(end)) + "]" for end in args[1:-1])
            optional = _OPTIONAL_MARKER if _is_true(own_field(node, "is_optional", False)) else ""
            return (
                "[14," + escape(rel.name) + "," + escape(source_alias) + "," + constant_node(target_alias)
                + middles + optional + "]"
            )
        n_index = len(getattr(rel, "extra_primitive_roles", None) or ())
        if n_index != 0 and len(args) == n_index + 2:
            if _is_true(own_field(node, "is_optional", False)):
                raise NotImplementedError(
                    f"{rel.name}(...).optional() cannot be answered: the value of a member indexed by "
                    f"{', '.join(str(role) for _type, role in rel.extra_primitive_roles)} is read per index, and an "
                    "optional read of it is not supported yet (it would drop the entities without a value). Read it "
                    "in a query of its own, or test it with exists(...).")
            source_alias = endpoint_alias(args[0])
            index_children = self.write_children(args[1:-1])
            prop_node = "[1," + escape(rel.name) + "," + escape(source_alias) + index_children + "]"
            return "[2," + escape("=") + ",," + prop_node + self.write(args[-1]) + "]"
        if is_truth_check(node):
            return self._had_when_true(PropertyReference(args[0], rel.name, rel))
        return self.write(value_check_meaning(rel, args))

    def _had_when_true(self, member_value: Any) -> str:
        """The truth value of "e has m" for a Boolean member or a unary flag: TRUE where it is TRUE, FALSE where it is
        FALSE or missing (`member_value = TRUE` alone is NULL there, and compared or selected it would read as
        neither)."""
        from ..expression import Expression

        return "[6,coalesce,," + self.write(Expression(member_value, "=", True)) + self.write(False) + "]"


def value_check_meaning(rel: Any, args: Any) -> Any:
    """The condition a check on a member holding one value per entity means.

    With a value, `m(e, v)`, it is `e.m == v`. With the entity alone, `m(e)` reads "e has m": a Boolean member (and a
    unary flag) is had when it is TRUE, so FALSE and a missing value are not; any other member is had when a value is
    present, whatever the value (0, an empty string and FALSE-like values included).
    """
    from ..expression import Expression, PresenceExpression, PropertyReference
    from .ast_serializer_query import _is_boolean_member

    member_value = PropertyReference(args[0], rel.name, rel)
    if len(args) > 1:
        return Expression(member_value, "=", args[1])
    if _is_boolean_member(rel):
        return Expression(member_value, "=", True)
    return PresenceExpression(member_value)


def is_truth_check(node: Any) -> bool:
    """Whether ``node`` checks that a Boolean member or a unary flag is had, `e.ok()` or `ok(e)`: a truth value,
    FALSE where the member is missing. `e.ok(True)` tests the member's value and is no such check."""
    from ..member_call import PropertyReferenceCall
    from .ast_serializer_query import _is_boolean_member

    if isinstance(node, PropertyReferenceCall):
        if not _is_true(node.without_arguments) or node.target is not True:
            return False
        member = _member_reference_field(node.prop_ref, "prop_obj")
        return not _is_true(getattr(member, "is_concept_to_concept", False)) and not is_valued_but_not_boolean(member)
    return is_value_check(node) and len(node.args) == 1 and _is_boolean_member(node.rel)


def truth_check_condition(node: Any) -> Any:
    """What the truth check ``node`` means where it only filters: the member is TRUE. A missing member fails that
    test as it fails the check, and the plain equality is the form the database pushes into its scan."""
    from ..expression import Expression, PropertyReference
    from ..member_call import PropertyReferenceCall

    if isinstance(node, PropertyReferenceCall):
        return Expression(node.prop_ref, "=", True)
    return Expression(PropertyReference(node.args[0], node.rel.name, node.rel), "=", True)


def is_valued_but_not_boolean(member: Any) -> bool:
    """Whether ``member`` holds a value of a type other than Boolean (a unary flag holds none)."""
    from .ast_serializer_query import _is_boolean_member

    return getattr(member, "target_type", None) is not None and not _is_boolean_member(member)


def is_value_check(node: Any) -> bool:
    """Whether ``node`` is a one- or two-argument check on a member that is no link between entities."""
    if not is_exactly(node, "RelationshipCall"):
        return False
    rel = node.rel
    if _is_true(getattr(rel, "is_concept_to_concept", True)) or "GraphAlgorithmRelationship" in class_names(rel):
        return False
    if len(getattr(rel, "extra_primitive_roles", None) or ()) != 0:
        return False
    return len(node.args) in (1, 2)


def _member_reference_field(prop_ref: Any, name: str) -> Any:
    state = getattr(prop_ref, "__dict__", None)
    if state is not None and name in state:
        return state[name]
    return getattr(prop_ref, name)


def _join_table_hop_alias(path: Any, alias: Any) -> Any:
    """The alias of the bridge-table row of the hop ``path`` when its relationship is stored in a join table."""
    from ..relationship import JoinTable

    navigated = _member_reference_field(path, "prop_obj")
    if navigated is None or not isinstance(getattr(navigated, "mapped_to", None), JoinTable):
        return alias
    source_alias = endpoint_alias(_member_reference_field(path, "concept_ref"))
    return "jt_" + str(source_alias) + "\x01" + str(navigated.name) + "\x01" + str(alias)
