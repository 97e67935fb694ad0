"""Walk descriptions carried by the scan of a path traversal or of a regular-path-query result.

A path traversal's scan carries an `OPTIONS` node with the repeated relation, the hop bounds, the endpoints (the
concept names and aliases are written as they are, only the relation name is escaped) and, when the start is another
concept, the concept that declares the relation. A path-query result's scan
carries the marker: regular expression, selector, k, restrictor, end, start concept, start query, then one
`CONSTANT` per start value and one `OPTIONS` node per relationship spec, told apart by their type codes. A spec names
the symbol the expression reads, the source concept and the relationship, then the label its hops show when that is
not the symbol's text.
"""

from __future__ import annotations

from typing import Any

from .ast_fields import has_own_field, own_field
from .ast_text import constant_node, escape, plain_value_text


def _get_alias(value: Any) -> Any:
    from .utils import get_alias

    return get_alias(value)


def _concept_of(endpoint: Any) -> Any:
    return own_field(endpoint, "concept") if has_own_field(endpoint, "concept") else endpoint


def _relation_name(relation: Any) -> Any:
    if has_own_field(relation, "name"):
        return own_field(relation, "name")
    return own_field(relation, "prop_obj").name


def _endpoints_from_relationship(relation: Any) -> tuple[Any, Any, Any, Any]:
    """Endpoint names and aliases of a one-element path: the repeated relationship's own ends."""
    rel = own_field(relation, "prop_obj") if has_own_field(relation, "prop_obj") else relation
    start_name, end_name = rel.source_concept_name, rel.target_concept_name
    model = getattr(rel, "model", None)
    concepts = model._concepts if model is not None else None
    start = concepts.get(start_name) if concepts is not None else None
    end = concepts.get(end_name) if concepts is not None else None
    start_alias = _get_alias(start) if start is not None else start_name
    end_alias = _get_alias(end) if end is not None else end_name
    return start_name, end_name, start_alias, end_alias


def path_traversal_options(traversal: Any) -> str:
    """The `OPTIONS` node describing a path traversal's walk; raises AttributeError for a malformed pattern."""
    args = traversal.pattern.args
    repeat_pat = None
    if len(args) == 1:
        repeat_pat = args[0]
        start_name, end_name, start_alias, end_alias = _endpoints_from_relationship(repeat_pat.relation)
    elif len(args) == 3:
        repeat_pat = args[1]
        start_name = _concept_of(args[0])._concept_name
        end_name = _concept_of(args[2])._concept_name
        start_alias, end_alias = _get_alias(args[0]), _get_alias(args[2])
    if repeat_pat is None:
        raise AttributeError(
            f"The path pattern of traversal {traversal.alias!r} has {len(args)} arguments; a path takes one "
            "(a repeated relation) or three (start, repeated relation, end)."
        )
    min_hops, max_hops, relation = repeat_pat.min_hops, repeat_pat.max_hops, repeat_pat.relation
    member = own_field(relation, "prop_obj") if has_own_field(relation, "prop_obj") else relation
    # The concept that declares the repeated member when the start is another one, which may hold a member of the
    # same name.
    owner = getattr(member, "source_concept_name", None)
    return (
        "[16," + escape(_relation_name(relation)) + "," + str(min_hops) + ",[5,," + str(max_hops) + "]"
        + "[5,," + str(start_name) + "][5,," + str(end_name) + "]"
        + "[5,," + str(start_alias) + "][5,," + str(end_alias) + "]"
        + ("" if owner is None or owner == start_name else "[5,," + escape(owner) + "]") + "]"
    )


def _start_value_text(value: Any) -> str:
    # Numbers and Booleans as the literal writer spells them; any other start value (a text among them) as is.
    if isinstance(value, (bool, int, float)):
        return plain_value_text(value)
    return str(value)


def _serialize_rpq_start_value(value: Any) -> str:
    return constant_node(_start_value_text(value))


def _serialize_rpq_spec(spec: Any) -> str:
    symbol, label, src_concept_name, rel_name = spec
    shown = "" if label == symbol else "[5,," + escape(label) + "]"
    return "[16," + escape(symbol) + "," + escape(src_concept_name) + ",[5,," + escape(rel_name) + "]" + shown + "]"


def _start_query_sql(query: Any) -> str:
    """The SQL of the start filter's query (the start concept's identity, filtered), compiled now; "" without one."""
    if query.start_where is None:
        return ""
    identity = getattr(query.start_concept_obj, query.start_pk_prop)
    return query.model.select(identity).where(query.start_where).to_sql()


def serialize_rpq_marker(node: Any, marker_name: str) -> str:
    """The marker of a regular-path-query result; the start query is compiled on every write."""
    query = node.query
    regex_str, specs = query.pattern.symbol_table()
    end_alias = end_name = ""
    end = query.end
    if end is not None:
        end_name = _concept_of(end)._concept_name
        end_alias = _get_alias(end)
    start_name = query.start_concept_name
    if start_name is None:
        start_name = ""
    start_sql = _start_query_sql(query)
    sources_str = "".join(_serialize_rpq_start_value(value) for value in query.start_values)
    specs_str = "".join(_serialize_rpq_spec(spec) for spec in specs)
    return (
        "[16," + escape(marker_name) + "," + escape(regex_str)
        + "," + constant_node(query.selector_name) + constant_node(str(query.k)) + constant_node(query.restrictor)
        + "[16," + escape(end_alias) + "," + escape(end_name) + "]"
        + "[16,," + escape(start_name) + "]"
        + constant_node(start_sql)
        + sources_str + specs_str + "]"
    )


class PathWriters:
    """Mixin of the expression writer: the walk description of a path traversal's scan."""

    def path_traversal_options(self, node: Any) -> str:
        return path_traversal_options(node)
