"""The query object of the modelling language, the calling thread's active model and the helpers every query run shares.

The compiler's modules load this one while they are being loaded, so everything this module needs of the compiler,
the catalog sync, the union type, the rule machinery and the standard library is imported inside the operation that
needs it. The run road itself (`to_df`, `to_sql` and the set-operation filter road) lives in `query_materialize`.
"""

from __future__ import annotations

import re
import threading
import weakref
from typing import Any

from .compiler.main import connection_lock as _connection_lock
from .expression import BaseExpression, NegatedExpression
from .node_changes import note_change, noting_setattr
from .member_check_values import refuse_member_checks_read_by
from .query_postprocess import _CaseChain, _to_case_arm
from .dsl_validation import (
    reject_membership_filters,
    reject_multiple_top_filters,
    reject_none,
    reject_none_comparison,
    reject_sort_key_or_distinct,
)
from .node_dispatch import is_exactly
from .ranking_conditions import refuse_nested_query_limits, refuse_query_limits_as_columns
from .query_errors import told_in_query_terms

_active_model_local = threading.local()

_INDEXING_MESSAGE = (
    "query results can't be indexed positionally (query[0]) -- give the column a name with .alias(...) where you "
    "select it and reference it by that name, or combine queries with union()/concat() first (whose own [i] "
    "indexing does work)."
)
_NESTED_SET_OPERATION_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of that set operation's "
    "OWN members is itself another set operation (e.g. where(union(qA, except_(qB, qC)))), is not supported yet -- "
    "flatten the nested set operation into its own top-level query first."
)


class QueryColumnReference(BaseExpression):
    """One projected column of a query, by its position in the query's projections."""

    __visit_name__ = "query_column_reference"

    def __init__(self, query: Any, idx: Any) -> None:
        self.query = query
        self.idx = idx

    def __hash__(self) -> int:
        return hash((id(self.query), self.idx))

    def __str__(self) -> str:
        return f"QueryCol({self.query.alias}, {self.idx})"


def _plan_cache_entry(query: Any, cache_key: Any, sql: str, rested_on_asserted_key: bool = False) -> dict:
    """Record a data-frame compile in the model's plan cache and return its entry.

    A compile that rested on an asserted key is a function of the data, not of the key: nothing is stored and the
    entry under the key, if any, is dropped.
    """
    cache = query.model._plan_cache
    if rested_on_asserted_key:
        cache.pop(cache_key, None)
        entry: dict = {}
    else:
        entry = cache.setdefault(cache_key, {})
    entry["sql"] = sql
    entry["is_contradiction"] = getattr(query, "is_contradiction", False)
    entry["_graph_ctes"] = getattr(query, "_graph_ctes", None)
    if entry["_graph_ctes"] is None:
        entry["_graph_ctes"] = {}
    entry["is_unsolvable"] = getattr(query, "is_unsolvable", False)
    if not rested_on_asserted_key:
        # Stored again so that the cache charges the filled entry and counts it as the most recent.
        cache[cache_key] = entry
    return entry


def get_active_model() -> Any:
    """Return the calling thread's active model; raise ``ValueError`` when it has none."""
    ref = getattr(_active_model_local, "model", None)
    model = None if ref is None else ref()
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model: Any) -> None:
    """Make ``model`` the calling thread's active model.

    The slot holds the model weakly: a model the caller has let go of closes its database, which
    another process may then open, instead of living on until the thread ends.
    """
    _active_model_local.model = None if model is None else weakref.ref(model)


def _build_union_filter_recombination(query: Any) -> Any:
    """Fan a query filtered by a set operation out into one copy per member, recombined with the same operator.

    Returns None when no filter is a set operation. Only the first such filter is expanded; each copy keeps the
    query's other filters and takes that member's filters at the end. The query itself is not changed.
    """
    position = None
    for index, condition in enumerate(query.filters):
        if is_exactly(condition, "UnionQuery"):
            position = index
            break
    if position is None:
        return None
    from .compiler.ast_clone import clone_query
    from .union_query import UnionQuery

    set_operation = query.filters[position]
    copies = []
    for member in set_operation.queries:
        if not hasattr(member, "filters"):
            raise NotImplementedError(_NESTED_SET_OPERATION_MESSAGE)
        copy = clone_query(query)
        del copy.filters[position]
        copy.filters.extend(member.filters)
        copies.append(copy)
    return UnionQuery(copies, set_op=set_operation.set_op)


# The aggregates a pivot may name by text.
PIVOT_AGGREGATES = frozenset({
    "count", "sum", "min", "max", "avg", "product", "median", "mode", "entropy", "stddev_samp", "stddev_pop",
    "var_samp", "var_pop", "approx_count_distinct",
})  # fmt: skip


