"""Embedded-query CTE extraction: queries used inside a query's expressions become CTE-backed concepts.

Each union or plain query met in the filters or projections (directly, or through a column reference) gets member
projections named "col_0", "col_1", ..., a stable alias for its shape, a concept of that name registered with the
engine without DDL, and its own SQL stored in the outer query's `_graph_ctes` under that name; every place where the
query object stands as a child is given the concept instead. A plain query that is an operator's operand is a
scalar subquery: it is left in place and written inline.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .prepass_walk import PrepassWalker, is_query, is_union, operand_state

EMBEDDED_AGGREGATE_MESSAGE = (
    "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>)) can only be combined with other "
    "projections up to the point where its own CTE would need to be joined against the rest of the SELECT list -- "
    "doing so silently cross-joins and inflates every aggregate in the result. Compute the embedded-query aggregate "
    "in its own separate query, or restructure to avoid selecting it alongside another projection."
)


def extract_union_ctes(query: Any) -> None:
    """Lift every query embedded in ``query``'s expressions into a CTE-backed concept (see the module text).

    Raises ValueError when an aggregate over an embedded query is selected beside other projections in a way that
    would cross-join its CTE with the rest of the row.
    """
    from .semijoin_rewrite import collect_concept_aliases

    if is_union(query):
        for member in query.queries:
            extract_union_ctes(member)
        return
    walk = _EmbeddedQueries()
    for node in query.filters:
        walk.visit(node, None, None, False, False)
    for node in query.projections:
        walk.visit(node, None, None, True, False)
    if len(walk.in_agg_arg) > 0 and len(query.projections) > 1 and not query.__dict__.get("_is_rollup"):
        outer_aliases: set = set()
        collect_concept_aliases(query.projections, outer_aliases, False)
        if not _has_grouping(query) or len(outer_aliases) > 0:
            raise ValueError(EMBEDDED_AGGREGATE_MESSAGE)
    model = query.model
    # Two embedded queries of one shape are two relations (a self-join): each occurrence gets its own alias.
    occurrences: dict[str, int] = {}
    for uq in walk.found.values():
        for member in _members(uq):
            name_member_columns(member)
        stable = _stable_cte_alias(model, uq)
        if stable is not None:
            seen = occurrences.get(stable, 0)
            occurrences[stable] = seen + 1
            if seen > 0:
                stable = _stable_cte_alias(model, uq, f"cte#{seen}")
        if stable is not None:
            uq.alias = stable
        alias = columns_alias(uq)
        if alias not in model._concepts:
            first = uq.first_query if is_exactly(uq, "UnionQuery") else uq
            register_cte_backed_concept(model, alias, first.projections)
        store_cte_sql(query, alias, uq.to_sql())
        rebind_direct_refs(walk.direct_refs, uq, model._concepts[alias])
    from .union_concept_rows import carry_union_concept_rows

    carry_union_concept_rows(query)


def _has_grouping(query: Any) -> bool:
    grouping = query.__dict__.get("grouping")
    return grouping is not None and len(grouping) > 0


def _members(uq: Any) -> list:
    queries = uq.__dict__.get("queries")
    return list(queries) if queries is not None else [uq]


_OPERAND_KEYS = ("left", "right")


class _EmbeddedQueries(PrepassWalker):
    """The walk of one level: embedded queries, those under a plain projected aggregate's argument, and their slots."""

    def __init__(self) -> None:
        self.found: dict[int, Any] = {}
        self.in_agg_arg: dict[int, Any] = {}
        self.direct_refs: list[tuple] = []

    def add(self, query: Any, in_agg_arg: bool) -> None:
        self.found.setdefault(id(query), query)
        if in_agg_arg:
            self.in_agg_arg.setdefault(id(query), query)

    def visit_value(self, node: Any, container: Any, key: Any, in_projection: bool, in_agg_arg: bool) -> None:
        if is_exactly(node, "Query") and key in _OPERAND_KEYS:
            # A plain query as an operator's operand is a scalar subquery: it stays in place, written inline.
            # Its concept would stand for the CTE's rows by an "id" column the CTE does not have.
            extract_union_ctes(node)
            return
        if is_exactly(node, "UnionQuery", "Query"):
            self.add(node, in_agg_arg)
            if container is not None:
                self.direct_refs.append((container, key, node))
            for member in node.queries if is_exactly(node, "UnionQuery") else (node,):
                extract_union_ctes(member)

    def visit_union_column_reference(self, node: Any, container: Any, key: Any, in_projection: bool,
                                     in_agg_arg: bool) -> None:
        if not is_exactly(node, "UnionColumnReference"):
            self.visit_node(node, container, key, in_projection, in_agg_arg)
            return
        self.add(node.union_query, in_agg_arg)

    def visit_query_column_reference(self, node: Any, container: Any, key: Any, in_projection: bool,
                                     in_agg_arg: bool) -> None:
        if not is_exactly(node, "QueryColumnReference"):
            self.visit_node(node, container, key, in_projection, in_agg_arg)
            return
        self.add(node.query, in_agg_arg)

    def visit_property_reference(self, node: Any, *args: Any) -> None:
        """A member reference is a leaf: nothing of it is read."""

    def visit_aggregate(self, node: Any, container: Any, key: Any, in_projection: bool, in_agg_arg: bool) -> None:
        if not is_exactly(node, "AggregateExpression"):
            self.visit_node(node, container, key, in_projection, in_agg_arg)
            return
        plain = in_projection and bool(node.func) and not node.__dict__.get("_per")
        self.visit(node.arg, node, "arg", in_projection, plain)
        for items, index, item in aggregate_parts(node):
            self.visit(item, items, index, in_projection, False)
        self.visit_operands(node, in_projection, in_agg_arg)

    def visit_case_chain(self, node: Any, container: Any, key: Any, in_projection: bool, in_agg_arg: bool) -> None:
        """The arms of a `|` chain: an arm written as a query is its conditions and value, read in the row's place."""
        arms = operand_state(node).get("arms") or []
        for index, arm in enumerate(arms):
            if is_query(arm):
                for part in list(arm.filters) + list(arm.projections):
                    self.visit(part, None, None, in_projection, in_agg_arg)
            else:
                self.visit(arm, arms, index, in_projection, in_agg_arg)

    def visit_node(self, node: Any, container: Any, key: Any, in_projection: bool, in_agg_arg: bool) -> None:
        state = operand_state(node)
        if "expr" in state:
            self.visit(state["expr"], node, "expr", in_projection, in_agg_arg)
        elif "exprs" in state:
            exprs = state["exprs"]
            for index, item in enumerate(exprs):
                self.visit(item, exprs, index, in_projection, in_agg_arg)
        elif "arg" in state:
            self.visit(state["arg"], node, "arg", in_projection, in_agg_arg)
        elif "args" in state:
            args = state["args"]
            for index, item in enumerate(args):
                if isinstance(item, list):
                    for inner, element in enumerate(item):
                        self.visit(element, item, inner, in_projection, in_agg_arg)
                else:
                    self.visit(item, args, index, in_projection, in_agg_arg)
        self.visit_operands(node, in_projection, in_agg_arg)

    def visit_operands(self, node: Any, in_projection: bool, in_agg_arg: bool) -> None:
        state = operand_state(node)
        for name in ("left", "right"):
            if name in state:
                self.visit(state[name], node, name, in_projection, in_agg_arg)


