"""Concept variables a query reads only under `not_` or `|` are bound where they are read, not by the query's rows.

`where(not_(p.member_of.title == "a"))` asks for the people who are members of no club titled "a": the club that
the path reaches inside the negation is a variable of the negation alone (NOT EXISTS), not a row of the query that
the negation then filters, which would keep a member of "a" and "b" through "b", drop a person in no club and
repeat people. Under `|` alike: `(p.age > 6) | (p.member_of.title == "a")` keeps a person over 6 who is in no club.

For each concept variable (a reference, a path's end, a concept) whose every read lies in one filter of the query,
under a `not_` or a Boolean `|` there, the pass finds the smallest condition of that filter holding all of its
reads and replaces that condition by the existence test `exists(v).where(condition)`; the negation over it is then
written as NOT EXISTS. A variable read anywhere else (a projection, the grouping, another filter, an aggregate) keeps
its binding by the query's rows, as a variable read by a filter of its own does. The filters of aggregates and
existence tests are scoped the same way within them. An embedded query whose column only one such test reads, an
equality `key == u[i]`, is read the same way: the test becomes membership of the key in the column's values.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from ..node_search import node_field
from .prepass_walk import is_query, is_union


def scope_condition_variables(q: Any) -> None:
    """Bind, in the filters of ``q`` (and of its members, nested queries and aggregates), each concept variable read
    only under a negation or a disjunction where it is read."""
    if is_union(q):
        for member in q.queries:
            scope_condition_variables(member)
        return
    roots = list(q.projections) + list(getattr(q, "grouping", None) or [])
    q.filters = _scoped(q.filters, roots)
    _scope_aggregates(q.filters + roots, q.filters + roots)
    for nested in _nested_queries(q.filters + roots):
        scope_condition_variables(nested)


def _scope_aggregates(everything: list, nodes: list) -> None:
    """Scope the filters of the aggregates (and existence tests) in ``nodes``, and of those inside them, each
    against ``everything`` the query reads outside those filters: its argument and grouping too."""
    for aggregate in _aggregates(nodes):
        filters = list(aggregate._filters)
        if len(filters) > 0:
            # The rows the aggregate ranges over are its own, a union's too (which the walk of variables passes by).
            rows = _union_keys(aggregate.arg) if is_union(aggregate.arg) else {id(aggregate.arg)}
            aggregate._filters = _scoped(filters, everything, skipped=filters, bound=rows)
        _scope_aggregates(everything, list(aggregate._filters) + [aggregate.arg] + list(aggregate._per))


def _scoped(filters: list, outside_roots: list, skipped: list | None = None, bound: set | None = None) -> list:
    """``filters`` with each variable read only under a negation or disjunction of one of them bound there; the
    variables of ``bound`` (identities) are bound already."""
    conjuncts: list = []
    for entry in filters:
        _flatten("&", entry, conjuncts)
    if all(_connective(conjunct) is None for conjunct in conjuncts):
        # No negation or disjunction: every variable is read by a filter of its own.
        return filters
    outside = _variables(outside_roots, skipped or []) | _unions_counted(outside_roots, skipped or []) | (bound or set())
    leaves = [(index, leaf) for index, conjunct in enumerate(conjuncts) for leaf in _leaves_of(conjunct)]
    for _, leaf in leaves:
        for node in _opaque_nodes(leaf):
            outside.update(_variables([node], []))
    tie = _walk_ties([variable for _, leaf in leaves for variable in _leaf_variables(leaf).values()], outside_roots,
                     skipped or [])
    reads: dict = {}
    variables: dict = {}
    filter_of: dict = {}
    for index, leaf in leaves:
        for key, variable in _tied(_leaf_variables(leaf), tie).items():
            reads[key] = reads.get(key, 0) + 1
            variables[key] = variable
            filter_of.setdefault(key, set()).add(index)
    held = _ends_of_walks_held_outside(outside_roots, skipped or [])
    eligible = {key for key in variables
                if key not in outside and len(filter_of[key]) == 1 and _alias(variables[key]) not in held}
    single_unions = _unions_read_by_one_leaf(conjuncts, outside_roots)
    if len(eligible) == 0 and len(single_unions) == 0:
        return filters
    scope = _Scope(reads, eligible, variables, single_unions, tie)
    return [scope.rewrite(conjunct, guarded=False)[0] for conjunct in conjuncts]


def _is_walk(variable: Any) -> bool:
    return type(variable).__name__ in ("PathTraversal", "RpqPathResult")


def _walk_ends(variable: Any) -> list:
    """The references a walk binds to its rows: a path's start, end and node references, a path query's end."""
    from ..concept import ConceptReference

    kind = type(variable).__name__
    if kind == "PathTraversal":
        args = list(variable.pattern.args)
        ends = [args[0], args[-1]] if len(args) > 0 else []
        ends += list((variable.__dict__.get("_node_concept_refs") or {}).values())
    elif kind == "RpqPathResult":
        ends = [variable.query.end]
    else:
        return []
    return [end for end in ends if isinstance(end, ConceptReference)]


def _walk_ties(found: list, outside_roots: list, skipped: list) -> dict:
    """For each reference a walk among ``found`` binds and nothing outside reads: its alias -> the walk. A walk and
    the ends it binds are one variable: they are bound together, where all their reads are. Ends are told by alias:
    the walk's pattern holds the references the user wrote, the query a copy of them."""
    outside = {_alias(variable) for variable in _concept_variables(outside_roots, skipped).values()}
    tie = {}
    for variable in found:
        for end in _walk_ends(variable):
            if _alias(end) not in outside:
                tie[_alias(end)] = variable
    return tie


