"""The expression serializer: `serialize_node` writes one expression of a query as a node of the engine's text AST.

A node is "[" code "," name "," value ["," children] "]"; text from the model or the user goes through `escape`.
The writers of each family of node kinds live in their own modules (scans and members, operators and aggregates,
windows, paths) as mixins of one node visitor; this module holds the entry, the module state the query serializer
sets, and the writers of plain values, parameters, collections, frames and nested queries.

`_CURRENT_SCALAR_AGG_IDS` is a context variable: the query serializer installs the identities of the aggregates it
marked scalar around each query it writes and restores the previous set afterwards, so each thread (and each task)
writing a query sees only its own marks.
"""

from __future__ import annotations

from contextvars import ContextVar
from typing import Any

from ..node_dispatch import is_exactly
from ..node_dispatch import NodeVisitor, UnknownNodeKindError, kind_of
from .ast_fields import class_names, own_field
from .ast_serializer_members import MemberWriters
from .ast_serializer_operators import OperatorWriters
from .ast_serializer_paths import PathWriters, serialize_rpq_marker
from .ast_serializer_windows import WindowWriters
from ..temporal_literals import typed_literal
from .ast_text import NULL_CONSTANT, constant_node, escape, plain_value_text, sql_string_literal, text_with_nul_node

__all__ = ["serialize_node", "escape", "sql_string_literal", "_serialize_children", "_serialize_rpq_marker"]

_CURRENT_SCALAR_AGG_IDS: ContextVar[frozenset] = ContextVar("vesk_scalar_aggregate_ids", default=frozenset())
_RPQ_MARKER_NAME = "__vesk_rpq__"
_PATH_ACCESSOR_COLUMNS = {
    "PathTraversalNodeIndex": "step",
    "PathTraversalNodeAt": "node_id",
    "PathRelationshipFieldsIndex": "step",
    "PathRelationshipFieldsFieldIndex": "fidx",
    "PathRelationshipFieldsField": "field_1",
}

_COLLECTION_TYPES = (list, tuple, set, frozenset)
_UNORDERED_COLLECTION_TYPES = (set, frozenset)


def serialize_node(node: Any) -> str:
    """Write ``node`` (an expression node or a plain value) as one text AST node; None gives the empty text.

    Raises UnknownNodeKindError for a node kind that has no writer; errors of the writers propagate unchanged.
    """
    return _WRITER.visit(node)


def _serialize_children(items: Any) -> str:
    """The nodes of ``items`` in order, back to back; an item written as the empty text vanishes."""
    return "".join(serialize_node(item) for item in items)


def _serialize_arguments(items: Any) -> str:
    """The nodes of ``items`` in order, back to back, with a None item written as a NULL constant.

    Used where position carries meaning (call arguments, collection items): a vanished None would shift the items
    after it onto the wrong places.
    """
    return "".join(NULL_CONSTANT if item is None else serialize_node(item) for item in items)


def _serialize_rpq_marker(node: Any) -> str:
    """The regular-path-query marker of an `RpqPathResult` (an `OPTIONS` node named `_RPQ_MARKER_NAME`)."""
    return serialize_rpq_marker(node, _RPQ_MARKER_NAME)


def _ordered_items(collection: Any) -> list:
    """The items of a collection literal in the order they are written.

    Lists and tuples keep the order they were given in: as call arguments their positions pair with other arguments.
    Sets, which have no order of their own, are sorted when their items compare, else kept in iteration order.
    """
    items = list(collection)
    if not isinstance(collection, _UNORDERED_COLLECTION_TYPES):
        return items
    try:
        return sorted(items)
    except TypeError:
        # Mixed kinds, None, or expression nodes (whose comparisons build nodes that refuse a truth value).
        return items


