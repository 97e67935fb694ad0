"""Aggregate analysis of one query before it is written: the aggregates, leaked private groupings, the inferred
GROUP BY keys and the aggregates to mark scalar: computed apart from the query's groups, because they are
uncorrelated with the dimensions their grouped siblings select or grouped by only some of the query's keys.

Aggregates are told apart by the identity of their node objects; trees are compared with `expressions_equal`, a
structural test over a fixed list of child fields that never applies the language's `==` to nodes.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Callable

from ..node_dispatch import is_exactly
from .ast_fields import has_own_field, own_field
from .ast_var_set import _OrderedVarSet

_ROLLUP_WITH_PER_MESSAGE = (
    "vesk: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the same query -- drop "
    ".per(...) and let rollup(...) supply the whole query's GROUP BY dimensions."
)
_COMPARED_FIELDS = ("expr", "exprs", "arg", "args", "left", "right", "_filters", "_per")
_SCALAR_TYPES = (int, float, str, bool)


@lru_cache(maxsize=1)
def _classes() -> tuple[type, type, type, type]:
    from ..aggregate_expression import AggregateExpression
    from ..concept import Concept, ConceptReference
    from ..expression import PropertyReference

    return AggregateExpression, Concept, ConceptReference, PropertyReference


def _get_alias(value: Any) -> Any:
    from .utils import get_alias

    return get_alias(value)


def _extract_variables(node: Any, found: Any) -> None:
    from .utils import extract_variables

    extract_variables(node, found)


def expressions_equal(a: Any, b: Any) -> bool:
    """Whether two trees have the same node kinds over the same variables in the same shape.

    Operators, function names and other non-child fields are not compared: `x + 1` equals `x - 1`.
    """
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, _SCALAR_TYPES):
        return a == b
    _, concept, reference, member_reference = _classes()
    if isinstance(a, (concept, reference)):
        return _get_alias(a) == _get_alias(b)
    if isinstance(a, member_reference):
        sa, sb = a.__dict__, b.__dict__
        return _get_alias(sa["concept_ref"]) == _get_alias(sb["concept_ref"]) and sa["name"] == sb["name"]
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(expressions_equal(x, y) for x, y in zip(a, b))
    for name in _COMPARED_FIELDS:
        has_a, has_b = has_own_field(a, name), has_own_field(b, name)
        if has_a != has_b:
            return False
        if has_a and not expressions_equal(own_field(a, name), own_field(b, name)):
            return False
    return True


def _has_no_child_fields(node: Any) -> bool:
    # Member lookups on these are traversals through the model, never child fields.
    _, concept, reference, member_reference = _classes()
    return isinstance(node, (concept, reference, member_reference))


def _walk_child_fields(node: Any, walk: Callable[[Any], None]) -> None:
    """Walk `expr`, each of `exprs`, `arg`, each of `args` (a list element item by item), `left`, `right`."""
    if _has_no_child_fields(node):
        return
    if has_own_field(node, "expr"):
        walk(own_field(node, "expr"))
    for item in own_field(node, "exprs") or ():
        walk(item)
    if has_own_field(node, "arg"):
        walk(own_field(node, "arg"))
    for item in own_field(node, "args") or ():
        if isinstance(item, list):
            for inner in item:
                walk(inner)
        else:
            walk(item)
    if has_own_field(node, "left"):
        walk(own_field(node, "left"))
    if has_own_field(node, "right"):
        walk(own_field(node, "right"))


def collect_all_aggs(projections: list, filters: list) -> list:
    """Every aggregate of the projections, then of the filters, one entry per occurrence, in walk order.

    A case-chain carrier is looked through; nothing inside an aggregate's argument, filters or grouping is collected.
    """
    aggregate = _classes()[0]
    found: list = []

    def walk(node: Any) -> None:
        if node is None:
            return
        if isinstance(node, aggregate):
            if node.func:
                found.append(node)
            else:
                walk(node.arg)
            return
        if is_exactly(node, "_CaseChain"):
            for arm in node.arms:
                walk(arm)
            return
        _walk_child_fields(node, walk)

    for node in list(projections) + list(filters):
        walk(node)
    return found


def _aliases_of_concepts(values: Any) -> set:
    _, concept, reference, _ = _classes()
    return {_get_alias(value) for value in values if isinstance(value, (concept, reference))}


def _variables_of(nodes: Any) -> _OrderedVarSet:
    found = _OrderedVarSet()
    for node in nodes:
        _extract_variables(node, found)
    return found


def find_leaked_grouping_pairs(projections: list, filters: list, all_aggs: list) -> set:
    """(aggregate identity, grouping alias) pairs of filtered aggregates with a private concept variable.

    Such an aggregate's `.per(...)` keys stay its own grouping when it stands in a filter (the engine reads it as a
    subquery correlated with the query's row) or when another, structurally different aggregate shares the query:
    as GROUP BY keys they would regroup that other aggregate too.
    """
    aggregate = _classes()[0]
    _, concept, reference, member_reference = _classes()
    leaked: set = set()
    projected = {id(agg) for agg in collect_all_aggs(projections, [])}
    for agg in all_aggs:
        if len(agg._filters) == 0:
            continue
        inner_aliases = _aliases_of_concepts(_variables_of([agg.arg] + list(agg._filters)))
        inner_aliases -= _aliases_of_concepts(agg._per)
        if len(inner_aliases) == 0:
            continue
        outer_vars = _OrderedVarSet()

        def walk_outer(node: Any, agg: Any = agg, outer_vars: Any = outer_vars) -> None:
            if node is None or node is agg:
                return
            if isinstance(node, aggregate):
                for grouping in node._per:
                    _extract_variables(grouping, outer_vars)
                return
            if isinstance(node, (concept, reference)):
                outer_vars.add(node)
            elif isinstance(node, member_reference):
                walk_outer(node.__dict__["concept_ref"])
            _walk_child_fields(node, walk_outer)

        for node in list(projections) + list(filters):
            walk_outer(node)
        for other in all_aggs:
            if other is agg or expressions_equal(other, agg):
                continue
            # Another aggregate with a where of its own reads its references as its own (each such aggregate
            # runs over its own rows), so what it reads is no reference of the query's rows.
            if len(other._filters) > 0 and id(other) in projected and id(agg) in projected:
                continue
            _extract_variables(other.arg, outer_vars)
            for condition in other._filters:
                _extract_variables(condition, outer_vars)
        if inner_aliases <= _aliases_of_concepts(outer_vars):
            continue
        # A filter's test is correlated with the query's row through its own filters: its keys never regroup
        # the query. A projected one keeps them when every other aggregate of the query is grouped by the same keys
        # (as GROUP BY keys they then regroup none of the others), unless it stands beside values of the rows that
        # its keys do not determine: it is then its group's value on each row, and its keys group nothing.
        keys = _key_texts(agg._per)
        if id(agg) not in projected or any(other is not agg and not expressions_equal(other, agg)
                                           and _key_texts(other._per) != keys for other in all_aggs) \
                or _beside_undetermined_rows(agg, projections, filters):
            for grouping in agg._per:
                leaked.add((id(agg), _get_alias(grouping)))
    return leaked


def _beside_undetermined_rows(agg: Any, projections: list, filters: list) -> bool:
    """Whether the ``projections`` read, outside their aggregates, a value that ``agg``'s keys do not determine
    through the links of ``filters`` (`e.id` beside `count(p).per(d)`; not `d.dname`)."""
    from .group_comparisons import rows_beside_keys

    if len(agg._per) == 0:
        return False
    return rows_beside_keys(collect_all_aggs(projections, []), agg._per, projections, filters)


_OWN_AGGREGATE_READS_ROWS_MESSAGE = (
    "{aggregate} is grouped by {keys}, but its .where(...) reads {shared}, which the query's filters read too: an "
    "aggregate grouped by {keys} has no one {shared} per group to read. Give it a reference of its own in place of "
    "{shared} (a new .ref() read only in its .where(...)) to compute it over every {shared} of the group, or select "
    "the key of {shared} beside it to have one row per {shared}."
)


def refuse_own_aggregates_reading_ungrouped_rows(grouping: list, projections: list, filters: list) -> None:
    """Refuse a selected aggregate with a `.where(...)` over references of its own, in a query grouped by its keys,
    that reads in its conditions a reference of the query's rows that its keys do not determine (`count(e).per(r)
    .where(e.dept == d, d.region == r)` beside `where(d.region == r)`): each of its groups holds many such rows, and
    the subquery it becomes reads one."""
    from ..readable_text import readable
    from .group_comparisons import _determined_aliases

    if len(grouping) == 0:
        return
    aggregates = collect_all_aggs(projections, [])
    outside = _aliases_of_concepts(_outside_variables(projections, filters, collect_all_aggs(projections, filters)))
    keys = [key for aggregate in aggregates for key in aggregate._per]
    determined = _determined_aliases(keys, filters)
    grouped = _aliases_of_concepts(grouping) | _aliases_of_concepts(
        [own_field(item, "concept_ref") for item in grouping if isinstance(item, _classes()[3])])
    for aggregate in aggregates:
        if len(aggregate._filters) == 0 or len(aggregate._per) == 0:
            continue
        read = _variables_of([aggregate.arg] + list(aggregate._filters))
        if all(_get_alias(variable) in outside for variable in read if isinstance(variable, _classes()[1:3])):
            continue  # no reference of its own: it runs over its group's rows, which hold every such reference
        shared = [variable for variable in read if _get_alias(variable) in outside
                  and _get_alias(variable) not in determined and _get_alias(variable) not in grouped]
        if len(shared) > 0:
            raise ValueError(_OWN_AGGREGATE_READS_ROWS_MESSAGE.format(
                aggregate=readable(aggregate), keys=", ".join(readable(key) for key in aggregate._per),
                shared=readable(shared[0])))


def _outside_variables(projections: list, filters: list, aggregates: list) -> _OrderedVarSet:
    from .utils import extract_variables_outside

    found = _OrderedVarSet()
    extract_variables_outside([*filters, *projections], aggregates, found)
    return found


@dataclass
class GroupingResult:
    """What the grouping phase hands to the envelope writer."""

    grouping: list
    is_rollup: bool
    scalar_agg_ids: frozenset
    top_level_aggs: list = field(default_factory=list)


def _windows_beside(projections: list) -> bool:
    """Whether a projection holds a window aggregate over the rows (none inside it) outside any aggregate: the query
    keeps its rows."""
    from ..node_search import tree_contains

    aggregate, _, _, _ = _classes()

    def window_outside_aggregates(node: Any) -> bool:
        return is_exactly(node, "WindowAggExpression") and not tree_contains(node.arg, lambda n: isinstance(
            n, aggregate))

    def outside(node: Any) -> bool:
        if isinstance(node, aggregate):
            return False
        if window_outside_aggregates(node):
            return True
        found = []
        _walk_child_fields(node, lambda child: found.append(child is not None and not isinstance(child, list)
                                                            and outside(child)))
        return any(found)

    return any(outside(projection) for projection in projections)


def infer_grouping(query: Any, projections: list, filters: list, leaked_grouping_pairs: set) -> GroupingResult:
    """Infer the query's GROUP BY from the `.per(...)` keys of its top-level aggregates and mark scalar aggregates.

    Raises ValueError when a rollup meets an aggregate's own `.per(...)` grouping.
    """
    from .utils import is_aggregate_or_window_shaped

    aggregate, _, _, member_reference = _classes()
    top_level_aggs: list = []
    grouping_set = _OrderedVarSet()

    def is_leaked(agg: Any, grouping: Any) -> bool:
        # The alias is asked for only when some pair was recorded: it can navigate a member reference.
        return len(leaked_grouping_pairs) > 0 and (id(agg), _get_alias(grouping)) in leaked_grouping_pairs

    def find_aggregates(node: Any) -> None:
        if node is None or isinstance(node, list):
            return
        if isinstance(node, aggregate):
            if not node.func:
                find_aggregates(node.arg)
                return
            top_level_aggs.append(node)
            for grouping in node._per:
                if not is_leaked(node, grouping):
                    grouping_set.add(grouping)
            return
        if is_exactly(node, "_CaseChain"):
            for arm in node.arms:
                find_aggregates(arm)
            return
        if is_exactly(node, "TopExpression"):
            add_ordered_groups(node)
            return
        if is_exactly(node, "RankExpression") and in_filters:
            add_ranked_groups(node)
            return
        if is_aggregate_or_window_shaped(node) or isinstance(node, member_reference):
            return
        _walk_child_fields(node, find_aggregates)

    def add_ordered_groups(top: Any) -> None:
        # A top-k over the whole query whose key is a grouped aggregate orders those groups, so it groups the query
        # by their keys, as the hidden column of its key does where the query carries one (a union's member does not).
        if len(own_field(top, "grouping") or ()) > 0:
            return
        for sort_key in own_field(top, "sort_keys") or ():
            expression = own_field(sort_key, "expr") if has_own_field(sort_key, "expr") else sort_key
            found: list = []
            _collect_sort_key_aggregates(expression, found)
            for agg in found:
                if len(agg._filters) == 0:
                    grouping_set.update(key for key in agg._per if not is_leaked(agg, key))

    def add_ranked_groups(ranking: Any) -> None:
        # A rank in a filter whose keys are aggregates of one grouping ranks those groups, as a top-k over them
        # does: the query's rows are the groups, whether or not an aggregate of theirs is selected too.
        found: list = []
        for sort_key in own_field(ranking, "sort_keys") or ():
            expression = own_field(sort_key, "expr") if has_own_field(sort_key, "expr") else sort_key
            _collect_sort_key_aggregates(expression, found)
        if len(found) == 0 or any(len(agg._filters) > 0 or len(agg._per) == 0 for agg in found):
            return
        if len({_key_texts(agg._per) for agg in found}) != 1:
            return
        present = _key_texts(grouping_set)
        grouping_set.update(key for key in found[0]._per
                            if not is_leaked(found[0], key) and _key_texts([key]) - present)

    in_filters = False
    for node in projections:
        find_aggregates(node)
    projected_agg_ids = frozenset(id(agg) for agg in top_level_aggs)
    in_filters = True
    for node in filters:
        find_aggregates(node)
    projected_grouping_set = _OrderedVarSet()
    for agg in top_level_aggs:
        if id(agg) in projected_agg_ids:
            projected_grouping_set.update(agg._per)

    grouping_texts = _key_texts(grouping_set)

    def is_scalar_marked(agg: Any) -> bool:
        if len(agg._per) > 0:
            # Keys that are only some of the query's: the aggregate is at a coarser grain than the rows, computed
            # apart and matched back on its own keys (as GROUP BY keys they would split its groups).
            if any(is_leaked(agg, grouping) for grouping in agg._per):
                # Beside rows its keys do not determine, its value is each row's own: the rows stay ungrouped.
                return id(agg) in projected_agg_ids and len(agg._filters) > 0 and \
                    _beside_undetermined_rows(agg, projections, filters)
            return _key_texts(agg._per) < grouping_texts
        if id(agg) in projected_agg_ids and len(agg._filters) > 0 and _windows_beside(projections):
            # Over rows of its own beside the window of each row (`s - avg(s)` in its window form): one value, the
            # same on every row, which stays ungrouped.
            return True
        if id(agg) in projected_agg_ids:
            return bool(projected_grouping_set)
        return bool(grouping_set)

    scalar_agg_ids = frozenset(id(agg) for agg in top_level_aggs if is_scalar_marked(agg))
    explicit = getattr(query, "grouping", None)
    grouping = list(explicit) if explicit is not None and len(explicit) > 0 else []
    is_rollup = getattr(query, "_is_rollup", False) is True
    if grouping_set:
        if is_rollup:
            raise ValueError(_ROLLUP_WITH_PER_MESSAGE)
        grouping = list(grouping_set) + _member_reads_beside_aggregates(projections, filters, grouping_set)
    return GroupingResult(grouping, is_rollup, scalar_agg_ids, top_level_aggs)


def _collect_sort_key_aggregates(node: Any, found: list) -> None:
    from ..query_topk_aggregate_split import _collect_aggregates

    _collect_aggregates(node, found)


def _key_texts(keys: Any) -> frozenset:
    """The keys as the text the engine reads, so that two writings of one key (`s.region` twice) are one."""
    from .ast_serializer import serialize_node

    return frozenset(serialize_node(key) for key in keys)


def _member_reads_beside_aggregates(projections: list, filters: list, grouping_set: Any) -> list:
    """The reads of a grouped entity's own members that sit next to an aggregate in one expression.

    `sum(R.cost).per(P) <= P.supply` reads `P.supply` once per group; the database still wants it grouped (it knows
    nothing of `P`'s key determining it), so it joins the grouping after the keys.
    """
    aggregate, _, _, member_reference = _classes()
    grouped = {_get_alias(key) for key in grouping_set}
    found: list = []

    def walk(node: Any) -> None:
        if node is None or isinstance(node, (list, aggregate)):
            return
        if isinstance(node, member_reference):
            owner = own_field(node, "concept_ref")
            if owner is not None and not isinstance(owner, member_reference) and _get_alias(owner) in grouped and \
                    not any(expressions_equal(node, seen) for seen in found):
                found.append(node)
            return
        _walk_child_fields(node, walk)

    for node in list(projections) + list(filters):
        if len(collect_all_aggs([node], [])) > 0 and not isinstance(node, aggregate):
            walk(node)
    return found
