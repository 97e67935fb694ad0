"""Predictive reasoner core: the target of a training relation and the prediction members a model gains."""

from __future__ import annotations

from typing import Any

from ...member_reference import PropertyReference
from ...property import Property
from ...relationship import Relationship

_PREDICTION_COLUMNS = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)


def get_target_property_name(rel: Any):
    """The name of what a training relation selects after the id, or None when it selects no such named member."""
    projections = getattr(rel, "projections", None)
    if projections is None or len(projections) < 2:
        return None
    selected = projections[1]
    expr = getattr(selected, "expr", None)
    if expr is not None:
        selected = expr
    return getattr(selected, "name", None)


def _register_concept_predictions_properties(model: Any, src_concept: Any) -> None:
    """Declare the three prediction members of a source concept, each only when it has none of that name yet."""
    concept_name = src_concept._concept_name
    for name, type_name in _PREDICTION_COLUMNS:
        if src_concept.properties.get(name) is not None:
            continue
        prop = Property(model, f"{{Concept:{concept_name}}} has {{Primitive:{type_name}:{name}}}")
        prop.name = name
        src_concept.properties[name] = prop
        src_concept.__dict__[name] = PropertyReference(src_concept, name, prop)


class GNNPredictionRelation(Relationship):
    """The `predictions` link from a source concept to its companion concept; member access reaches the companion."""

    def __init__(self, model, reading, concept, mapped_to=None, inverse=None, column_name="id"):
        super().__init__(model, reading, mapped_to=mapped_to, inverse=inverse)
        self.concept = concept
        self.column_name = column_name

    def __getattr__(self, name):
        concept = self.__dict__.get("concept")
        if concept is None or name.startswith("__"):
            raise AttributeError(name)
        return getattr(concept, name)

    def __getitem__(self, key):
        return self.concept[key]
