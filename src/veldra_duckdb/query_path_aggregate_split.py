"""Aggregates over paths from an entity of the query, each read over its own copy of that entity.

A path inside an aggregate's argument (`sum(e.works_on.budget)`) is joined into the query's rows, and so is a member
with many values read there (`count(e.works_on)`): grouped per `e`, an inner join of the path drops the employees
that reach nothing, and beside other aggregates either join repeats every row once per value the path reaches,
multiplying the others. Such an aggregate reads the path as a left join of its own instead:

- grouped per `e` (or by what it selects beside, when that is `e` or all of its identity), it becomes the same
  aggregate over a fresh reference `e2` of the entity's concept, `.where(e2 == e)`, which the engine computes over
  its own rows for each group (an employee that reaches nothing counts 0, sums nothing);
- grouped otherwise (per another entity `d`, by values the query selects, `d.dname`, or over the whole query beside
  an aggregate grouped by `.per(...)`), it reads its own copy of the query's rows: the query's filters over fresh
  references, its group's entities the query's own and its group's values equal to their copies (see
  `path_aggregate_rows`): each group's rows once each, a group that reaches nothing kept;
- over the whole query beside other aggregates, each aggregate is answered by the query's filters selecting it
  alone, the one-row answers side by side;
- alone over the whole query with a `.where(...)` of its own over the same paths, its conditions join the query's
  filters: one value over the rows they keep, not one per row of `e`;
- in a filter, grouped per `e` (`count(e.works_on.budget).per(e) == 0`), as grouped per `e` in a column: an
  employee that reaches nothing is tested on its count 0.

An aggregate over a path left in place beside another aggregate over the rows of `e` is refused in words, and so is
one whose rows no copy follows (filters or groups reading a nested query, a frame or a union's column). A count of links kept off their source's row reads them
through to the entities they link (see `link_counts`); the only aggregate of a filtered query, over the whole query,
whose `.where(...)` tests links reads its conditions as the query's filters.

`e` must be a reference the query reads outside the aggregate; any other shape is left as it is. The rewritten
columns keep the names the query gives them as written.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

# The operand fields of the nodes an aggregate's argument and conditions are built of.
_OPERAND_FIELDS = ("left", "right", "expr", "arg", "target")
_LIST_FIELDS = ("exprs", "args", "arms")
_DEPTH_LIMIT = 40
# The plan-cache entries holding the column names of a rewritten query's shape are keyed by this tag and its key.
_NAMES_TAG = "path aggregate names"


def _path_of(reference: Any) -> Any:
    state = getattr(reference, "__dict__", None)
    return None if state is None else state.get("relationship_path")


def _is_reference(node: Any) -> bool:
    return is_exactly(node, "Concept", "ConceptReference")


def _variables(nodes: list) -> list:
    from .compiler.utils import extract_variables

    found: set = set()
    for node in nodes:
        extract_variables(node, found)
    return list(found)


def _own_parts(aggregate: Any) -> list:
    """What the aggregate reads over its rows: its argument and its own conditions (not its keys)."""
    parts = [] if aggregate.arg is None else [aggregate.arg]
    return parts + list(getattr(aggregate, "_filters", None) or [])


def _member_reads(node: Any, found: list, depth: int = 0) -> None:
    """Add every member read among ``node``'s operands (a call's member is a condition, not a read)."""
    if node is None or depth > _DEPTH_LIMIT or isinstance(node, (str, bytes, int, float, bool)):
        return
    if is_exactly(node, "PropertyReference"):
        found.append(node)
        return
    state = getattr(node, "__dict__", None)
    if type(state) is not dict or is_exactly(node, "AggregateExpression", "Query", "UnionQuery"):
        return
    for name in _OPERAND_FIELDS:
        _member_reads(state.get(name), found, depth + 1)
    for name in _LIST_FIELDS:
        items = state.get(name)
        if isinstance(items, (list, tuple)):
            for item in items:
                for element in item if isinstance(item, list) else (item,):
                    _member_reads(element, found, depth + 1)


def _root_of(anchor: Any, private: set) -> Any:
    """The reference a chain of private path hops starts from."""
    reference = anchor
    while id(reference) in private:
        reference = _path_of(reference).__dict__.get("concept_ref")
    return reference


def _fanning_root(aggregate: Any, private: set, shared: set) -> tuple:
    """(the one shared reference the aggregate's paths and many-valued member reads start from, whether a path is
    among them), or (None, False) when it reads none or starts from more than one reference."""
    roots: dict = {}
    through_path = False
    for variable in _variables(_own_parts(aggregate)):
        if id(variable) in private:
            root = _root_of(variable, private)
            roots[id(root)] = root
            through_path = True
    reads: list = []
    for part in _own_parts(aggregate):
        _member_reads(part, reads)
    for read in reads:
        owner = read.__dict__.get("concept_ref")
        if id(owner) in shared and is_exactly(read.__dict__.get("prop_obj"), "Relationship"):
            roots[id(owner)] = owner
    if len(roots) != 1:
        return None, False
    root = next(iter(roots.values()))
    if id(root) not in shared or not _is_reference(root):
        return None, False
    return root, through_path


def _fresh_reference(root: Any) -> Any:
    concept = _concept_of(root)
    # Through the class: a concept that declares a member named `ref` answers the attribute with that member.
    return type(concept).ref(concept, None)


def _over_own_copy(aggregate: Any, root: Any, private: set) -> Any:
    """The aggregate over a fresh reference of ``root``'s concept equal to ``root``, its paths copied onto the fresh
    reference. Every other reference it reads stays the query's."""
    from .compiler.ast_clone import clone_expression

    own = _fresh_reference(root)
    memo: dict = {id(root): own}
    for variable in _variables(_own_parts(aggregate)):
        if id(variable) not in private and variable is not root:
            memo[id(variable)] = variable
    twin = clone_expression(aggregate, memo)
    twin.__dict__["_per"] = list(aggregate._per)
    twin.__dict__["_filters"] = [own == root, *twin.__dict__["_filters"]]
    return twin


