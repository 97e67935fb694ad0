"""A row compared with, or shown beside, its own group's aggregate: the aggregate becomes its window form over the
query's rows.

`where(p.member_of(c), p.score >= max(p.score).per(c))` asks for the members whose score is their club's best. Read
as the grouping of the whole query by the club it would compare one score per club group with the group's maximum,
which the database refuses (the score is no grouping key). What it means is the maximum of each row's club, over the
rows the query keeps, compared row by row: `max_over(p.score).per(c)`. So does a filter on a group's aggregate in a
query that selects values of the rows (`count(p).per(c) > 1` beside `select(c.title, p.name)`), and a group's
aggregate selected beside values of the rows (`select(p.name, p.age - avg(p.age).per(c))`). An aggregate without
`.per(...)` keys is the whole's beside them: `select(p.name, p.age / sum(p.age))` gives each row's share of the total,
as `select(c.title, sum(p.age).per(c) / sum(p.age))` gives each club's.

The pass rewrites the compiler's private copy when every aggregate of the query is of this kind (count, sum, avg, min
or max of a value, with no `.where(...)` of its own) and operators alone lead to it; an existence test without
`.per(...)` is a test of each row and stays beside them. A count of entities stays a count of distinct entities, as in
the grouped form. A query that reads nothing beyond the keys of its aggregates keeps
grouping the query by them (`c.budget < sum(p.salary).per(c)` beside `select(c.title)`, `select(c.title,
count(p).per(c))`). So does a query whose aggregates have no keys and stand in projections of their own
(`select(c.title, count(p))` counts per title): only one that mixes such an aggregate with a value of the rows in one
projection, which the grouped form cannot answer, reads it as the whole's.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .prepass_walk import is_query, is_union

_WINDOWED = frozenset({"count", "sum", "avg", "min", "max", "median", "mode", "stddev_samp", "stddev_pop",
                       "var_samp", "var_pop"})


def compare_rows_with_their_groups(q: Any) -> None:
    """Give each aggregate of ``q`` that a row is compared with, or shown beside, the window form of the aggregate."""
    from .ast_serializer_query_grouping import collect_all_aggs

    if is_union(q):
        for member in q.queries:
            compare_rows_with_their_groups(member)
        return
    if not is_query(q) or len(q.__dict__.get("grouping") or ()) > 0 or q.__dict__.get("_is_rollup"):
        return
    if len(collect_all_aggs(q.projections, [])) > 0:
        _window_selected_aggregates(q)
    else:
        _window_filter_aggregates(q)


def _window_filter_aggregates(q: Any) -> None:
    """The filters' aggregates as windows, in a query that selects no aggregate and reads values of its rows."""
    from ..node_search import tree_contains

    # A window over the order of the rows selected beside them (`select(e.id, rank(asc(e.salary)))`) reads the rows
    # the filters keep, as the rows' values do; one over aggregates, or an aggregate, groups them.
    if any(tree_contains(projection, _aggregates_or_windows_aggregates) for projection in q.projections):
        return
    rewritten = []
    changed = False
    reads_rows = False
    for entry in q.filters:
        aggregates = _group_aggregates([], [entry])
        if len(aggregates) == 0 or all(over_rows_of_their_own(aggregate, q) for aggregate in aggregates):
            # A condition on aggregates over rows of their own tests each row (`count(p).per(d).where(p.dept == d)
            # > 0`), or holds for all of them alike (`count(p2).where(p2.cost > 1) > 0`): it stays as it is.
            rewritten.append(entry)
            continue
        # Beside the aggregates over the query's rows, those over rows of their own stay as they are
        # (`not_(e.salary <= avg(e.salary), count(p).per(d).where(p.dept == d) > 0)`).
        own = {id(aggregate) for aggregate in aggregates if over_rows_of_their_own(aggregate, q)}
        windowed = [aggregate for aggregate in aggregates if id(aggregate) not in own]
        if not all(_windowable(aggregate, keyless=True) for aggregate in windowed):
            return
        keyless = [aggregate for aggregate in windowed if len(aggregate._per) == 0]
        if len(keyless) > 0 and (not _mixes_rows(entry) or not _over_the_query_rows(keyless, q)):
            # The whole's aggregate tested alone (`sum(l.qty) > 6`) groups the query by what it selects; one over
            # references of its own (`p.age >= avg(q.age)`) is computed over those alone.
            return
        # A group's test beside a filter over the order of the rows tests each row before the order chooses among
        # them (`count(e).per(d) >= 3` beside `bottom(1, e.salary).per(d)`), whatever the query reads.
        entry_reads_rows = _reads_rows([entry], aggregates, q.projections, q.filters)
        chooses_rows = orders_rows_in_filters(q) and not _orders_only_by_what_it_selects(q)
        if not (entry_reads_rows or chooses_rows) or _reached(entry) != {id(a) for a in aggregates}:
            return
        reads_rows = reads_rows or entry_reads_rows
        rewritten.append(_with_windows(entry, {id(aggregate): _window_of(aggregate) for aggregate in windowed}))
        changed = True
    if changed:
        q.filters = rewritten
        if not reads_rows:
            # Reading only the groups' keys, the query keeps one row per group of the rows the order chooses.
            from ..expression_nodes import AliasedExpression

            q.grouping = [p.expr if isinstance(p, AliasedExpression) else p for p in q.projections]