def _ends_of_walks_held_outside(outside_roots: list, skipped: list) -> set:
    """The aliases of the ends of the walks read outside the filters: the query's rows bind them to their walk."""
    return {_alias(end) for variable in _concept_variables(outside_roots, skipped).values()
            for end in _walk_ends(variable)}


def _alias(variable: Any) -> Any:
    alias = variable.__dict__.get("alias") if hasattr(variable, "__dict__") else None
    return str(alias) if alias is not None else None


def _tied(found: dict, tie: dict) -> dict:
    """``found`` (identity -> variable) with each end a walk binds read as that walk."""
    result: dict = {}
    for key, variable in found.items():
        walk = tie.get(_alias(variable)) if not _is_walk(variable) else None
        if walk is None:
            result.setdefault(key, variable)
        else:
            result[id(walk)] = walk
    return result


def _union_keys(union: Any) -> set:
    """The identities a union's rows go by as a variable: the union, and the concept its rows were given once it was
    compiled."""
    from .cte_extraction import columns_alias

    concept = union.queries[0].model._concepts.get(columns_alias(union)) if len(union.queries) > 0 else None
    return {id(union)} | ({id(concept)} if concept is not None else set())


def _unions_counted(roots: list, skipped: list) -> set:
    """The identities of the unions ``roots`` read outside ``skipped``, as a whole too (`count(u)`), which the walk
    of variables passes by."""
    found: list = []
    seen = {id(node) for node in skipped}
    for root in roots:
        _search(root, is_union, found, seen)
    return {key for union in found for key in _union_keys(union)}


def _unions_read_by_one_leaf(conjuncts: list, outside_roots: list) -> set:
    """The identities of the embedded queries that one leaf condition reads and nothing else does."""
    readers: dict = {}
    for conjunct in conjuncts:
        for leaf in _leaves_of(conjunct):
            for key in _unions_read(leaf):
                readers[key] = readers.get(key, 0) + 1
    outside: set = set()
    for root in outside_roots:
        outside |= _unions_read(root)
    return {key for key, count in readers.items() if count == 1 and key not in outside}


def _unions_read(node: Any) -> set:
    from ..node_dispatch import is_exactly

    found: list = []
    _search(node, lambda n: is_exactly(n, "UnionColumnReference") or is_union(n), found)
    return {id(item.union_query) if is_exactly(item, "UnionColumnReference") else id(item) for item in found}