def aggregate_parts(node: Any) -> list:
    """(list, index, item) for each of an aggregate's own conditions and grouping keys: a query embedded there
    (`count(a).where(exists(b).per(a))`) is read by the query's SQL as much as one in its filters, so the walks
    that lift embedded queries into CTEs go there too."""
    parts = []
    for name in ("_filters", "_per"):
        items = node.__dict__.get(name)
        if isinstance(items, list):
            parts.extend((items, index, item) for index, item in enumerate(items))
    return parts


def name_member_columns(member: Any) -> None:
    """Name a member query's output columns "col_<i>", wrapping each that is not already an alias of that name.

    A `distinct(a, b)` projection stays one distinct projection whose expressions are named one by one, so the
    member keeps its SELECT DISTINCT and each of its columns gets the next position.
    """
    from ..expression_nodes import DistinctExpression
    from ..union_query import UnionQuery

    if isinstance(member, UnionQuery):
        # A union nested in a union: its own members give the rows, each named by position.
        for nested in member.queries:
            name_member_columns(nested)
        return
    named = []
    index = 0
    for projection in member.projections:
        if isinstance(projection, DistinctExpression):
            inner = []
            for expr in projection.exprs:
                inner.append(_named_column(expr, index))
                index += 1
            named.append(DistinctExpression(tuple(inner)))
        else:
            named.append(_named_column(projection, index))
            index += 1
    member.projections = named


