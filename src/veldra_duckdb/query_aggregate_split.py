"""Per-grouped aggregates over unrelated concepts, answered by one sub-query per block and one statement joining them.

One SQL statement would join the aggregates' independent one-to-many relations and multiply each aggregate by the
others' row counts. The concepts that the query relates to one another, the grouping key aside (through an aggregate's
argument and conditions, or a filter of the query), form one block; each block's aggregates run in a sub-query of its
own, grouped by the shared key, and one statement joins the sub-queries on the key columns. A key that a block does
not reach gets that block's aggregates over no rows (0 for a count, NULL for a sum). Scalar aggregates run over their
own block and are broadcast. `to_df` runs that statement and `to_sql` returns it; any other shape is declined.
"""

from __future__ import annotations

import re
from typing import Any

from .loader_helpers import quote_identifier

_STRING_LITERAL = re.compile(r"'(?:[^']|'')*'")
# The plan-cache entries holding a split query's one statement are keyed by this tag and the query's own key.
_STATEMENT_TAG = "block split statement"

# The aggregates the split answers, and the SQL of each one's value over no rows (None where it is NULL): a key that
# one block does not reach takes these values, as a correlated subquery over no rows would give.
_VALUE_OVER_NO_ROWS = {
    "COUNT": "0", "APPROX_COUNT_DISTINCT": None, "ENTROPY": None, "SUM": None, "MIN": None, "MAX": None, "AVG": None,
    "PRODUCT": None, "STDDEV_SAMP": None, "STDDEV_POP": None, "VAR_SAMP": None, "VAR_POP": None, "MEDIAN": None,
    "MODE": None, "STRING_JOIN": None,
}  # fmt: skip


def _is_aggregate_projection(proj: Any, agg_ids: set) -> bool:
    """Whether a top-level item is one of the listed aggregates, directly or under any number of aliases."""
    from .aggregate_expression import AggregateExpression
    from .expression_nodes import AliasedExpression

    if type(proj) is AggregateExpression:
        return id(proj) in agg_ids
    if isinstance(proj, AliasedExpression):
        return _is_aggregate_projection(proj.expr, agg_ids)
    return False


def _identity_names(concept: Any) -> tuple:
    identify_by = getattr(concept, "identify_by", None)
    if identify_by is None or len(identify_by) == 0:
        return ()
    return tuple(sorted(identify_by.keys()))


def _per_key_signature(per_args: list) -> tuple:
    """A structural key of grouping arguments: a concept and its single identity column give the same key."""
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .member_reference import PropertyReference

    keys = []
    for argument in per_args:
        concept = None
        if isinstance(argument, ConceptReference):
            concept = argument.concept
        elif isinstance(argument, Concept):
            concept = argument
        if concept is not None:
            keys.append(("concept", id(concept), _identity_names(concept)))
        elif isinstance(argument, PropertyReference):
            owner = argument.concept_ref
            if isinstance(owner, ConceptReference):
                owner = owner.concept
            names = _identity_names(owner)
            if len(names) == 1 and argument.name == names[0]:
                keys.append(("concept", id(owner), names))
            else:
                keys.append(("prop", id(owner), argument.name))
        else:
            keys.append(("raw", id(argument)))
    return tuple(keys)


def _collect_aliases(exprs: list) -> dict:
    """Identity of each aliased top-level item (one level into a distinct projection) -> its alias name."""
    from .expression_nodes import AliasedExpression, DistinctExpression

    aliases: dict = {}
    for item in exprs:
        if isinstance(item, AliasedExpression):
            aliases[id(item)] = item.alias_name
        elif isinstance(item, DistinctExpression):
            for inner in item.exprs:
                if isinstance(inner, AliasedExpression):
                    aliases[id(inner)] = inner.alias_name
    return aliases


def _params_referenced_in_sql(sql: str, params: Any) -> Any:
    """The entries of ``params`` whose `$name` placeholder appears in ``sql`` outside string literals."""
    if params is None or len(params) == 0:
        return params
    text = _STRING_LITERAL.sub("", sql)
    return {
        key: value for key, value in params.items()
        if re.search(r"\$" + re.escape(str(key)) + r"(?!\w)", text) is not None
    }