def _keeping_references(nodes: list, memo: dict) -> dict:
    """``memo`` with every reference ``nodes`` read mapped to itself, so that copying the nodes above a rewritten
    aggregate leaves the query's references as they are."""
    for variable in _variables(nodes):
        memo.setdefault(id(variable), variable)
    return memo


def _is_plain_aggregate(node: Any) -> bool:
    """An aggregate of one argument (a count of several, `count(a, b)`, is left as it is)."""
    return type(node).__name__ == "AggregateExpression" and len(node.__dict__.get("_over", None) or ()) == 0


def _aggregates_of(projections: list) -> list:
    from .query import _collect_aggregates, _OrderedVarSetLike

    found = _OrderedVarSetLike()
    for projection in projections:
        _collect_aggregates(projection, found)
    return list(found)


def _takes(query: Any) -> bool:
    from .expression_nodes import DistinctExpression

    if getattr(query, "_paths_read_in_place", False) is True:
        return False
    grouping = getattr(query, "grouping", None)
    if (grouping is not None and len(grouping) > 0) or getattr(query, "_is_rollup", False) is True:
        return False
    return not any(isinstance(projection, DistinctExpression) for projection in query.projections)


def _shared_and_private(query: Any, aggregate: Any) -> tuple:
    """(the identities of the references the query reads outside ``aggregate`` or groups it by, those of the path
    hops only ``aggregate`` reads)."""
    from .compiler.utils import extract_variables_outside

    outside: set = set()
    extract_variables_outside([*query.filters, *query.projections], [aggregate], outside)
    shared = {id(variable) for variable in [*outside, *_variables(list(aggregate._per))]}
    private = {id(variable) for variable in _variables(_own_parts(aggregate))
               if id(variable) not in shared and _path_of(variable) is not None}
    return shared, private


