"""Member references: a member reached through a concept, its navigation to further members, and name shadowing."""

import sys
import weakref

from .node_changes import noting_setattr

from .expression import (_PACKAGE_PREFIX, BaseExpression, Expression, _concept_classes, _is_member_object,
                         caller_is_internal_ast_code)

_getframe = sys._getframe

# Modules whose reads of a member reference always see the node's own fields and methods.
_INTERNAL_READER_PREFIX = "veldra_duckdb.compiler"
_INTERNAL_READER_MODULE = "veldra_duckdb.query"
_INTERNAL_READER_MARKERS = ("ast_serializer", "path_rewrite", "graph_rewrite")

_NOT_SHADOWED = object()


def _get_model(ref):
    """Return the model a concept, concept reference or other source belongs to, or None."""
    model = getattr(ref, "_model", None) or getattr(ref, "model", None)
    if model is None and hasattr(ref, "concept"):
        concept = ref.concept
        model = getattr(concept, "_model", None) or getattr(concept, "model", None)
    return model


def _build_concept_ref(concept):
    """Return a new auto-aliased reference of `concept`, drawing the alias number from the model's counter.

    Never reads `concept.ref`: a concept that declares a member named `ref` answers that attribute with the member.
    """
    from .concept import ConceptReference

    model = concept.model
    model.ref_counter += 1
    reference = ConceptReference(concept, f"{concept._concept_name}_{model.ref_counter}")
    reference._auto_alias = True
    return reference


def _read_is_internal(frame):
    """Answer whether a frame on the reader's stack belongs to code that must see a member reference's own fields."""
    while frame is not None:
        module_name = frame.f_globals.get("__name__", "")
        if isinstance(module_name, str) and module_name.startswith(_PACKAGE_PREFIX):
            if (
                module_name.startswith(_INTERNAL_READER_PREFIX)
                or module_name == _INTERNAL_READER_MODULE
                or any(marker in module_name for marker in _INTERNAL_READER_MARKERS)
            ):
                return True
        frame = frame.f_back
    return False


def _leads_to_a_concept(prop_obj):
    """Answer whether members of a target concept could shadow names on a reference to `prop_obj` (no stack walk)."""
    return prop_obj is not None and bool(getattr(prop_obj, "is_concept_to_concept", False))


def _shadowing_member(reference, name, reader_frame):
    """Return the target concept's member that shadows `name` for this reader, or `_NOT_SHADOWED`.

    Call only for a member that leads to a concept, and for a method name only when that concept declares it.
    """
    if _read_is_internal(reader_frame):
        return _NOT_SHADOWED
    try:
        return reference.__getattr__(name)
    except AttributeError:
        return _NOT_SHADOWED


class _ShadowableName:
    """The `name` field of a member reference, which a `name` member of the target concept shadows for user code.

    A data descriptor instead of a `__getattribute__` hook: every other attribute read stays a plain read.
    """

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        state = instance.__dict__
        try:
            value = state["name"]
        except KeyError:
            raise AttributeError("name") from None
        if not _leads_to_a_concept(state.get("prop_obj")):
            return value
        member = _shadowing_member(instance, "name", _getframe(1))
        return value if member is _NOT_SHADOWED else member

    def __set__(self, instance, value):
        instance.__dict__["name"] = value

    def __delete__(self, instance):
        try:
            del instance.__dict__["name"]
        except KeyError:
            raise AttributeError("name") from None


class _ShadowableMethod:
    """A method of a member reference that a declared member of the target concept of that name shadows for user
    code; the compiler always gets the method."""

    def __init__(self, function):
        self.function = function
        self.__doc__ = function.__doc__
        self._name = function.__name__

    def __get__(self, instance, owner=None):
        if instance is None:
            return self.function
        if _leads_to_a_concept(instance.__dict__.get("prop_obj")) and instance._traversal_target_declares_property(
            self._name
        ):
            member = _shadowing_member(instance, self._name, _getframe(1))
            if member is not _NOT_SHADOWED:
                return member
        return self.function.__get__(instance, owner)


def _check_compared_entity(reference, other):
    """Refuse comparing a member between concepts with an entity of another concept than its target: the
    comparison joins by key, as a traversal does."""
    from .member_endpoints import check_target

    check_target(reference.__dict__.get("prop_obj"), other)