def _variable_ids(nodes: list) -> set:
    from .compiler.utils import extract_variables

    found: set = set()
    for node in nodes:
        extract_variables(node, found)
    return {id(variable) for variable in found}


def _unaliased(node: Any) -> Any:
    from .expression_nodes import AliasedExpression

    while isinstance(node, AliasedExpression):
        node = node.expr
    return node


def _aggregates_or_windows(node: Any) -> bool:
    """Whether ``node`` or anything below it aggregates, ranks or limits (the arms of a case chain included)."""
    from .compiler.utils import is_aggregate_or_window_shaped
    from .node_dispatch import is_exactly
    from .node_search import tree_contains

    def test(candidate: Any) -> bool:
        if is_aggregate_or_window_shaped(candidate):
            return True
        return is_exactly(candidate, "_CaseChain") and any(tree_contains(arm, test) for arm in candidate.arms)

    return tree_contains(node, test)


class _Blocks:
    """Union-find over variable identities: the variables that the query relates to one another form one block."""

    def __init__(self) -> None:
        self.parent: dict = {}

    def root(self, key: int) -> int:
        self.parent.setdefault(key, key)
        while self.parent[key] != key:
            key = self.parent[key]
        return key

    def join(self, keys: Any) -> None:
        keys = list(keys)
        for key in keys[1:]:
            first, other = self.root(keys[0]), self.root(key)
            if first != other:
                self.parent[other] = first

    def root_of(self, keys: Any) -> Any:
        """The block of a set of related identities, or None for an empty set."""
        for key in keys:
            return self.root(key)
        return None


class _Aggregate:
    """One aggregate item of the query: its node, its block and the column names it gets."""

    def __init__(self, node: Any, internal: str, name: str, block: Any) -> None:
        self.node = node
        self.internal = internal
        self.name = name
        self.block = block
        self.filters: list = []


class _Shape:
    """What the shape tests learn about an accepted query."""

    def __init__(self, was_distinct: bool) -> None:
        self.was_distinct = was_distinct
        self.columns: list = []  # (kind, detail) in top-level order: ("key", index into keys) or (kind, _Aggregate)
        self.keys: list = []  # (expression, internal name, output name)
        self.hidden_keys: list = []  # (expression, internal name): grouping columns no key projection stands for
        self.clusters: list = []  # (block, [grouped _Aggregate], [filters]): the blocks forming rows first
        self.row_blocks = 0
        self.scalars: list = []  # _Aggregate
        # (expression, internal name) of the grouping entity's identity when the key columns are read after
        # grouping, from that entity's own row; empty when the blocks group by the key columns themselves.
        self.identity: list = []
        # With the identity: per block (the member read standing for the key, its filters), when every block meets
        # the entity through a foreign key of its own and reads nothing else of it; then the filters over the entity
        # alone, which the key rows apply.
        self.unjoined: Any = None


class _Relations:
    """The blocks of one query: its variables related through filters and aggregates, the grouping key aside."""

    def __init__(self, query: Any, aggregate_items: list, key_ids: set) -> None:
        self.key_ids = key_ids
        self.blocks = _Blocks()
        self.subject_of = {id(node): frozenset(_variable_ids([node]) - key_ids) for _, node in aggregate_items}
        for subject in self.subject_of.values():
            self.blocks.join(subject)
        self.filter_ids = [_variable_ids([condition]) - key_ids for condition in query.filters]
        for ids in self.filter_ids:
            self.blocks.join(ids)

    def block_of(self, node: Any) -> Any:
        return self.blocks.root_of(self.subject_of[id(node)])


def _aggregate_items(top_level: list) -> list:
    """(item, aggregate node) for each top-level item that is an aggregate under at most one alias."""
    from .aggregate_expression import AggregateExpression
    from .expression_nodes import AliasedExpression

    found = []
    for item in top_level:
        node = item.expr if isinstance(item, AliasedExpression) else item
        if type(node) is AggregateExpression:
            found.append((item, node))
    return found