_OVER_THE_ORDER_OF_THE_ROWS = ("RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression",
                               "LagLeadExpression", "ValueWindowExpression")


def orders_rows_in_filters(q: Any) -> bool:
    """Whether a filter of ``q`` chooses rows by their order (a top-k, a bottom-k, a rank) with no aggregate inside:
    it chooses among the rows its other filters keep."""
    from ..node_search import tree_contains

    def over_the_order(node: Any) -> bool:
        return any(klass.__name__ in _OVER_THE_ORDER_OF_THE_ROWS for klass in type(node).__mro__)

    return any(tree_contains(entry, over_the_order) and not tree_contains(entry, _aggregates_or_windows_aggregates)
               for entry in q.filters)


def _orders_only_by_what_it_selects(q: Any) -> bool:
    """Whether every filter over the order of the rows sorts and partitions by values the query selects
    (`top(100, asc(c.customer_id))` beside `.select(c.customer_id)`): it then chooses among the answer's rows, the
    groups, and not among the rows inside them."""
    from ..expression_nodes import AliasedExpression
    from ..node_search import tree_contains
    from .ast_serializer_query_grouping import expressions_equal

    selected = [p.expr if isinstance(p, AliasedExpression) else p for p in q.projections]
    orderings: list = []

    def note(node: Any) -> bool:
        if any(klass.__name__ in _OVER_THE_ORDER_OF_THE_ROWS for klass in type(node).__mro__):
            orderings.append(node)
        return False

    for entry in q.filters:
        tree_contains(entry, note)
    if len(orderings) == 0:
        return False
    for ordering in orderings:
        keys = [getattr(key, "expr", key) for key in list(getattr(ordering, "sort_keys", None) or [])]
        keys += list(getattr(ordering, "grouping", None) or [])
        if len(keys) == 0 or not all(any(expressions_equal(key, value) for value in selected) for key in keys):
            return False
    return True


def _aggregates_or_windows_aggregates(node: Any) -> bool:
    """Whether ``node`` aggregates or windows an aggregate: every window but those over the order of the rows."""
    from .utils import is_aggregate_or_window_shaped

    if not is_aggregate_or_window_shaped(node):
        return False
    return not any(klass.__name__ in _OVER_THE_ORDER_OF_THE_ROWS for klass in type(node).__mro__)


