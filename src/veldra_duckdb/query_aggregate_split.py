"""Per-grouped aggregates over unrelated concepts, answered by one sub-query per concept cluster.

One SQL statement would join the aggregates' independent one-to-many relations and multiply each aggregate by the
others' row counts. Each cluster's aggregates run in a sub-query of their own, grouped by the shared key, and the
frames are merged on the key columns; scalar aggregates run alone and are broadcast. Any other shape is declined.
"""

from __future__ import annotations

import re
from typing import Any
import itertools

_STRING_LITERAL = re.compile(r"'(?:[^']|'')*'")


def _is_aggregate_projection(proj: Any, agg_ids: set) -> bool:
    """Whether a top-level item is one of the listed aggregates, directly or under any number of aliases."""
    from .aggregate_expression import AggregateExpression
    from .expression_nodes import AliasedExpression

    if type(proj) is AggregateExpression:
        return id(proj) in agg_ids
    if isinstance(proj, AliasedExpression):
        return _is_aggregate_projection(proj.expr, agg_ids)
    return False


def _identity_names(concept: Any) -> tuple:
    identify_by = getattr(concept, "identify_by", None)
    if identify_by is None or len(identify_by) == 0:
        return ()
    return tuple(sorted(identify_by.keys()))


def _per_key_signature(per_args: list) -> tuple:
    """A structural key of grouping arguments: a concept and its single identity column give the same key."""
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .member_reference import PropertyReference

    keys = []
    for argument in per_args:
        concept = None
        if isinstance(argument, ConceptReference):
            concept = argument.concept
        elif isinstance(argument, Concept):
            concept = argument
        if concept is not None:
            keys.append(("concept", id(concept), _identity_names(concept)))
        elif isinstance(argument, PropertyReference):
            owner = argument.concept_ref
            if isinstance(owner, ConceptReference):
                owner = owner.concept
            names = _identity_names(owner)
            if len(names) == 1 and argument.name == names[0]:
                keys.append(("concept", id(owner), names))
            else:
                keys.append(("prop", id(owner), argument.name))
        else:
            keys.append(("raw", id(argument)))
    return tuple(keys)


def _collect_aliases(exprs: list) -> dict:
    """Identity of each aliased top-level item (one level into a distinct projection) -> its alias name."""
    from .expression_nodes import AliasedExpression, DistinctExpression

    aliases: dict = {}
    for item in exprs:
        if isinstance(item, AliasedExpression):
            aliases[id(item)] = item.alias_name
        elif isinstance(item, DistinctExpression):
            for inner in item.exprs:
                if isinstance(inner, AliasedExpression):
                    aliases[id(inner)] = inner.alias_name
    return aliases


def _params_referenced_in_sql(sql: str, params: Any) -> Any:
    """The entries of ``params`` whose `$name` placeholder appears in ``sql`` outside string literals."""
    if params is None or len(params) == 0:
        return params
    text = _STRING_LITERAL.sub("", sql)
    return {
        key: value for key, value in params.items()
        if re.search(r"\$" + re.escape(str(key)) + r"(?!\w)", text) is not None
    }


def _variable_ids(nodes: list) -> set:
    from .compiler.utils import extract_variables

    found: set = set()
    for node in nodes:
        extract_variables(node, found)
    return {id(variable) for variable in found}


class _Shape:
    """What the shape tests learn about an accepted query."""

    def __init__(self, top_level: list, was_distinct: bool, grouped: list, scalars: list, clusters: list,
                 key_projections: list):
        self.top_level = top_level
        self.was_distinct = was_distinct
        self.grouped = grouped
        self.scalars = scalars
        self.clusters = clusters  # (subject set, [top-level items]) in order of first appearance
        self.key_projections = key_projections


def _analyse(query: Any) -> Any:
    """The accepted shape, or None to decline."""
    from .aggregate_expression import AggregateExpression
    from .expression_nodes import AliasedExpression, DistinctExpression

    projections = list(query.projections)
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    top_level = list(projections[0].exprs) if was_distinct else projections

    aggregate_items = []
    for item in top_level:
        node = item.expr if isinstance(item, AliasedExpression) else item
        if type(node) is AggregateExpression:
            aggregate_items.append((item, node))
    grouped = [(item, node) for item, node in aggregate_items if len(node._per) > 0]
    scalars = [(item, node) for item, node in aggregate_items if len(node._per) == 0]
    if len(grouped) < 2:
        return None

    signature = _per_key_signature(grouped[0][1]._per)
    if any(_per_key_signature(node._per) != signature for _, node in grouped[1:]):
        return None

    key_ids = _variable_ids(list(grouped[0][1]._per))
    subject_sets = [frozenset(_variable_ids([node.arg]) - key_ids) for _, node in grouped]
    non_empty = [subjects for subjects in subject_sets if len(subjects) > 0]
    if len(non_empty) < 2:
        return None
    seen: set = set()
    for subjects in non_empty:
        if len(subjects & seen) > 0:
            return None
        seen |= subjects

    if _all_joined_by_equalities(query.filters, non_empty):
        return None
    if _not_on_their_own(query, grouped, subject_sets) < 2:
        return None

    clusters: dict = {}
    for (item, _), subjects in zip(grouped, subject_sets):
        key = subjects if len(subjects) > 0 else non_empty[0]
        clusters.setdefault(key, []).append(item)

    agg_ids = {id(node) for _, node in aggregate_items}
    key_projections = [item for item in top_level if not _is_aggregate_projection(item, agg_ids)]
    if len(key_projections) == 0:
        return None
    return _Shape(top_level, was_distinct, grouped, scalars, list(clusters.items()), key_projections)


