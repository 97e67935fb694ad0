"""Refusal of aggregates that one SQL statement would multiply by the rows of concepts they do not range over.

A query relating two blocks of concepts only through a grouping key (employees and projects of a department) and
holding an aggregate over each joins the blocks in one statement: every row of one block meets every row of the
other with the same key, so a sum over employees counts each salary once per project. The block split answers the
shapes it accepts block by block; a shape it declines (a filter over an aggregate, aggregates grouped by different
keys, no key column, an aggregate inside an expression...) would compile to that one statement, and this check
refuses it before anything runs when an aggregate's value would change with those repeats.
"""

from __future__ import annotations

from typing import Any

from .query_aggregate_split import _aggregates_or_windows, _Blocks, _per_key_signature, _variable_ids

# Aggregates whose value no repeat of their rows changes (a count of entities counts distinct identities).
_BLIND_TO_REPEATS = {"MIN", "MAX", "APPROX_COUNT_DISTINCT"}
# Aggregates that one factor over every row of a group leaves alone, but that unequal factors move.
_BLIND_TO_EVEN_REPEATS = {"AVG", "MEDIAN", "MODE", "ENTROPY", "STDDEV_POP", "VAR_POP"}

_ADVICE = (
    "Compute each aggregate in a query of its own, or give the aggregate over the other concept references of its "
    "own that nothing else in the query reads (count(p2).per(d).where(p2.dept(d)), p2 a reference of its own, in "
    "place of count(p).per(d) beside the filter p.dept(d)): it is then computed for each key over those references "
    "alone."
)


def refuse_multiplied_aggregates(query: Any) -> None:
    """Raise ValueError when one statement would multiply an aggregate of ``query`` by another block's rows."""
    if len(getattr(query, "grouping", None) or ()) > 0 or getattr(query, "_is_rollup", False) is True:
        return
    aggregates = _aggregates_of(query)
    if len(aggregates) < 2 or not any(_moved_by_repeats(node, even=False) for node in aggregates):
        return
    # Over one reference there is no other block; many aggregates over one table are common and cheap to pass.
    if len(_variable_ids([*query.filters, *query.projections])) < 2:
        return
    in_rows = [_Variables(node) for node in aggregates if not _computed_apart(query, node)]
    if len(in_rows) < 2:
        return
    # With a condition on an aggregate the whole query is one grouped statement: unrelated blocks meet too.
    joins_everything = any(_aggregates_or_windows(condition) for condition in query.filters)
    # A scalar aggregate ranges over the rows of every group at once: the grouped aggregates' keys are what its
    # blocks meet through.
    grouped_keys: set = set()
    for aggregate in in_rows:
        grouped_keys |= aggregate.key_ids
    relations = [aggregate.all_ids for aggregate in in_rows] + _relations_outside(query, aggregates)
    multiplied: list = []
    for aggregate in in_rows:
        node = aggregate.node
        if not _moved_by_repeats(node, even=False):
            continue
        key_ids = aggregate.key_ids if len(node._per) > 0 else grouped_keys
        others = _multiplying_blocks(aggregate, key_ids, in_rows, relations, joins_everything)
        if len(others) > 0 and _moved_by_repeats(node, even=_evenly_repeated(node)):
            multiplied.append((aggregate, others))
    if len(multiplied) > 0:
        raise ValueError(_refusal_text(multiplied))


class _Variables:
    """One aggregate's variable identities: all of them, its grouping key's, and the others (its subjects)."""

    def __init__(self, node: Any) -> None:
        self.node = node
        self.all_ids = _variable_ids([node])
        self.key_ids = _variable_ids(list(getattr(node, "_per", None) or ()))
        self.subjects = self.all_ids - self.key_ids


def _aggregates_of(query: Any) -> list:
    """Every aggregate node in the query's projections and filters, once each, in order."""
    return _aggregates_in([*query.projections, *query.filters])


def _aggregates_in(nodes: list) -> list:
    """Every aggregate node in ``nodes``, once each, in order."""
    from .aggregate_expression import AggregateExpression
    from .node_dispatch import is_exactly
    from .node_search import tree_contains

    found: list = []

    def collect(candidate: Any) -> bool:
        if type(candidate) is AggregateExpression and all(candidate is not seen for seen in found):
            found.append(candidate)
        elif is_exactly(candidate, "_CaseChain"):
            for arm in candidate.arms:
                tree_contains(arm, collect)
        return False

    for node in nodes:
        tree_contains(node, collect)
    return found


def _computed_apart(query: Any, node: Any) -> bool:
    """Whether the engine computes ``node`` for each key over references of its own: it has a `.where(...)` and
    nothing else in the query reads what it ranges over (its argument's references), but other selected aggregates
    with a `.where(...)` of their own, each of which has them as its own too (`count(p).per(d).where(p.dept == d)`
    beside `sum(p.cost).per(d).where(p.dept == d)`). Its `.where(...)` may still meet the query's references
    (`exists(p).where(p.dept(d))`): those are what it is computed for."""
    from .compiler.utils import extract_variables_outside

    if not _has_own_filters(node):
        return False
    ranged = _variable_ids([node.arg, *(getattr(node, "_over", None) or ())]) - _Variables(node).key_ids
    if len(ranged) == 0:
        return False
    outside: set = set()
    # Only selected aggregates share references of their own: one read by a filter's aggregate as well is the
    # query's (the engine would group the query by the filter's keys).
    selected = _aggregates_in(query.projections)
    apart = [node]
    if any(node is other for other in selected):
        apart = [other for other in selected if _has_own_filters(other)]
    extract_variables_outside([*query.filters, *query.projections], apart, outside)
    return len(ranged & {id(variable) for variable in outside}) == 0


