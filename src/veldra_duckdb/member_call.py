"""Call nodes of members, traversal assertions and relationship checks, and the resolution of a member call into one."""

from .expression import BaseExpression, _concept_classes
from .member_check_values import refuse_member_check_given_to_member
from .member_endpoints import check_direct_call, check_target, is_concept_or_subtype
from .member_reference import PropertyReference, _get_model

_DIRECT_CALL_FORM = "direct call form Prop(source, target, value)"


class PropertyReferenceCall(BaseExpression):
    """A traversal assertion: the member of `prop_ref` reaches `target`.

    Called without arguments (`e.ok()`, ``without_arguments``) it is the member check "e has ok", whose target is
    True: a truth value that is FALSE where the member is missing, while `e.ok(True)` tests the value and is missing
    with it.
    """

    __visit_name__ = "property_reference_call"
    without_arguments = False

    def __init__(self, prop_ref, target, without_arguments=False):
        self.prop_ref = prop_ref
        self.target = target
        if without_arguments:
            self.without_arguments = True

    def __repr__(self):
        return f"{self.prop_ref}({self.target})"


def _resolve_navigated_endpoints(rel, args):
    """Replace the source and target written as navigations (`s.base`) by concept references of their targets.

    The replacement alias is derived from the navigation ("__nav_<alias>_<member>"), so it is stable across
    serialisations. An endpoint whose subject has no alias, or whose target concept the model does not hold, is
    left as written, and then the call keeps `args` exactly as given.
    """
    if not getattr(rel, "is_concept_to_concept", True):
        return args
    resolved = list(args)
    for position in range(min(2, len(resolved))):
        endpoint = resolved[position]
        if not isinstance(endpoint, PropertyReference):
            continue
        member = endpoint.__dict__.get("prop_obj")
        target_name = getattr(member, "target_concept_name", None)
        if not getattr(member, "is_concept_to_concept", False) or not target_name:
            continue
        subject = endpoint.__dict__.get("concept_ref")
        subject_alias = getattr(subject, "alias", None) if subject is not None else None
        if not isinstance(subject_alias, str):
            continue
        model = _get_model(subject)
        concepts = getattr(model, "_concepts", None)
        if concepts is None or concepts.get(target_name) is None:
            return args
        nav_alias = f"__nav_{subject_alias}_{endpoint._name}"
        resolved[position] = PropertyReference.ref(endpoint, nav_alias)
    return resolved


class RelationshipCall(BaseExpression):
    """A relationship check over `rel` with its endpoints and values in `args`."""

    __visit_name__ = "relationship_call"

    def __init__(self, rel, args):
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self):
        """Make the check a LEFT JOIN instead of a required join; returns this node.

        Filters that read the check's target then belong to that LEFT JOIN and keep the rows (see
        `ConceptReference.optional`); test the target with `exists(c).where(...)` to filter rows instead.
        """
        self.is_optional = True
        return self

    def __repr__(self):
        return f"{getattr(self.rel, 'name', None)}(" + ", ".join(str(arg) for arg in self.args) + ")"


def _names_this_propertys_own_concept(prop_ref, arg):
    """Answer whether `arg` is a concept or concept reference of the concept `prop_ref` was reached through, or of a
    subtype of it at any depth. Concepts are compared by name and visited by identity, never with `==`."""
    concept_class, reference_class = _concept_classes()
    if not isinstance(arg, (concept_class, reference_class)):
        return False
    arg_concept = arg.concept if isinstance(arg, reference_class) else arg
    owner = prop_ref.__dict__.get("concept_ref")
    if owner is None:
        return False
    owner_concept = owner.concept if isinstance(owner, reference_class) else owner
    owner_name = getattr(owner_concept, "_concept_name", None)
    if not isinstance(owner_name, str):
        return False  # a nameless owner matches nothing
    return is_concept_or_subtype(arg_concept, owner_name)


def _index_roles(member):
    return list(getattr(member, "extra_primitive_roles", None) or ())


def _arity_message(member, roles, template, given):
    n = len(roles)
    return template.format(
        name=repr(getattr(member, "name", None)),
        roles=", ".join(str(role_name) for _, role_name in roles),
        n=n,
        n1=n + 1,
        n2=n + 2,
        n3=n + 3,
        given=given,
    )


_INDEXED_DOTTED_ONE_ARGUMENT = (
    "{name} is indexed by {roles}, so the dotted form takes {n1} arguments ({n} index value(s), value); "
    "1 was given."
)
_WEIGHTED_INDEXED_ARITY = (
    "{name} is a weighted-binary relation indexed by {roles}, so it takes {n3} arguments called directly "
    "(source, target, {n} index value(s), value) or {n2} called on an instance (target, {n} index value(s), value); "
    "{given} were given."
)
_INDEXED_ARITY = (
    "{name} is indexed by {roles}, so it takes {n2} arguments called directly (source, {n} index value(s), value) "
    "or {n1} called on an instance ({n} index value(s), value); {given} were given."
)


