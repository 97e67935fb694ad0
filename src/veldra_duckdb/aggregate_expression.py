"""The aggregate node: one aggregate function over one argument, with its own grouping keys and row filters."""

from .dsl_validation import normalize_single_value_query_argument, reject_none, reject_per_builder
from .expression import BaseExpression
from .node_changes import note_change

_BARE_STRING_MESSAGE = (
    "{function}({text!r}) received a bare string -- that's SQL syntax, not Veldra; a string literal never identifies "
    "rows to aggregate over (extract_variables can't resolve one to a concept, so it silently compiles with no FROM "
    "clause at all). Pass the concept or property directly instead, e.g. {function}(Sale)."
)


class AggregateExpression(BaseExpression):
    """`func` over `arg`, restricted by `_filters` and grouped by `_per`.

    Raises TypeError for a text argument, and ValueError when a query argument of sum, avg, min or max does not
    select exactly one column. `per` and `where` extend the node in place and return it.
    """

    __visit_name__ = "aggregate"

    def __init__(self, func, arg):
        if isinstance(arg, str):
            raise TypeError(_BARE_STRING_MESSAGE.format(function=func.lower(), text=arg))
        arg = normalize_single_value_query_argument(arg, func)
        self.func = func
        self.arg = arg
        self._per = []
        self._filters = []

    def per(self, *grouping):
        """Add grouping keys (no de-duplication); returns this node.

        It changes this aggregate in place, wherever it is used: with `total = sum(x)`, `total.per(c) / total`
        divides the grouped total by itself (1.0 on every row). Build a second aggregate for the whole:
        `sum(x).per(c) / sum(x)`.
        """
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        self._per.extend(grouping)
        note_change()
        return self

    def where(self, *filters):
        """Add row filters of this aggregate alone; returns this node.

        It changes this aggregate in place, as `per` does: `total.where(f) / total` filters both.
        """
        reject_none(filters, "where")
        self._filters.extend(filters)
        note_change()
        return self

    def __repr__(self):
        text = f"{self.func}({self.arg})"
        if len(self._filters) > 0:
            text += f" FILTER ({self._filters!r})"
        if len(self._per) > 0:
            text += f" GROUP BY {self._per!r}"
        return text