def _rewrites(query: Any) -> dict:
    """id(aggregate) -> its rewritten form, for each aggregate of the projections that reads paths in place."""
    aggregates = _aggregates_of(query.projections)
    keys = [projection for projection in query.projections if len(_aggregates_of([projection])) == 0]
    # Beside an aggregate grouped by `.per(...)`, one without is over the whole query; else it is grouped by the
    # values the query selects beside it.
    grouped_apart = any(len(aggregate._per) > 0 for aggregate in aggregates if _is_aggregate(aggregate))
    rewrites: dict = {}
    for aggregate in aggregates:
        if not _is_plain_aggregate(aggregate):
            continue
        shared, private = _shared_and_private(query, aggregate)
        root, through_path = _fanning_root(aggregate, private, shared)
        if root is None or not (through_path or len(aggregates) > 1):
            continue
        per = list(aggregate._per)
        whole = len(per) == 0 and (grouped_apart or len(keys) == 0)
        if whole and len(keys) == 0:
            # Answered side by side, each aggregate by the query's filters selecting it alone.
            rewrites[id(aggregate)] = _over_own_copy(aggregate, root, private)
            continue
        if not whole and _groups_are_entities_of(root, per, keys):
            rewrites[id(aggregate)] = _over_own_copy(aggregate, root, private)
            continue
        twin = _over_the_query_s_rows(query, aggregate, root, per, [] if whole else keys, shared)
        if twin is not None:
            rewrites[id(aggregate)] = twin
        elif through_path:
            from .readable_text import readable

            raise ValueError(_UNFOLLOWED_MESSAGE.format(aggregate=readable(aggregate), root=readable(root)))
    rewrites.update(_filter_rewrites(query))
    return rewrites


_UNFOLLOWED_MESSAGE = (
    "vesk: {aggregate} reads a path from {root}, and this query's filters or groups read a nested query, a frame or "
    "a union's column, which a copy of the query's rows for the aggregate alone cannot follow: joined into the "
    "query's rows, the path would drop every group whose {root} reaches nothing. Compute the aggregate in a query "
    "of its own over references and members only, and combine the results."
)


def _is_aggregate(node: Any) -> bool:
    return type(node).__name__ == "AggregateExpression"


def _over_the_query_s_rows(query: Any, aggregate: Any, root: Any, per: list, keys: list, shared: set) -> Any:
    """The aggregate over its own copy of the query's rows, meeting its groups: the entities it is grouped per
    (or the query selects) stay the query's, the values it is grouped by (or the query selects) are equal on both
    sides; None when it is grouped per an entity the query does not read or a copy cannot follow the query."""
    from .path_aggregate_rows import is_plain_reference, over_own_rows

    if len(per) > 0:
        if any(item is root for item in per):
            return None
        kept = [item for item in per if is_plain_reference(item)]
        if any(id(item) not in shared for item in kept):
            return None
        twin = over_own_rows(query, aggregate, kept, [item for item in per if not is_plain_reference(item)])
        if twin is not None:
            # Grouped by the query's own values: each group's rows are those whose copies equal them.
            twin.__dict__["_per"] = list(per)
        return twin
    kept, equal = [], []
    for key in keys:
        key = _unaliased(key)
        (kept if is_plain_reference(key) and key is not root else equal).append(key)
    return over_own_rows(query, aggregate, kept, equal)


def _filter_rewrites(query: Any) -> dict:
    """id(aggregate) -> its rewritten form, for each aggregate in the filters grouped per the entity its paths start
    from (`count(e.works_on.budget).per(e) == 0`): an entity that reaches nothing is tested on its count 0."""
    rewrites: dict = {}
    for aggregate in _aggregates_of(query.filters):
        if not _is_plain_aggregate(aggregate) or len(aggregate._per) != 1:
            continue
        shared, private = _shared_and_private(query, aggregate)
        root, through_path = _fanning_root(aggregate, private, shared)
        if root is not None and through_path and aggregate._per[0] is root:
            rewrites[id(aggregate)] = _over_own_copy(aggregate, root, private)
    return rewrites