def _shared_key(grouped: list) -> Any:
    """The variable identities of the grouping key every grouped aggregate shares, or None."""
    signature = _per_key_signature(grouped[0][1]._per)
    if any(_per_key_signature(node._per) != signature for _, node in grouped[1:]):
        return None
    key_ids = _variable_ids(list(grouped[0][1]._per))
    if any(_variable_ids(list(node._per)) != key_ids for _, node in grouped[1:]):
        return None
    return key_ids


def _analyse(query: Any) -> Any:
    """The accepted shape, or None to decline."""
    from .expression_nodes import DistinctExpression

    grouping = getattr(query, "grouping", None)
    if (grouping is not None and len(grouping) > 0) or getattr(query, "_is_rollup", False) is True:
        return None
    projections = list(query.projections)
    shape = _Shape(len(projections) == 1 and isinstance(projections[0], DistinctExpression))
    top_level = list(projections[0].exprs) if shape.was_distinct else projections
    aggregate_items = _aggregate_items(top_level)
    grouped = [(item, node) for item, node in aggregate_items if len(node._per) > 0]
    if len(grouped) < 2 or not all(str(node.func).upper() in _VALUE_OVER_NO_ROWS for _, node in aggregate_items):
        return None
    # A condition on an aggregate, a rank or a top-k cut restricts the keys of every block at once.
    if any(_aggregates_or_windows(condition) for condition in query.filters):
        return None
    key_ids = _shared_key(grouped)
    if key_ids is None:
        return None
    relations = _Relations(query, aggregate_items, key_ids)

    cluster_blocks: list = []
    for _, node in grouped:
        block = relations.block_of(node)
        if block is not None and block not in cluster_blocks:
            cluster_blocks.append(block)
    row_blocks = _blocks_forming_rows(query, grouped, relations)
    if len(row_blocks) < 2:
        return None
    # The blocks the query's filters tie to the key come first: their keys are the rows; the others only add values.
    cluster_blocks = ([block for block in cluster_blocks if block in row_blocks]
                      + [block for block in cluster_blocks if block not in row_blocks])
    shape.row_blocks = len(row_blocks)

    agg_ids = {id(node) for _, node in aggregate_items}
    key_items = [item for item in top_level if not _is_aggregate_projection(item, agg_ids)]
    scalar_blocks = [relations.block_of(node) for _, node in aggregate_items if len(node._per) == 0]
    if len(key_items) == 0 or None in scalar_blocks:
        return None
    aggregate_blocks = set(cluster_blocks) | set(scalar_blocks)
    for item in key_items:
        expression = _unaliased(item)
        if _aggregates_or_windows(expression):
            return None
        if any(relations.blocks.root(key) in aggregate_blocks for key in _variable_ids([expression]) - key_ids):
            return None
    hidden = _hidden_keys(grouped[0][1]._per, key_items, key_ids)
    if hidden is None:
        return None
    shape.hidden_keys = [(expression, f"_split_per_{index}") for index, expression in enumerate(hidden)]

    clusters = _lay_out_columns(shape, top_level, key_items, relations, cluster_blocks)
    if not shape.was_distinct:
        identity = _identity_reading_keys(grouped[0][1]._per, key_items)
        shape.identity = [(expression, f"_split_id_{index}") for index, expression in enumerate(identity)]
    for block in cluster_blocks:
        shape.clusters.append((block, clusters[block], _filters_of_block(query, relations, block, aggregate_blocks)))
    for aggregate in shape.scalars:
        filters = _filters_of_scalar(query, relations, aggregate.block, cluster_blocks, aggregate_blocks)
        if filters is None:
            return None
        aggregate.filters = filters
    if len(shape.identity) == 1:
        shape.unjoined = _unjoined_blocks(shape, key_ids)
    return shape


