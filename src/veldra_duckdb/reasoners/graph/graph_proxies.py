"""The relationship that exposes one graph algorithm's result, and the graph's node and edge proxies."""

from __future__ import annotations

from typing import Any

from ...relationship import Relationship

__all__ = ["GraphAlgorithmRelationship", "GraphNodeProxy", "GraphEdgeProxy"]


class GraphAlgorithmRelationship(Relationship):
    """A relationship without storage whose rows the engine computes from one graph algorithm at query time."""

    def __init__(self, graph: Any, name: str, arity: int, column_types: list, **kwargs: Any) -> None:
        # The base constructor parses a reading and creates storage; an algorithm result has neither.
        self.model = graph.model
        self.graph = graph
        self.name = name
        self.algo_name = name
        self.arity = arity
        self.column_types = column_types
        self.kwargs = kwargs
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def _sync_schema(self, source_concept: Any = None) -> None:
        return None

    def __call__(self, *args: Any) -> Any:
        from ...expression import RelationshipCall

        return RelationshipCall(self, args)

    def refuse_values_in_place_of_variables(self, args: Any) -> None:
        """The algorithm's value is bound to a variable, never compared in the call: `g.degree()(n, 3)` would keep
        every node. A value is compared beside the call, with an equality on the variable."""
        from ...types import PrimitiveReference

        for position, (column_type, arg) in enumerate(zip(self.column_types, args)):
            if column_type is self.graph._node_concept or isinstance(arg, PrimitiveReference):
                continue
            type_name = getattr(column_type, "name", column_type)
            raise TypeError(
                f"{self.name}() takes a value variable at position {position + 1}, not {arg!r}: the call binds the "
                f"algorithm's value to it. Compare the value beside the call: "
                f"k = {type_name}.ref(\"k\"); where({self.name}()(..., k), k == {arg!r})."
            )

    def to_df(self) -> Any:
        from ...compiler.utils import get_pk_column

        refs = [column_type.ref(f"var_{position}") for position, column_type in enumerate(self.column_types)]
        projections = []
        for ref in refs:
            concept = getattr(ref, "concept", None)
            projections.append(ref if concept is None else getattr(ref, get_pk_column(concept)))
        return self.model.select(*projections).where(self(*refs)).to_df()

    def to_dict(self) -> list:
        return self.to_df().to_dict(orient="records")

    def inspect(self) -> GraphAlgorithmRelationship:
        frame = self.to_df()
        print(frame.to_string(index=False))
        return self


class _ConceptProxy:
    """Forwards attribute reads and writes (all but `graph`) to a concept of the graph, read at every use."""

    _field = ""

    def __init__(self, graph: Any) -> None:
        object.__setattr__(self, "graph", graph)

    def _concept(self) -> Any:
        return getattr(object.__getattribute__(self, "graph"), self._field)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._concept(), name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "graph":
            object.__setattr__(self, name, value)
            return
        setattr(self._concept(), name, value)


class GraphNodeProxy(_ConceptProxy):
    """Forwards to the graph's node concept."""

    _field = "_node_concept"

    def new(self, *args: Any, **kwargs: Any) -> Any:
        return self._concept().new(*args, **kwargs)

    def ref(self, *args: Any, **kwargs: Any) -> Any:
        return self._concept().ref(*args, **kwargs)


class GraphEdgeProxy(_ConceptProxy):
    """Forwards to the graph's edge concept; `new` builds an edge from its ends and weight."""

    _field = "_edge_concept"

    def new(self, src: Any = None, dst: Any = None, weight: Any = None) -> Any:
        fields = {}
        if src is not None:
            fields["src"] = src
        if dst is not None:
            fields["dst"] = dst
        if weight is not None:
            fields["weight"] = weight
        return self._concept().new(**fields)