def _window_selected_aggregates(q: Any) -> None:
    """The aggregates of the projections (and of the filters) as windows, in a query whose rows they are shown
    beside: one that reads values their keys do not determine, or mixes a keyless aggregate with such a value."""
    from .ast_serializer_query_grouping import collect_all_aggs

    selected = collect_all_aggs(q.projections, [])
    # A condition on aggregates over rows of their own tests each row and stays as it is.
    filtered = [aggregate for aggregate in _group_aggregates([], q.filters) if not _over_rows_of_its_own(aggregate, q)]
    # An aggregate over rows of its own is already each row's value of its group: beside values of the rows and
    # no other aggregate it stays as it is, the filters' aggregates becoming windows over the rows. Beside its keys
    # alone it groups the query, and a filter comparing the rows with the whole's aggregate is still over the rows
    # (`d.budget <= avg(d.budget)` beside `select(d.id, count(p).per(d).where(p.dept == d))`).
    own = {id(aggregate) for aggregate in selected if over_rows_of_their_own(aggregate, q)}
    selected = [aggregate for aggregate in selected if id(aggregate) not in own]
    if len(own) > 0 and not keeps_rows_beside_own_aggregates_alone(q) and (len(selected) > 0 or len(filtered) == 0):
        return
    if not all(_windowable(aggregate, keyless=True) for aggregate in selected):
        return
    for projection in q.projections:
        aggregates = [aggregate for aggregate in collect_all_aggs([projection], []) if id(aggregate) not in own]
        if _reached(projection) - own != {id(aggregate) for aggregate in aggregates}:
            return
    entries = [entry for entry in q.filters
               if any(not _over_rows_of_its_own(aggregate, q) for aggregate in _group_aggregates([], [entry]))]
    # The filters that compare rows with aggregates of the whole alone (`e.salary != min(e.salary)`).
    whole_entries = []
    for entry in entries:
        aggregates = _group_aggregates([], [entry])
        # The whole's aggregate in a filter is the whole's when the filter compares it with a value of the rows.
        whole = _mixes_rows(entry) and _over_the_query_rows([a for a in aggregates if len(a._per) == 0], q)
        if not all(_windowable(aggregate, keyless=whole) for aggregate in aggregates):
            return
        if _reached(entry) != {id(aggregate) for aggregate in aggregates}:
            return
        if whole and all(len(aggregate._per) == 0 for aggregate in aggregates):
            whole_entries.append(entry)
    keyed = [aggregate for aggregate in selected + filtered if len(aggregate._per) > 0]
    if len(keyed) > 0:
        others = [entry for entry in entries if not any(entry is whole_entry for whole_entry in whole_entries)]
        if not _reads_rows(others, selected + filtered, q.projections, q.filters):
            # The selected aggregates stay grouped, over the rows the filters keep: a filter that compares rows
            # with the whole's aggregate is one of those, and reads the whole's value. So is a group's test beside
            # a filter over the order of the rows, which chooses among the rows the test keeps.
            tested = entries if orders_rows_in_filters(q) else whole_entries
            windows = {id(aggregate): _window_of(aggregate)
                       for entry in tested for aggregate in _group_aggregates([], [entry])}
            q.filters = [_with_windows(entry, windows) for entry in q.filters]
            return
    elif not all(_mixes_rows(node) for node in list(q.projections) + entries
                 if len([a for a in collect_all_aggs([node], []) if id(a) not in own]) > 0):
        return
    windows = {id(aggregate): _window_of(aggregate) for aggregate in selected + filtered}
    q.projections = [_with_windows(projection, windows) for projection in q.projections]
    q.filters = [_with_windows(entry, windows) for entry in q.filters]


def over_rows_of_their_own(aggregate: Any, q: Any) -> bool:
    """Whether ``aggregate`` has a `.where(...)` and runs over rows of its own, grouped by `.per(...)` keys or by none
    (`count(p2).where(p2.cost > 1)`, the same value beside every row)."""
    return _over_rows_of_its_own(aggregate, q) or _over_own_rows_without_keys(aggregate, q)


def _over_own_rows_without_keys(aggregate: Any, q: Any) -> bool:
    """Whether ``aggregate`` has no `.per(...)` keys, a `.where(...)`, and references none of which the query reads
    outside its aggregates."""
    from .ast_serializer_query_grouping import collect_all_aggs
    from .utils import extract_variables_outside

    if len(aggregate._per) > 0 or len(aggregate._filters) == 0:
        return False
    outside: set = set()
    extract_variables_outside([*q.filters, *q.projections], collect_all_aggs(q.projections, q.filters), outside)
    own = _references_beyond_keys(aggregate)
    return len(own) > 0 and len(own & {id(variable) for variable in outside}) == 0