def _link_to_key(condition: Any, entity: Any) -> Any:
    """The member read `x.m` when ``condition`` ties a reference x to ``entity`` through m, a property to the
    entity's concept that x's table keeps in a foreign key (`x.m == entity`, `entity == x.m`, `x.m(entity)`); else
    None."""
    from .concept_helpers import ConceptReference
    from .member_reference import PropertyReference
    from .node_dispatch import is_exactly

    read = None
    if is_exactly(condition, "PropertyReferenceCall") and condition.target is entity:
        read = condition.prop_ref
    elif is_exactly(condition, "Expression") and condition.op in ("=", "=="):
        read = condition.left if condition.right is entity else condition.right if condition.left is entity else None
    if not isinstance(read, PropertyReference):
        return None
    source = read.__dict__.get("concept_ref")
    if not isinstance(source, ConceptReference) or source.__dict__.get("relationship_path") is not None:
        return None
    member = read.__dict__.get("prop_obj")
    if not (is_exactly(member, "Property") and member.is_concept_to_concept and member.definition is None
            and is_exactly(getattr(member, "mapped_to", None), "ForeignKey")):
        return None
    return read if member.target_concept_name == entity.concept._concept_name else None


def _unjoined_blocks(shape: _Shape, key_ids: set) -> Any:
    """`_Shape.unjoined` of an accepted shape grouped by one identity column, or None."""
    entity = shape.identity[0][0].__dict__["concept_ref"]
    blocks, alone_filters = [], None
    for _, aggregates, filters in shape.clusters:
        links = [(condition, _link_to_key(condition, entity)) for condition in filters]
        links = [(condition, read) for condition, read in links if read is not None]
        if len(links) != 1:
            return None
        link, read = links[0]
        others = [condition for condition in filters if condition is not link]
        alone = [condition for condition in others if _variable_ids([condition]) <= key_ids]
        rest = [condition for condition in others if not _variable_ids([condition]) <= key_ids]
        if any(len(_variable_ids([condition]) & key_ids) > 0 for condition in rest):
            return None
        for aggregate in aggregates:
            node = aggregate.node
            parts = [part for part in [node.arg, *node._filters] if part is not None]
            if len(node._per) != 1 or node._per[0] is not entity or len(_variable_ids(parts) & key_ids) > 0:
                return None
        if alone_filters is None:
            alone_filters = alone
        elif [id(condition) for condition in alone] != [id(condition) for condition in alone_filters]:
            return None
        blocks.append((read, rest))
    return blocks, alone_filters or []


def _lay_out_columns(shape: _Shape, top_level: list, key_items: list, relations: _Relations,
                     cluster_blocks: list) -> dict:
    """Name every top-level item's column in ``shape`` (its alias, else its kind and place) and gather the grouped
    aggregates by block; returns block -> [grouped _Aggregate]."""
    from .expression_nodes import AliasedExpression

    aliases = _collect_aliases(top_level)
    key_item_ids = {id(item) for item in key_items}
    clusters: dict = {block: [] for block in cluster_blocks}
    counts = {"key": 0, "grouped": 0, "scalar": 0}
    for item in top_level:
        node = item.expr if isinstance(item, AliasedExpression) else item
        if id(item) in key_item_ids:
            kind = "key"
        else:
            kind = "grouped" if len(node._per) > 0 else "scalar"
        index = counts[kind]
        counts[kind] += 1
        internal = f"_split_{'agg' if kind == 'grouped' else kind}_{index}"
        name = aliases.get(id(item), internal)
        if kind == "key":
            shape.keys.append((_unaliased(item), internal, name))
            shape.columns.append((kind, len(shape.keys) - 1))
            continue
        aggregate = _Aggregate(node, internal, name, relations.block_of(node))
        if kind == "grouped":
            # An aggregate over the key alone goes with the first block, as it would in one statement.
            clusters[aggregate.block if aggregate.block is not None else cluster_blocks[0]].append(aggregate)
        else:
            shape.scalars.append(aggregate)
        shape.columns.append((kind, aggregate))
    return clusters


def _filters_of_block(query: Any, relations: _Relations, block: Any, aggregate_blocks: set) -> list:
    """The filters a block's sub-query keeps: those over the key alone, over the block, or over concepts that no
    aggregate reads (they restrict the key in one statement too)."""
    kept = []
    for condition, ids in zip(query.filters, relations.filter_ids):
        owner = relations.blocks.root_of(ids)
        if owner is None or owner == block or owner not in aggregate_blocks:
            kept.append(condition)
    return kept