def _not_on_their_own(query: Any, grouped: list, subject_sets: list) -> int:
    """How many aggregates with subjects the engine does not compute on their own.

    The engine computes an aggregate with a `.where(...)` of its own whose subjects only it reads (in its argument and
    that `.where(...)`) over those subjects alone, so it multiplies no other aggregate; only two or more aggregates
    whose subjects the query itself ranges over need sub-queries of their own.
    """
    from .compiler.utils import extract_variables_outside

    count = 0
    for (_, node), subjects in zip(grouped, subject_sets):
        if len(subjects) == 0:
            continue
        own_filters = getattr(node, "_filters", None)
        outside: set = set()
        extract_variables_outside([*query.filters, *query.projections], [node], outside)
        if own_filters is None or len(own_filters) == 0 or len(subjects & {id(v) for v in outside}) > 0:
            count += 1
    return count


def _all_joined_by_equalities(filters: list, non_empty: list) -> bool:
    """Union-find over the subject sets, joined by equality filters that touch two of them."""
    from .expression_nodes import Expression

    parent = list(range(len(non_empty)))

    def find(index: int) -> int:
        while parent[index] != index:
            index = parent[index]
        return index

    def union(left: int, right: int) -> None:
        left_root, right_root = find(left), find(right)
        if left_root != right_root:
            parent[left_root] = right_root

    for condition in filters:
        if not isinstance(condition, Expression) or getattr(condition, "op", None) not in ("==", "="):
            continue
        sides = _variable_ids([condition.left]) | _variable_ids([condition.right])
        touched = [index for index, subjects in enumerate(non_empty) if len(subjects & sides) > 0]
        for first, second in itertools.pairwise(touched):
            union(first, second)
    return len({find(index) for index in range(len(non_empty))}) == 1


def _run(sub_query: Any, params: Any) -> Any:
    narrowed = None
    if params is not None and len(params) > 0:
        narrowed = _params_referenced_in_sql(sub_query.to_sql(), params)
        if len(narrowed) == 0:
            narrowed = None
    return sub_query.to_df(narrowed)


def split_multi_ref_aggregate_query(query: Any, params: Any = None) -> Any:
    """The merged frame answering ``query``, or None to decline. ``query`` is never changed."""
    import pandas as pd

    from .expression_nodes import AliasedExpression, DistinctExpression
    from .query import Query

    shape = _analyse(query)
    if shape is None:
        return None

    alias_of = _collect_aliases(shape.top_level)
    key_aliases, key_items = [], []
    for position, item in enumerate(shape.key_projections):
        if id(item) in alias_of:
            key_aliases.append(alias_of[id(item)])
            key_items.append(item)
        else:
            name = f"_split_key_{position}"
            alias_of[id(item)] = name
            key_aliases.append(name)
            key_items.append(AliasedExpression(item, name))

    cluster_keys = [subjects for subjects, _ in shape.clusters]
    frames = []
    for subjects, items in shape.clusters:
        other_ids = set().union(*(other for other in cluster_keys if other is not subjects))
        sub_filters = [condition for condition in query.filters if len(_variable_ids([condition]) & other_ids) == 0]
        sub_projections = key_items + items
        sub_query = Query(query.model, sub_filters)
        if shape.was_distinct:
            sub_query.select(DistinctExpression(sub_projections))
        else:
            sub_query.select(*sub_projections)
        frame = _run(sub_query, params)
        # An unaliased aggregate keeps the column name its sub-query gave it.
        for item, column in zip(items, list(frame.columns)[len(key_items):]):
            alias_of.setdefault(id(item), column)
        frames.append(frame)

    merged = frames[0]
    for frame in frames[1:]:
        merged = pd.merge(merged, frame, on=key_aliases, how="outer")
    for column in list(merged.columns):
        if column in key_aliases:
            continue
        merged[column] = merged[column].fillna(0)
        if pd.api.types.is_float_dtype(merged[column]) and bool((merged[column] % 1 == 0).all()):
            merged[column] = merged[column].astype("int64")

    for position, (item, node) in enumerate(shape.scalars):
        alias = alias_of.get(id(item))
        used = item
        if alias is None:
            alias = f"_split_scalar_{position}"
            alias_of[id(item)] = alias
            used = AliasedExpression(item, alias)
        elif not isinstance(item, AliasedExpression):
            used = AliasedExpression(item, alias)
        scalar_query = Query(query.model, list(node._filters)).select(used)
        frame = _run(scalar_query, params)
        merged[alias] = frame[alias].iloc[0] if len(frame) > 0 else 0

    ordered = [alias_of[id(item)] for item in shape.top_level if id(item) in alias_of]
    ordered = [name for name in ordered if name in merged.columns]
    if len(ordered) > 0:
        merged = merged[ordered]
    return merged.reset_index(drop=True)