def _named_column(projection: Any, index: int) -> Any:
    from ..expression import AliasedExpression

    column = f"col_{index}"
    if isinstance(projection, AliasedExpression) and projection.alias_name == column:
        return projection
    return AliasedExpression(projection, column)


def output_projections(projections: Any) -> list:
    """The projection behind each output column, in order: a `distinct(...)` projection gives its expressions."""
    from ..expression_nodes import DistinctExpression

    columns: list = []
    for projection in projections:
        if isinstance(projection, DistinctExpression):
            columns.extend(projection.exprs)
        else:
            columns.append(projection)
    return columns


def columns_alias(embedded: Any) -> str:
    """The name a query reads an embedded query's columns by (`u[0]`): its alias, unless `to_concept()` gave that
    name to the union's concept, whose members are named otherwise and whose rows carry an `id`."""
    concept = embedded.model._concepts.get(embedded.alias)
    if concept is not None and concept.__dict__.get("_rows_union") is not None:
        return f"{embedded.alias}_columns"
    return embedded.alias


def register_cte_backed_concept(model: Any, alias: str, projections: Any) -> None:
    """Declare and register a concept named ``alias`` with one column per projection; the schema flag is kept."""
    from ..concept import Concept
    from ..property import Property
    from .catalog_sync import register_cte_concept

    was_dirty = getattr(model, "_schema_dirty", True)
    concept = Concept(model, alias, table_name=alias, sync=False)
    concept._is_cte_backed = True
    new_properties: dict = {}
    for index in range(len(output_projections(projections))):
        column = f"col_{index}"
        member = Property(model, f"{{Concept:{alias}}} has {column}", column_name=column, short_name=column, sync=False)
        concept.properties[column] = member
        new_properties[column] = member
    register_cte_concept(model, concept, new_properties)
    model._schema_dirty = was_dirty


def store_cte_sql(query: Any, alias: str, sql: str) -> None:
    ctes = query.__dict__.get("_graph_ctes")
    if ctes is None:
        ctes = {}
        query._graph_ctes = ctes
    ctes[alias] = sql


def rebind_direct_refs(direct_refs: list, embedded: Any, concept: Any) -> None:
    """Put ``concept`` in every slot where the embedded query object itself stands."""
    for container, key, node in direct_refs:
        if node is not embedded:
            continue
        if isinstance(key, int):
            container[key] = concept
        else:
            setattr(container, key, concept)


def _stable_cte_alias(model: Any, sub_query: Any, namespace: str = "cte") -> str | None:
    """The alias a sub-query of this shape got first in ``namespace``; None when its shape cannot be told.

    The first sub-query of a shape registers its own alias. A sub-query whose alias is not text, or whose signature
    cannot be computed, gets None and keeps its own alias (a new registration is safe, a guessed name is not).
    """
    from .alias_canon import canonical_signature

    alias = getattr(sub_query, "__dict__", {}).get("alias")
    if not isinstance(alias, str):
        return None
    try:
        from .ast_serializer_query import serialize_query

        key = namespace + "\x00" + canonical_signature(sub_query, serialize_query)
    except Exception:
        return None
    registry = getattr(model, "_cte_alias_registry", None)
    if registry is None:
        registry = {}
        model._cte_alias_registry = registry
    known = registry.get(key)
    if known is not None:
        return known
    registry[key] = str.__str__(alias)
    return registry[key]
