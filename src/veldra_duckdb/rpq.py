"""Pattern trees of regular path queries: labels, sequences and repetitions over relationships."""

from __future__ import annotations

from .node_changes import noting_setattr


class Pattern:
    """Base of the pattern nodes; `>>` concatenates patterns into a flat `Seq`.

    Patterns compare by identity: no node defines equality or hashing.
    """

    __setattr__ = noting_setattr

    def __rshift__(self, other):
        return Seq(self, _as_pattern(other))

    def __rrshift__(self, other):
        return Seq(_as_pattern(other), self)

    def __or__(self, other):
        return Alt(self, _as_pattern(other))

    def __ror__(self, other):
        return Alt(_as_pattern(other), self)

    def to_regex_string(self):
        """The pattern's regular expression over its labels' texts."""
        return self._regex_text(lambda atom: atom.label)

    def _regex_text(self, symbol_of):
        """The regular expression with each label written as `symbol_of(label)`."""
        raise NotImplementedError

    def symbol_table(self):
        """(regular expression over the symbols the engine's automaton reads, specs of (symbol, label, source
        concept name, relationship name)); see `rpq_symbols`."""
        from .rpq_symbols import pattern_symbols

        return pattern_symbols(self)

    def label_atoms(self):
        """Every label of the pattern, depth first, one entry per occurrence."""
        found = []
        self._gather_labels(found)
        return found

    def _gather_labels(self, found):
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
        explicit = label is not None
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
        # A label named by the caller joins every relationship under that text into one symbol.
        self.explicit = explicit

    def _regex_text(self, symbol_of):
        return f"`{symbol_of(self)}`"

    def _gather_labels(self, found):
        found.append(self)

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

    def _regex_text(self, symbol_of):
        return " . ".join(f"({child._regex_text(symbol_of)})" for child in self.patterns)

    def _gather_labels(self, found):
        for child in self.patterns:
            child._gather_labels(found)

    def _collect_relationship_specs(self, specs, seen):
        for child in self.patterns:
            child._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.seq(" + ", ".join(repr(child) for child in self.patterns) + ")"


class Alt(Pattern):
    """Alternation: any one child; a nested alternation is spliced in flat."""

    def __init__(self, *patterns):
        self.patterns = []
        for operand in patterns:
            pattern = _as_pattern(operand)
            if isinstance(pattern, Alt):
                self.patterns.extend(pattern.patterns)
            else:
                self.patterns.append(pattern)

    def _regex_text(self, symbol_of):
        return "|".join(f"({child._regex_text(symbol_of)})" for child in self.patterns)

    def _gather_labels(self, found):
        for child in self.patterns:
            child._gather_labels(found)

    def _collect_relationship_specs(self, specs, seen):
        for child in self.patterns:
            child._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.alt(" + ", ".join(repr(child) for child in self.patterns) + ")"


class Repeat(Pattern):
    """Repetition of one child between `min_hops` and `max_hops` (None: unbounded); bounds are not checked."""

    def __init__(self, pattern, min_hops=0, max_hops=None):
        self.pattern = _as_pattern(pattern)
        self.min_hops = min_hops
        self.max_hops = max_hops

    def _regex_text(self, symbol_of):
        return f"({self.pattern._regex_text(symbol_of)}){self._quantifier()}"

    def _gather_labels(self, found):
        self.pattern._gather_labels(found)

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


def _links_entities(member):
    """Whether ``member`` leads from entities to entities: a relationship or a concept-to-concept property."""
    from .property import Property
    from .relationship import Relationship

    if isinstance(member, Relationship):
        return True
    return isinstance(member, Property) and member.is_concept_to_concept is True


def _as_pattern(value):
    """Return `value` as a pattern: patterns unchanged, relationships and concept-to-concept properties (or
    references to one) as a `Label`."""
    if isinstance(value, Pattern):
        return value
    if _links_entities(value) or _links_entities(getattr(value, "prop_obj", None)):
        return Label(value)
    raise TypeError(f"Cannot use {type(value).__name__} as an RPQ pattern operand")


def label(relationship, name=None):
    """One label over `relationship`, named `name` or the relationship's own name."""
    return Label(relationship, name)


def seq(*patterns):
    """Concatenation of the operands."""
    return Seq(*patterns)


def alt(*patterns):
    """Alternation of the operands."""
    return Alt(*patterns)


def repeat(pattern, min_hops, max_hops=None):
    """Between `min_hops` and `max_hops` repetitions; no upper bound when `max_hops` is omitted."""
    return Repeat(pattern, min_hops, max_hops)


def star(pattern):
    """Zero or more repetitions (`*`)."""
    return Repeat(pattern, 0, None)


def plus(pattern):
    """One or more repetitions (`+`)."""
    return Repeat(pattern, 1, None)