def _groups_are_entities_of(root: Any, per: list, keys: list) -> bool:
    """Whether an aggregate reading paths from ``root`` runs over groups that are ``root``'s entities: grouped per
    ``root``, or by what it selects beside, when that is ``root`` or all of its identity."""
    if len(per) > 0:
        return len(per) == 1 and per[0] is root
    if len(keys) == 0:
        return False
    # Grouped by what it selects beside: only the entity itself, or all of its identity, keeps one entity per group.
    identity = set(getattr(_concept_of(root), "identify_by", None) or ())
    named: set = set()
    for key in keys:
        key = _unaliased(key)
        if key is root:
            return all(_unaliased(other) is root or _identity_read(other, root) is not None for other in keys)
        member = _identity_read(key, root)
        if member is None:
            return False
        named.add(member)
    return len(identity) > 0 and named == identity


def _unaliased(node: Any) -> Any:
    while is_exactly(node, "AliasedExpression"):
        node = node.expr
    return node


def _identity_read(node: Any, root: Any) -> Any:
    """The identity member's name that ``node`` reads of ``root``'s own row, or None."""
    node = _unaliased(node)
    if not is_exactly(node, "PropertyReference") or node.__dict__.get("concept_ref") is not root:
        return None
    name = node.__dict__.get("name")
    identity = getattr(_concept_of(root), "identify_by", None) or ()
    return name if name in identity and _path_of(node) is None else None


def _concept_of(root: Any) -> Any:
    return root.concept if is_exactly(root, "ConceptReference") else root


def _whole_aggregate_over_its_conditions(query: Any) -> Any:
    """The query whose filters also hold the `.where(...)` conditions of its one aggregate over the whole query, or
    None. Alone, such an aggregate over a path is one value over the rows the query and its conditions keep, which
    the query answers as its filters; its conditions must read only the path's entity and the paths from it."""
    aggregates = _aggregates_of(query.projections)
    if len(aggregates) != 1 or not _is_plain_aggregate(aggregates[0]):
        return None
    aggregate = aggregates[0]
    conditions = list(getattr(aggregate, "_filters", None) or [])
    if len(aggregate._per) > 0 or len(conditions) == 0 or len(query.projections) != 1 or \
            _unaliased(query.projections[0]) is not aggregate:
        return None
    shared, private = _shared_and_private(query, aggregate)
    root, _ = _fanning_root(aggregate, private, shared)
    if root is None or any(variable is not root and id(variable) not in private for variable in _variables(conditions)):
        return None
    return _conditions_moved_to_filters(query, aggregate)


# Aggregates whose value no repeat of their rows changes.
_BLIND_TO_REPEATS = {"MIN", "MAX", "APPROX_COUNT_DISTINCT"}
_MULTIPLIED_MESSAGE = (
    "vesk: {fanning} reads a path or a member with many values from {root}, and the query gives it no left join of "
    "its own in this shape (grouped by what it selects, or per an entity its filters relate to {root} through "
    "other references): one statement would repeat every row of {root} once per value the path reaches, so "
    "{other} beside it would count each of them that many times. Select {fanning} grouped per {root}, or per one "
    "entity its filters relate {root} to, or compute each aggregate in a query of its own."
)


