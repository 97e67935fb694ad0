"""Writers of the rank, top-k and window nodes: one `FUNCTION_CALL` node each, named by a fixed word.

Every member but the top-k node carries a `GROUPING` node, empty or not. A top-k node without a grouping is a
query-level limit that the query envelope carries in its options, so in the filter list it is the always-true 1 = 1.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .ast_fields import has_own_field, own_field
from .ast_text import sql_string_literal

ALWAYS_TRUE = "[2,=,,[5,,1][5,,1]]"


def sort_key_parts(item: Any, default_direction: str) -> tuple[Any, Any]:
    """The key expression and direction of one sort-key item: a `SortKey`'s fields, else the item itself."""
    expr = own_field(item, "expr") if has_own_field(item, "expr") else item
    direction = own_field(item, "direction") if has_own_field(item, "direction") else default_direction
    return expr, direction


def limit_text(limit: Any) -> str:
    """The plain text of a top-k limit; a parameter travels as its quoted bind marker."""
    if is_exactly(limit, "Parameter"):
        return sql_string_literal("__VESK_PARAM_" + limit.name + "__")
    return str(limit)


class WindowWriters:
    """Mixin of the expression writer: rank, top-k and window nodes."""

    def _grouping_node(self, grouping: Any) -> str:
        return "[12,,," + self.write_children(grouping) + "]"

    def _sort_keys_node(self, sort_keys: Any, default_direction: str) -> str:
        keys = ""
        for item in sort_keys:
            expr, direction = sort_key_parts(item, default_direction)
            keys += "[6,sort_key_" + str(direction) + ",," + self.write(expr) + "]"
        return "[6,sort_keys,," + keys + "]"

    def _window_node(self, name: str, node: Any, *parts: str) -> str:
        return "[6," + name + ",," + "".join(parts) + "]"

    def visit_rank(self, node: Any) -> str:
        if not is_exactly(node, "RankExpression"):
            return self.write_text_constant(node)
        name = own_field(node, "func", "rank")
        return self._window_node(
            str(name), node, self._grouping_node(node.grouping), self._sort_keys_node(node.sort_keys, "ASC")
        )

    def visit_value_window(self, node: Any) -> str:
        if not is_exactly(node, "ValueWindowExpression"):
            return self.write_text_constant(node)
        arg = self.write(node.arg)
        grouping = self._grouping_node(node.grouping)
        keys = self._sort_keys_node(node.sort_keys, "ASC")
        index = "" if node.index is None else "[6,window_index,," + self.write(node.index) + "]"
        return self._window_node(str(node.func), node, arg, grouping, keys, index)

    def visit_top(self, node: Any) -> str:
        if not is_exactly(node, "TopExpression"):
            return self.write_text_constant(node)
        kind = own_field(node, "kind", "top")
        grouping = own_field(node, "grouping") or ()
        if len(grouping) == 0:
            return ALWAYS_TRUE
        parts = self._grouping_node(grouping) + self._sort_keys_node(node.sort_keys, "DESC")
        return "[6," + str(kind) + "," + limit_text(node.limit) + "," + parts + "]"

    def visit_cumsum(self, node: Any) -> str:
        if not is_exactly(node, "CumsumExpression"):
            return self.write_text_constant(node)
        return self._window_node(
            "cumsum_asc", node, self.write(node.arg), self._grouping_node(node.grouping),
            self._sort_keys_node(node.sort_keys, "ASC"),
        )

    def visit_cumulative(self, node: Any) -> str:
        if not is_exactly(node, "CumulativeExpression"):
            return self.write_text_constant(node)
        return self._window_node(
            "cum" + str(node.func) + "_asc", node, self.write(node.arg), self._grouping_node(node.grouping),
            self._sort_keys_node(node.sort_keys, "ASC"),
        )

    def visit_window_aggregate(self, node: Any) -> str:
        if not is_exactly(node, "WindowAggExpression"):
            return self.write_text_constant(node)
        arg = "" if node.arg is None else self.write(node.arg)
        grouped_form = "[5,vesk_grouped_form,true]" if node.grouped_form is True else ""
        return self._window_node(str(node.func) + "_over", node, arg, self._grouping_node(node.grouping), grouped_form)

    def visit_lag_lead(self, node: Any) -> str:
        if not is_exactly(node, "LagLeadExpression"):
            return self.write_text_constant(node)
        arg = self.write(node.arg)
        grouping = self._grouping_node(node.grouping)
        keys = self._sort_keys_node(node.sort_keys, "ASC")
        offset = "[6,lag_offset,," + self.write(node.offset) + "]"
        default = "" if node.default is None else "[6,lag_default,," + self.write(node.default) + "]"
        return self._window_node(str(node.func), node, arg, grouping, keys, offset, default)