def opt(pattern):
    """Zero or one repetition (`?`)."""
    return Repeat(pattern, 0, 1)


class Restrictor:
    """Path modes: how a path may repeat itself. Each constant is the text of its name."""

    WALK = "WALK"
    TRAIL = "TRAIL"
    SIMPLE = "SIMPLE"
    ACYCLIC = "ACYCLIC"


_VALID_RESTRICTORS = {Restrictor.WALK, Restrictor.TRAIL, Restrictor.SIMPLE, Restrictor.ACYCLIC}


class Selector:
    """Path search prefixes: which of the matching paths are kept. Each constant is the text of its name."""

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    @staticmethod
    def SHORTEST(k):
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k):
        return ("SHORTEST_K_GROUPS", k)


_VALID_SELECTOR_NAMES = {"ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "ANY_K", "SHORTEST_K", "SHORTEST_K_GROUPS"}


def _normalize_selector(selector):
    """The pair (selector name, k) of a name or a (name, k) tuple; k is 0 for a name given alone."""
    if isinstance(selector, tuple):
        if len(selector) != 2:
            raise ValueError(f"rpq selector tuple must have exactly 2 elements (name, k), got {selector!r}")
        name, k = selector
    else:
        name, k = selector, 0
    if not isinstance(name, str) or name not in _VALID_SELECTOR_NAMES:
        raise ValueError(f"selector must be one of {sorted(_VALID_SELECTOR_NAMES)}, got {name!r}")
    return name, k


_SCALAR_START_TYPES = (str, int, float, bool)


def _start_values(start):
    """The literal start values of ``start``: a list or tuple item by item, a pandas Series, Index or numpy array
    value by value without its missing values (they name no entity), numpy scalars as the Python values they hold."""
    import numpy as np
    import pandas as pd

    if isinstance(start, (pd.Series, pd.Index, np.ndarray)):
        values = [value for value in start.tolist() if not (value is None or value is pd.NA or value != value)]
    elif isinstance(start, (list, tuple)):
        values = list(start)
    else:
        values = [start]
    return [value.item() if isinstance(value, np.generic) else value for value in values]


class RpqQuery:
    """A regular path query: start nodes, a label pattern, an optional end, a selector and a restrictor.

    Construction validates every argument and stores fields; nothing runs until a query using `paths()` compiles.
    """

    def __init__(self, model, start, pattern, end=None, selector=Selector.ANY_SHORTEST, restrictor=Restrictor.WALK,
                 start_where=None):
        from .concept import Concept
        from .concept_helpers import ConceptReference

        if not isinstance(restrictor, str) or restrictor not in _VALID_RESTRICTORS:
            raise ValueError(f"restrictor must be one of {sorted(_VALID_RESTRICTORS)}, got {restrictor!r}")
        if start_where is not None and not isinstance(start, Concept):
            raise ValueError("start_where is only valid when start is a Concept")
        if isinstance(start, Concept):
            self.start_values = []
            self.start_concept_name = start._concept_name
            self.start_concept_obj = start
            self.start_where = None
            self.start_pk_prop = None
            if start_where is not None:
                from .compiler.utils import extract_variables

                found = set()
                extract_variables(start_where, found)
                if any(variable is not start for variable in found):
                    raise ValueError(
                        "start_where must only reference start's own properties, not another concept or a "
                        "relationship traversal"
                    )
                names = list(start.get_identity_scheme() or ()) or ["id"]
                if len(names) != 1:
                    raise ValueError(
                        f"rpq start_where requires concept {start._concept_name!r} to have exactly one identity "
                        f"property, got {names!r}"
                    )
                self.start_where = start_where
                self.start_pk_prop = names[0]
        else:
            values = _start_values(start)
            for value in values:
                if isinstance(value, (Concept, ConceptReference)):
                    raise TypeError(
                        "a Concept must be the sole value of rpq's start argument (start from every row of that "
                        "concept's own table), not one element of a list/tuple mixed with other values"
                    )
                if not isinstance(value, _SCALAR_START_TYPES):
                    raise TypeError(
                        f"rpq start value {value!r} must be a literal scalar (str/int/float/bool) or a bare Concept, "
                        f"got {type(value).__name__}"
                    )
            self.start_values = list(values)
            self.start_concept_name = None
            self.start_concept_obj = None
            self.start_where = None
            self.start_pk_prop = None
        self.model = model
        self.pattern = _as_pattern(pattern)
        self.end = end
        self.selector_name, self.k = _normalize_selector(selector)
        self.restrictor = restrictor

    def paths(self):
        """A new result over this query: a concept reference whose columns read the paths."""
        from .path import RpqPathResult

        return RpqPathResult(self)

    all_paths = paths
