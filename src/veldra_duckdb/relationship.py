"""A relationship between concepts and values: its declaration, naming, calls, path combinators and operators.

How a relationship is stored lives in `relationship_storage`, and the bridge-table formats (`JoinTable`, mapping
strings, bridge-key qualification) in `bridge_format`; their public names are re-exported here.

Neighbouring modules (expression core, properties, schema sync, catalog batch) are imported when first used, which
keeps the import graph between the modelling modules acyclic; their public names used here can also be read from this
module.
"""

from __future__ import annotations

import importlib

from .declarations_in_transaction import forget_if_rolled_back
from .bridge_claims import check_auto_bridge_free
from .bridge_format import _concept_named
from .declared_names import check_member_name
from .member_check_values import refuse_member_check_given_to_member
from .node_changes import noting_setattr
from .relationship_storage import RelationshipStorage

# Bridge formats and storage helpers that other modules read from here.
from .bridge_format import (  # noqa: E402,F401  (re-exported)
    JoinTable, bridge_endpoint_is_qualified, bridge_endpoint_key_sql, bridge_key_column_cannot_be_qualified,
    build_bridge_index_columns, concept_descendants, jt_mapping_string, resolve_bridge_qualification)
from .relationship_storage import realign_auto_named_bridge_key_types  # noqa: E402,F401  (re-exported)

_FORWARDED_NAMES = {
    "BaseExpression": "expression",
    "AliasedExpression": "expression",
    "PresenceExpression": "expression",
    "DistinctExpression": "expression",
    "NegatedExpression": "expression",
    "FunctionCallExpression": "expression",
    "PropertyReferenceCall": "expression",
    "RelationshipCall": "expression",
    "PropertyReference": "expression",
    "Expression": "expression",
    "caller_is_internal_ast_code": "expression",
    "ForeignKey": "property",
    "PropertyDefinition": "property",
    "parse_fstring": "property",
    "infer_name": "property",
    "Property": "property",
    "queue": "catalog_batch",
}


def __getattr__(name):
    module_name = _FORWARDED_NAMES.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"veldra_duckdb.{module_name}"), name)


# --------------------------------------------------------------------------------------------------------------------
# Names and the relationship itself.


class RelationshipName(str):
    """A relationship's own name: plain text that explains the mix-up with a concept's `name` property."""

    def __new__(cls, value, relationship=None):
        name = super().__new__(cls, value)
        name._relationship = relationship
        return name

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        relationship = self.__dict__.get("_relationship")
        concept = getattr(relationship, "source_concept_name", None) or getattr(
            relationship, "target_concept_name", None
        )
        if concept is None:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        text = str(self)
        raise AttributeError(
            f"'{text}.name' is the relationship's OWN name (the string '{text}'), so it has no '.{attr}' -- it is "
            f"not {concept}'s 'name' property, which is the usual intent. A Relationship has no projectable "
            "properties of its own; bind the concept to a reference and project from that instead:\n"
            f"    customer = {concept}.ref()\n"
            f"    ....where({text}(customer)).select(customer.name.alias('customer'))"
        )


def _value_and_index_roles(primitives):
    """The value placeholder and the (type name, role) index roles among a reading's primitive placeholders."""
    with_roles = [placeholder for placeholder in primitives if placeholder["role"] is not None]
    value = with_roles[-1] if with_roles else primitives[0]
    index_roles = [(placeholder["name"], placeholder["role"]) for placeholder in with_roles[:-1]]
    return value, index_roles


def _is_member(value):
    from .property import Property

    return isinstance(value, (Relationship, Property))


