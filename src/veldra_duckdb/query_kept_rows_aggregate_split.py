"""Aggregates selected over the rows that a comparison with an aggregate of the query's own rows keeps: the rows in
an inner query, aggregated in an outer one.

`where(p.cost > avg(p.cost)).select(avg(p.cost))` asks for the average of the rows above the average: the filter's
aggregate runs over every row of the query (its window form, as `select(p.id)` beside it reads it), the selected one
over the rows the filter keeps. One statement cannot do both, since a window is computed after the grouping it
would have to come before. The inner query keeps the rows (its filters' aggregates become windows there) and carries
the values the selected aggregates read, one row per row of the query; the outer query aggregates them, grouped by
the plain values selected beside them, or by the aggregates' shared `.per(...)` keys. An aggregate beside values of
the rows (in one column, or as its group's value on each row) is its window form, over the rows before the
comparisons, and the split leaves such a query alone.

An aggregate with a `.where(...)` over references of its own (`count(p).per(d).where(p.dept == d)`) does not run over
the kept rows: it is its group's value, which the inner query carries on each row beside its keys, and the outer
query reads once per group of those keys (the maximum of one value); one without keys (`count(p2).where(p2.cost >
1)`) reads no row, and the outer query computes it as it is. A condition on such aggregates alone (`count(p).per(d)
.where(p.dept == d) > 0`) tests each row: the inner query keeps it among its filters, before the comparisons.
"""

from __future__ import annotations

from typing import Any

from .expression_nodes import AliasedExpression, DistinctExpression
from .query_topk_aggregate_split import _collect_aggregates, _identity_column, _register_inner_concept


def row_comparisons(query: Any) -> Any:
    """The filters of ``query`` that compare a value of its rows with an aggregate over those rows (of the whole, or
    of a `.per(...)` group), when its selected aggregates are to run over the rows those filters keep; None when the
    query has another shape."""
    from .compiler.group_comparisons import _group_aggregates, _mixes_rows, _over_the_query_rows, _reached
    from .compiler.group_comparisons import _over_rows_of_its_own, _windowable
    from .node_dispatch import is_exactly

    grouping = getattr(query, "grouping", None)
    if (grouping is not None and len(grouping) > 0) or getattr(query, "_is_rollup", False) is True:
        return None
    selected = _selected_aggregates(query.projections)
    if selected is None or len(selected) == 0:
        return None
    if any(getattr(node, "_sep", None) is not None for node in selected):
        return None
    own = own_aggregates(query, selected)
    if any(len(node._filters) > 0 and id(node) not in own for node in selected):
        return None
    # Only grouped aggregates run over the kept rows: beside a value of the rows, in one column or as a group's
    # value on each row, an aggregate is its window form, computed over the rows before the comparisons.
    if any(_mixes_rows(projection) for projection in query.projections if _holds_aggregate(projection)):
        return None
    if any(len(node._per) > 0 for node in selected) and len(_grouped_keys(query)) == 0 \
            and not _keys_selected_alone(query, selected):
        return None
    comparisons = []
    for entry in query.filters:
        aggregates = _group_aggregates([], [entry])
        if len(aggregates) == 0 or all(_over_rows_of_its_own(aggregate, query) for aggregate in aggregates):
            continue  # a test of each row, kept by the inner query
        if not all(_windowable(aggregate, keyless=True) for aggregate in aggregates) or not _mixes_rows(entry):
            return None
        if _reached(entry) != {id(aggregate) for aggregate in aggregates}:
            return None
        keyless = [aggregate for aggregate in aggregates if len(aggregate._per) == 0]
        if len(keyless) > 0 and not _over_the_query_rows(keyless, query):
            return None
        comparisons.append(entry)
    return comparisons if len(comparisons) > 0 else None


def own_aggregates(query: Any, selected: list) -> set:
    """The ids of the ``selected`` aggregates of ``query`` that run over rows of their own: with a `.where(...)`
    whose references beyond their `.per(...)` keys the query reads nowhere outside its aggregates."""
    from .compiler.group_comparisons import over_rows_of_their_own

    return {id(node) for node in selected if over_rows_of_their_own(node, query)}