class _ExpressionWriter(MemberWriters, OperatorWriters, WindowWriters, PathWriters, NodeVisitor):
    """The writer of every node kind; stateless, so one instance serves every call."""

    def write(self, node: Any) -> str:
        return self.visit(node)

    def write_children(self, items: Any) -> str:
        return _serialize_children(items)

    def write_arguments(self, items: Any) -> str:
        return _serialize_arguments(items)

    def scalar_aggregate_ids(self) -> frozenset:
        return _CURRENT_SCALAR_AGG_IDS.get()

    def rpq_marker(self, node: Any) -> str:
        return _serialize_rpq_marker(node)

    # Plain values and the kinds that are not nodes of the modelling language.

    def visit_value(self, node: Any) -> str:
        if node is None:
            return ""
        if is_exactly(node, "UnionQuery", "Query"):
            return self.write_query(node)
        if isinstance(node, _COLLECTION_TYPES):
            return "[26,,," + _serialize_arguments(_ordered_items(node)) + "]"
        typed = typed_literal(node)
        if typed is not None:
            # A typed literal is the engine's cast of its text: a bare text beside a date would stay a text.
            text, sql_type = typed
            return "[6,cast,," + constant_node(sql_string_literal(text)) + constant_node(sql_string_literal(sql_type)) + "]"
        if isinstance(node, str) and "\x00" in node:
            return text_with_nul_node(node)
        text = plain_value_text(node)
        if text is not None:
            return constant_node(text)
        if "UnionQuery" in class_names(node):
            return self.write_query(node)
        return self.write_text_constant(node)

    def write_text_constant(self, node: Any) -> str:
        """A `CONSTANT` of the value's general text form, unquoted."""
        return constant_node(str(node))

    def write_query(self, node: Any) -> str:
        from .ast_serializer_query import serialize_query

        return serialize_query(node)

    def visit_unknown(self, node: Any) -> str:
        column = _PATH_ACCESSOR_COLUMNS.get(type(node).__name__)
        if column is not None:
            traversal = own_field(node, "traversal")
            # The node at a position carries the position, so the engine reads that step's node of each walk.
            idx = own_field(node, "idx") if column == "node_id" else None
            position = "" if idx is None else "," + self.write(idx)
            return "[1," + escape(column) + "," + escape(traversal.alias) + position + "]"
        raise UnknownNodeKindError(
            f"The query serializer cannot write a node of kind {kind_of(node)!r} (class {type(node).__name__}): "
            "no writer handles that kind."
        )

    def visit_parameter(self, node: Any) -> str:
        if not is_exactly(node, "Parameter"):
            return self.write_text_constant(node)
        return constant_node(sql_string_literal("__VESK_PARAM_" + node.name + "__"))

    def visit_property(self, node: Any) -> str:
        return self.write_text_constant(node)

    visit_table = visit_per_builder = visit_sort_key = visit_property

    # Primitive variables, frames and columns of nested queries.

    def visit_primitive_reference(self, node: Any) -> str:
        if not is_exactly(node, "PrimitiveReference"):
            return self.write_text_constant(node)
        return "[0," + escape(node.var_name) + ",Primitive]"

    def visit_frame(self, node: Any) -> str:
        if not is_exactly(node, "DataFrameWrapper"):
            return self.write_text_constant(node)
        name = _frame_name(node)
        return "[0," + escape(name) + "," + escape(name) + "]"

    def visit_frame_column(self, node: Any) -> str:
        if not is_exactly(node, "DataColumnReference"):
            return self.write_text_constant(node)
        return "[1," + escape(node.name) + "," + escape(_frame_name(node.wrapper)) + "]"

    def visit_query_column_reference(self, node: Any) -> str:
        if not is_exactly(node, "QueryColumnReference"):
            return self.write_text_constant(node)
        query = node.query
        column = _output_column_name(query.projections[node.idx], node.idx)
        return "[1," + escape(column) + "," + escape(query.alias) + "]"

    def visit_union_column_reference(self, node: Any) -> str:
        if not is_exactly(node, "UnionColumnReference"):
            return self.write_text_constant(node)
        from .cte_extraction import columns_alias, output_projections

        union_query = node.union_query
        projections = output_projections(union_query.first_query.projections)
        column = _output_column_name(projections[node.idx], node.idx)
        read = "[1," + escape(column) + "," + escape(columns_alias(union_query)) + "]"
        name = _union_column_name(projections, node.idx)
        if name is None or name == column:
            return read
        # Named as the union names its column, alone and inside an expression, not by its place in the union's rows.
        return "[7," + escape(name) + "," + escape(name) + "," + read + "]"


def _frame_name(wrapper: Any) -> Any:
    state = getattr(wrapper, "__dict__", {})
    if "_wrapper_name" in state:
        return state["_wrapper_name"]
    name = own_field(wrapper, "name")
    return "" if name is None else name


def _union_column_name(projections: list, idx: int) -> Any:
    """The name the union's own rows give its column ``idx``: the first query's alias or member name, with the suffix
    a repeated name takes; None when that query names it by SQL text."""
    names: list = []
    for position, projection in enumerate(projections[:idx + 1]):
        if is_exactly(projection, "AliasedExpression") and own_field(projection, "alias_name") == f"col_{position}":
            projection = own_field(projection, "expr")  # the place the union's statement reads it by
        if is_exactly(projection, "AliasedExpression"):
            name = own_field(projection, "alias_name")
        elif is_exactly(projection, "PropertyReference"):
            name = own_field(projection, "name")
        else:
            name = None
        names.append(name if isinstance(name, str) and name != "" else None)
    if names[idx] is None or any(name is None for name in names):
        return None
    from ..split_column_names import _unique

    taken: set = set()
    for name in names:
        candidate = _unique(name, taken)
    return candidate


def _output_column_name(projection: Any, idx: int) -> str:
    var_name = own_field(projection, "var_name")
    return var_name if var_name is not None else f"col_{idx}"


_WRITER = _ExpressionWriter()
