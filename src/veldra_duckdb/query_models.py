"""One model per query: a query (or union) whose concepts come from more than one `Model` is refused before it runs.

Each model owns its own database and engine catalog; a query is compiled against one model's catalog and run on its
connection, so a concept of another model would be read by name from the wrong database.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly, kind_of

# Modelling objects whose own fields lead back into a model's whole vocabulary: the walk stops at them.
_STOPS = ("Model", "Property", "Relationship", "ForeignKey", "JoinTable", "DataFrameWrapper", "TableWrapper",
          "CallableDict")
# Fields that hold a model, a connection or a member object rather than parts of the query.
_SKIPPED_FIELDS = frozenset({"model", "_model", "con", "concept", "properties", "prop_obj", "rel", "type_obj"})
_PACKAGE = "veldra_duckdb"


def _concept_of(obj: Any) -> Any:
    kind = kind_of(obj)
    if kind == "concept":
        return obj
    if kind == "concept_reference":
        return obj.__dict__.get("concept")
    return None


class _ConceptCollector:
    """Every concept a query reads, through its filters, projections and the queries nested in them, each once, and
    the references it reads them through."""

    def __init__(self) -> None:
        self.seen: set[int] = set()
        self.concepts: list = []
        self.references: list = []

    def walk(self, obj: Any) -> None:
        if obj is None or isinstance(obj, (str, bytes, int, float, complex, bool)) or id(obj) in self.seen:
            return
        self.seen.add(id(obj))
        if isinstance(obj, (list, tuple, set, frozenset)):
            for item in obj:
                self.walk(item)
            return
        if isinstance(obj, dict) and type(obj).__name__ != "CallableDict":
            for value in list(obj.values()):
                self.walk(value)
            return
        if not type(obj).__module__.startswith(_PACKAGE) or is_exactly(obj, *_STOPS):
            return
        concept = _concept_of(obj)
        if concept is not None:
            self.concepts.append(concept)
            if concept is not obj:
                self.references.append(obj)
            if concept is obj:
                return
        fields = getattr(obj, "__dict__", None)
        if not isinstance(fields, dict):
            return
        for name, value in list(fields.items()):
            if name not in _SKIPPED_FIELDS:
                self.walk(value)


def refuse_concepts_of_other_models(query: Any, *consequences: Any) -> None:
    """Raise ``ValueError`` when ``query`` (a `Query` or `UnionQuery`, with the consequences of a rule made from it)
    reads concepts of more than one model, naming each model and the concepts the query reads from it."""
    collector = _ConceptCollector()
    collector.walk([query, *consequences])
    by_model: dict[int, tuple[Any, list]] = {}
    for concept in collector.concepts:
        model = concept.__dict__.get("model")
        if model is None:
            continue
        _, names = by_model.setdefault(id(model), (model, []))
        if concept._concept_name not in names:
            names.append(concept._concept_name)
    if len(by_model) <= 1:
        return
    groups = list(by_model.values())
    shown = []
    for position, (model, names) in enumerate(groups):
        label = f"model {getattr(model, 'name', '?')!r}"
        if any(getattr(other, "name", None) == getattr(model, "name", None) for other, _ in groups[:position]):
            label = f"another Model object also named {getattr(model, 'name', '?')!r}"
        shown.append(f"{', '.join(names)} of {label}")
    raise ValueError(
        f"This query reads concepts of {len(groups)} models: {'; '.join(shown)}. Each model keeps its own database, "
        "so the query would read every concept from one of them by name. Build the query from the concepts of one "
        "model (declare the concepts it needs on that model, or run one query per model and combine the frames)."
    )


def forget_traversals(query: Any) -> None:
    """Empty the record of traversal calls (`p.employer(co)`) on each reference ``query`` reads, once the query is
    compiled: a navigation through the member in a later query (`p.employer.label`) is a hop of that query's own,
    not the entity an earlier query named."""
    collector = _ConceptCollector()
    collector.walk(query)
    for reference in collector.references:
        targets = reference.__dict__.get("_traversed_targets")
        if isinstance(targets, dict):
            targets.clear()