def _selected_aggregates(projections: list) -> Any:
    """The aggregates of ``projections`` (None when one is a window or a distinct list)."""
    from .std.aggregates import WindowAggExpression

    found: list = []
    for projection in projections:
        item = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(item, (DistinctExpression, WindowAggExpression)):
            return None
        _collect_aggregates(item, found)
    return found


def split_kept_rows_aggregate_query(query: Any) -> Any:
    """The outer query aggregating the rows that the row comparisons of ``query`` keep, or None to decline."""
    from .query import Query

    comparisons = row_comparisons(query)
    if comparisons is None:
        return None
    items = list(query.projections)
    own = own_aggregates(query, _selected_aggregates(items))
    columns = _InnerColumns(own)
    try:
        for item in items:
            columns.plan(item)
    except _Unsplittable:
        return None
    if len(columns.projections) == 0:
        # Only rows are counted: each kept row carries the identity of an entity the comparisons read.
        anchor = _compared_entity(comparisons)
        identity = None if anchor is None else _identity_column(anchor)
        if identity is None:
            return None
        columns.column_of(identity)

    model = query.model
    inner = Query(model, list(query.filters))
    inner.projections = columns.projections
    if len(own) > 0:
        # The aggregates over rows of their own group the inner query by the values it carries: each kept row
        # carries the identity of each entity the query reads too, so that two rows with the same values (two
        # employees of one department with one salary) stay two.
        for entity in _entities_read_outside_aggregates(query):
            identity = _identity_column(entity)
            if identity is not None:
                columns.column_of(identity)
        inner.projections = columns.projections
        if not _keeps_each_row(inner):
            return None
    if getattr(inner, "_graph_ctes", None) is None:
        inner._graph_ctes = {}
    _, reference, ctes = _register_inner_concept(model, inner, columns.projections, "kept_rows_")
    grouped_keys = _grouped_keys(query)
    columns.keys_as_grouping = len(grouped_keys) > 0
    outer_items = [columns.outer(item, reference) for item in items]
    outer = Query(model, [])
    outer.projections = _named_as_written(query, comparisons, items, outer_items)
    outer._graph_ctes = ctes
    if len(grouped_keys) > 0:
        # One row per group, as the query without the split gives: the values selected beside the aggregates are
        # what their keys determine, which the inner columns no longer tell, so the keys and those values group.
        from .compiler.ast_serializer_query_grouping import expressions_equal

        grouping: list = []
        values = [getattr(reference, columns.alias_by_id[id(key)]) for key in grouped_keys]
        for item in outer_items:
            value = item.expr if isinstance(item, AliasedExpression) else item
            if not _holds_aggregate(value) and _reads_values(value):
                values.append(value)
        for value in values:
            if not any(expressions_equal(value, kept) for kept in grouping):
                grouping.append(value)
        outer.grouping = grouping
    return outer


def _keys_selected_alone(query: Any, selected: list) -> bool:
    """Whether the values selected beside aggregates of several grains are each a key's value (`d.id` beside
    `count(p).per(d)` and `count(p)`): the outer query then reads the keys as keys, and each aggregate keeps its own."""
    from .compiler.ast_serializer_query_grouping import expressions_equal
    from .compiler.group_comparisons import rows_beside_keys

    keys = [key for aggregate in selected for key in aggregate._per]
    if rows_beside_keys(selected, keys, list(query.projections), query.filters):
        return False
    values = [_key_value(key) for key in keys]
    for projection in query.projections:
        item = projection.expr if isinstance(projection, AliasedExpression) else projection
        if not _holds_aggregate(item) and _reads_values(item) and \
                not any(expressions_equal(item, value) for value in values):
            return False
    return True


def _grouped_keys(query: Any) -> list:
    """The `.per(...)` keys of the selected aggregates when all of them have the same keys and the values selected
    beside them are what those keys determine (the query is grouped by them); empty otherwise."""
    from .compiler.ast_serializer_query_grouping import _key_texts
    from .compiler.group_comparisons import over_rows_of_their_own, rows_beside_keys

    selected = _selected_aggregates(query.projections)
    keys = [key for aggregate in selected for key in aggregate._per]
    if len(keys) == 0 or rows_beside_keys(selected, keys, list(query.projections), query.filters):
        return []
    # An aggregate over rows of its own without keys has one value beside every group.
    grained = [aggregate for aggregate in selected
               if len(aggregate._per) > 0 or not over_rows_of_their_own(aggregate, query)]
    if len({_key_texts(aggregate._per) for aggregate in grained}) > 1:
        return []  # aggregates of several grains
    return keys