def clone_with_aggregates_replaced(query: Any, memo: dict, rewrites: dict, names: Any) -> Any:
    """A copy of `query`, its nodes copied through `memo` (which holds the aggregates of `rewrites` replaced); each
    column holding a replaced aggregate keeps the name `names` gives it (None: the copy's own names)."""
    from .compiler.ast_clone import clone_query
    from .expression_nodes import AliasedExpression

    rewritten = clone_query(query, memo)
    for name, value in query.__dict__.items():
        rewritten.__dict__.setdefault(name, value)
    for position, projection in enumerate(query.projections):
        touched = any(id(aggregate) in rewrites for aggregate in _aggregates_of([projection]))
        if touched and names is not None and not isinstance(projection, AliasedExpression):
            rewritten.projections[position] = AliasedExpression(rewritten.projections[position], names[position])
    return rewritten


def _conditions_moved_to_filters(query: Any, aggregate: Any) -> Any:
    """A copy of `query` whose only aggregate, `aggregate`, has its conditions among the query's filters instead."""
    memo = _keeping_references([*query.filters, *query.projections], {})
    rewritten = clone_with_aggregates_replaced(query, memo, {}, None)
    twin = memo[id(aggregate)]
    rewritten.filters.extend(twin.__dict__["_filters"])
    twin.__dict__["_filters"] = []
    rewritten._paths_read_in_place = True
    return rewritten


def _refuse_multiplied_siblings(query: Any, rewrites: dict) -> None:
    """Raise ValueError when an aggregate over a path left in place sits beside another that its join repeats."""
    from .readable_text import readable

    aggregates = [node for node in _aggregates_of(query.projections) if id(node) not in rewrites]
    if len(aggregates) < 2:
        return
    for aggregate in aggregates:
        if not _is_plain_aggregate(aggregate) or len(aggregate.__dict__.get("_filters", None) or ()) > 0:
            continue
        shared, private = _shared_and_private(query, aggregate)
        root, _ = _fanning_root(aggregate, private, shared)
        if root is None:
            continue
        for other in aggregates:
            # Over the rows of the path's entity, the sibling meets each of them once per value the path reaches.
            reads_root = any(variable is root for variable in _variables(_own_parts(other)))
            if other is not aggregate and reads_root and _moved_by_repeats(other):
                raise ValueError(_MULTIPLIED_MESSAGE.format(fanning=readable(aggregate), root=readable(root),
                                                            other=readable(other)))


def _moved_by_repeats(node: Any) -> bool:
    """Whether repeating the rows an aggregate reads changes its value (a count of entities counts each once)."""
    if type(node).__name__ != "AggregateExpression" or str(node.func).upper() in _BLIND_TO_REPEATS:
        return False
    if len(node.__dict__.get("_filters", None) or ()) > 0:
        return False  # computed over rows of its own
    counted = node.__dict__.get("arg")
    return not (str(node.func).upper() == "COUNT" and _is_reference(counted))


def _is_whole_aggregate(projection: Any) -> bool:
    node = _unaliased(projection)
    return type(node).__name__ == "AggregateExpression" and len(node._per) == 0


class _SideBySide:
    """Aggregates over the whole query, each answered by the query of its filters selecting it alone, the one-row
    answers side by side in one statement: the rows a path gives one aggregate reach no other."""

    def __init__(self, query: Any) -> None:
        self.query = query

    def _part(self, projection: Any) -> Any:
        from .query import Query

        part = Query(self.query.model, list(self.query.filters)).select(projection)
        if getattr(self.query, "_allow_cross_join", False) is True:
            part._allow_cross_join = True
        rewritten = _whole_aggregate_over_its_conditions(part)
        part = part if rewritten is None else rewritten
        part._paths_read_in_place = True
        return part

    def to_sql(self) -> str:
        from .loader_helpers import quote_identifier

        parts = [f"({self._part(projection).to_sql()}) AS {quote_identifier(f'_path_part_{position}')}"
                 for position, projection in enumerate(self.query.projections)]
        return "SELECT * FROM " + " CROSS JOIN ".join(parts)

    def to_df(self, params: Any = None) -> Any:
        from .query_aggregate_split import _params_referenced_in_sql
        from .query_materialize import run_split_statement

        sql = self.to_sql()
        return run_split_statement(self.query, sql, _params_referenced_in_sql(sql, params))


