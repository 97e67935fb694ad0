"""Refusal of a query whose FROM items nothing relates (it would compile to a Cartesian product).

The FROM items' aliases are nodes of a union-find forest; each filter and projection joins every variable it
mentions. Items reached through a member path, endpoints bound by walks and concepts that a bare filter only tests
for presence are exempt; a group made only of variables inside ungrouped aggregates does not count.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Any

from ..node_dispatch import is_exactly
from .ast_fields import own_field
from .ast_var_set import _OrderedVarSet

_CARTESIAN_MESSAGE = (
    "vesk: {names} are all referenced in this query, but nothing relates them -- compiling this as-is would silently "
    "produce a Cartesian product (a comma-joined FROM with no connecting predicate). Add a where(...) condition "
    "relating them, e.g. where(ConceptA.some_fk == ConceptB)."
)


def _get_alias(value: Any) -> Any:
    from .utils import get_alias

    return get_alias(value)


@lru_cache(maxsize=1)
def _concept_classes() -> tuple[type, type]:
    from ..concept import Concept, ConceptReference

    return Concept, ConceptReference


def _walk(node: Any, visited: set, action: Any, single_fields: tuple, sequence_fields: tuple) -> None:
    """Depth-first, pre-order walk shared by the walkers; each node is entered once per top-level call."""
    if node is None or id(node) in visited:
        return
    visited.add(id(node))
    action(node)
    for name in single_fields:
        _walk(own_field(node, name), visited, action, single_fields, sequence_fields)
    for name in sequence_fields:
        for item in own_field(node, name) or ():
            if not isinstance(item, list):
                _walk(item, visited, action, single_fields, sequence_fields)


def _collect_relationship_call_kwarg_concepts(node: Any, found: list, visited: set | None = None) -> None:
    """Append the concepts and concept references passed as keyword options of relationship calls in ``node``."""
    from ..member_call import RelationshipCall

    classes = _concept_classes()
    visited = set() if visited is None else visited

    def action(item: Any) -> None:
        if isinstance(item, RelationshipCall):
            for value in (getattr(item.rel, "kwargs", None) or {}).values():
                if isinstance(value, classes):
                    found.append(value)
            for arg in item.args:
                _walk(arg, visited, action, ("expr", "left", "right"), ("exprs", "args"))

    _walk(node, visited, action, ("expr", "left", "right"), ("exprs", "args"))


def _path_traversals_in(node: Any, found: list | None = None, visited: set | None = None) -> list:
    """The traversals that node casts inside ``node`` came from, in walk order (``found`` extended and returned)."""
    found = [] if found is None else found
    visited = set() if visited is None else visited

    def action(item: Any) -> None:
        traversal = own_field(item, "traversal")
        if traversal is not None:
            found.append(traversal)

    _walk(node, visited, action, ("expr", "left", "right", "concept_ref", "arg"), ("exprs", "args", "children"))
    return found


def _collect_values_exprs(node: Any, sol_index_groups: dict, visited: set | None = None) -> None:
    """Group the problem variables of solver-value expressions in ``node`` by the identity of their solution index."""
    visited = set() if visited is None else visited

    def action(item: Any) -> None:
        if is_exactly(item, "ProblemVariableValuesExpression"):
            sol_index_groups.setdefault(id(item.sol_index), []).append(item.left)

    _walk(node, visited, action, ("expr", "left", "right"), ("exprs", "args"))


def _variables(*nodes: Any) -> _OrderedVarSet:
    from .utils import extract_variables

    found = _OrderedVarSet()
    for node in nodes:
        extract_variables(node, found)
    return found


def _display_name(item: Any) -> Any:
    concept_class, reference_class = _concept_classes()
    target = item.concept if isinstance(item, reference_class) else item
    name = own_field(target, "_concept_name")
    if name is not None and name != "":
        return name
    return _get_alias(target)


def check_relatedness(
    query: Any, filters: list, projections: list, concepts_list: list, has_false_filter: bool,
    rpq_bound_concepts: _OrderedVarSet, all_aggs: list,
) -> None:
    """Raise ValueError when the FROM items fall into two or more groups that nothing in the query relates."""
    if len(concepts_list) <= 1 or has_false_filter or getattr(query, "_allow_cross_join", False) is True:
        return
    classes = _concept_classes()
    expressions = list(filters) + list(projections)

    bare_filter_ids = {id(item) for item in filters if isinstance(item, classes)}
    referenced_elsewhere = set()
    for node in [item for item in filters if id(item) not in bare_filter_ids] + list(projections):
        referenced_elsewhere.update(_get_alias(v) for v in _variables(node) if isinstance(v, classes))
    presence_only_keys = {
        _get_alias(item) for item in filters
        if id(item) in bare_filter_ids and _get_alias(item) not in referenced_elsewhere
    }

    uncorrelated_agg_keys = set()
    for agg in all_aggs:
        if own_field(agg, "_per"):
            continue
        found = _variables(agg.arg, *(own_field(agg, "_filters") or ()))
        uncorrelated_agg_keys.update(_get_alias(v) for v in found if isinstance(v, classes))

    exempt = set(presence_only_keys)
    exempt.update(
        _get_alias(item) for item in concepts_list
        if isinstance(item, classes[1]) and own_field(item, "relationship_path") is not None
    )
    exempt.update(_get_alias(item) for item in rpq_bound_concepts if isinstance(item, classes))

    keys_by_concept = {id(item): _get_alias(item) for item in concepts_list}
    group_keys = {key for key in keys_by_concept.values() if key not in exempt}
    parent: dict = {key: key for key in group_keys}

    def find(key: Any) -> Any:
        while parent[key] != key:
            parent[key] = parent[parent[key]]
            key = parent[key]
        return key

    def union(a: Any, b: Any) -> None:
        root_a, root_b = find(a), find(b)
        if root_a != root_b:
            parent[root_a] = root_b

    def edge_key(value: Any) -> Any:
        key = keys_by_concept.get(id(value))
        return key if key is not None else ("aux", id(value))

    kept_alive = []
    for node in expressions:
        f_vars = _variables(node)
        kwarg_concepts: list = []
        _collect_relationship_call_kwarg_concepts(node, kwarg_concepts)
        f_vars.update(_path_traversals_in(node))
        kept_alive.append(f_vars)
        f_keys: list = []
        for value in f_vars:
            key = edge_key(value)
            if key not in f_keys:
                f_keys.append(key)
        # An option names its node set by alias; a cloned query holds a copy of the reference, not the same object.
        for value in kwarg_concepts:
            key = keys_by_concept.get(id(value), _get_alias(value))
            if key not in f_keys:
                f_keys.append(key)
        for key in f_keys:
            parent.setdefault(key, key)
        for key in f_keys[1:]:
            union(f_keys[0], key)

    for item in concepts_list:
        base_concept = own_field(item, "base_concept")
        if base_concept is None:
            continue
        ck, bk = keys_by_concept.get(id(item)), keys_by_concept.get(id(base_concept))
        if ck in group_keys and bk in group_keys:
            union(ck, bk)

    # A walk is joined to the endpoints it binds: whatever relates to an endpoint (a link, another walk binding
    # it) relates to the walk.
    from .ast_serializer_query_from import _walk_endpoints

    for item in concepts_list:
        walk_key = keys_by_concept.get(id(item))
        if walk_key not in group_keys:
            continue
        for endpoint in _walk_endpoints(item):
            endpoint_key = _get_alias(endpoint)
            parent.setdefault(endpoint_key, endpoint_key)
            union(endpoint_key, walk_key)

    sol_index_groups: dict = {}
    for node in expressions:
        _collect_values_exprs(node, sol_index_groups)
    for group in sol_index_groups.values():
        group_ks = [keys_by_concept.get(id(member)) for member in group]
        group_ks = [key for key in group_ks if key in group_keys]
        for key in group_ks[1:]:
            union(group_ks[0], key)

    members_by_root: dict = {}
    for key in group_keys:
        members_by_root.setdefault(find(key), set()).add(key)
    real_roots = [root for root, members in members_by_root.items() if not members <= uncorrelated_agg_keys]
    if len(real_roots) > 1:
        _refuse_an_unrelated_creation(query, concepts_list, keys_by_concept, find, real_roots)
        names: list = []
        for item in concepts_list:
            name = _display_name(item)
            if name not in names:
                names.append(name)
        raise ValueError(_CARTESIAN_MESSAGE.format(names=", ".join(str(name) for name in names)))


def _refuse_an_unrelated_creation(query: Any, concepts_list: list, keys_by_concept: dict, find: Any,
                                  real_roots: list) -> None:
    """Refuse, naming it, a `Concept.new(...)` condition whose entity nothing relates to the same concept read
    elsewhere in the query: the condition binds a reference of its own, named after the concept."""
    from ..concept import EntityCreation
    from ..readable_text import readable

    _concept_class, reference_class = _concept_classes()

    def root(key: Any) -> Any:
        try:
            found = find(key)
        except KeyError:
            return None  # an exempt item: related through a path, or only tested for presence
        return found if found in real_roots else None

    for condition in own_field(query, "filters") or ():
        if not isinstance(condition, EntityCreation):
            continue
        concept = condition.__dict__["_concept"]
        alias = concept._concept_name
        own = root(alias)
        apart = [item for item in concepts_list
                 if (item.concept if isinstance(item, reference_class) else item) is concept
                 and root(keys_by_concept.get(id(item))) not in (None, own)]
        if own is None or len(apart) == 0:
            continue
        given = condition.__dict__["_properties"]
        fields = [field for field in (list(concept.get_identity_scheme()) or ["id"]) if field in given]
        equal = ", ".join(f"{alias}.{field} == {given[field]!r}" for field in fields)
        member = _member_read_on(own_field(query, "projections") or (), apart)
        raise ValueError(
            f"vesk: the condition {readable(condition)} binds an entity of {alias} of its own, read as "
            f"{alias}.ref({alias!r}), and nothing relates it to {alias} as the rest of this query reads it -- "
            "compiling this as-is would silently produce a Cartesian product. Read that entity through "
            f"{alias}.ref({alias!r}) (as in select({alias}.ref({alias!r}).{member})), or state the identity on "
            f"{alias} itself: where({equal}).")


def _member_read_on(projections: Any, items: list) -> str:
    """The name of a member the projections read on one of `items`, for the example of a refusal."""
    for projection in projections:
        if own_field(projection, "concept_ref") is not None and any(
                own_field(projection, "concept_ref") is item for item in items):
            name = own_field(projection, "_name")
            if isinstance(name, str):
                return name
    return "<member>"
