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