def _call_member(ref, args):
    """Build the node for `ref(*args)`: a traversal assertion or a relationship check, by the member's shape."""
    member = ref.__dict__.get("prop_obj")
    subject = ref.__dict__.get("concept_ref")
    member_name = ref.__dict__.get("_name")
    if not args:
        if getattr(member, "is_concept_to_concept", False) is True:
            return _reaches_an_entity(ref, member)
        return PropertyReferenceCall(ref, True, without_arguments=True)
    refuse_member_check_given_to_member(ref, member, args)
    roles = _index_roles(member)
    n = len(roles)
    concept_to_concept = bool(getattr(member, "is_concept_to_concept", False))
    if len(args) == 1:
        if (
            not concept_to_concept
            and not getattr(member, "is_primitive_valued", False)
            and n == 0
            and _names_this_propertys_own_concept(ref, args[0])
        ):
            return RelationshipCall(member, (args[0],))
        if n > 0 and not concept_to_concept:
            raise TypeError(_arity_message(member, roles, _INDEXED_DOTTED_ONE_ARGUMENT, 1))
        check_target(member, args[0])
        return _traverse(ref, args[0])

    from .property import (
        raise_if_extra_index_roles_called,
        raise_if_index_role_in_target_position,
        raise_if_weighted_binary_call_omits_value,
    )

    count = len(args)
    raise_if_extra_index_roles_called(member, count, 3, _DIRECT_CALL_FORM)
    if count == 3:
        raise_if_index_role_in_target_position(member, args)
    raise_if_weighted_binary_call_omits_value(member, args, _DIRECT_CALL_FORM)
    typed = getattr(member, "target_type", None) is not None
    weighted = concept_to_concept and (typed or getattr(member, "value_type", None) is not None)
    first, last, middle = args[0], args[-1], tuple(args[1:-1])
    if count == n + 3 and concept_to_concept and typed:
        # Direct form Prop(source, target, index..., value): the same node as source.prop(target, index..., value).
        check_direct_call(member, args[:2])
        return PropertyReferenceCall(PropertyReference(first, member_name, member), (args[1], last) + tuple(args[2:-1]))
    concept_classes = _concept_classes()
    dotted_shaped = not any(isinstance(arg, concept_classes) for arg in middle)
    if dotted_shaped and count == n + 2 and weighted:
        check_target(member, first)
        if typed:
            return PropertyReferenceCall(ref, (first, last) + middle)
        return RelationshipCall(member, (subject,) + tuple(args))
    if n > 0 and count not in (n + 2, n + 3) and weighted:
        raise TypeError(_arity_message(member, roles, _WEIGHTED_INDEXED_ARITY, count))
    if n > 0 and not concept_to_concept:
        if count == n + 2 and _names_this_propertys_own_concept(ref, first):
            return RelationshipCall(member, args)
        if count == n + 1 and not any(isinstance(arg, concept_classes) for arg in args):
            return RelationshipCall(member, (subject,) + tuple(args))
        raise TypeError(_arity_message(member, roles, _INDEXED_ARITY, count))
    if not concept_to_concept and count == 2 and _names_this_propertys_own_concept(ref, first):
        return PropertyReferenceCall(PropertyReference(first, member_name, member), args[1])
    if concept_to_concept:
        check_direct_call(member, args)
        return RelationshipCall(member, args)
    return _traverse(ref, args)


def _reaches_an_entity(ref, member):
    """`e.dept()` of a member linking two concepts: "e has a dept", a test that some entity of the target concept is
    linked, `exists(d).where(e.dept(d))`.

    It is one truth value per row of e, never a row per link, and a stored key that points at no entity (a dangling
    foreign key) links nothing. The test carries the member it checks (``checked_member``) so that reading it as a
    value is refused as every member check is.
    """
    from .std.aggregates import exists

    target = ref._target_concept()
    roles = getattr(member, "concepts_and_roles", None) or ()
    if target is None or len(roles) > 2:
        from .readable_text import readable

        raise TypeError(
            f"{readable(ref)}() cannot be answered: it links {len(roles)} concepts, and a check without arguments "
            f"tests a link to one. Name the linked entities, e.g. exists(...).where({readable(ref)}(...)).")
    reached = target.ref()
    check = exists(reached).where(ref(reached))
    check.__dict__["checked_member"] = ref
    return check


def _traverse(ref, target):
    """Record `target` as the latest traversal through the subject and this reference, and assert it."""
    subject = ref.__dict__.get("concept_ref")
    if not hasattr(subject, "_traversed_targets"):
        try:
            subject._traversed_targets = {}
        except AttributeError:
            pass  # a subject that takes no new attributes keeps no record; the reference still does
    if hasattr(subject, "_traversed_targets"):
        subject._traversed_targets[ref.__dict__.get("_name")] = target
    ref.active_target = target
    return PropertyReferenceCall(ref, target)

