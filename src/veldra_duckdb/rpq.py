"""Pattern trees of regular path queries: labels, sequences and repetitions over relationships."""

from __future__ import annotations


class Pattern:
    """Base of the pattern nodes; `>>` concatenates patterns into a flat `Seq`.

    Patterns compare by identity: no node defines equality or hashing.
    """

    def __rshift__(self, other):
        return Seq(self, _as_pattern(other))

    def __rrshift__(self, other):
        return Seq(_as_pattern(other), self)

    def to_regex_string(self):
        raise NotImplementedError

    def collect_relationship_specs(self):
        """Return the de-duplicated (label, source concept name, relationship name) triples, depth first."""
        specs = []
        self._collect_relationship_specs(specs, set())
        return specs

    def _collect_relationship_specs(self, specs, seen):
        raise NotImplementedError


class Label(Pattern):
    """One edge label backed by a relationship (or a member reference that reaches one)."""

    def __init__(self, relationship, label=None):
        self.relationship = relationship
        self._rel_obj = relationship.prop_obj if hasattr(relationship, "prop_obj") else relationship
        if label is None:
            label = self._rel_obj.name if hasattr(self._rel_obj, "name") else str(self._rel_obj)
        if "`" in str(label):
            # vesk_rpq_walk's grammar has no escape for a backtick inside a label.
            raise ValueError(
                f"RPQ label {label!r} cannot contain a backtick "
                "(vesk_rpq_walk's regex grammar has no escape sequence for one)"
            )
        self.label = label

    def to_regex_string(self):
        return f"`{self.label}`"

    def _collect_relationship_specs(self, specs, seen):
        spec = (self.label, self._rel_obj.source_concept_name, self._rel_obj.name)
        if spec not in seen:
            seen.add(spec)
            specs.append(spec)

    def __repr__(self):
        return f"rpq.label({self.label!r})"


class Seq(Pattern):
    """Concatenation: each child in order; a nested sequence is spliced in flat."""

    def __init__(self, *patterns):
        self.patterns = []
        for operand in patterns:
            pattern = _as_pattern(operand)
            if isinstance(pattern, Seq):
                self.patterns.extend(pattern.patterns)
            else:
                self.patterns.append(pattern)

    def to_regex_string(self):
        return " . ".join(f"({child.to_regex_string()})" for child in self.patterns)

    def _collect_relationship_specs(self, specs, seen):
        for child in self.patterns:
            child._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.seq(" + ", ".join(repr(child) for child in self.patterns) + ")"


class Repeat(Pattern):
    """Repetition of one child between `min_hops` and `max_hops` (None: unbounded); bounds are not checked."""

    def __init__(self, pattern, min_hops=0, max_hops=None):
        self.pattern = _as_pattern(pattern)
        self.min_hops = min_hops
        self.max_hops = max_hops

    def to_regex_string(self):
        return f"({self.pattern.to_regex_string()}){self._quantifier()}"

    def _quantifier(self):
        low, high = self.min_hops, self.max_hops
        if low == 0 and high == 1:
            return "?"
        if low == 0 and high is None:
            return "*"
        if low == 1 and high is None:
            return "+"
        if high is None:
            return f"{{{low},}}"
        return f"{{{low},{high}}}"

    def _collect_relationship_specs(self, specs, seen):
        self.pattern._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return f"rpq.repeat({self.pattern!r}, {self.min_hops}, {self.max_hops})"


def _as_pattern(value):
    """Return `value` as a pattern: patterns unchanged, relationships (or references to one) as a `Label`."""
    if isinstance(value, Pattern):
        return value
    from .relationship import Relationship

    if isinstance(value, Relationship):
        return Label(value)
    if isinstance(getattr(value, "prop_obj", None), Relationship):
        return Label(value)
    raise TypeError(f"Cannot use {type(value).__name__} as an RPQ pattern operand")


def star(pattern):
    """Zero or more repetitions (`*`)."""
    return Repeat(pattern, 0, None)


def plus(pattern):
    """One or more repetitions (`+`)."""
    return Repeat(pattern, 1, None)


def opt(pattern):
    """Zero or one repetition (`?`)."""
    return Repeat(pattern, 0, 1)


_NOT_BUILT = frozenset({"RpqQuery", "Selector", "Restrictor"})


def __getattr__(name):
    if name in _NOT_BUILT:
        raise NotImplementedError(
            f"Regular path queries ({name}, model.rpq(...)) are not available in this build of the library: their "
            "evaluation is not implemented yet."
        )
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
