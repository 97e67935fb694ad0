"""One model per query: a query (or union) whose concepts come from more than one `Model` is refused before it runs.

Each model owns its own database and engine catalog; a query is compiled against one model's catalog and run on its
connection, so a concept of another model would be read by name from the wrong database.
"""

from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterator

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
        self.nodes: list = []

    def walk(self, obj: Any) -> None:
        if obj is None or isinstance(obj, (str, bytes, int, float, complex, bool)) or id(obj) in self.seen:
            return
        self.seen.add(id(obj))
        self.nodes.append(obj)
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


@contextlib.contextmanager
def compiling(query: Any) -> Iterator[Callable[[], None]]:
    """One walk of ``query`` for its compile: concepts of several models are refused before the block runs; the
    block calls the function it is given under the model's locks to settle its navigations; the traversal calls of
    its references are forgotten when it ends, compiled or not."""
    collector = _collected(query)
    _refuse_other_models(collector)
    try:
        yield lambda: _anchor(collector)
    finally:
        _forget(collector)


def _collected(*roots: Any) -> _ConceptCollector:
    collector = _ConceptCollector()
    collector.walk(list(roots))
    return collector


def refuse_concepts_of_other_models(query: Any, *consequences: Any) -> None:
    """Raise ``ValueError`` when ``query`` (a `Query` or `UnionQuery`, with the consequences of a rule made from it)
    reads concepts of more than one model, naming each model and the concepts the query reads from it."""
    _refuse_other_models(_collected(query, *consequences))


def _refuse_other_models(collector: _ConceptCollector) -> None:
    from .declarations_in_transaction import refuse_rolled_back_concept

    by_model: dict[int, tuple[Any, list]] = {}
    for concept in collector.concepts:
        refuse_rolled_back_concept(concept)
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


def _forget(collector: _ConceptCollector) -> None:
    """Empty the record of traversal calls (`p.employer(co)`) on each reference the query reads, once it is
    compiled: a navigation through the member in a later query (`p.employer.label`) is a hop of that query's own,
    not the entity an earlier query named."""
    for reference in collector.references:
        targets = reference.__dict__.get("_traversed_targets")
        if isinstance(targets, dict):
            targets.clear()


def _call_key(call: Any) -> tuple:
    """(subject reference, member name, target reference) of the traversal call ``call``, by identity."""
    prop_ref, target = call.__dict__.get("prop_ref"), call.__dict__.get("target")
    if isinstance(target, tuple) and len(target) > 0:
        target = target[0]
    member = getattr(prop_ref, "__dict__", {})
    return id(member.get("concept_ref")), member.get("_name"), id(target)


def anchor_navigations(query: Any, *consequences: Any) -> None:
    """Settle, for this compile of ``query``, the entity each navigation through a traversed member reaches.

    A navigation (`p.employer.label`) built after a traversal call through the same member (`p.employer(co)`) reads
    the call's reference where the query holds that call among the conditions its rows (or an aggregate's rows) must
    satisfy; elsewhere (the call belongs to another query, or stands under `|` or a negation) it is a hop of its own
    from its subject, as in a fresh model.
    """
    _anchor(_collected(query, *consequences))


def _anchor(collector: _ConceptCollector) -> None:
    from .compiler.condition_scopes import conjuncts_of
    from .compiler.prepass_walk import is_query
    from .member_reference import _build_concept_ref
    from .relationship import Relationship

    calls = set()
    hops = []
    for node in collector.nodes:
        state = getattr(node, "__dict__", None)
        if not isinstance(state, dict):
            continue
        # Only a call the rows must satisfy binds its reference: one under `|` or a negation may not hold.
        filters = state.get("filters") if is_query(node) else state.get("_filters")
        for conjunct in conjuncts_of(list(filters) if isinstance(filters, (list, tuple)) else []):
            if type(conjunct).__name__ == "PropertyReferenceCall":
                calls.add(_call_key(conjunct))
        if type(node).__name__ == "PropertyReference" and state.get("_call_target") is not None:
            hops.append(node)
    for hop in hops:
        state = hop.__dict__
        target = state["_call_target"]()
        path = state.get("relationship_path")
        path_state = getattr(path, "__dict__", {})
        linked = target is not None and (id(path_state.get("concept_ref")), path_state.get("_name"), id(target)) in calls
        # A link reaches many partners: a navigation through it is a hop of its own beside the call's partner, where
        # a member's one value is the call's reference itself.
        linked = linked and not isinstance(path_state.get("prop_obj"), Relationship)
        if linked:
            state["concept_ref"] = target
        elif state.get("concept_ref") is target:
            anchor = _build_concept_ref(state["concept_ref"].concept)
            anchor.relationship_path = path
            state["concept_ref"] = anchor
