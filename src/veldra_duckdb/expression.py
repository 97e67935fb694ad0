"""The base of every query tree node: the operator hooks that build nodes, and the caller test they consult.

Every node, concept and concept reference derives from `BaseExpression`, so the host's operators build nodes
instead of computing values. Because `==` builds a node, nodes hash by identity and refuse truth tests; code of this
package compares nodes by identity (`is`) or by name and keys sets and maps by identity, never with `==`, `in`,
`list.remove` or sorting.

The node classes live in `expression_nodes` (operation, projection and function-call nodes), `member_reference`
(member references and navigation) and `member_call` (traversal and relationship calls); they import
`BaseExpression` from here, and this module imports them back at its end, once `BaseExpression` exists, and
re-exports them. Names of other package modules are imported inside the functions that need them, which keeps these
modules free of import cycles with the modules whose classes derive from `BaseExpression`.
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

from .member_check_values import (
    refuse_member_check_as_default,
    refuse_member_check_as_value,
    refuse_member_check_in_list,
)
from .node_changes import noting_setattr

# Python operators that query expressions do not have: (how the use reads, what it is, the form that works). {x} is
# the operand; {a} and {b} are the left and right operands.
_OPERATORS_WRITTEN_OTHERWISE = {
    "+x": ("+{x}", "query expressions have no unary +", "the value itself, {x}"),
    "abs": ("abs({x})", "Python's abs() does not reach into query expressions", "std.math.abs({x})"),
    "%": ("{a} % {b}", "query expressions have no % operator",
          "std.math.modulo({a}, {b}), SQL's remainder, which takes the sign of {a} (Python's % takes the sign of {b})"),
    "//": ("{a} // {b}", "query expressions have no // operator", "std.math.floor({a} / {b})"),
    "**": ("{a} ** {b}", "query expressions have no ** operator", "std.math.pow({a}, {b})"),
}


def _refuse_operator(operator, left, right=None):
    """Raise the TypeError for a Python operator that query expressions do not have, naming what to write; a member
    check computed with is refused as such first, since the form named would compute with the check."""
    from .readable_text import readable

    if operator in ("%", "//", "**"):
        refuse_member_check_as_value(left, operator, right, arithmetic=True)

    written, what, form = _OPERATORS_WRITTEN_OTHERWISE[operator]
    texts = {"x": readable(left), "a": readable(left), "b": readable(right)}
    raise TypeError(f"{written.format(**texts)}: {what}; write {form.format(**texts)}.")


# Arithmetic on text, refused where the operator is written: "+" joins nothing, the others compute nothing.
_TEXT_ARITHMETIC_MESSAGES = {
    "+": "{written}: {member} holds text, and + adds numbers. Join texts with std.strings.concat({left}, {right}).",
    "": "{written}: {member} holds text, and {op} computes with numbers only. Read a number from the text first, as "
        "in std.numbers.parse_float({member}).",
}


def _holds_text(value):
    """Whether ``value`` reads a member whose values are text (its type role is String)."""
    if not isinstance(value, PropertyReference):
        return False
    role = getattr(value.__dict__.get("prop_obj"), "target_type", None)
    return getattr(role, "name", role) == "String"


def _arithmetic(left, op, right, unary=False):
    """``left op right`` as a node (``unary``: the user wrote ``op right``); refuses arithmetic on a text member,
    which the database has no form of."""
    if _holds_text(left) or _holds_text(right):
        from .readable_text import readable

        texts = {"left": readable(left), "right": readable(right)}
        message = _TEXT_ARITHMETIC_MESSAGES.get(op, _TEXT_ARITHMETIC_MESSAGES[""])
        raise TypeError(message.format(
            written=f"{op}{texts['right']}" if unary else f"{texts['left']} {op} {texts['right']}",
            member=readable(left if _holds_text(left) else right), op=op, **texts))
    refuse_member_check_as_value(left, op, right, arithmetic=True)
    return Expression(left, op, right)


_COLLECTION_TYPES = (list, tuple, set, frozenset)
_BOOLEAN_OPS = frozenset({">", "<", ">=", "<=", "=", "==", "!=", "in", "not in", "&", "|"})

# Declared member classes, by defining module. An instance can exist only once its module has run, so a class whose
# module is not loaded yet cannot match and is not imported for the test.
_PROPERTY_MODULE = "veldra_duckdb.property"
_RELATIONSHIP_MODULE = "veldra_duckdb.relationship"
# Exact types of the usual plain operands, none of which can be a member object.
_PLAIN_OPERAND_TYPES = frozenset({int, float, str, bool, type(None)})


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
    if type(value) in _PLAIN_OPERAND_TYPES:
        return False
    modules = sys.modules
    # isinstance with the empty tuple answers False for a module that lacks the class.
    property_module = modules.get(_PROPERTY_MODULE)
    if property_module is not None and isinstance(value, getattr(property_module, "Property", ())):
        return True
    relationship_module = modules.get(_RELATIONSHIP_MODULE)
    return relationship_module is not None and isinstance(value, getattr(relationship_module, "Relationship", ()))


def _concept_classes():
    from .concept import Concept, ConceptReference

    return Concept, ConceptReference


def _check_entity_compared_with_member(entity, reference):
    """Refuse `entity == reference.member` where the member leads to another concept than the entity's."""
    member = getattr(reference, "__dict__", {}).get("prop_obj") if isinstance(reference, BaseExpression) else None
    if member is not None:
        from .member_endpoints import check_target

        check_target(member, entity)