class Relationship(RelationshipStorage):
    """A multi-valued member declared by a reading, stored per its kind and registered with the engine.

    Not an expression node: its operators build `Expression` nodes over the relationship itself, and `==` / `!=`
    answer by identity for relationships and properties compared by the library's own code.
    """

    __visit_name__ = "relationship"

    def __init__(self, model, fstring, mapped_to=None, required=False, inverse=None, short_name=None,
                 fk_on_source=False):
        from . import types
        from .property import infer_name, parse_fstring_placeholders

        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type = None
        self.value_column_name = None
        self.extra_primitive_roles = []

        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [(p["name"], p["role"]) for p in placeholders if p["type"] == "Concept"]
        if self.concepts_and_roles:
            self.source_concept_name = self.concepts_and_roles[0][0]
            if len(self.concepts_and_roles) > 1:
                target_name, target_role = self.concepts_and_roles[-1]
                self.target_concept_name = target_name
                if not short_name:
                    self.name = target_role if target_role else infer_name(fstring)

        self._is_union_typed = False
        if self.target_concept_name is not None:
            target = _concept_named(model, self.target_concept_name)
            if target is not None and getattr(target, "_is_concept_union", False):
                self._is_union_typed = True
                self.fk_on_source = True
                self._union_members = target._union_members
        from .property import ForeignKey

        if isinstance(mapped_to, ForeignKey) and self.fk_on_source:
            # The key column sits on the source's table under the declared name: loads and reads use it.
            self.column_name = mapped_to.column_name

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring) or f"rel_anon_{id(self)}"

        self.properties = {}
        self.target_type = None
        primitives = [p for p in placeholders if p["type"] == "Primitive"]
        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            self.is_primitive_valued = bool(primitives)
            if primitives:
                value, self.extra_primitive_roles = _value_and_index_roles(primitives)
                self.target_type = types.resolve_primitive_type_name(value["name"])
                if value["role"]:
                    self.name = value["role"]
                    self.column_name = self.name
            else:
                self.target_type = types.Boolean
        elif len(self.concepts_and_roles) == 2 and primitives:
            value, self.extra_primitive_roles = _value_and_index_roles(primitives)
            self.value_type = value["name"]
            self.value_column_name = value["role"] or "value"

        source = _concept_named(model, self.source_concept_name) if self.name else None
        if source is not None:
            from .compiler.main import connection_lock
            from .concept_helpers import check_property_name_not_reserved
            from .expression import PropertyReference

            check_property_name_not_reserved(self.name, source._concept_name)
            check_member_name(source, self.name, self)
            check_auto_bridge_free(self, source, self.name)
            # The member and its storage appear together to other threads' statements.
            with connection_lock(model):
                earlier = source.properties.get(self.name)
                earlier_reference = vars(source).get(self.name)
                source.properties[self.name] = self
                setattr(source, self.name, PropertyReference(source, self.name, self))
                self._sync_schema(source)
                forget_if_rolled_back(self, source, earlier, earlier_reference)

    def __setattr__(self, name, value):
        if name == "name" and type(value) is str:
            value = RelationshipName(value, self)
        noting_setattr(self, name, value)

    @property
    def table_name(self):
        if not self.mapped_to:
            return None
        return getattr(self.mapped_to, "table_name", None)

    def __call__(self, *args):
        from .expression import RelationshipCall
        from .property import raise_if_weighted_binary_call_omits_value

        raise_if_weighted_binary_call_omits_value(self, args, "direct call form Rel(source, target, value)")
        index_roles = getattr(self, "extra_primitive_roles", None) or []
        count = len(index_roles)
        if count and not getattr(self, "is_concept_to_concept", True) and len(args) != count + 2:
            role_names = ", ".join(role for _, role in index_roles)
            raise TypeError(
                f"{str(self.name)!r} is indexed by {role_names}, so it takes {count + 2} arguments (source, {count} "
                f"index value(s), value); {len(args)} were given."
            )
        from .member_endpoints import check_direct_call

        refuse_member_check_given_to_member(self, self, args)
        check_direct_call(self, args)
        return RelationshipCall(self, args)

    def __str__(self):
        return str(self.name) if self.name else ""

    def __format__(self, format_spec):
        if format_spec:
            return f"{{Concept:{self.name}:{format_spec}}}"
        return f"{{Concept:{self.name}}}"

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        return self.target_concept_name

    def bind_name(self, source_concept, name):
        """Bind this relationship to `source_concept` under `name` and sync its storage for that concept, as one unit
        to other threads' statements."""
        from .compiler.main import connection_lock
        from .concept_helpers import check_property_name_not_reserved

        concept_name = getattr(source_concept, "_concept_name", None)
        check_property_name_not_reserved(name, concept_name)
        check_member_name(source_concept, name, self)
        check_auto_bridge_free(self, source_concept, name)
        with connection_lock(self.model):
            self._bind_checked_name(source_concept, name, concept_name)

    def _bind_checked_name(self, source_concept, name, concept_name):
        from .expression import PropertyReference

        previous = self.name
        self.name = name
        self.source_concept_name = concept_name
        if self.is_primitive_valued and previous and previous != name:
            if source_concept.properties.get(previous) is self:
                del source_concept.properties[previous]
                if isinstance(vars(source_concept).get(previous), PropertyReference):
                    delattr(source_concept, previous)
        earlier = source_concept.properties.get(self.name)
        earlier_reference = vars(source_concept).get(self.name)
        source_concept.properties[self.name] = self
        setattr(source_concept, self.name, PropertyReference(source_concept, self.name, self))
        if self.target_concept_name is None:
            self.column_name = self.name
        self._sync_schema(source_concept)
        if earlier is not self:  # else its declaration, which bound it first, undoes it
            forget_if_rolled_back(self, source_concept, earlier, earlier_reference)

    # ----------------------------------------------------------------------------------------------------------------
    # Path-pattern combinators.

    def _reject_union_typed_rpq(self, method_name):
        if getattr(self, "_is_union_typed", False):
            raise NotImplementedError(
                f"'{self.name}'.{method_name}() -- RPQ traversal through a concept_union(...)-typed relationship is "
                "not supported yet"
            )

    def repeat(self, min_hops, max_hops=None):
        """Exactly `min_hops` hops when `max_hops` is omitted, else between the two bounds."""
        self._reject_union_typed_rpq("repeat")
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(
                ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or more' or "
                ".repeat(0, N) for a bounded range"
            )
        from .path import RepeatPattern

        return RepeatPattern(self, min_hops, max_hops)

    def label(self, name=None):
        self._reject_union_typed_rpq("label")
        from .rpq import Label

        return Label(self, name)

    def star(self):
        self._reject_union_typed_rpq("star")
        from . import rpq

        return rpq.star(self)

    def plus(self):
        self._reject_union_typed_rpq("plus")
        from . import rpq

        return rpq.plus(self)

    def opt(self):
        self._reject_union_typed_rpq("opt")
        from . import rpq

        return rpq.opt(self)

    def __rshift__(self, other):
        return self.label() >> other

    def __rrshift__(self, other):
        return other >> self.label()

    # ----------------------------------------------------------------------------------------------------------------
    # Comparison and arithmetic. `caller_is_internal_ast_code` inspects the frame that applied the operator, so it is
    # asked directly from `__eq__` and `__ne__`, never through a helper.

    def __eq__(self, other):
        if _is_member(other):
            from .expression import caller_is_internal_ast_code

            if caller_is_internal_ast_code() or other is self:
                return other is self
        return self._node("==", other)

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if _is_member(other):
            from .expression import caller_is_internal_ast_code

            if caller_is_internal_ast_code() or other is self:
                return other is not self
        return self._node("!=", other)

    def _node(self, op, other):
        from .expression import Expression

        return Expression(self, op, other)

    def _reflected_node(self, op, other):
        from .expression import Expression

        return Expression(other, op, self)

    def __lt__(self, other):
        return self._node("<", other)

    def __le__(self, other):
        return self._node("<=", other)

    def __gt__(self, other):
        return self._node(">", other)

    def __ge__(self, other):
        return self._node(">=", other)

    def __add__(self, other):
        return self._node("+", other)

    def __sub__(self, other):
        return self._node("-", other)

    def __mul__(self, other):
        return self._node("*", other)

    def __truediv__(self, other):
        return self._node("/", other)

    def __radd__(self, other):
        return self._reflected_node("+", other)

    def __rsub__(self, other):
        return self._reflected_node("-", other)

    def __rmul__(self, other):
        return self._reflected_node("*", other)
