"""Short texts a person can read for rules, conditions and lookups, as the user wrote them.

Messages and generated names quote modelling objects; their own text forms are made for the SQL side (a concept
prints as a reading placeholder, a lookup as its alias, an entity creation as an object address). Here a concept
reads as its name, a member as `Concept.member`, a lookup as `Concept.lookup(field=value)` and a frame column as
`<frame>.<column>`. Texts longer than a line are cut.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

_LONGEST = 100


def readable(node: Any, limit: int = _LONGEST) -> str:
    """The text of ``node``, cut to ``limit`` characters."""
    text = _text(node, 0)
    return text if len(text) <= limit else text[: limit - 3].rstrip() + "..."


def rule_text(rule: Any, limit: int = 2 * _LONGEST) -> str:
    """A conditional rule as the user wrote it, `where(...).define(...)`, cut to ``limit`` characters."""
    body = _text(rule.query, 0) if rule.__dict__.get("query") is not None else "where()"
    heads = ", ".join(_text(item, 0) for item in rule.__dict__.get("consequences") or ())
    text = f"{body}.define({heads})"
    return text if len(text) <= limit else text[: limit - 3].rstrip() + "..."


def _text(node: Any, depth: int) -> str:
    if depth > 12:
        return "..."
    inner = depth + 1
    if node is None or isinstance(node, (bool, int, float, str)):
        return repr(node)
    if type(node).__name__ in ("Series", "Index", "ndarray") and hasattr(node, "tolist"):
        node = node.tolist()  # a column of values reads as the list of its values
    if isinstance(node, (list, tuple)):
        return "[" + ", ".join(_text(item, inner) for item in node) + "]"
    from .concept import Concept

    kind = type(node).__name__
    if isinstance(node, Concept):
        return str(node._concept_name)
    if kind == "ConceptReference":
        return _reference_text(node, inner)
    if kind == "PropertyReference":
        return f"{_text(node.concept_ref, inner)}.{node._name}"
    if kind == "ExistsExpression" and "checked_member" in node.__dict__:
        return f"{_text(node.__dict__['checked_member'], inner)}()"  # a check that the member links an entity
    if kind in ("Expression", "ExistsExpression"):
        op = "==" if node.op == "=" else node.op
        return f"{_operand(node.left, inner)} {op} {_operand(node.right, inner)}"
    if kind == "NegatedExpression":
        return f"not_({_text(node.expr, inner)})"
    if kind == "PresenceExpression":
        return _text(node.expr, inner)
    if kind == "AliasedExpression":
        return _text(node.expr, inner)
    if kind == "AggregateExpression":
        return _aggregate_text(node, inner)
    if kind in ("FunctionCallExpression", "AuthoredSqlExpression"):
        return f"{node.func_name}({', '.join(_text(arg, inner) for arg in node.args)})"
    if kind == "EntityCreation":
        fields = ", ".join(f"{name}={_text(value, inner)}" for name, value in node._properties.items())
        return f"{node._concept._concept_name}.new({fields})"
    if kind == "PropertyReferenceCall":
        target = node.target
        if target is True:
            return f"{_text(node.prop_ref, inner)}()"  # a member check, written without arguments
        given = ", ".join(_text(item, inner) for item in target) if isinstance(target, tuple) else _text(target, inner)
        return f"{_text(node.prop_ref, inner)}({given})"
    if kind == "RelationshipCall":
        return f"{getattr(node.rel, 'name', '?')}({', '.join(_text(arg, inner) for arg in node.args)})"
    if kind == "DataColumnReference":
        return repr(node)
    if kind == "Query":
        return _query_text(node, inner)
    if kind == "UnionQuery":
        operation = _SET_OPERATIONS.get(str(node.set_op).upper(), "union")
        return f"{operation}(" + ", ".join(_text(member, inner) for member in node.queries) + ")"
    if kind == "SortKey":
        return f"{str(node.direction).lower()}({_text(node.expr, inner)})"
    if kind == "TopExpression":
        keys = "".join(", " + _text(key, inner) for key in node.sort_keys)
        per = node.__dict__.get("grouping") or []
        return f"{node.kind}({_text(node.limit, inner)}{keys})" + (
            ".per(" + ", ".join(_text(item, inner) for item in per) + ")" if len(per) > 0 else "")
    if kind == "DistinctExpression":
        return "distinct(" + ", ".join(_text(item, inner) for item in node.exprs) + ")"
    text = str(node)
    return kind if text.startswith("<") else text


_SET_OPERATIONS = {"UNION": "union", "UNION ALL": "concat", "INTERSECT": "intersect", "EXCEPT": "except_"}


def _query_text(node: Any, depth: int) -> str:
    filters = ", ".join(_text(item, depth) for item in node.__dict__.get("filters") or ())
    projections = node.__dict__.get("projections") or ()
    if len(projections) == 0:
        return f"where({filters})"
    selected = "select(" + ", ".join(_text(item, depth) for item in projections) + ")"
    return selected if filters == "" else f"where({filters}).{selected}"


def _operand(node: Any, depth: int) -> str:
    text = _text(node, depth)
    return f"({text})" if is_exactly(node, "Expression", "ExistsExpression") else text


def _reference_text(node: Any, depth: int) -> str:
    fields = node.__dict__.get("lookup_fields") or {}
    if len(fields) > 0:
        listed = ", ".join(f"{name}={_text(value, depth)}" for name, value in fields.items())
        return f"{node.concept._concept_name}.lookup({listed})"
    path = node.__dict__.get("relationship_path")
    if path is not None:
        return _text(path, depth)
    return str(node.concept._concept_name)


def _aggregate_text(node: Any, depth: int) -> str:
    arg = "" if node.arg is None else _text(node.arg, depth)
    text = f"{str(node.func).lower()}({arg})"
    per = node.__dict__.get("_per") or []
    if len(per) > 0:
        text += ".per(" + ", ".join(_text(item, depth) for item in per) + ")"
    filters = node.__dict__.get("_filters") or []
    if len(filters) > 0:
        text += ".where(" + ", ".join(_text(item, depth) for item in filters) + ")"
    return text
