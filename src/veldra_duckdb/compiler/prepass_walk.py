"""The walker base of the prepasses: every node kind of the query tree reaches one generic method unless a walker
handles it itself, and a kind the tree does not declare reaches the raising fallback.

Most prepass walks follow the operand fields that node kinds name alike (`left`, `right`, `expr`, `exprs`, `arg`,
`args`) and single out a few kinds; a walker derives from `PrepassWalker`, writes `visit_node` for the generic case
and `visit_<kind>` for the kinds it treats apart. Queries and unions are not nodes: they reach `visit_value` with
literals and host collections, and `is_query` / `is_union` tell them apart there.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import NodeVisitor, kind_of

__all__ = ["PrepassWalker", "field_or_none", "is_query", "is_union", "operand_state"]

# Every kind the modelling language declares on its node classes.
NODE_KINDS = (
    "expression", "aliased", "presence", "distinct", "negated", "function_call", "aggregate", "case_chain",
    "property_reference", "property_reference_call", "relationship_call", "concept", "concept_reference",
    "entity_creation", "primitive_reference", "parameter", "property", "relationship", "frame", "table",
    "frame_column", "query_column_reference", "union_column_reference", "per_builder", "sort_key", "rank", "top",
    "cumsum", "cumulative", "window_aggregate", "lag_lead", "value_window", "path_traversal", "rpq_path_result",
    "path_accessor",
)


class PrepassWalker(NodeVisitor):
    """A walker whose known node kinds all go to `visit_node`; values (queries included) go to `visit_value`."""

    def visit_node(self, node: Any, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError

    def visit_value(self, node: Any, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError


def _generic(self: Any, node: Any, *args: Any, **kwargs: Any) -> Any:
    return self.visit_node(node, *args, **kwargs)


for _kind in NODE_KINDS:
    setattr(PrepassWalker, "visit_" + _kind, _generic)


# Modelling objects keep their user-named members as instance attributes (a member may be called `arg` or `left`):
# the generic walks never read operand fields from them.
_MODELLING_KINDS = frozenset(
    {"concept", "concept_reference", "path_traversal", "rpq_path_result", "property", "relationship", "frame", "table"}
)
_NO_FIELDS: dict = {}


def operand_state(node: Any) -> dict:
    """The instance fields of an expression node; empty for a modelling object or a value without fields."""
    kind = kind_of(node)
    if kind is None or kind in _MODELLING_KINDS:
        return _NO_FIELDS
    for klass in type(node).__mro__:
        if klass.__dict__.get("__visit_name__") in _MODELLING_KINDS:
            return _NO_FIELDS
    state = getattr(node, "__dict__", None)
    return state if type(state) is dict else _NO_FIELDS


def field_or_none(node: Any, name: str) -> Any:
    """Field ``name`` as stored on ``node``'s instance, or None when absent."""
    return operand_state(node).get(name)


def is_query(node: Any) -> bool:
    """A `Query` or an object of a class derived from it."""
    from ..query import Query

    return isinstance(node, Query)


def is_union(node: Any) -> bool:
    """A `UnionQuery` or an object of a class derived from it."""
    from ..union_query import UnionQuery

    return isinstance(node, UnionQuery)