class Query:
    """Filters and projections over one model, grown in place by its builders (each returns the query).

    `where` and the constructor refuse None, sort markers, `distinct(...)` and a second top-k filter with
    ``ValueError``; running the query is `to_df`, `to_dict`, `inspect` and `to_sql`.
    """

    __setattr__ = noting_setattr

    def __init__(self, model: Any, filters: Any = None) -> None:
        self.model = model
        if filters is not None and len(filters) > 0:
            reject_none(filters, "where")
            reject_none_comparison(filters)
            reject_sort_key_or_distinct(filters)
            reject_membership_filters(filters)
            reject_multiple_top_filters(filters)
            refuse_nested_query_limits(filters)
        self.filters = list(filters) if filters is not None else []
        self.projections: list = []
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = f"query_{model.ref_counter}"

    def __getitem__(self, idx: Any) -> Any:
        raise ValueError(_INDEXING_MESSAGE)

    def __iter__(self) -> Any:
        raise TypeError("a query is not iterable; run it with to_df() or to_dict() to read its rows.")

    def recommend_views(self) -> str:
        """The view and rule recommendation report for this query's join graph; runs no SQL."""
        from .recommendation_engine import recommend

        return recommend(self)

    def where(self, *filters: Any) -> "Query":
        """Add filter conditions; returns the query."""
        reject_none(filters, "where")
        reject_none_comparison(filters)
        reject_sort_key_or_distinct(filters)
        reject_membership_filters(filters)
        reject_multiple_top_filters([*self.filters, *filters])
        refuse_nested_query_limits(filters)
        self.filters.extend(filters)
        note_change()
        return self

    def select(self, *projections: Any) -> "Query":
        """Add result columns after those already selected; returns the query.

        An unaliased column is named by its SQL text: a member by its name (qualified by its reference's alias when
        another column has that name too), an expression or aggregate by its text (`(person.age * 2)`,
        `count(person.id)`). Name computed columns with `.alias("...")`.
        """
        from .distinct_projection_alias import named_distinct_values

        reject_none(projections, "select")
        refuse_query_limits_as_columns(projections)
        self.projections.extend(named_distinct_values(projection) for projection in projections)
        note_change()
        return self

    def cross_join(self) -> "Query":
        """Allow concepts that no condition relates (a deliberate cross product); returns the query."""
        self._allow_cross_join = True
        return self

    def pivot(self, index: Any, columns: Any, values: Any, column_values: Any, agg_func: str = "sum") -> "Query":
        """Add one conditionally aggregated column per pivot value, grouped by ``index``; returns the query.

        ``column_values`` is a mapping from pivot value to output name, or a sequence of pivot values (named by
        their text). Raises ``ValueError`` for a name that is not one of the aggregates in ``PIVOT_AGGREGATES``.
        """
        from .std import aggregates

        index_cols = list(index) if isinstance(index, (list, tuple)) else [index]
        # Only aggregate names: the name comes as text, and any other function of the package looked up by it
        # (a declaration, a write) would run here.
        known = isinstance(agg_func, str) and agg_func in PIVOT_AGGREGATES
        aggregate = getattr(aggregates, agg_func) if known else None
        if aggregate is None:
            raise ValueError(f"Unknown aggregate function {agg_func}")
        if isinstance(column_values, dict):
            pairs = list(column_values.items())
        else:
            pairs = [(value, str(value)) for value in column_values]
        new_projections = list(index_cols)
        for pivot_value, name in pairs:
            new_projections.append(aggregate(values).where(columns == pivot_value).alias(name))
        return self.select(*new_projections)

    def rollup(self, *dims: Any) -> "Query":
        """Group by a ROLLUP hierarchy of ``dims`` (subtotals by dropping dimensions from the right)."""
        refuse_member_checks_read_by("rollup", dims, "grouping key")
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def __or__(self, other: Any) -> Any:
        return _CaseChain([_to_case_arm(self), _to_case_arm(other)])

    def __ror__(self, other: Any) -> Any:
        return _CaseChain([_to_case_arm(other), _to_case_arm(self)])

    def define(self, *consequences: Any) -> Any:
        """Derive the consequences for every match of the filters; without filters, write them at once.

        Returns the model. A conditional rule is only registered here; rule settling evaluates it later.
        """
        with _connection_lock(self.model):
            if len(self.filters) == 0:
                return self._run_raw_define(*consequences)
            from .compiler.datalog_compiler import DatalogRule
            from .define_lists import lists_of_a_rule
            from .list_comparisons import refuse_list_comparisons
            from .path_aggregate_refusals import refuse_in_rule_body
            from .query_models import anchor_navigations, refuse_concepts_of_other_models

            from .link_counts import consequences_counting_linked_entities

            consequences = consequences_counting_linked_entities(consequences)
            refuse_concepts_of_other_models(self, *consequences)
            anchor_navigations(self, *consequences)
            refuse_list_comparisons(self.model, self.filters)
            lists_of_a_rule(self.model, consequences)
            refuse_in_rule_body(self.model, list(self.filters), consequences)
            from .rule_parent_rows import parent_row_rules

            rule = DatalogRule(consequences, self)
            from .computed_member_rules import refuse_rule_on_computed_member

            refuse_rule_on_computed_member(self.model, rule)
            companions = parent_row_rules(rule, self)
            model = self.model
            model.datalog_rules.append(rule)
            model.datalog_rules.extend(companions)
            with model.rule_only_change():
                model.datalog_dirty = True
            return model

    def _run_raw_define(self, *consequences: Any) -> Any:
        from .query_define import run_raw_define

        return run_raw_define(self, *consequences)

    def require(self, *conditions: Any, name: Any = None) -> Any:
        """Demand that every match of the filters satisfies each condition; one requirement per condition.

        Returns the requirement's wrapper for one condition, else the list of wrappers in condition order.
        """
        from .model_requirements import automatic_requirement_name
        from .readable_text import readable

        results = []
        scope = [readable(item) for item in self.filters if not is_exactly(item, "Concept", "ConceptReference")]
        for position, condition in enumerate(conditions):
            if name is None:
                described = readable(condition) + ("" if len(scope) == 0 else " where " + ", ".join(scope))
                requirement_name = automatic_requirement_name(self.model, described)
            elif len(conditions) == 1:
                requirement_name = name
            else:
                # Numbered from 1, as the free `require` numbers them: one name gives one set of names on both roads.
                requirement_name = f"{name}_{position + 1}"
            violation = Query(self.model, self.filters)
            violation.where(NegatedExpression(condition))
            violation._original_condition = condition
            results.append(self.model.require(requirement_name, violation))
        return results[0] if len(results) == 1 else results

    def _to_df_union_filter_recombination(self, uq: Any, params: Any) -> Any:
        from .query_materialize import to_df_union_filter_recombination

        return to_df_union_filter_recombination(self, uq, params)

    def to_df(self, params: Any = None) -> Any:
        """Run the query and return its rows as a data frame; ``params`` binds the query's `Parameter`s by name.

        Numbers come back exactly: a 128-bit integer or wide decimal column holding a value that float64 would round
        is an object column of Python ints or Decimals (None where missing); other such columns are float64.
        """
        from .compiler.catalog_sync import _catalog_lock
        from .model_requirements import answering_query
        from .query_models import compiling
        from .transaction_state import refuse_query_in_aborted_transaction

        with compiling(self) as anchor_navigations:
            with answering_query(), _connection_lock(self.model), _catalog_lock(self.model):
                refuse_query_in_aborted_transaction(self.model.con)  # told as it is, not as a fault of the query
                with told_in_query_terms(self):
                    anchor_navigations()
                    return self._to_df_locked(params)

    def _to_df_locked(self, params: Any = None) -> Any:
        """Compiles the query to SQL, checks requirements, and executes against DuckDB."""
        from .query_materialize import to_df_locked

        return to_df_locked(self, params)

    def inspect(self) -> "Query":
        """Print the result as a table and return the query."""
        print(self.to_df().to_string(index=False))
        return self

    def to_dict(self, params: Any = None) -> list:
        """The result rows as a list of records, missing values as the data-frame library's missing marker.

        Columns take pandas' best nullable type for their values (`convert_dtypes`): a Float column whose values are
        all whole comes back as integers (`20`, not `20.0`); `to_df()` keeps the member's type. A column holding
        128-bit integers or wide decimals that float64 would round keeps its exact Python values.
        """
        from .result_frames import records_of

        return records_of(self.to_df(params))

    def to_sql(self) -> str:
        """The SQL text the engine compiles for this query, without running it."""
        from .query_models import compiling

        with compiling(self) as anchor_navigations:
            with _connection_lock(self.model), told_in_query_terms(self):
                anchor_navigations()
                return self._to_sql_locked()

    def _to_sql_locked(self) -> str:
        from .query_materialize import to_sql_locked

        return to_sql_locked(self)