def _over_rows_of_its_own(aggregate: Any, q: Any) -> bool:
    """Whether ``aggregate`` is grouped by `.per(...)` keys and has a `.where(...)` whose references, beyond its keys,
    are its own: none of them is read by the query outside its aggregates (`count(p).per(d).where(p.dept == d)`)."""
    from .ast_serializer_query_grouping import collect_all_aggs
    from .utils import extract_variables_outside

    if len(aggregate._per) == 0 or len(aggregate._filters) == 0:
        return False
    outside: set = set()
    extract_variables_outside([*q.filters, *q.projections], collect_all_aggs(q.projections, q.filters), outside)
    own = _references_beyond_keys(aggregate)
    return len(own) > 0 and len(own & {id(variable) for variable in outside}) == 0


def _references_beyond_keys(aggregate: Any) -> set:
    """The ids of the references ``aggregate`` reads in its argument and its `.where(...)`, its `.per` keys' left
    out."""
    from .utils import extract_variables

    keys: set = set()
    for key in aggregate._per:
        extract_variables(key, keys)
    inside: set = set()
    extract_variables(aggregate.arg, inside)
    for condition in aggregate._filters:
        extract_variables(condition, inside)
    return {id(variable) for variable in inside} - {id(variable) for variable in keys}


def keeps_rows_beside_own_aggregates_alone(q: Any) -> bool:
    """Whether the selected aggregates of ``q``, all over rows of their own, stand beside values of the rows that
    their keys do not determine."""
    from .ast_serializer_query_grouping import collect_all_aggs

    selected = collect_all_aggs(q.projections, [])
    keys = [key for aggregate in selected for key in aggregate._per]
    return rows_beside_keys(selected, keys, list(q.projections), q.filters)


def keeps_rows_beside_own_aggregates(q: Any) -> bool:
    """Whether ``q`` selects, beside values of its rows that the aggregates' keys do not determine, only aggregates
    grouped by `.per(...)` keys over references of their own (`select(d.id, e.id, count(p).per(d).where(p.dept ==
    d))`): each is its group's value on each row, so the rows are not grouped by the values selected beside it. So
    are aggregates without keys over rows of their own (`count(p2).where(p2.cost > 1)`) beside the window of each
    row (`e.salary - avg(e.salary)` in its window form), which keeps the rows."""
    from .ast_serializer_query_grouping import _windows_beside, collect_all_aggs
    from .utils import extract_variables_outside

    if not is_query(q):
        return False
    selected = collect_all_aggs(q.projections, [])
    if len(selected) == 0 or len(_group_aggregates([], q.filters)) > 0:
        return False
    windows_beside = _windows_beside(q.projections)
    if not all(len(aggregate._filters) > 0 and (len(aggregate._per) > 0 or windows_beside) for aggregate in selected):
        return False
    outside: set = set()
    extract_variables_outside([*q.filters, *q.projections], selected, outside)
    shared = {id(variable) for variable in outside}
    for aggregate in selected:
        own = _references_beyond_keys(aggregate)
        if len(own) == 0 or len(own & shared) > 0:
            return False
    keys = [key for aggregate in selected for key in aggregate._per]
    return rows_beside_keys(selected, keys, list(q.projections), q.filters)


def _group_aggregates(projections: list, filters: list) -> list:
    """The aggregates of ``projections`` and ``filters``, leaving out existence tests without `.per(...)`: those test
    each row, not its group, and stay as they are."""
    from .ast_serializer_query_grouping import collect_all_aggs

    row_tests: set = set()
    for node in list(projections) + list(filters):
        row_tests |= _existence_tests(node)
    return [aggregate for aggregate in collect_all_aggs(projections, filters) if id(aggregate) not in row_tests]


def _existence_tests(node: Any) -> set:
    """The counts (by identity) of the existence tests in ``node`` without `.per(...)`."""
    from .ast_serializer_query_grouping import _walk_child_fields

    found: set = set()

    def walk(child: Any) -> None:
        if is_exactly(child, "ExistsExpression") and len(child._agg._per) == 0:
            found.add(id(child._agg))
            return
        if child is not None and not is_query(child):
            _walk_child_fields(child, walk)

    walk(node)
    return found