def _membership(leaf: Any, single_unions: set) -> Any:
    """`key == u[i]` as membership of the key in the values of u's column i, when nothing else reads u; None for any
    other leaf."""
    from ..expression import Expression
    from ..node_dispatch import is_exactly
    from .distinct_sets import column_values

    if not is_exactly(leaf, "Expression") or leaf.op not in ("=", "=="):
        return None
    for key, column in ((leaf.left, leaf.right), (leaf.right, leaf.left)):
        if is_exactly(column, "UnionColumnReference") and id(column.union_query) in single_unions:
            if id(column.union_query) not in _unions_read(key):
                return Expression(key, "in", column_values(column))
    return None


class _Scope:
    """One filter list's rewrite: how many leaves read each variable, and which variables may be bound inside."""

    def __init__(self, reads: dict, eligible: set, variables: dict, single_unions: set, tie: dict) -> None:
        self.reads = reads
        self.eligible = eligible
        self.variables = variables
        self.single_unions = single_unions
        self.tie = tie

    def rewrite(self, node: Any, guarded: bool) -> tuple:
        """``node`` with its scoped variables bound, and the number of its leaves that read each variable.

        ``guarded``: ``node`` stands under a negation or a disjunction of its filter.
        """
        from ..expression import NegatedExpression

        kind = _connective(node)
        if kind == "not":
            inner, counts = self.rewrite(node.expr, guarded=True)
            if inner is not node.expr:
                node = NegatedExpression(inner, strict_sql=node.__dict__.get("strict_sql", False))
            return node, counts
        if kind is None:
            counts = {key: 1 for key in _tied(_leaf_variables(node), self.tie)}
            if not guarded:
                return node, counts
            membership = _membership(node, self.single_unions)
            if membership is not None:
                # The union's rows are read by the membership test itself, not as rows of an existence test here.
                self.eligible.difference_update(set(counts) - set(_tied(_leaf_variables(membership), self.tie)))
                node = membership
            bound = self._grouped("&", [node], [counts])
            return (node if bound is None else bound), counts
        operands: list = []
        _flatten(kind, node, operands)
        parts = [self.rewrite(operand, guarded or kind == "|") for operand in operands]
        counts: dict = {}
        for _part, part_counts in parts:
            for key, count in part_counts.items():
                counts[key] = counts.get(key, 0) + count
        rewritten = self._grouped(kind, [part for part, _ in parts], [c for _, c in parts])
        if rewritten is None:
            unchanged = all(part is operand for (part, _), operand in zip(parts, operands))
            rewritten = node if unchanged else _combined(kind, [part for part, _ in parts])
        return rewritten, counts

    def _grouped(self, kind: str, operands: list, counts: list) -> Any:
        """The ``kind`` chain of ``operands`` with the operands holding every read of a variable (together with those
        that share another such variable with them) made one existence test; None when no variable's reads end here.
        """
        ending = [key for key in self.variables
                  if key in self.eligible and sum(part.get(key, 0) for part in counts) == self.reads[key]]
        if len(ending) == 0:
            return None
        self.eligible.difference_update(ending)
        groups: list = []
        for key in ending:
            indices = {i for i, part in enumerate(counts) if key in part}
            keys = [key]
            for joined in [group for group in groups if group[0] & indices]:
                groups.remove(joined)
                indices |= joined[0]
                keys += joined[1]
            groups.append((indices, keys))
        result = []
        for index, operand in enumerate(operands):
            group = next((g for g in groups if index in g[0]), None)
            if group is None:
                result.append(operand)
            elif index == min(group[0]):
                members = [operands[i] for i in sorted(group[0])]
                result.append(_existence(self.variables[group[1][0]], _combined(kind, members)))
        return _combined(kind, result)


def _existence(variable: Any, condition: Any) -> Any:
    from ..std.aggregates import exists

    return exists(variable).where(condition)


def _combined(kind: str, operands: list) -> Any:
    from ..expression import Expression

    combined = operands[0]
    for operand in operands[1:]:
        combined = Expression(combined, kind, operand)
    return combined