def _filters_of_scalar(query: Any, relations: _Relations, block: Any, cluster_blocks: list,
                       aggregate_blocks: set) -> Any:
    """The filters of a scalar aggregate's query: its block's, or None when its block is one of its own that the
    query ties to the key (it then has no single value to broadcast)."""
    if block in cluster_blocks:
        return _filters_of_block(query, relations, block, aggregate_blocks)
    own = [condition for condition, ids in zip(query.filters, relations.filter_ids)
           if len(ids) > 0 and relations.blocks.root_of(ids) == block]
    if any(len(_variable_ids([condition]) & relations.key_ids) > 0 for condition in own):
        return None
    return own


def _identity_reading_keys(per_args: list, key_items: list) -> list:
    """The identity members of the one grouping entity when every key item is that entity or a plain value member
    of its own row (`d.dname` beside `.per(d)`): grouped by the identity alone, each block is cheaper, and the key
    columns, which the identity determines, are read once per group. Empty for any other key."""
    from .concept_helpers import ConceptReference
    from .member_reference import PropertyReference
    from .node_dispatch import is_exactly

    if len(per_args) != 1 or not isinstance(per_args[0], ConceptReference):
        return []
    entity = per_args[0]
    names = list(getattr(entity.concept, "identify_by", None) or ())
    if len(names) == 0:
        return []
    for item in key_items:
        expression = _unaliased(item)
        if expression is entity:
            continue
        if not isinstance(expression, PropertyReference) or expression.__dict__.get("concept_ref") is not entity:
            return []
        member = expression.__dict__.get("prop_obj")
        plain = (is_exactly(member, "Property") and not member.is_concept_to_concept
                 and len(member.extra_primitive_roles) == 0 and member.definition is None
                 and getattr(member, "mapped_to", None) is None)
        if not plain:
            return []
    return [getattr(entity, name) for name in names]


def _hidden_keys(per_args: list, key_items: list, key_ids: set) -> Any:
    """The grouping columns that no key projection stands for (two groups could otherwise share a key row), or None
    when a grouping concept has no identity columns to stand for it."""
    from .concept import Concept
    from .concept_helpers import ConceptReference

    covered = [_per_key_signature([_unaliased(item)]) for item in key_items
               if _variable_ids([_unaliased(item)]) <= key_ids]
    hidden = []
    for argument in per_args:
        if _per_key_signature([argument]) in covered:
            continue
        if isinstance(argument, (Concept, ConceptReference)):
            concept = argument.concept if isinstance(argument, ConceptReference) else argument
            names = list(getattr(concept, "identify_by", None) or ())
            if len(names) == 0:
                return None
            hidden.extend(getattr(argument, name) for name in names)
        else:
            hidden.append(argument)
    return hidden


def _blocks_forming_rows(query: Any, grouped: list, relations: _Relations) -> set:
    """The blocks holding an aggregate whose subjects the query itself ranges over.

    An aggregate with a `.where(...)` of its own whose subjects only it reads (in its argument and that `.where(...)`)
    has a value for every key, which the engine computes over those subjects alone: it multiplies no other aggregate
    and adds no key. Only two or more blocks whose subjects the query ranges over need sub-queries of their own, and
    their keys are the result's rows.
    """
    from .compiler.utils import extract_variables_outside

    forming = set()
    for _, node in grouped:
        subjects = relations.subject_of[id(node)]
        if len(subjects) == 0:
            continue
        own_filters = getattr(node, "_filters", None)
        outside: set = set()
        extract_variables_outside([*query.filters, *query.projections], [node], outside)
        if own_filters is None or len(own_filters) == 0 or len(subjects & {id(v) for v in outside}) > 0:
            forming.add(relations.blocks.root_of(subjects))
    return forming


