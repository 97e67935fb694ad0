"""Query tree nodes of the modelling language and the operator hooks that build them.

Every node, concept and concept reference derives from `BaseExpression`, so the host's operators build nodes
instead of computing values. Because `==` builds a node, nodes hash by identity and refuse truth tests; code of this
package compares nodes by identity (`is`) or by name and keys sets and maps by identity, never with `==`, `in`,
`list.remove` or sorting.

Names of other package modules are imported inside the functions that need them, which keeps this module free of
import cycles with the modules whose classes derive from `BaseExpression`.
"""

import sys

_getframe = sys._getframe

_PACKAGE = "veldra_duckdb"
_PACKAGE_PREFIX = _PACKAGE + "."

_TRUTH_TEST_MESSAGE = (
    "Veldra expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the operand(s), which "
    "can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for not: (a & b) not (a and b), "
    "(a | b) not (a or b), not_(a)/~a not (not a)."
)
_INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` -- always "
    "parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a comparison, &/|-combination, or "
    "Boolean property/relationship) -- not_(...) has no precedence trap and is the safer default."
)
_NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches no rows at all "
    "(NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' means. Drop None "
    "from the list first, e.g. not_in([v for v in values if v is not None])."
)
_NEGATED_ISIN_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the list matches no "
    "rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' means. "
    "Drop None from the list first, e.g. isin([v for v in values if v is not None])."
)
_DISTINCT_TO_SQL_MESSAGE = "to_sql is only supported on DistinctExpression wrapping a Query object"
_DIRECT_CALL_FORM = "direct call form Prop(source, target, value)"

_COLLECTION_TYPES = (list, tuple, set, frozenset)
_BOOLEAN_OPS = frozenset({">", "<", ">=", "<=", "=", "==", "!=", "in", "not in", "&", "|"})

# Declared member classes, by defining module. An instance can exist only once its module has run, so a class whose
# module is not loaded yet cannot match and is not imported for the test.
_MEMBER_CLASSES = (("veldra_duckdb.property", "Property"), ("veldra_duckdb.relationship", "Relationship"))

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


def caller_is_internal_ast_code():
    """Answer whether the code that applied the calling operator hook belongs to this package.

    Must be called directly from the hook: frame 0 is this function, 1 the hook, 2 the code that applied the
    operator. Any failure (a shallow stack, an odd namespace) answers False.
    """
    try:
        module_name = _getframe(2).f_globals.get("__name__", "")
        return module_name == _PACKAGE or module_name.startswith(_PACKAGE_PREFIX)
    except Exception:
        return False


def declares_direct_supertype(child, parent):
    """Answer whether `child` lists the very object `parent` among its direct parents (an identity scan)."""
    for candidate in getattr(child, "extends", None) or ():
        if candidate is parent:
            return True
    return False


def _is_member_object(value):
    modules = sys.modules
    for module_name, class_name in _MEMBER_CLASSES:
        module = modules.get(module_name)
        # isinstance with the empty tuple answers False for a module that lacks the class.
        if module is not None and isinstance(value, getattr(module, class_name, ())):
            return True
    return False


def _concept_classes():
    from .concept import Concept, ConceptReference

    return Concept, ConceptReference


class BaseExpression:
    """Base of every query node: operators build nodes, truth tests raise, hashing is by identity."""

    def __gt__(self, other):
        return Expression(self, ">", other)

    def __lt__(self, other):
        return Expression(self, "<", other)

    def __ge__(self, other):
        return Expression(self, ">=", other)

    def __le__(self, other):
        return Expression(self, "<=", other)

    def __eq__(self, other):
        # The same object answers True for every caller; the package's own lookups of member objects among nodes
        # get a plain False instead of a node.
        if other is self:
            return True
        if _is_member_object(other) and caller_is_internal_ast_code():
            return False
        return Expression(self, "=", other)

    def __ne__(self, other):
        if other is self:
            return False
        if _is_member_object(other) and caller_is_internal_ast_code():
            return True
        return Expression(self, "!=", other)

    def __hash__(self):
        return id(self)

    def __bool__(self):
        raise TypeError(_TRUTH_TEST_MESSAGE)

    def isin(self, collection):
        """Membership in a literal list, tuple, set or frozenset (SQL IN); None in the list is allowed."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(f"isin() requires a list/tuple/set/frozenset, got {type(collection).__name__}")
        return Expression(self, "in", collection)

    def not_in(self, collection):
        """Non-membership in a literal collection (SQL NOT IN); refuses None, which would match no row at all."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(f"not_in() requires a list/tuple/set/frozenset, got {type(collection).__name__}")
        if _holds_none(collection):
            raise ValueError(_NOT_IN_NONE_MESSAGE)
        return Expression(self, "not in", collection)

    def __add__(self, other):
        return Expression(self, "+", other)

    def __sub__(self, other):
        return Expression(self, "-", other)

    def __mul__(self, other):
        return Expression(self, "*", other)

    def __truediv__(self, other):
        return Expression(self, "/", other)

    def __radd__(self, other):
        return Expression(other, "+", self)

    def __rsub__(self, other):
        return Expression(other, "-", self)

    def __rmul__(self, other):
        return Expression(other, "*", self)

    def __rtruediv__(self, other):
        return Expression(other, "/", self)

    def __and__(self, other):
        return Expression(self, "&", other)

    def __or__(self, other):
        return Expression(self, "|", other)

    def _is_boolean_valued(self):
        """Answer whether this node is Boolean by construction (the compiler's filter test agrees with it)."""
        if isinstance(self, Expression):
            return isinstance(self.op, str) and self.op in _BOOLEAN_OPS
        if isinstance(self, (NegatedExpression, PresenceExpression, RelationshipCall, PropertyReferenceCall)):
            return True
        if isinstance(self, PropertyReference):
            return _is_boolean_member(self.__dict__.get("prop_obj"))
        return isinstance(self, _concept_classes())

    def __invert__(self):
        if not self._is_boolean_valued():
            raise TypeError(_INVERT_MESSAGE)
        return NegatedExpression(self)

    def alias(self, alias_name):
        return AliasedExpression(self, alias_name)

    def as_bool(self):
        return PresenceExpression(self)


def _holds_none(collection):
    # By identity: `None in collection` would compare None with every item, and a node item answers with a node.
    return any(item is None for item in collection)


def _is_boolean_member(member):
    target_type = getattr(member, "target_type", None)
    if target_type is None:
        return False
    if isinstance(target_type, str):
        return target_type.lower() == "boolean"
    type_name = getattr(target_type, "name", None)
    return isinstance(type_name, str) and type_name == "Boolean"


class AliasedExpression(BaseExpression):
    """A projection under a name: expr AS alias_name."""

    def __init__(self, expr, alias_name):
        self.expr = expr
        self.alias_name = alias_name

    def __repr__(self):
        return f"{self.expr} AS {self.alias_name}"


class PresenceExpression(BaseExpression):
    """A presence check: expr IS NOT NULL."""

    def __init__(self, expr):
        self.expr = expr

    def __repr__(self):
        return f"({self.expr} IS NOT NULL)"


class DistinctExpression(BaseExpression):
    """A distinct projection over `exprs`, or, wrapping one query, that query's SQL with SELECT DISTINCT."""

    def __init__(self, exprs):
        self.exprs = exprs

    def to_sql(self):
        """Return the wrapped query's SQL with its leading SELECT made SELECT DISTINCT.

        Raises NotImplementedError unless `exprs` is exactly one item with a `to_sql` method.
        """
        import re

        exprs = self.exprs
        if len(exprs) != 1 or not hasattr(exprs[0], "to_sql"):
            raise NotImplementedError(_DISTINCT_TO_SQL_MESSAGE)
        sql = exprs[0].to_sql()
        if not sql.strip().upper().startswith("SELECT "):
            return sql
        if re.match(r"\s*SELECT\s+DISTINCT\b", sql, flags=re.IGNORECASE):
            return sql  # already distinct; a second DISTINCT would not parse
        return re.sub(r"^\s*SELECT\b", "SELECT DISTINCT", sql, count=1, flags=re.IGNORECASE)

    def __repr__(self):
        return "DISTINCT " + ", ".join(str(item) for item in self.exprs)


def _contains_isin_with_none(expr):
    """Answer whether `expr` is an `isin` holding None, directly or below any number of `&` and `|` levels."""
    if expr is None:
        return False
    op = getattr(expr, "op", None)
    if not isinstance(op, str):
        return False
    if op == "in":
        right = getattr(expr, "right", None)
        return isinstance(right, _COLLECTION_TYPES) and _holds_none(right)
    if op in ("&", "|"):
        return _contains_isin_with_none(getattr(expr, "left", None)) or _contains_isin_with_none(
            getattr(expr, "right", None)
        )
    return False


class NegatedExpression(BaseExpression):
    """A negation NOT (expr); `strict_sql` asks for SQL's three-valued NOT instead of letting NULL satisfy it."""

    def __init__(self, expr, strict_sql=False):
        self.strict_sql = strict_sql
        if _contains_isin_with_none(expr):
            raise ValueError(_NEGATED_ISIN_NONE_MESSAGE)
        self.expr = expr

    def __repr__(self):
        return f"NOT ({self.expr})"


class FunctionCallExpression(BaseExpression):
    """A call of a library or custom function that the engine maps to SQL by `func_name`."""

    def __init__(self, func_name, args):
        self.func_name = func_name
        self.args = args

    def __repr__(self):
        return f"{self.func_name}(" + ", ".join(str(arg) for arg in self.args) + ")"


class PropertyReferenceCall(BaseExpression):
    """A traversal assertion: the member of `prop_ref` reaches `target`."""

    def __init__(self, prop_ref, target):
        self.prop_ref = prop_ref
        self.target = target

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

    def __init__(self, rel, args):
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self):
        """Make the check a LEFT JOIN instead of a required join; returns this node."""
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
    if getattr(arg_concept, "_concept_name", None) == owner_name:
        return True
    queue = list(getattr(arg_concept, "extends", None) or ())
    visited = set()
    while queue:
        parent = queue.pop(0)
        if getattr(parent, "_concept_name", None) == owner_name:
            return True
        if id(parent) in visited:
            continue
        visited.add(id(parent))
        queue.extend(getattr(parent, "extends", None) or ())
    return False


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
    "1 was given (GitHub issue #267)."
)
_WEIGHTED_INDEXED_ARITY = (
    "{name} is a weighted-binary relation indexed by {roles}, so it takes {n3} arguments called directly "
    "(source, target, {n} index value(s), value) or {n2} called on an instance (target, {n} index value(s), value); "
    "{given} were given (GitHub issue #238)."
)
_INDEXED_ARITY = (
    "{name} is indexed by {roles}, so it takes {n2} arguments called directly (source, {n} index value(s), value) "
    "or {n1} called on an instance ({n} index value(s), value); {given} were given (GitHub issue #267)."
)


def _call_member(ref, args):
    """Build the node for `ref(*args)`: a traversal assertion or a relationship check, by the member's shape."""
    member = ref.__dict__.get("prop_obj")
    subject = ref.__dict__.get("concept_ref")
    member_name = ref.__dict__.get("_name")
    if not args:
        return PropertyReferenceCall(ref, True)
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
        return PropertyReferenceCall(PropertyReference(first, member_name, member), (args[1], last) + tuple(args[2:-1]))
    concept_classes = _concept_classes()
    dotted_shaped = not any(isinstance(arg, concept_classes) for arg in middle)
    if dotted_shaped and count == n + 2 and weighted:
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
        return RelationshipCall(member, args)
    return _traverse(ref, args)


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


def _may_be_shadowed(reference, prop_obj, name):
    """Answer whether a member of the target concept could shadow `name` on this reference (no stack walk)."""
    if prop_obj is None or not getattr(prop_obj, "is_concept_to_concept", False):
        return False
    return name == "name" or reference._traversal_target_declares_property(name)


def _shadowing_member(reference, name, reader_frame):
    """Return the target concept's member that shadows `name` for this reader, or `_NOT_SHADOWED`.

    Call only after `_may_be_shadowed` answered True.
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
        if not _may_be_shadowed(instance, state.get("prop_obj"), "name"):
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
        if _may_be_shadowed(instance, instance.__dict__.get("prop_obj"), self._name):
            member = _shadowing_member(instance, self._name, _getframe(1))
            if member is not _NOT_SHADOWED:
                return member
        return self.function.__get__(instance, owner)


class PropertyReference(BaseExpression):
    """A member (property or relationship) reached through a concept, a concept reference or a further hop.

    Internal readers use `_name`, never `name`, which a member of the target concept may shadow.
    """

    def __init__(self, concept_ref, name, prop_obj):
        self.concept_ref = concept_ref
        self.name = name
        self._name = name
        self.prop_obj = prop_obj

    name = _ShadowableName()

    def __setattr__(self, name, value):
        if name == "semiring":
            prop_obj = self.__dict__.get("prop_obj")
            if prop_obj is not None:
                prop_obj.semiring = value
        object.__setattr__(self, name, value)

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
        return _call_member(self, args)

    def __getattr__(self, name):
        """Navigate from this member to a member `name` of its target concept (or of the member object itself)."""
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
            prediction = getattr(source, "properties", {}).get(f"predictions_{name}")
            if prediction is not None:
                return PropertyReference(concept_ref, name, prediction)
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
            return getattr(anchor, name)
        raise AttributeError(f"PropertyReference '{self.__dict__.get('_name')}' has no attribute '{name}'")

    def _hop(self, anchor, name, member):
        hop = PropertyReference(anchor, name, member)
        hop.relationship_path = self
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
            anchor = entry
        anchor.relationship_path = self
        return anchor

    @_ShadowableMethod
    def ref(self, alias):
        """Return a reference of the member's target concept (`alias` None asks for an automatic one), linked back to
        this member through its `relationship_path`."""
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


class Expression(BaseExpression):
    """A two-operand logic, comparison or arithmetic operation."""

    def __init__(self, left, op, right):
        self.left = left
        self.op = op
        self.right = right

    def __repr__(self):
        return f"({self.left} {self.op} {self.right})"


class ExistsExpression(Expression):
    """Existence of matching rows, built as `count != 0` (or, negated, `count == 0`) over the aggregate `_agg`."""

    def __init__(self, agg, negate):
        super().__init__(agg, "==" if negate else "!=", 0)
        self._agg = agg

    def where(self, *filters):
        """Restrict the wrapped aggregate's rows; returns this test."""
        self._agg.where(*filters)
        return self

    def per(self, *grouping):
        """Group the wrapped aggregate; returns this test."""
        self._agg.per(*grouping)
        return self
