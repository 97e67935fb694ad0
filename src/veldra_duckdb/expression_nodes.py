"""Operator, projection and function-call nodes of the query tree, built by `BaseExpression`'s operator hooks."""

from .expression import _COLLECTION_TYPES, BaseExpression, _holds_none
from .member_check_values import refuse_member_checks_read_by

_NEGATED_ISIN_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None with SQL's NOT (not_sql) -- SQL's NOT IN with a NULL "
    "in the list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what "
    "'exclude these values' means. Drop None from the list first, e.g. isin([v for v in values if v is not None]), or "
    "negate it with not_(...), which keeps every row the isin does not."
)
_DISTINCT_TO_SQL_MESSAGE = "to_sql is only supported on DistinctExpression wrapping a Query object"


class Expression(BaseExpression):
    """A two-operand logic, comparison or arithmetic operation."""

    __visit_name__ = "expression"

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



class AliasedExpression(BaseExpression):
    """A projection under a name: expr AS alias_name."""

    __visit_name__ = "aliased"

    def __init__(self, expr, alias_name):
        self.expr = expr
        self.alias_name = alias_name

    def __repr__(self):
        return f"{self.expr} AS {self.alias_name}"


class PresenceExpression(BaseExpression):
    """A presence check: expr IS NOT NULL."""

    __visit_name__ = "presence"

    def __init__(self, expr):
        self.expr = expr

    def __repr__(self):
        return f"({self.expr} IS NOT NULL)"


class DistinctExpression(BaseExpression):
    """A distinct projection over `exprs`, or, wrapping one query, that query's SQL with SELECT DISTINCT."""

    __visit_name__ = "distinct"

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

    __visit_name__ = "negated"

    def __init__(self, expr, strict_sql=False):
        self.strict_sql = strict_sql
        if strict_sql is True and _contains_isin_with_none(expr):
            raise ValueError(_NEGATED_ISIN_NONE_MESSAGE)
        self.expr = expr

    def __repr__(self):
        return f"NOT ({self.expr})"


class FunctionCallExpression(BaseExpression):
    """A call of a library or custom function that the engine maps to SQL by `func_name`."""

    __visit_name__ = "function_call"

    def __init__(self, func_name, args):
        refuse_member_checks_read_by(func_name, args, "function")
        self.func_name = func_name
        self.args = args

    def __repr__(self):
        return f"{self.func_name}(" + ", ".join(str(arg) for arg in self.args) + ")"


class AuthoredSqlExpression(FunctionCallExpression):
    """SQL text spliced in as an expression, built only by `std.numbers.raw_source` from code the author wrote.

    The serializer writes a "raw_source" call only from a node of this class: a plain call node renamed to
    "raw_source" afterwards (as generated code might try) is refused.
    """

