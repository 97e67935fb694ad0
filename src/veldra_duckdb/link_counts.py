"""A count of an entity's links, `count(e.works_on)`, counts the entities they link.

A link kept off its source's row (a link table, a bridge) is a stored pair of keys, and a stored key may name no
entity: its row was deleted, or never stored. Such a link links none (as its check `e.works_on()` and a comparison
with it read), so it is not counted: the count reads the link through to its target's key
(`count(e.works_on.pid)`), a path like any other, each existing target once per link. The rewritten query keeps the
column names of the query as written.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly


def _read_through_target(node: Any) -> Any:
    """``node`` read through to its target's key when it is a link kept off its source's row; else None."""
    from .compiler.link_conditions import _key_on_own_row, is_link

    if not is_link(node) or _key_on_own_row(node):
        return None
    target = node._target_concept()
    identity = list(getattr(target, "identify_by", None) or ())
    if len(identity) != 1:
        return None
    return getattr(node, identity[0])


def _counted_through_targets(aggregate: Any, memo: dict) -> Any:
    """A copy of the count ``aggregate`` that reads its link through to the target's key, or None."""
    from .compiler.ast_clone import clone_expression
    from .expression_nodes import DistinctExpression

    if str(aggregate.func).upper() != "COUNT" or len(aggregate.__dict__.get("_over", None) or ()) > 0:
        return None
    argument = aggregate.arg
    if isinstance(argument, DistinctExpression):
        exprs = list(argument.exprs)
        through = _read_through_target(exprs[0]) if len(exprs) == 1 else None
        if through is None:
            return None
        replaced = clone_expression(argument, {id(exprs[0]): through, **memo})
    else:
        replaced = _read_through_target(argument)
        if replaced is None:
            return None
    twin = clone_expression(aggregate, memo)
    twin.__dict__["arg"] = replaced
    return twin


def links_counted_through_targets(query: Any) -> Any:
    """``query`` with each count of a link kept off its source's row reading the link through to its target's key,
    its columns named as written; None when it counts no such link. ``query`` is never changed."""
    from .query_path_aggregate_split import (
        _aggregates_of, _keeping_references, _names_as_written, clone_with_aggregates_replaced)

    nodes = [*query.filters, *query.projections]
    keeping = _keeping_references(nodes, {})
    rewrites: dict = {}
    for aggregate in _aggregates_of(nodes):
        if is_exactly(aggregate, "AggregateExpression") and id(aggregate) not in rewrites:
            twin = _counted_through_targets(aggregate, dict(keeping))
            if twin is not None:
                rewrites[id(aggregate)] = twin
    if len(rewrites) == 0:
        return None
    return clone_with_aggregates_replaced(query, {**keeping, **rewrites}, rewrites, _names_as_written(query))


def _count_of_linked_entities(aggregate: Any) -> Any:
    """`count(t).per(...).where(e.works_on(t), ...)` for the count ``aggregate`` of a link kept off its source's row,
    `count(e.works_on).per(...)`, t a fresh reference of the link's target; None for any other aggregate."""
    from .compiler.link_conditions import _key_on_own_row, is_link
    from .member_call import PropertyReferenceCall

    if not is_exactly(aggregate, "AggregateExpression") or str(aggregate.func).upper() != "COUNT":
        return None
    link = aggregate.arg
    if len(aggregate.__dict__.get("_over", None) or ()) > 0 or not is_link(link) or _key_on_own_row(link):
        return None
    target = link._target_concept()
    reached = type(target).ref(target, None)
    counted = object.__new__(type(aggregate))
    counted.__dict__.update(aggregate.__dict__)
    counted.__dict__["arg"] = reached
    counted.__dict__["_per"] = list(aggregate._per)
    counted.__dict__["_filters"] = [PropertyReferenceCall(link, reached), *list(aggregate._filters)]
    return counted


def consequences_counting_linked_entities(consequences: Any) -> tuple:
    """``consequences`` (of a rule or a member computed by `model.define`) with each count of a link kept off its
    source's row counting the existing entities it links (`count(t).where(e.works_on(t))`), as a query's count
    does: an entity linking none counts 0. The consequences given are never changed."""
    from .compiler.ast_clone import clone_expression
    from .path_aggregate_refusals import _values_of
    from .query_path_aggregate_split import _aggregates_of, _keeping_references

    result = []
    for consequence in consequences:
        values = _values_of(consequence)
        rewrites = {}
        for aggregate in _aggregates_of([value for value in values if getattr(value, "__dict__", None) is not None]):
            counted = _count_of_linked_entities(aggregate)
            if counted is not None:
                rewrites[id(aggregate)] = counted
        if len(rewrites) == 0:
            result.append(consequence)
            continue
        memo = _keeping_references(values, dict(rewrites))
        fields = getattr(consequence, "__dict__", {}).get("_properties")
        copy = object.__new__(type(consequence))
        copy.__dict__.update(consequence.__dict__)
        if isinstance(fields, dict):
            copy.__dict__["_properties"] = {name: clone_expression(value, memo) for name, value in fields.items()}
        else:
            for name in ("target", "value", "right"):
                if copy.__dict__.get(name) is not None:
                    copy.__dict__[name] = clone_expression(copy.__dict__[name], memo)
                    break
        result.append(copy)
    return tuple(result)