def _windowable(aggregate: Any, keyless: bool = False) -> bool:
    """A count, sum, avg, min or max of a value with no `.where(...)` of its own, grouped by `.per(...)` keys (or,
    with ``keyless``, by none: the whole)."""
    func = aggregate.func.lower() if isinstance(aggregate.func, str) else ""
    return (func in _WINDOWED and aggregate.arg is not None and (keyless or len(aggregate._per) > 0)
            and len(aggregate._filters) == 0)


def _over_the_query_rows(aggregates: list, q: Any) -> bool:
    """Whether every reference the ``aggregates`` read is one the query reads outside its aggregates: its window
    then runs over the query's own rows."""
    from .ast_serializer_query_grouping import collect_all_aggs
    from .utils import extract_variables, extract_variables_outside

    inside: set = set()
    for aggregate in aggregates:
        extract_variables(aggregate, inside)
    outside: set = set()
    extract_variables_outside([*q.filters, *q.projections], collect_all_aggs(q.projections, q.filters), outside)
    return {id(variable) for variable in inside} <= {id(variable) for variable in outside}


def _mixes_rows(projection: Any) -> bool:
    """Whether ``projection`` reads a member or an entity outside its aggregates."""
    from .ast_serializer_query_grouping import collect_all_aggs

    reads: list = []
    _collect_reads(projection, {id(aggregate) for aggregate in collect_all_aggs([projection], [])}, reads)
    return len(reads) > 0


def _reads_rows(entries: list, aggregates: list, projections: list, filters: list) -> bool:
    """Whether the filter ``entries`` beside their aggregates, or a projection beside its, read a value that the
    aggregates' keys do not determine, given the links of the query's ``filters``."""
    keys = [key for aggregate in aggregates for key in aggregate._per]
    return rows_beside_keys(aggregates, keys, list(entries) + list(projections), filters)


def rows_beside_keys(aggregates: list, keys: list, nodes: list, filters: list) -> bool:
    """Whether ``nodes``, outside the ``aggregates``, read a value that the grouping ``keys`` do not determine,
    given the links of the query's ``filters``."""
    skipped = {id(aggregate) for aggregate in aggregates}
    reads: list = []
    for node in nodes:
        _collect_reads(node, skipped, reads, keys)
    aliases = _determined_aliases(keys, filters)
    return any(not _determined(read, keys, aliases) for read in reads)


def _collect_reads(node: Any, skipped: set, reads: list, keys: Any = ()) -> None:
    """The member reads, concepts and references of ``node``, outside the nodes of ``skipped`` and outside the
    parts of it that are one of ``keys`` (`year(o.orderdate)` beside `.per(year(o.orderdate))`)."""
    from .ast_serializer_query_grouping import _classes, _walk_child_fields, expressions_equal

    if node is None or id(node) in skipped:
        return
    _, concept, reference, member_reference = _classes()
    if isinstance(node, (concept, reference, member_reference)):
        reads.append(node)
        return
    if any(expressions_equal(node, key) for key in keys):
        return
    _walk_child_fields(node, lambda child: _collect_reads(child, skipped, reads, keys))


def _determined(read: Any, keys: list, aliases: set) -> bool:
    """A key itself, or a member read of an entity of ``aliases`` (`c.budget` beside `.per(c)`), directly or through
    single-valued members (`c.sponsor.label`)."""
    from .ast_serializer_query_grouping import _classes, _get_alias, expressions_equal

    _, concept, reference, member_reference = _classes()
    if any(expressions_equal(read, key) for key in keys):
        return True
    owner = read.__dict__["concept_ref"] if isinstance(read, member_reference) else read
    while isinstance(owner, (concept, reference)):
        if _get_alias(owner) in aliases:
            return True
        # The entity a navigation reached (`c.sponsor` in `c.sponsor.label`): one per entity it starts from when
        # the member it went through holds one.
        path = owner.__dict__.get("relationship_path")
        if not isinstance(path, member_reference) or not _single_valued(path.__dict__.get("prop_obj")):
            return False
        owner = path.__dict__["concept_ref"]
    return False


