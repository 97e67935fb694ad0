"""Naming utilities of the compiler and the variable walk over expression trees."""

from __future__ import annotations

from typing import Any


def _class_names(obj: Any) -> set[str]:
    return {cls.__name__ for cls in type(obj).__mro__}


def get_pk_column(var: Any) -> str:
    """Return the primary-key column name of the concept behind ``var``."""
    concept = _key_concept(var)
    scheme = concept.get_identity_scheme() if concept is not None else None
    if not scheme:
        return "id"
    names = list(scheme)
    if len(names) > 1 and "id" not in names:
        return "id"
    member = names[0]
    properties = getattr(concept, "properties", None)
    if isinstance(properties, dict) and member in properties:
        column = getattr(properties[member], "column_name", None)
        return column if column is not None else member
    return member


def _key_concept(var: Any) -> Any:
    kinds = _class_names(var)
    if "PropertyReference" in kinds:
        concept_ref = var.concept_ref
        target_name = getattr(var.prop_obj, "target_concept_name", None)
        if target_name:
            model = getattr(concept_ref, "model", None)
            if model is None:
                model = getattr(getattr(concept_ref, "concept", None), "model", None)
            return model._concepts.get(target_name) if model is not None else None
        if "ConceptReference" in _class_names(concept_ref):
            return concept_ref.concept
        return concept_ref
    if "ConceptReference" in kinds:
        return var.concept
    return var


def extract_variables(expr: Any, vars_set: Any) -> None:
    """Add to ``vars_set`` every concept, concept reference and frame wrapper that ``expr`` ranges over."""
    _walk(expr, vars_set, set())


_FIELD_WALKS = (
    ("Expression", ("left", "right")),
    ("AliasedExpression", ("expr",)),
    ("PresenceExpression", ("expr",)),
    ("NegatedExpression", ("expr",)),
)


def _walk(node: Any, found: Any, visited: set[int]) -> None:
    if node is None or id(node) in visited:
        return
    visited.add(id(node))
    path = getattr(node, "relationship_path", None) if not isinstance(node, (int, float, str)) else None
    if path is not None:
        _walk(path, found, visited)
    kinds = _class_names(node)
    if "Concept" in kinds or "ConceptReference" in kinds:
        found.add(node)
    elif "PropertyReference" in kinds:
        _walk(node.concept_ref, found, visited)
    elif type(node).__name__ == "DataColumnReference":
        found.add(node.wrapper)
    elif "PropertyReferenceCall" in kinds:
        if "PropertyReference" in _class_names(node.prop_ref):
            _walk(node.prop_ref.concept_ref, found, visited)
        targets = node.target if isinstance(node.target, tuple) else (node.target,)
        for target in targets:
            _walk(target, found, visited)
    elif "RelationshipCall" in kinds:
        for arg in node.args:
            _walk(arg, found, visited)
    elif "DistinctExpression" in kinds:
        for item in node.exprs:
            _walk(item, found, visited)
    elif "FunctionCallExpression" in kinds:
        for arg in node.args:
            for item in arg if isinstance(arg, list) else (arg,):
                _walk(item, found, visited)
    elif "EntityCreation" in kinds:
        for value in node._properties.values():
            _walk(value, found, visited)
    else:
        for kind, fields in _FIELD_WALKS:
            if kind in kinds:
                for field in fields:
                    _walk(getattr(node, field), found, visited)
                return