def _connective(node: Any) -> str | None:
    """"&", "|" or "not" for the nodes a condition is built of; None for a leaf condition."""
    from ..boolean_calls import is_condition
    from ..expression import Expression, NegatedExpression

    if isinstance(node, NegatedExpression):
        return "not"
    if type(node) is not Expression or not isinstance(node.op, str):
        return None
    if node.op == "&":
        return "&"
    if node.op == "|" and is_condition(node.left):
        return "|"
    return None


def conjuncts_of(filters: list) -> list:
    """The conditions ``filters`` hold together: each entry, its `&` taken apart; a condition under `|` or a
    negation stays inside its connective."""
    out: list = []
    for entry in filters:
        _flatten("&", entry, out)
    return out


def _flatten(op: str, node: Any, out: list) -> None:
    if _connective(node) == op:
        _flatten(op, node.left, out)
        _flatten(op, node.right, out)
    else:
        out.append(node)


def _leaves_of(node: Any) -> list:
    kind = _connective(node)
    if kind is None:
        return [node]
    if kind == "not":
        return _leaves_of(node.expr)
    return _leaves_of(node.left) + _leaves_of(node.right)


def _is_opaque(node: Any) -> bool:
    """Nodes that bind variables of their own or read whole groups: aggregates, existence tests, windows, ranks."""
    from .utils import is_aggregate_or_window_shaped

    return is_aggregate_or_window_shaped(node)


def _opaque_nodes(node: Any) -> list:
    found: list = []
    _search(node, _is_opaque, found)
    return found


def _aggregates(roots: list) -> list:
    from ..aggregate_expression import AggregateExpression

    found: list = []
    for root in roots:
        _search(root, lambda n: type(n) is AggregateExpression, found)
    return found


def _nested_queries(roots: list) -> list:
    found: list = []
    for root in roots:
        _search(root, lambda n: is_query(n) or is_union(n), found)
    return found


_SEARCHED_FIELDS = ("left", "right", "expr", "arg", "args", "exprs", "_filters", "_per", "query", "union_query")


def nodes_passing(roots: list, test: Any) -> list:
    """The nodes under ``roots`` that pass ``test``, each once, not looking below one that does nor into a query."""
    found: list = []
    seen: set = set()
    for root in roots:
        _search(root, test, found, seen)
    return found


def _search(node: Any, test: Any, found: list, seen: set | None = None) -> None:
    """Collect the nodes under ``node`` that pass ``test``, not looking below one that does."""
    seen = set() if seen is None else seen
    if node is None or id(node) in seen:
        return
    seen.add(id(node))
    if test(node):
        found.append(node)
        return
    if is_query(node) or is_union(node):
        return
    for name in _SEARCHED_FIELDS:
        value = node_field(node, name)
        for item in value if isinstance(value, (list, tuple)) else (value,):
            if isinstance(item, list):
                for element in item:
                    _search(element, test, found, seen)
            elif item is not None and hasattr(item, "__dict__"):
                _search(item, test, found, seen)


def _variables(roots: list, skipped: list) -> set:
    """The identities of the concept variables ``roots`` read, without looking into ``skipped``."""
    return set(_concept_variables(roots, skipped))


def _leaf_variables(leaf: Any) -> dict:
    """The concept variables a leaf condition reads outside its aggregates, windows and existence tests."""
    return _concept_variables([leaf], _opaque_nodes(leaf))


def _concept_variables(roots: list, skipped: list) -> dict:
    from ..concept import Concept, ConceptReference
    from .ast_var_set import _OrderedVarSet
    from .utils import extract_variables_outside

    found = _OrderedVarSet()
    extract_variables_outside(roots, skipped, found)
    variables = {}
    for value in found:
        concept = value.__dict__.get("concept") if isinstance(value, ConceptReference) else value
        # Variables over rows the query could test for existence: a concept's table, a frame's rows, a union's rows
        # (the union itself, or the concept its rows were given once it was compiled).
        over_rows = isinstance(concept, Concept) and (concept.__dict__.get("_synced", True) is True
                                                      or concept.__dict__.get("_is_cte_backed", False) is True)
        if over_rows or is_exactly(value, "DataFrameWrapper") or is_union(value) or _is_walk(value):
            variables[id(value)] = value
    return variables