def _determined_aliases(keys: list, filters: list) -> set:
    """The aliases of the key entities, and of the entities the filters tie to one of them by a single-valued member
    (`c.sponsor(co)` beside `.per(c)`): the grouped form answers reads of them, so a query that reads them is left
    to it."""
    from .ast_serializer_query_grouping import _classes, _get_alias

    _, concept, reference, _ = _classes()
    aliases = {_get_alias(key) for key in keys if isinstance(key, (concept, reference))}
    links = [link for entry in filters for link in _links(entry)]
    grew = True
    while grew:
        grew = False
        for one, other in links:
            if one in aliases and other not in aliases:
                aliases.add(other)
                grew = True
    return aliases


def _links(entry: Any) -> list:
    """The (alias, alias it determines) pairs that the filter ``entry`` ties by a single-valued member."""
    from .ast_serializer_query_grouping import _classes, _get_alias

    _, concept, reference, member_reference = _classes()
    ends: tuple = ()
    if is_exactly(entry, "PropertyReferenceCall"):
        member_read, target = entry.prop_ref, entry.target
        ends = (member_read.__dict__.get("prop_obj"), member_read.__dict__.get("concept_ref"), target)
    elif is_exactly(entry, "RelationshipCall") and len(entry.args) == 2:
        ends = (entry.rel, *entry.args)
    elif is_exactly(entry, "Expression") and entry.op in ("=", "=="):
        for member_read, target in ((entry.left, entry.right), (entry.right, entry.left)):
            if isinstance(member_read, member_reference):
                ends = (member_read.__dict__.get("prop_obj"), member_read.__dict__.get("concept_ref"), target)
                break
    if len(ends) == 0 or not all(isinstance(end, (concept, reference)) for end in ends[1:]):
        return []
    source, target = _get_alias(ends[1]), _get_alias(ends[2])
    if _single_valued(ends[0]):
        return [(source, target)]
    if _single_valued(ends[0], reverse=True):
        return [(target, source)]
    return []


def _single_valued(member: Any, reverse: bool = False) -> bool:
    """Whether ``member`` holds one target per source (with ``reverse``: one source per target): a property to a
    concept, or a relationship stored in a foreign key on the table of the end that holds one."""
    if member is None:
        return False
    if is_exactly(member, "Property"):
        return not reverse and bool(getattr(member, "is_concept_to_concept", False))
    if not is_exactly(getattr(member, "mapped_to", None), "ForeignKey"):
        return False
    return bool(getattr(member, "fk_on_source", False)) != reverse


def _window_of(aggregate: Any) -> Any:
    from ..concept import Concept
    from ..concept_helpers import ConceptReference
    from ..expression_nodes import DistinctExpression
    from ..std.aggregates import WindowAggExpression

    func = aggregate.func.lower()
    arg = aggregate.arg
    if func == "count" and isinstance(arg, (Concept, ConceptReference)):
        # Counting entities counts each once, however often the query's joins repeat it.
        arg = DistinctExpression((arg,))
    window = WindowAggExpression(func, arg).per(*aggregate._per)
    window.grouped_form = True
    return window


def _reached(node: Any) -> set:
    """The aggregates (by identity) that operators, a negation and a projection's name lead to from ``node``: those
    `_with_windows` can replace."""
    from ..aggregate_expression import AggregateExpression

    if isinstance(node, AggregateExpression):
        return {id(node)}
    if is_exactly(node, "Expression"):
        return _reached(node.left) | _reached(node.right)
    if is_exactly(node, "AliasedExpression", "NegatedExpression"):
        return _reached(node.expr)
    return set()


def _with_windows(node: Any, windows: dict) -> Any:
    """A copy of ``node`` with each aggregate of ``windows`` (by identity) replaced by its window; ``node`` itself
    when it holds none."""
    from ..expression_nodes import AliasedExpression, Expression, NegatedExpression

    if id(node) in windows:
        return windows[id(node)]
    if len(_reached(node) & windows.keys()) == 0:
        return node
    if is_exactly(node, "Expression"):
        return Expression(_with_windows(node.left, windows), node.op, _with_windows(node.right, windows))
    if is_exactly(node, "NegatedExpression"):
        # A negated comparison keeps its meaning for missing values: only the aggregate inside changes.
        return NegatedExpression(_with_windows(node.expr, windows), strict_sql=node.strict_sql)
    return AliasedExpression(_with_windows(node.expr, windows), node.alias_name)
