"""Argument tests that the modelling language's calls run where the user writes them.

Loads no other module of the package: the classes tested are looked up when a validator runs.
"""

import sys

_NONE_MESSAGE = (
    "{method}(...) received None where a Veldra expression/column was expected -- check for a variable that was never "
    "assigned, or a typo'd attribute access that silently returned None."
)
_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")

_PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was expected -- "
    ".per(...)'s argument is always the raw column(s) to group by, not another grouping object. Did you mean to pass "
    "the column directly instead of wrapping it in per(...)?"
)
_NON_NUMERIC_MESSAGE = (
    "{func_name}(...) requires a numeric argument to sum; {label!r} is a {type_name} property -- running sums only "
    "make sense over numeric quantities."
)
_SINGLE_COLUMN_MESSAGE = (
    "{function}(<query>) requires the query to select exactly one column -- got {count}. A query with no .select(...) "
    "implicitly projects every column of its base concept, which has no single well-defined value to {function}. "
    "Select the one column you mean, e.g. {function}(where(...).select(SomeConcept.some_property))."
)
_SORT_KEY_FILTER_MESSAGE = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was expected -- "
    "asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() argument."
)
_DISTINCT_FILTER_MESSAGE = (
    "where(...) received a distinct(...) expression where a boolean filter condition was expected -- distinct(...) "
    "can only be used inside an aggregate (e.g. count(distinct(x))) or as a top-level select() projection, not as a "
    "where() argument."
)
_MULTIPLE_TOP_MESSAGE = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only the first is "
    "honored, silently ignoring the rest, so this is rejected instead. Use a single top(k, ...)/bottom(k, ...) call "
    "to combine sorting and limiting in one filter."
)

_NONE_COMPARISON_MESSAGE = (
    "where(...) compares {operand} with None by '{op}', which SQL answers with NULL for every row, so the filter "
    "would match nothing. Write not_({operand}) for the rows where it has no value, or {operand} alone for the rows "
    "where it has one."
)
# A Boolean member alone keeps only its TRUE rows and `not_` of it only its FALSE rows (SQL's NOT), so neither is the
# test for a missing value; that the value is TRUE or FALSE is.
_BOOLEAN_NONE_COMPARISON_MESSAGE = (
    "where(...) compares {operand} with None by '{op}', which SQL answers with NULL for every row, so the filter "
    "would match nothing. Write not_({operand}.isin([True, False])) for the rows where it has no value, or "
    "{operand}.isin([True, False]) for the rows where it has one; {operand} alone keeps the rows where it is TRUE."
)
# Each equality and inequality operator, as the user wrote it in Python.
_PYTHON_SPELLING = {"=": "==", "==": "==", "!=": "!=", "<>": "!="}
_CONNECTIVE_OPS = frozenset(("&", "|"))

_AGGREGATES_MODULE = "veldra_duckdb.std.aggregates"


def _loaded_class(module_name, class_name):
    # An instance can exist only once its defining module has run; a module not loaded yet matches nothing.
    module = sys.modules.get(module_name)
    return None if module is None else getattr(module, class_name, None)


def _is_instance(value, module_name, class_name):
    cls = _loaded_class(module_name, class_name)
    return cls is not None and isinstance(value, cls)


def _reached_through_a_generated_alias(operand):
    node, seen = operand, 0
    while node is not None and seen < 64:
        state = getattr(node, "__dict__", None)
        if type(state) is not dict:
            return False
        if state.get("_auto_alias") is True:
            return True
        node, seen = state.get("concept_ref"), seen + 1
    return False


def _none_comparison_message(operand, op):
    from .expression import PropertyReference, _is_boolean_member
    from .readable_text import readable

    # Named as the code wrote it (`Customer.name`, `Order.customer.name`, `f.name` of a reference named "f"), so
    # that the suggested rewrite can be copied back as it stands: the text form shows a concept as its reading
    # placeholder and a hop by its generated alias, neither of which the code wrote.
    written = str(operand)
    if "{" in written or _reached_through_a_generated_alias(operand):
        written = readable(operand)
    if isinstance(operand, PropertyReference) and _is_boolean_member(operand.__dict__.get("prop_obj")):
        return _BOOLEAN_NONE_COMPARISON_MESSAGE.format(operand=written, op=op)
    return _NONE_COMPARISON_MESSAGE.format(operand=written, op=op)


def reject_none(values, method_name):
    """Raise ValueError naming `method_name` when an item is None (by identity; 0, False and "" pass)."""
    for value in values:
        if value is None:
            raise ValueError(_NONE_MESSAGE.format(method=method_name))


def reject_per_builder(values):
    """Raise ValueError when a grouping key is the object of an earlier `per(...)` call."""
    for value in values:
        if _is_instance(value, _AGGREGATES_MODULE, "PerBuilder"):
            raise ValueError(_PER_BUILDER_MESSAGE)


