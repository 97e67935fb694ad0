"""The aggregate node: one aggregate function over one argument, with its own grouping keys and row filters."""

from .dsl_validation import normalize_single_value_query_argument, reject_none, reject_per_builder
from .expression import BaseExpression
from .member_check_values import refuse_member_checks_read_by
from .node_changes import note_change
from .ranking_conditions import refuse_windows_among_aggregate_conditions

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
        refuse_member_checks_read_by(".per", grouping, "grouping key")
        self._per.extend(grouping)
        note_change()
        return self

    def where(self, *filters):
        """Add row filters of this aggregate alone; returns this node.

        It changes this aggregate in place, as `per` does: `total.where(f) / total` filters both.
        """
        reject_none(filters, "where")
        refuse_windows_among_aggregate_conditions(self, filters)
        self._filters.extend(filters)
        _forget_traversals_to(self.arg, filters)
        note_change()
        return self

    def __repr__(self):
        text = f"{self.func}({self.arg})"
        if len(self._filters) > 0:
            text += f" FILTER ({self._filters!r})"
        if len(self._per) > 0:
            text += f" GROUP BY {self._per!r}"
        return text


def _forget_traversals_to(argument, filters):
    """Drop the record a traversal call of ``filters`` left on its subject when it reaches the aggregate's own
    reference (`p.member_of(c)` in `exists(c).where(...)`): that reference exists inside the aggregate only, so a
    navigation outside it (`p.member_of.title`) must not continue from it."""
    own = argument.__dict__.get("concept_ref", argument) if hasattr(argument, "__dict__") else argument
    pending = list(filters)
    while len(pending) > 0:
        node = pending.pop()
        state = getattr(node, "__dict__", None)
        if type(node).__name__ == "PropertyReferenceCall" and state["target"] is own:
            prop_ref = state["prop_ref"]
            subject = prop_ref.__dict__.get("concept_ref")
            targets = getattr(subject, "__dict__", {}).get("_traversed_targets")
            name = prop_ref.__dict__.get("_name")
            if isinstance(targets, dict) and targets.get(name) is own:
                del targets[name]
            if prop_ref.__dict__.get("active_target") is own:
                prop_ref.__dict__["active_target"] = None
        elif type(node).__name__ in ("Expression", "NegatedExpression", "ExistsExpression"):
            pending.extend(state.get(name) for name in ("left", "right", "expr") if state.get(name) is not None)