class _Unsplittable(Exception):
    """A projection the outer query cannot read from the inner rows."""


class _InnerColumns:
    """The inner query's columns: each value a projection reads outside its aggregates, and each aggregate's
    argument and `.per(...)` keys; and the outer projection over them."""

    def __init__(self, own: set) -> None:
        self.projections: list = []
        self.alias_by_id: dict = {}
        # The aggregates over rows of their own (by id): each is a column of the inner query, its group's value.
        self.own = own
        # The outer query is grouped by the keys' columns itself: its aggregates carry no `.per(...)`.
        self.keys_as_grouping = False

    def column_of(self, expr: Any, owner: Any = None) -> str:
        from .compiler.ast_serializer_query_grouping import expressions_equal

        key = id(expr if owner is None else owner)
        if key not in self.alias_by_id:
            # One value read twice (`d.id` selected and the identity of `.per(d)`) is one column, so that the
            # outer query sees a selected key as its key.
            same = [projection for projection in self.projections if expressions_equal(projection.expr, expr)]
            if len(same) > 0:
                self.alias_by_id[key] = same[0].alias_name
            else:
                alias = f"vesk_kept_col_{len(self.projections)}"
                self.projections.append(AliasedExpression(expr, alias))
                self.alias_by_id[key] = alias
        return self.alias_by_id[key]

    def plan(self, node: Any) -> None:
        """Take the columns ``node`` reads."""
        from .aggregate_expression import AggregateExpression

        if isinstance(node, AliasedExpression):
            self.plan(node.expr)
        elif id(node) in self.own and len(node._per) == 0:
            pass  # read as it is by the outer query: it reads none of the rows
        elif id(node) in self.own:
            self.column_of(node)
            for key in node._per:
                self.column_of(_key_value(key), key)
        elif isinstance(node, AggregateExpression):
            self._plan_aggregate(node)
        elif not _holds_aggregate(node):
            if _reads_values(node):
                self.column_of(node)
        elif _is_operator(node):
            self.plan(node.left)
            self.plan(node.right)
        else:
            raise _Unsplittable()

    def _plan_aggregate(self, node: Any) -> None:
        from .concept import Concept
        from .concept_helpers import ConceptReference

        if isinstance(node.arg, DistinctExpression):
            for expr in node.arg.exprs:
                self.column_of(expr)
        elif isinstance(node.arg, (Concept, ConceptReference)):
            # An entity is counted once however many kept rows reach it: the inner rows carry its identity.
            identity = _identity_column(node.arg)
            if identity is None:
                raise _Unsplittable()
            self.column_of(identity, node.arg)
        elif node.arg is not None:
            self.column_of(node.arg)
        for key in node._per:
            self.column_of(_key_value(key), key)

    def outer(self, node: Any, reference: Any) -> Any:
        """``node`` as the outer query reads it from the inner rows of ``reference``."""
        from .aggregate_expression import AggregateExpression
        from .concept import Concept
        from .concept_helpers import ConceptReference
        from .expression import Expression

        def column(owner: Any) -> Any:
            return getattr(reference, self.alias_by_id[id(owner)])

        if isinstance(node, AliasedExpression):
            return AliasedExpression(self.outer(node.expr, reference), node.alias_name)
        if id(node) in self.own and len(node._per) == 0:
            return node
        if id(node) in self.own:
            # Each row of a group carries the group's one value.
            rebuilt = AggregateExpression("max", column(node))
            keys = [] if self.keys_as_grouping else [column(key) for key in node._per]
            return rebuilt.per(*keys) if len(keys) > 0 else rebuilt
        if isinstance(node, AggregateExpression):
            if node.arg is None:
                arg = reference
            elif isinstance(node.arg, DistinctExpression):
                arg = DistinctExpression([column(expr) for expr in node.arg.exprs])
            elif isinstance(node.arg, (Concept, ConceptReference)):
                arg = DistinctExpression([column(node.arg)]) if str(node.func).upper() == "COUNT" else column(node.arg)
            else:
                arg = column(node.arg)
            rebuilt = AggregateExpression(node.func, arg)
            keys = [] if self.keys_as_grouping else [column(key) for key in node._per]
            return rebuilt.per(*keys) if len(keys) > 0 else rebuilt
        if not _holds_aggregate(node):
            return column(node) if id(node) in self.alias_by_id else node
        return Expression(self.outer(node.left, reference), node.op, self.outer(node.right, reference))