def reject_non_numeric_property(arg, func_name):
    """Raise ValueError when `arg` references a member whose value type is String or Boolean.

    Passes whenever the type cannot be told from the argument alone (computed expressions, literals, untyped members).
    """
    member = getattr(arg, "prop_obj", None)
    if member is None:
        return
    target_type = getattr(member, "target_type", None)
    if target_type is None:
        return
    type_name = getattr(target_type, "name", None)
    if type_name is None and isinstance(target_type, str):
        type_name = target_type
    if isinstance(type_name, str) and type_name in ("String", "Boolean"):
        # `_name`, the member name as written: `name` on a member reference may be shadowed by a target's member.
        label = getattr(arg, "_name", None) or getattr(member, "name", None) or "?"
        raise ValueError(_NON_NUMERIC_MESSAGE.format(func_name=func_name, label=label, type_name=type_name))


def normalize_single_value_query_argument(arg, func_name):
    """Return the value an aggregate stores as its argument.

    For sum, avg, min and max a query argument must select exactly one column (ValueError otherwise) and becomes
    column 0 of a union over it (the union itself when it already is one); every other argument comes back unchanged.
    """
    function = func_name.lower()
    if function not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    is_union = _is_instance(arg, "veldra_duckdb.union_query", "UnionQuery")
    if not is_union and not _is_instance(arg, "veldra_duckdb.query", "Query"):
        return arg
    first = arg
    while _is_instance(first, "veldra_duckdb.union_query", "UnionQuery"):
        first = first.queries[0]  # a union's columns are its first query's, through the unions nested first
    projections = first.projections
    count = sum(_column_count(projection) for projection in projections)
    if count != 1:
        raise ValueError(_SINGLE_COLUMN_MESSAGE.format(function=function, count=count))
    if not is_union:
        from .union_query import UnionQuery

        arg = UnionQuery([arg])
    return arg[0]


def _column_count(projection):
    from .expression import DistinctExpression

    return len(projection.exprs) if isinstance(projection, DistinctExpression) else 1


def reject_sort_key_or_distinct(filters):
    """Raise ValueError at the first filter that is a sort marker or a `distinct(...)` expression."""
    from .expression import DistinctExpression

    for condition in filters:
        if _is_instance(condition, _AGGREGATES_MODULE, "SortKey"):
            raise ValueError(_SORT_KEY_FILTER_MESSAGE)
        if isinstance(condition, DistinctExpression):
            raise ValueError(_DISTINCT_FILTER_MESSAGE)


def reject_membership_filters(filters):
    """Raise ValueError at a filter that holds a subtype stated of an entity (``Root(n)``, which is
    ``Root.new(nid=n)``): a condition cannot create a membership, and a membership test is written with exists.

    An entity given by its identity values (``P.new(pid=7)``) is a condition on that identity and passes, when it
    gives every identity field and nothing else (another field would be left out of the comparison).
    """
    from .concept import Concept, ConceptReference
    from .concept_helpers import EntityCreation

    pending = list(filters)
    while len(pending) > 0:
        condition = pending.pop()
        if isinstance(condition, EntityCreation):
            _reject_entity_filter(condition, (Concept, ConceptReference))
        state = getattr(condition, "__dict__", None)
        if isinstance(state, dict) and type(condition).__name__ in ("NegatedExpression", "Expression"):
            pending.extend(state[field] for field in ("expr", "left", "right") if field in state)


def _reject_entity_filter(creation, entity_kinds):
    name = creation._concept._concept_name
    given = creation._properties
    if any(isinstance(value, entity_kinds) for value in given.values()):
        raise ValueError(
            f"where() got {name}(...), which states that an entity is a {name} (it writes that membership, as "
            f"in define({name}(n))); a condition cannot test membership that way. Write "
            f"exists(r).where(r == n) with r = {name}.ref() for the entities that are a {name}, and "
            f"not_exists(r).where(r == n) for those that are not."
        )
    identity = list(creation._concept.get_identity_scheme()) or ["id"]
    if set(given) != set(identity):
        fields = ", ".join(identity)
        raise ValueError(
            f"where() got {name}.new({', '.join(given)}): as a condition, {name}.new(...) names one {name} by its "
            f"identity ({fields}), every field of it and nothing else. Give {name}.new({fields}=...), and compare "
            f"other members in conditions of their own ({name}.ref().member == value)."
        )


def reject_multiple_top_filters(filters):
    """Raise ValueError when a query's filters hold more than one top-k filter (only the first would be honoured)."""
    top_filters = [condition for condition in filters if _is_instance(condition, _AGGREGATES_MODULE, "TopExpression")]
    if len(top_filters) > 1:
        raise ValueError(_MULTIPLE_TOP_MESSAGE)


def reject_none_comparison(filters):
    """Raise ValueError at an equality or inequality with None inside a filter, under any `&`, `|` or negation.

    A user writing `p.name == None` means the missing value; SQL's `= NULL` is never true, so the filter would
    silently match nothing.
    """
    from .expression import Expression, NegatedExpression

    pending = list(filters)
    while len(pending) > 0:
        condition = pending.pop()
        if isinstance(condition, NegatedExpression):
            pending.append(condition.expr)
            continue
        if not isinstance(condition, Expression) or not isinstance(condition.op, str):
            continue
        if condition.op in _CONNECTIVE_OPS:
            pending.extend((condition.left, condition.right))
        elif condition.op in _PYTHON_SPELLING and (condition.left is None) != (condition.right is None):
            operand = condition.right if condition.left is None else condition.left
            raise ValueError(_none_comparison_message(operand, _PYTHON_SPELLING[condition.op]))
