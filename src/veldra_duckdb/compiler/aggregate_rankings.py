"""An aggregate whose own conditions hold a top-k or bottom-k (`count(e).per(d).where(e.dept == d, top(1,
desc(e.salary)))`) reads the rows the ranking keeps, ranked within each of its groups (and within the ranking's own
`.per(...)` partitions): the rows `where(e.dept == d, top(1, desc(e.salary)).per(d)).select(d, e)` gives, aggregated
per group.

The pass answers it so: the kept rows become one query, ranked as a query's rows are (its other conditions first,
missing values last, ties broken as the row filter breaks them), selecting each group key's identity, the
aggregated entity's identity and the aggregated value; the aggregate reads that query's value column, on the rows
whose group column is its group. It takes an aggregate over one entity's rows of its own (no reference the query
reads elsewhere), grouped by entities of one identity column or by none, whose conditions read only that entity and
its groups; any other shape is refused by name, as is a ranking the pass does not reach (the serializer refuses
one left among an aggregate's conditions).
"""

from __future__ import annotations

import contextlib
import contextvars
from typing import Any

from ..node_dispatch import is_exactly, kind_of

_UNSUPPORTED_MESSAGE = (
    "{ranking} among the conditions of {aggregate} cannot be answered: {reason}. Rank the rows in the query "
    "instead, where the aggregates read only the rows it keeps: where(conditions, top(k, ...).per(group))"
    ".select(group, count(x).per(group))."
)


def answer_rankings_of_aggregates(q: Any) -> None:
    """Rewrite each aggregate of ``q`` with a top-k among its own conditions to read the rows the ranking keeps."""
    from .ast_serializer_query_grouping import collect_all_aggs
    from .prepass_walk import is_query

    members = q.__dict__.get("queries")
    if members is not None:
        for member in members:
            answer_rankings_of_aggregates(member)
        return
    if not is_query(q):
        return
    for aggregate in collect_all_aggs(q.projections, q.filters):
        rankings = [condition for condition in aggregate._filters if kind_of(condition) == "top"]
        if len(rankings) > 0:
            _read_kept_rows(aggregate, rankings, q)


def _refuse(ranking: Any, aggregate: Any, reason: str) -> None:
    raise ValueError(_UNSUPPORTED_MESSAGE.format(ranking=_text(ranking), aggregate=_text(aggregate), reason=reason))


def _text(node: Any) -> str:
    from ..readable_text import readable

    try:
        return readable(node)
    except Exception:  # noqa: BLE001 - a node whose text cannot be made is named by its class
        return type(node).__name__


def _is_entity(node: Any) -> bool:
    return kind_of(node) in ("concept", "concept_reference")


def _read_kept_rows(aggregate: Any, rankings: list, q: Any) -> None:
    from ..expression_nodes import AliasedExpression
    from ..query import Query
    from ..query_topk_aggregate_split import _identity_column
    from ..std.aggregates import TopExpression
    from ..union_query import UnionQuery
    from .group_comparisons import over_rows_of_their_own
    from .utils import extract_variables

    ranking = rankings[0]
    if len(rankings) > 1:
        _refuse(ranking, aggregate, "an aggregate takes one ranking among its conditions")
    if ranking.kind not in ("top", "bottom") or ranking.limit is None or len(ranking.sort_keys) == 0:
        _refuse(ranking, aggregate, "only top(k, ...) and bottom(k, ...) with sort keys choose an aggregate's rows")
    if aggregate.arg is None or len(aggregate.__dict__.get("_over") or ()) > 0:
        _refuse(ranking, aggregate, "the aggregate reads no single value")
    entities: set = set()
    extract_variables(aggregate.arg, entities)
    if len(entities) != 1:
        _refuse(ranking, aggregate, "the aggregated value reads no single entity")
    entity = next(iter(entities))
    row_identity = _identity_column(entity) if _is_entity(entity) else None
    if row_identity is None:
        _refuse(ranking, aggregate, "the aggregated entity is not identified by one column")
    group_identities = []
    for key in aggregate._per:
        identity = _identity_column(key) if _is_entity(key) else None
        if identity is None:
            _refuse(ranking, aggregate, f"the group key {_text(key)} is not an entity identified by one column")
        group_identities.append(identity)
    allowed = {id(entity), *(id(key) for key in aggregate._per)}
    read: set = set()
    for condition in aggregate._filters:
        extract_variables(condition, read)
    if any(id(variable) not in allowed for variable in read):
        _refuse(ranking, aggregate, "its conditions read references other than the aggregated entity and its groups")
    if not over_rows_of_their_own(aggregate, q):
        _refuse(ranking, aggregate, "the query reads the aggregated rows outside the aggregate")

    kept_ranking = TopExpression(ranking.limit, ranking.sort_keys, kind=ranking.kind)
    kept_ranking.grouping = [*aggregate._per, *ranking.grouping]
    others = [condition for condition in aggregate._filters if condition is not ranking]
    columns = [AliasedExpression(identity, f"vesk_group_{i}") for i, identity in enumerate(group_identities)]
    columns.append(AliasedExpression(row_identity, "vesk_row"))
    value_index = len(columns) - 1
    if not _is_entity(aggregate.arg):
        columns.append(AliasedExpression(aggregate.arg, "vesk_value"))
        value_index += 1
    kept = UnionQuery([Query(q.model, [*others, kept_ranking]).select(*columns)])
    aggregate.arg = kept[value_index]
    aggregate._filters = [kept[i] == identity for i, identity in enumerate(group_identities)]


_WRITING_FOR_THE_ENGINE = contextvars.ContextVar("writing_for_the_engine", default=False)


@contextlib.contextmanager
def writing_for_the_engine():
    """Within it, a ranking left among an aggregate's conditions as the tree is written is refused."""
    token = _WRITING_FOR_THE_ENGINE.set(True)
    try:
        yield
    finally:
        _WRITING_FOR_THE_ENGINE.reset(token)


def refuse_rankings_left_among_conditions(aggregate: Any) -> None:
    """Raise ValueError when a ranking is still among ``aggregate``'s conditions as a query's tree is written for the
    engine, which would leave it out."""
    if not _WRITING_FOR_THE_ENGINE.get():
        return
    for condition in aggregate._filters:
        if is_exactly(condition, "TopExpression"):
            raise ValueError(
                f"{_text(condition)} among the conditions of {_text(aggregate)} cannot be answered where this "
                "aggregate stands; rank the rows in the query instead, where the aggregates read only the rows it "
                "keeps: where(conditions, top(k, ...).per(group)).select(group, count(x).per(group))."
            )