class BaseExpression:
    """Base of every query node: operators build nodes, truth tests raise, hashing is by identity."""

    __setattr__ = noting_setattr

    def __gt__(self, other):
        refuse_member_check_as_value(self, ">", other)
        return Expression(self, ">", other)

    def __lt__(self, other):
        refuse_member_check_as_value(self, "<", other)
        return Expression(self, "<", other)

    def __ge__(self, other):
        refuse_member_check_as_value(self, ">=", other)
        return Expression(self, ">=", other)

    def __le__(self, other):
        refuse_member_check_as_value(self, "<=", other)
        return Expression(self, "<=", other)

    def __eq__(self, other):
        # The same object answers True for every caller; the package's own lookups of member objects among nodes
        # get a plain False instead of a node.
        if other is self:
            return True
        if _is_member_object(other) and caller_is_internal_ast_code():
            return False
        _check_entity_compared_with_member(self, other)
        refuse_member_check_as_value(self, "==", other)
        return Expression(self, "=", other)

    def __ne__(self, other):
        if other is self:
            return False
        if _is_member_object(other) and caller_is_internal_ast_code():
            return True
        _check_entity_compared_with_member(self, other)
        refuse_member_check_as_value(self, "!=", other)
        return Expression(self, "!=", other)

    def __hash__(self):
        return id(self)

    def __bool__(self):
        raise TypeError(_TRUTH_TEST_MESSAGE)

    def isin(self, collection):
        """Membership in a literal list, tuple, set or frozenset (SQL IN); None in the list is allowed."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(f"isin() requires a list/tuple/set/frozenset, got {type(collection).__name__}")
        refuse_member_check_in_list(self, collection, "isin")
        return Expression(self, "in", collection)

    def not_in(self, collection):
        """Non-membership in a literal collection (SQL NOT IN); refuses None, which would match no row at all."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(f"not_in() requires a list/tuple/set/frozenset, got {type(collection).__name__}")
        if _holds_none(collection):
            raise ValueError(_NOT_IN_NONE_MESSAGE)
        refuse_member_check_in_list(self, collection, "not_in")
        return Expression(self, "not in", collection)

    def __add__(self, other):
        return _arithmetic(self, "+", other)

    def __sub__(self, other):
        return _arithmetic(self, "-", other)

    def __mul__(self, other):
        return _arithmetic(self, "*", other)

    def __truediv__(self, other):
        return _arithmetic(self, "/", other)

    def __radd__(self, other):
        return _arithmetic(other, "+", self)

    def __rsub__(self, other):
        return _arithmetic(other, "-", self)

    def __rmul__(self, other):
        return _arithmetic(other, "*", self)

    def __rtruediv__(self, other):
        return _arithmetic(other, "/", self)

    def __neg__(self):
        if _holds_text(self):
            return _arithmetic(0, "-", self, unary=True)  # refused in the words of "-x"
        # A product by -1, not 0 - x: the negation of 0.0 is -0.0.
        return _arithmetic(-1, "*", self)

    def __pos__(self):
        _refuse_operator("+x", self)

    def __abs__(self):
        _refuse_operator("abs", self)

    def __mod__(self, other):
        _refuse_operator("%", self, other)

    def __rmod__(self, other):
        _refuse_operator("%", other, self)

    def __floordiv__(self, other):
        _refuse_operator("//", self, other)

    def __rfloordiv__(self, other):
        _refuse_operator("//", other, self)

    def __pow__(self, other):
        _refuse_operator("**", self, other)

    def __rpow__(self, other):
        _refuse_operator("**", other, self)

    def __and__(self, other):
        return Expression(self, "&", other)

    def __or__(self, other):
        refuse_member_check_as_default(self, other)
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


# The node classes, defined once `BaseExpression` exists; the operator hooks above construct them through these names.
from .expression_nodes import (  # noqa: E402
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    _contains_isin_with_none,
)
from .member_reference import PropertyReference, _build_concept_ref, _get_model  # noqa: E402
from .member_call import (  # noqa: E402
    PropertyReferenceCall,
    RelationshipCall,
    _names_this_propertys_own_concept,
    _resolve_navigated_endpoints,
)