def _sub_queries(query: Any, shape: _Shape) -> tuple:
    """(one query per block, one query per scalar aggregate), each projecting under the split's internal names."""
    from .expression_nodes import AliasedExpression, DistinctExpression
    from .query import Query

    if len(shape.identity) > 0:
        keys = [AliasedExpression(expression, internal) for expression, internal in shape.identity]
    else:
        keys = [AliasedExpression(expression, internal) for expression, internal, _ in shape.keys]
        keys += [AliasedExpression(expression, internal) for expression, internal in shape.hidden_keys]
    per_block = []
    for index, (_, aggregates, filters) in enumerate(shape.clusters):
        projections = keys + [AliasedExpression(aggregate.node, aggregate.internal) for aggregate in aggregates]
        if shape.unjoined is not None:
            # Grouped by the block's own foreign key: the entity's table is read once, by the key rows.
            read, filters = shape.unjoined[0][index]
            projections = [AliasedExpression(read, shape.identity[0][1])]
            projections += [AliasedExpression(_grouped_by(aggregate.node, read), aggregate.internal)
                            for aggregate in aggregates]
        sub_query = Query(query.model, filters)
        if shape.was_distinct:
            sub_query.select(DistinctExpression(projections))
        else:
            sub_query.select(*projections)
        per_block.append(sub_query)
    scalars = [Query(query.model, aggregate.filters).select(AliasedExpression(aggregate.node, aggregate.internal))
               for aggregate in shape.scalars]
    return per_block, scalars


def _grouped_by(node: Any, key: Any) -> Any:
    """A copy of the aggregate ``node`` grouped by ``key`` instead of its own keys."""
    import copy

    twin = copy.copy(node)
    twin._per = [key]
    return twin


def _key_rows(query: Any, shape: _Shape) -> Any:
    """The query reading the key columns of each grouping entity by its identity, or None when the blocks group
    by the key columns themselves."""
    from .expression_nodes import AliasedExpression
    from .query import Query

    if len(shape.identity) == 0:
        return None
    columns = [AliasedExpression(expression, internal) for expression, internal in shape.identity]
    columns += [AliasedExpression(expression, internal) for expression, internal, _ in shape.keys]
    filters = [] if shape.unjoined is None else list(shape.unjoined[1])
    return Query(query.model, filters).select(*columns)


def _value_or_default(column: str, node: Any) -> str:
    fill = _VALUE_OVER_NO_ROWS[str(node.func).upper()]
    return column if fill is None else f"COALESCE({column}, {fill})"


def _statement(shape: _Shape, block_sql: list, scalar_sql: list, key_sql: Any = None) -> str:
    """One statement that full-joins the blocks' rows on the key columns (or on the grouping entity's identity,
    then reading the key columns of its row from ``key_sql``) and reads the scalars once each."""
    tables = [quote_identifier(f"_split_{index}") for index in range(len(block_sql))]
    if key_sql is not None:
        join_columns = [internal for _, internal in shape.identity]
    else:
        join_columns = [internal for _, internal, _ in shape.keys] + [internal for _, internal in shape.hidden_keys]

    def merged(column: str, count: int) -> str:
        parts = [f"{table}.{quote_identifier(column)}" for table in tables[:count]]
        return parts[0] if len(parts) == 1 else "COALESCE(" + ", ".join(parts) + ")"

    source = f"(\n{block_sql[0]}\n) AS {tables[0]}"
    for index in range(1, len(block_sql)):
        forms_rows = index < shape.row_blocks
        on = " AND ".join(
            f"{merged(column, min(index, shape.row_blocks))} IS NOT DISTINCT FROM {tables[index]}."
            f"{quote_identifier(column)}"
            for column in join_columns
        )
        join = "FULL OUTER JOIN" if forms_rows else "LEFT JOIN"
        source += f" {join} (\n{block_sql[index]}\n) AS {tables[index]} ON {on}"
    keys_table = quote_identifier("_split_keys")
    if key_sql is not None:
        on = " AND ".join(f"{merged(column, shape.row_blocks)} IS NOT DISTINCT FROM {keys_table}."
                          f"{quote_identifier(column)}" for column in join_columns)
        # Blocks grouped by their own foreign keys meet only the entities the key rows hold.
        join = "LEFT JOIN" if shape.unjoined is None else "JOIN"
        source += f" {join} (\n{key_sql}\n) AS {keys_table} ON {on}"
    block_of = {}
    for index, (_, aggregates, _) in enumerate(shape.clusters):
        for aggregate in aggregates:
            block_of[id(aggregate)] = index
    scalar_text = {id(aggregate): sql for aggregate, sql in zip(shape.scalars, scalar_sql)}
    selected = []
    for kind, detail in shape.columns:
        if kind == "key":
            _, internal, name = shape.keys[detail]
            column = (f"{keys_table}.{quote_identifier(internal)}" if key_sql is not None
                      else merged(internal, shape.row_blocks))
            selected.append(f"{column} AS {quote_identifier(name)}")
            continue
        if kind == "grouped":
            column = f"{tables[block_of[id(detail)]]}.{quote_identifier(detail.internal)}"
        else:
            column = (f"(SELECT {quote_identifier(detail.internal)} FROM (\n{scalar_text[id(detail)]}\n) AS "
                      f"{quote_identifier('_split_scalar')} LIMIT 1)")
        selected.append(f"{_value_or_default(column, detail.node)} AS {quote_identifier(detail.name)}")
    head = "SELECT DISTINCT " if shape.was_distinct else "SELECT "
    return head + ", ".join(selected) + " FROM " + source