class PropertyReference(BaseExpression):
    """A member (property or relationship) reached through a concept, a concept reference or a further hop.

    Internal readers use `_name`, never `name`, which a member of the target concept may shadow.
    """

    __visit_name__ = "property_reference"

    def __init__(self, concept_ref, name, prop_obj):
        # Straight into the instance dictionary, in field order: `__setattr__` treats none of these names specially,
        # and member access builds a reference on every read, so the hook's cost would count there.
        state = self.__dict__
        state["concept_ref"] = concept_ref
        state["name"] = name
        state["_name"] = name
        state["prop_obj"] = prop_obj

    name = _ShadowableName()

    # A member's value may be missing, so the user's own comparison of a member with itself is a test (unknown
    # where the value is missing), not a constant; the package's code keeps the identity answers.
    def __eq__(self, other):
        internal = caller_is_internal_ast_code()
        if internal and (other is self or _is_member_object(other)):
            return other is self
        _check_compared_entity(self, other)
        return Expression(self, "=", other)

    def __ne__(self, other):
        internal = caller_is_internal_ast_code()
        if internal and (other is self or _is_member_object(other)):
            return other is not self
        _check_compared_entity(self, other)
        return Expression(self, "!=", other)

    __hash__ = BaseExpression.__hash__

    def __setattr__(self, name, value):
        if name == "semiring":
            prop_obj = self.__dict__.get("prop_obj")
            if prop_obj is not None:
                prop_obj.semiring = value
        noting_setattr(self, name, value)

    _POTENTIALLY_SHADOWED_METHODS = frozenset(
        {"isin", "not_in", "alias", "as_bool", "ref", "repeat", "label", "star", "plus", "opt"}
    )

    isin = _ShadowableMethod(BaseExpression.isin)
    not_in = _ShadowableMethod(BaseExpression.not_in)
    alias = _ShadowableMethod(BaseExpression.alias)
    as_bool = _ShadowableMethod(BaseExpression.as_bool)

    def _target_concept(self):
        target_name = getattr(self.__dict__.get("prop_obj"), "target_concept_name", None)
        if not target_name:
            return None
        model = _get_model(self.__dict__.get("concept_ref"))
        if model is None:
            return None
        return model._concepts.get(target_name)

    def _traversal_target_declares_property(self, name):
        """Answer whether the member's target concept, or a direct parent of it, declares a member `name`."""
        target = self._target_concept()
        if target is None:
            return False
        if name in target.properties:
            return True
        return any(name in parent.properties for parent in getattr(target, "extends", None) or ())

    def __call__(self, *args):
        """Build a traversal assertion (`PropertyReferenceCall`) or a relationship check (`RelationshipCall`).

        Raises TypeError, before building anything, for an argument count the member's shape does not accept.
        """
        from .member_call import _call_member

        return _call_member(self, args)

    def __getattr__(self, name):
        """Navigate from this member to a member `name` of its target concept (or of the member object itself).

        Each navigation is a hop of its own: in `where(p.knows.age > 7).select(p.knows.name)` the two `p.knows` are
        two people, so every acquaintance of someone who knows a person over 7 is listed. Bind the hop once,
        `f = p.knows.ref("f")`, and write `f.age`, `f.name` to mean one person.
        """
        prop_obj = self.__dict__.get("prop_obj")
        concept_ref = self.__dict__.get("concept_ref")
        if name == "table_name":
            if hasattr(prop_obj, "table_name"):
                return prop_obj.table_name
            member_concept = getattr(prop_obj, "concept", None)
            if hasattr(member_concept, "table_name"):
                return member_concept.table_name
        if self.__dict__.get("_name") == "predictions":
            source = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
            source_members = getattr(source, "properties", None) or {}
            prediction_name = f"predictions_{name}"
            if prediction_name in source_members:
                return PropertyReference(concept_ref, name, source_members[prediction_name])
        own_members = getattr(prop_obj, "properties", None) or {}
        if name in own_members:
            target = self._target_concept()
            if target is not None:
                return self._hop(self._implicit_anchor(target), name, own_members[name])
        if name == "relationship_path":
            raise AttributeError("PropertyReference has no attribute 'relationship_path'")
        target = self._target_concept()
        if target is not None:
            anchor = self._implicit_anchor(target)
            if name in target.properties:
                return self._hop(anchor, name, target.properties[name])
            for parent in getattr(target, "extends", None) or ():
                if name in parent.properties:
                    return self._hop(anchor, name, parent.properties[name])
            try:
                return getattr(anchor, name)
            except AttributeError as exc:
                raise AttributeError(_named_as_written(str(exc), anchor, self)) from None
        raise AttributeError(f"PropertyReference '{self.__dict__.get('_name')}' has no attribute '{name}'")

    def _hop(self, anchor, name, member):
        hop = PropertyReference(anchor, name, member)
        hop.relationship_path = self
        if anchor.__dict__.get("relationship_path") is not self:
            # Anchored on a traversal call's own reference: `anchor_navigations` keeps it there in a query that
            # holds the call, and gives the hop an entity of its own in any other. Held weakly, out of the walks
            # that read a query's nodes.
            hop.__dict__["_call_target"] = weakref.ref(anchor)
        return hop

    def _implicit_anchor(self, target):
        """Return the concept reference a navigated member is anchored on, linked back to this reference.

        A target recorded by a traversal call through this member is reused; otherwise a fresh auto alias is made.
        """
        traversed = getattr(self.__dict__.get("concept_ref"), "_traversed_targets", None) or {}
        if self.__dict__.get("_name") in traversed:
            entry = traversed[self.__dict__["_name"]]
        else:
            entry = self.__dict__.get("active_target")
        if isinstance(entry, tuple) and entry:
            entry = entry[0]
        if entry is None:
            anchor = _build_concept_ref(target)
        elif not isinstance(entry, _concept_classes()[1]) and hasattr(entry, "ref"):
            anchor = _build_concept_ref(entry)
        else:
            # The traversal call's own reference: the call links it to this member's subject, and it keeps no path
            # of its own, so a query naming it alone reads every entity of its concept.
            return entry
        anchor.relationship_path = self
        return anchor

    @_ShadowableMethod
    def ref(self, alias):
        """Return a reference of the member's target concept (`alias` None asks for an automatic one), linked back to
        this member through its `relationship_path`: one hop that every use of the reference shares."""
        target_name = getattr(self.__dict__.get("prop_obj"), "target_concept_name", None)
        model = _get_model(self.__dict__.get("concept_ref"))
        target = model._concepts.get(target_name)
        if target is None:
            raise ValueError(f"Target concept '{target_name}' not found for property reference path")
        # Through the class: a concept that declares a member named `ref` answers the attribute with that member.
        reference = type(target).ref(target, alias)
        reference.relationship_path = self
        return reference


    def __repr__(self):
        # `_name`, not `name`: the text names this member, never a member of the target that shadows `name`.
        return f"{self.concept_ref}.{self._name}"

    def _reject_union_typed_rpq(self, method_name):
        member = self.__dict__.get("prop_obj")
        if getattr(member, "_is_union_typed", False):
            raise NotImplementedError(
                f"'{getattr(member, 'name', None)}'.{method_name}() -- RPQ traversal through a "
                "concept_union(...)-typed relationship is not supported yet"
            )

    @_ShadowableMethod
    def repeat(self, min_hops, max_hops=None):
        """A repeat of this member between the hop bounds; an omitted maximum means exactly `min_hops` hops."""
        from .path import RepeatPattern

        self._reject_union_typed_rpq("repeat")
        if max_hops is None:
            max_hops = min_hops
        if _is_zero(min_hops) and _is_zero(max_hops):
            raise ValueError(
                ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or more' or "
                ".repeat(0, N) for a bounded range"
            )
        return RepeatPattern(self, min_hops, max_hops)

    @_ShadowableMethod
    def label(self, name=None):
        """One path-pattern atom for this member, labelled `name` or the member's name."""
        from .rpq import Label

        self._reject_union_typed_rpq("label")
        return Label(self, name)

    @_ShadowableMethod
    def star(self):
        """Zero or more repetitions of this member."""
        from . import rpq

        self._reject_union_typed_rpq("star")
        return rpq.star(self)

    @_ShadowableMethod
    def plus(self):
        """One or more repetitions of this member."""
        from . import rpq

        self._reject_union_typed_rpq("plus")
        return rpq.plus(self)

    @_ShadowableMethod
    def opt(self):
        """Zero or one occurrence of this member."""
        from . import rpq

        self._reject_union_typed_rpq("opt")
        return rpq.opt(self)

    def __rshift__(self, other):
        return self.label() >> other

    def __rrshift__(self, other):
        return other >> self.label()


def _is_zero(value):
    # A node bound would answer `== 0` with a node.
    return not isinstance(value, BaseExpression) and value == 0


def _named_as_written(message, anchor, hop):
    """`message` of a refused attribute of the hop's implicit reference, with that reference named by the hop
    the code wrote (`Order.customer`) instead of its generated alias."""
    from .readable_text import readable

    alias = str(anchor.__dict__.get("alias", ""))
    concept = getattr(anchor.__dict__.get("concept"), "_concept_name", None)
    written = readable(hop) if concept is None else f"{readable(hop)} (a {concept})"
    if alias == "" or f"'{alias}'" not in message:
        return message
    return message.replace(f"ConceptReference '{alias}'", written).replace(f"'{alias}'", written)