def _window_form_hint(query: Any) -> Any:
    """The window-aggregate name (e.g. "count_over") that would fix a GROUP BY failure of ``query``, or None."""
    from .aggregate_expression import AggregateExpression

    projections = getattr(query, "projections", None)
    if projections is None:
        return None
    for projection in projections:
        found = _OrderedVarSetLike()
        _collect_aggregates(projection, found)
        for node in found:
            if not isinstance(node, AggregateExpression):
                continue
            per = getattr(node, "_per", None)
            if per is None or len(per) == 0:
                continue
            func = getattr(node, "func", None)
            name = func.lower() if isinstance(func, str) else ""
            if name in ("min", "count", "sum", "avg", "max"):
                return name + "_over"
    return None


class _OrderedVarSetLike(list):
    """An insertion-ordered list that ignores repeats, deciding sameness by identity (nodes' `==` builds nodes)."""

    def add(self, item: Any) -> None:
        for existing in self:
            if existing is item:
                return
        self.append(item)


# Leaf kinds the aggregate walk never enters, and the fields it follows, in order.
_WALK_LEAVES = (str, bytes, int, float, bool)
_WALK_FIELDS = ("left", "right", "arg", "expr", "value", "_expr")
_WALK_DEPTH_LIMIT = 12


def _collect_aggregates(node: Any, found: _OrderedVarSetLike, depth: int = 0) -> None:
    """Add every aggregate node reachable from ``node`` (pre-order, at most 12 levels down) to ``found``."""
    from .aggregate_expression import AggregateExpression
    from .node_search import _ABSENT, node_field

    if node is None or depth > _WALK_DEPTH_LIMIT:
        return
    if isinstance(node, AggregateExpression):
        found.add(node)
    for name in _WALK_FIELDS:
        value = node_field(node, name)
        if value is _ABSENT or value is None or isinstance(value, _WALK_LEAVES):
            continue
        _collect_aggregates(value, found, depth + 1)