def _holds_aggregate(node: Any) -> bool:
    found: list = []
    _collect_aggregates(node, found)
    return len(found) > 0


def _reads_values(node: Any) -> bool:
    from .compiler.utils import extract_variables

    variables: set = set()
    extract_variables(node, variables)
    return len(variables) > 0


def _is_operator(node: Any) -> bool:
    from .node_dispatch import is_exactly

    return is_exactly(node, "Expression") and isinstance(node.op, str) and node.op in ("+", "-", "*", "/", "%")


def _key_value(key: Any) -> Any:
    """The value a `.per(...)` key groups by: an entity's identity, or the key itself."""
    from .concept import Concept
    from .concept_helpers import ConceptReference

    if isinstance(key, (Concept, ConceptReference)):
        identity = _identity_column(key)
        if identity is None:
            raise _Unsplittable()
        return identity
    return key


def _compared_entity(comparisons: list) -> Any:
    """An entity (concept or reference) that the ``comparisons`` read, or None."""
    from .compiler.utils import extract_variables
    from .concept import Concept
    from .concept_helpers import ConceptReference

    for entry in comparisons:
        variables: set = set()
        extract_variables(entry, variables)
        for variable in variables:
            if isinstance(variable, (Concept, ConceptReference)):
                return variable
    return None


def _entities_read_outside_aggregates(query: Any) -> list:
    """The entities (concepts or references) that the filters and projections of ``query`` read outside its
    aggregates."""
    from .compiler.ast_serializer_query_grouping import collect_all_aggs
    from .compiler.utils import extract_variables_outside
    from .concept import Concept
    from .concept_helpers import ConceptReference

    variables: set = set()
    extract_variables_outside([*query.filters, *query.projections],
                              collect_all_aggs(query.projections, query.filters), variables)
    return sorted((variable for variable in variables if isinstance(variable, (Concept, ConceptReference))), key=str)


def _keeps_each_row(inner: Any) -> bool:
    """Whether the inner query reads, beside its aggregates over rows of their own, a value their keys do not
    determine: it then keeps each of its rows, each aggregate its group's value on the row."""
    from .compiler.group_comparisons import keeps_rows_beside_own_aggregates_alone

    return keeps_rows_beside_own_aggregates_alone(inner)


def _named_as_written(query: Any, comparisons: list, items: list, outer_items: list) -> list:
    """``outer_items`` each named as ``query`` without its row comparisons names the item, not after the inner
    concept's columns; an item the user aliased keeps its alias."""
    from .result_names import compiled_column_names

    from .node_search import is_parameter, tree_contains

    # Names do not depend on the conditions: those left out (the comparisons, any that waits for a parameter, and a
    # top-k, which a query of its own would answer through a split of its own) are stood in for by the presence of
    # each entity they compare, so that the query still reads it.
    from .node_dispatch import is_exactly

    filters = [entry for entry in query.filters
               if all(entry is not comparison for comparison in comparisons) and not tree_contains(entry, is_parameter)
               and not is_exactly(entry, "TopExpression")]
    for entry in comparisons:
        anchor = _compared_entity([entry])
        identity = None if anchor is None else _identity_column(anchor)
        if identity is not None:
            filters.append(identity)
    names = compiled_column_names(query.model, filters, items)
    if names is None or len(names) != len(items):
        return outer_items
    return [AliasedExpression(outer.expr if isinstance(outer, AliasedExpression) else outer, name)
            for outer, name in zip(outer_items, names)]