def _has_own_filters(node: Any) -> bool:
    own_filters = getattr(node, "_filters", None)
    return own_filters is not None and len(own_filters) > 0


def _moved_by_repeats(node: Any, even: bool) -> bool:
    """Whether repeating the rows of ``node`` (each row equally often when ``even``) can change its value."""
    from .concept import Concept
    from .concept_helpers import ConceptReference

    func = str(node.func).upper()
    if func in _BLIND_TO_REPEATS or (even and func in _BLIND_TO_EVEN_REPEATS):
        return False
    if func == "COUNT":
        counted = [node.arg, *(getattr(node, "_over", None) or ())]
        return not all(isinstance(item, (Concept, ConceptReference)) for item in counted)
    return True


def _evenly_repeated(node: Any) -> bool:
    """Whether every row of one of ``node``'s groups meets equally many rows of another block: its key names
    entities, so each group holds one value of every variable through which the blocks meet."""
    per = list(getattr(node, "_per", None) or ())
    return len(per) > 0 and all(entry[0] == "concept" for entry in _per_key_signature(per))


def _relations_outside(query: Any, aggregates: list) -> list:
    """The variable identities that each filter and projection relates outside its aggregates (aggregates compared
    or combined in one expression relate nothing)."""
    from .compiler.utils import extract_variables_outside

    relations = []
    for item in [*query.filters, *query.projections]:
        outside: set = set()
        extract_variables_outside([item], aggregates, outside)
        relations.append({id(variable) for variable in outside})
    return relations


def _multiplying_blocks(aggregate: _Variables, key_ids: set, in_rows: list, relations: list,
                        joins_everything: bool) -> list:
    """The blocks of other aggregates that one statement joins to ``aggregate``'s rows: related to its block only
    through its grouping key (or not at all, where the statement joins everything)."""
    blocks = _Blocks()
    for ids in relations:
        blocks.join(ids - key_ids)
    own = blocks.root_of(aggregate.all_ids - key_ids)
    if own is None:
        return []
    meeting_key = {blocks.root(variable) for ids in relations if len(ids & key_ids) > 0 for variable in ids - key_ids}
    if not joins_everything and own not in meeting_key:
        return []  # a block that meets no other is computed apart
    found: list = []
    for other in in_rows:
        block = blocks.root_of(other.subjects - key_ids)
        if block is None or block == own or any(block == seen for seen, _ in found):
            continue
        if joins_everything or block in meeting_key:
            found.append((block, other))
    return found


def _refusal_text(multiplied: list) -> str:
    parts = []
    for aggregate, blocks in multiplied:
        names: list = []
        for _, other in blocks:
            name = _concept_names(other)
            if name not in names:
                names.append(name)
        parts.append(f"{_phrase(aggregate.node)} would count each of its rows once per row of {_listed(names)}")
    return ("One SQL statement would join concepts that this query relates only through a grouping key, or not at "
            "all, and " + "; ".join(parts) + ". " + _ADVICE)


def _listed(items: list) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _concept_names(aggregate: _Variables) -> str:
    """The names of the concepts an aggregate ranges over besides its grouping key."""
    from .compiler.utils import extract_variables

    found: set = set()
    extract_variables(aggregate.node, found)
    names = {_name_of(variable) for variable in found if id(variable) in aggregate.subjects}
    return "/".join(sorted(names))


def _name_of(variable: Any) -> str:
    from .concept import Concept
    from .concept_helpers import ConceptReference

    concept = variable.concept if isinstance(variable, ConceptReference) else variable
    # `name` may be a member the user declared; the concept keeps its own name apart.
    name = getattr(concept, "_concept_name", None) if isinstance(concept, Concept) else None
    return name if isinstance(name, str) else str(concept)


def _phrase_args(args: Any) -> str:
    return ", ".join(_phrase_value(argument) for argument in args)


def _phrase_value(value: Any) -> str:
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .member_reference import PropertyReference

    if isinstance(value, (Concept, ConceptReference)):
        return _name_of(value)
    if isinstance(value, PropertyReference):
        return f"{_name_of(value.concept_ref)}.{value.name}"
    return str(value)


def _phrase(node: Any) -> str:
    """An aggregate as the user writes it: `sum(Emp.salary).per(Dept)`."""
    argument = "" if node.arg is None else _phrase_value(node.arg)
    per = list(getattr(node, "_per", None) or ())
    return f"{str(node.func).lower()}({argument})" + (f".per({_phrase_args(per)})" if len(per) > 0 else "")
