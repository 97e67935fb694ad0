"""Path patterns over a single relationship: bounded repetition of one edge relation."""

from __future__ import annotations

from .rpq import Label, Repeat


class RepeatPattern(Repeat):
    """A relationship repeated between `min_hops` and `max_hops`; the bounds are kept unchecked."""

    def __init__(self, relation, min_hops, max_hops):
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self):
        return f"{self.relation}.repeat({self.min_hops}, {self.max_hops})"


_NOT_BUILT = frozenset({
    "PathPattern", "PathTraversal", "PathTraversalNodeAt", "PathTraversalNodeIndex", "PathTraversalNodes",
})


def __getattr__(name):
    if name in _NOT_BUILT:
        raise NotImplementedError(
            f"Path enumeration ({name}, model.path(...)) is not available in this build of the library: path "
            "patterns and their traversals are not implemented yet."
        )
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
