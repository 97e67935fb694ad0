"""Model-level ``define``: routing a call to a view concept, a pending rule or the fact loader, and the
flush of pending rules.

This is the least version the fact road needs: literal facts (given directly, or as pending bodiless
rules that read no other concept) are written by the fact loader. View concepts, computed members,
standing rules and ``define_facts`` need the query compiler and the Datalog rules, and refuse with
``NotImplementedError`` until those are available.
"""

from __future__ import annotations

from typing import Any

_NOT_AVAILABLE = "{what} is not available in this build of the library yet; load literal facts with define(...)."


def _head_classes() -> tuple:
    from .expression import Expression
    from .member_call import PropertyReferenceCall, RelationshipCall

    return RelationshipCall, PropertyReferenceCall, Expression


def _computed_value_classes() -> tuple:
    from .aggregate_expression import AggregateExpression
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .expression import Expression, PropertyReference
    from .expression_nodes import FunctionCallExpression

    return Concept, ConceptReference, Expression, FunctionCallExpression, PropertyReference, AggregateExpression


def _is_rule_head(rules: tuple) -> bool:
    from .concept_helpers import EntityCreation

    heads, computed = _head_classes(), _computed_value_classes()
    for rule in rules:
        if isinstance(rule, heads):
            return True
        if isinstance(rule, EntityCreation):
            if any(isinstance(value, computed) for value in rule._properties.values()):
                return True
    return False


def define(model: Any, *rules: Any) -> Any:
    """Route a model-level ``define``: a view concept, a pending rule (returned), or facts written at once."""
    from .concept import Concept
    from .loader import load_facts
    from .model_helpers import RuleBuilder

    if len(rules) == 2 and type(rules[0]) is Concept and hasattr(rules[1], "select"):
        raise NotImplementedError(_NOT_AVAILABLE.format(what="Defining a view concept"))
    if _is_rule_head(rules):
        return RuleBuilder(model, rules)
    load_facts(model, rules)
    return model


def define_facts(model: Any, *consequences: Any) -> Any:
    """Facts that coexist with a conditional rule need the Datalog rules, which this build lacks."""
    raise NotImplementedError(_NOT_AVAILABLE.format(what="define_facts(...)"))


def _describe_rule_builder(rule_builder: Any) -> str:
    """A label of a pending rule: "<Concept>.<member>" when its first consequence assigns a member."""
    try:
        first = rule_builder.consequences[0]
        prop_ref = getattr(first, "prop_ref", None)
        if prop_ref is not None:
            concept_ref = getattr(prop_ref, "concept_ref", None)
            concept = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
            concept_name = getattr(concept, "_concept_name", None)
            if not concept_name:
                concept_name = getattr(concept, "name", None)
            if isinstance(concept_name, str) and concept_name:
                return f"{concept_name}.{prop_ref.name}"
        return str(first)
    except Exception:
        return repr(rule_builder)


def _as_property_definition(rule: Any) -> Any:
    from .expression import Expression, PropertyReference
    from .member_call import PropertyReferenceCall
    from .property import PropertyDefinition

    if isinstance(rule, PropertyReferenceCall):
        return PropertyDefinition(rule.prop_ref, rule.target)
    if isinstance(rule, Expression) and rule.op in ("=", "==") and isinstance(rule.left, PropertyReference):
        return PropertyDefinition(rule.left, rule.right)
    return rule


def _is_computed_member(consequences: tuple) -> bool:
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .loader_helpers import is_column_reference, lookup_fields_of
    from .property import PropertyDefinition

    if len(consequences) != 1:
        return False
    rule = _as_property_definition(consequences[0])
    return (
        isinstance(rule, PropertyDefinition)
        and not is_column_reference(rule.value)
        and not isinstance(rule.value, (Concept, ConceptReference, tuple, list))
        and len(lookup_fields_of(rule.prop_ref.concept_ref)) == 0
    )


def _standing_rule_sources(consequences: tuple) -> list:
    """The other concepts whose every entity a single entity creation reads (looked-up entities excluded)."""
    from .concept import Concept
    from .concept_helpers import ConceptReference, EntityCreation
    from .expression import PropertyReference
    from .loader_helpers import get_concept_class, lookup_fields_of

    if len(consequences) != 1 or not isinstance(consequences[0], EntityCreation):
        return []
    head_concept = get_concept_class(consequences[0])
    sources: list = []
    seen: set = set()
    for value in consequences[0]._properties.values():
        if isinstance(value, PropertyReference):
            candidate = value.concept_ref
        elif isinstance(value, (Concept, ConceptReference)):
            candidate = value
        else:
            continue
        if candidate is None or len(lookup_fields_of(candidate)) > 0:
            continue
        candidate = get_concept_class(candidate)
        if isinstance(candidate, Concept) and candidate is not head_concept and id(candidate) not in seen:
            seen.add(id(candidate))
            sources.append(candidate)
    return sources


def _apply_one_pending_rule(model: Any, rule_builder: Any) -> None:
    """Write a pending bodiless rule as one-time facts; computed members and standing rules are refused."""
    from .loader import load_facts

    consequences = tuple(rule_builder.consequences)
    if _is_computed_member(consequences):
        raise NotImplementedError(_NOT_AVAILABLE.format(what="A computed member value"))
    if _standing_rule_sources(consequences):
        raise NotImplementedError(_NOT_AVAILABLE.format(what="An entity creation that reads other concepts"))
    load_facts(model, consequences)


def flush_pending_rules(model: Any, on_error: str = "raise") -> Any:
    """Apply the model's pending rules once, in queue order.

    "raise": the first failure propagates and puts that rule and the rest back at the front of the queue.
    Any other mode returns one ``RuleResult`` per rule; "collect" keeps failed rules pending, others drop them.
    """
    from .model_requirements import RuleResult

    raising = on_error == "raise"
    queue = getattr(model, "_pending_rules", None)
    if not queue:
        return None if raising else []
    pending = list(queue)
    queue.clear()
    results: list = []
    for index, rule_builder in enumerate(pending):
        try:
            _apply_one_pending_rule(model, rule_builder)
        except Exception as error:
            if raising:
                queue[:0] = pending[index:]
                raise
            results.append(RuleResult(rule_builder, _describe_rule_builder(rule_builder), False, error))
            if on_error == "collect":
                queue.append(rule_builder)
            continue
        if not raising:
            results.append(RuleResult(rule_builder, _describe_rule_builder(rule_builder), True, None))
    return None if raising else results