def multi_ref_aggregate_sql(query: Any) -> Any:
    """The one statement that answers ``query`` block by block, or None to decline. ``query`` is never changed.

    A declined query that the ordinary statement would answer with aggregates multiplied by another block's rows is
    refused (ValueError) instead."""
    from .compiler.main import _asserted_key_compile_count, plan_cache_of
    from .query_block_multiplication import refuse_multiplied_aggregates
    from .query_windows_beside_comparisons import refuse_windows_over_kept_rows
    from .split_column_names import name_columns_as_written

    shape = _analyse(query)
    if shape is None:
        refuse_multiplied_aggregates(query)
        refuse_windows_over_kept_rows(query)
        return None
    kept_key = _kept_statement_key(query)
    if kept_key is not None:
        kept = plan_cache_of(query.model).get(kept_key)
        if kept is not None:
            return kept["statement"]
        asserted_before = _asserted_key_compile_count(query.model)
    per_block, scalars = _sub_queries(query, shape)
    block_sql, scalar_sql = [sub.to_sql() for sub in per_block], [sub.to_sql() for sub in scalars]
    key_rows = _key_rows(query, shape)
    key_sql = None if key_rows is None else key_rows.to_sql()
    # The key columns are read by their own statement when the blocks group by identity: it tells the names apart too.
    name_columns_as_written(query, shape, block_sql + scalar_sql + [key_sql])
    statement = _statement(shape, block_sql, scalar_sql, key_sql)
    if kept_key is not None and _may_keep(query.model, asserted_before):
        plan_cache_of(query.model)[kept_key] = {"statement": statement}
    return statement


def _kept_statement_key(query: Any) -> Any:
    """The plan-cache key under which the split statement of ``query`` is kept, or None when it cannot be kept.

    The statement is made of the compiled SQL of the blocks' queries, which the plan cache keeps per query shape, so
    it is kept beside them under the query's own key and forgotten with them when the schema changes. A model that
    has link tables without a key reads them through their distinct rows, a rewrite that depends on its data: its
    statement is built anew each time."""
    from .compiler.link_sets import keyless_link_tables
    from .compiler.main import catalog_in_sync, plan_cache_key, plan_cache_of

    model = query.model
    if not catalog_in_sync(model):
        plan_cache_of(model).clear()
        return None
    if len(keyless_link_tables(model)) > 0:
        return None
    try:
        return (_STATEMENT_TAG, plan_cache_key(query))
    except Exception:
        return None


def _may_keep(model: Any, asserted_before: Any) -> bool:
    """Whether a statement just built may be kept: the catalog still holds the model as it is, and no block's compile
    rested on a merely asserted foreign key (those compiles are not kept either) nor left that unknown."""
    from .compiler.link_sets import keyless_link_tables
    from .compiler.main import _asserted_key_compile_count, catalog_in_sync

    if not catalog_in_sync(model) or len(keyless_link_tables(model)) > 0:
        return False
    asserted_after = _asserted_key_compile_count(model)
    return asserted_before is not None and asserted_after is not None and asserted_after == asserted_before


def split_multi_ref_aggregate_query(query: Any, params: Any = None) -> Any:
    """The frame answering ``query`` block by block, or None to decline. ``query`` is never changed."""
    from .query_materialize import run_split_statement

    sql = multi_ref_aggregate_sql(query)
    if sql is None:
        return None
    return run_split_statement(query, sql, _params_referenced_in_sql(sql, params))