def _names_as_written(query: Any) -> Any:
    """The names the query's columns get as written, or None when it does not compile on its own; kept in the plan
    cache per query shape while the catalog holds the model as it is."""
    from .compiler.main import catalog_in_sync, plan_cache_key, plan_cache_of

    try:
        key = (_NAMES_TAG, plan_cache_key(query)) if catalog_in_sync(query.model) else None
    except Exception:
        key = None
    kept = None if key is None else plan_cache_of(query.model).get(key)
    if kept is not None:
        return kept["names"]
    names = _described_names(query)
    if key is not None and names is not None and catalog_in_sync(query.model):
        plan_cache_of(query.model)[key] = {"names": names}
    return names


def _described_names(query: Any) -> Any:
    from .query import Query
    from .result_names import user_column_names

    written = Query(query.model, list(query.filters)).select(*query.projections)
    written._paths_read_in_place = True
    try:
        described = query.model.con.execute("DESCRIBE " + written.to_sql()).fetchall()
    except Exception:
        return None
    names = user_column_names([row[0] for row in described])
    return names if len(names) == len(query.projections) else None


def paths_read_per_aggregate(query: Any) -> Any:
    """The query that answers ``query`` with each aggregate over a path computed over its own copy of the entity the
    path starts at, or None when no aggregate needs it. ``query`` is never changed; the caller holds the statement
    lock."""
    from .link_counts import links_counted_through_targets

    if not _takes(query):
        return None
    counted = links_counted_through_targets(query)
    rewritten = _paths_read_per_aggregate(query if counted is None else counted, query)
    if rewritten is None and counted is not None:
        counted._paths_read_in_place = True
        return counted
    return rewritten


def _paths_read_per_aggregate(query: Any, written: Any) -> Any:
    """As `paths_read_per_aggregate` for ``query``, its columns named as ``written`` names them."""
    rewrites = _rewrites(query)
    _refuse_multiplied_siblings(query, rewrites)
    if len(rewrites) == 0:
        rewritten = _whole_aggregate_over_its_conditions(query)
        return _link_tests_as_filters(query) if rewritten is None else rewritten
    in_filters = any(id(aggregate) in rewrites for aggregate in _aggregates_of(query.filters))
    if not in_filters and all(_is_whole_aggregate(projection) for projection in query.projections):
        return _SideBySide(query)
    memo = _keeping_references([*query.filters, *query.projections], dict(rewrites))
    rewritten = clone_with_aggregates_replaced(query, memo, rewrites, _names_as_written(written))
    rewritten._paths_read_in_place = True
    return rewritten


def _link_tests_as_filters(query: Any) -> Any:
    """The query whose filters also hold the `.where(...)` conditions of its one aggregate over the whole query when
    they test links (`where(e.id > 0).select(count(e).where(e.dept))`), or None. Such an aggregate is one value over
    the rows the query and its conditions keep; its argument and conditions must read only references the query's
    filters read (an existence test reads its own besides)."""
    from .compiler.utils import extract_variables_outside
    from .path_aggregate_rows import tests_links

    aggregates = _aggregates_of(query.projections)
    if len(query.filters) == 0 or len(query.projections) != 1 or len(aggregates) == 0:
        return None
    aggregate = _unaliased(query.projections[0])
    if not _is_plain_aggregate(aggregate) or len(aggregate._per) > 0:
        return None
    conditions = list(getattr(aggregate, "_filters", None) or [])
    testing, existence = tests_links(conditions)
    if len(conditions) == 0 or not testing:
        return None
    in_filters: set = set()
    extract_variables_outside(list(query.filters), [], in_filters)
    read: set = set()
    extract_variables_outside([*conditions, *([] if aggregate.arg is None else [aggregate.arg])], existence, read)
    if any(variable not in in_filters for variable in read):
        return None
    return _conditions_moved_to_filters(query, aggregate)