_GROUP_BY_MARKER = "must appear in the GROUP BY clause"
_GROUP_BY_ADVICE = (
    "Both of those suggestions come from SQL, and neither is what this query means. A plain aggregate with "
    ".per(...) groups the result, so ungrouped columns selected beside it have nowhere to go. To keep every row AND "
    "show its group's value, use the window form instead:"
)


_ONE_ROW_PER_GROUP = "For one row per group instead, select only the .per(...) keys and aggregates."


_UNGROUPED_COLUMN = re.compile(r'column "?([^"\s]+)"? must appear in the GROUP BY clause')


def _filter_aggregates_grouping_the_query(query: Any) -> list:
    """The aggregates among the query's filters with both `.per(...)` keys and `.where(...)` conditions of their own."""
    from .aggregate_expression import AggregateExpression

    found = _OrderedVarSetLike()
    for condition in getattr(query, "filters", None) or []:
        _collect_aggregates(condition, found)
    grouping = []
    for node in found:
        per, own = getattr(node, "_per", None), getattr(node, "_filters", None)
        if isinstance(node, AggregateExpression) and per is not None and len(per) > 0 and own is not None \
                and len(own) > 0:
            grouping.append(node)
    return grouping


def _shared_references_refusal(exc: BaseException) -> BaseException:
    """The refusal of a query grouped by the keys of filter aggregates whose references are not their own."""
    found = _UNGROUPED_COLUMN.search(str(exc))
    column = f'the column "{found.group(1)}"' if found is not None else "a column"
    return type(exc)(
        f"vesk: this query is grouped by the .per(...) keys of an aggregate in its filters, and it reads {column} "
        "outside any aggregate, which those keys do not determine. An aggregate none of whose .where(...) "
        "references beyond its .per(...) keys is its own (each is also read by the query or by another aggregate) "
        "groups the whole query by its .per(...) keys. To compute it for each row of the query instead, give it "
        "references of its own: a fresh .ref() for the references of its .where(...) that another aggregate reads."
    )


def _augment_group_by_error(query: Any, exc: BaseException) -> BaseException:
    """The exception to raise for a failed statement: ``exc``, or one of its class with the window-form advice, or
    the refusal of a query that aggregates in its filters over references that are not their own."""
    text = str(exc)
    if _GROUP_BY_MARKER not in text:
        return exc
    hint = _window_form_hint(query)
    if hint is None:
        if len(_filter_aggregates_grouping_the_query(query)) > 0:
            return _shared_references_refusal(exc)
        return exc
    message = (
        text + "\n\n" + _GROUP_BY_ADVICE + "\n    " + hint + "(...).per(...)   instead of   " + hint[:-5]
        + "(...).per(...)" + "\n" + _ONE_ROW_PER_GROUP
    )
    return type(exc)(message)
