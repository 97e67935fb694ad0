"""Path patterns, path traversals and the accessors that read walks and regular-path-query results in queries.

A traversal variable is a concept reference over a schema-only stub concept named `<var_name>_tbl`; the engine
builds the walk's rows for each statement under that alias from the pattern written into the query's text AST.
"""

from __future__ import annotations

from .concept_helpers import CallableString, ConceptReference
from .expression import BaseExpression
from .rpq import Label, Repeat
from .node_changes import note_change, noting_setattr

_PATH_STUB_PROPS = (
    ("path_id", "path_id"), ("step", "step"), ("length", "length"), ("fidx", "fidx"), ("field_1", "field_1"),
)
_RPQ_STUB_PROPS = (
    ("path_id", "path_id"), ("length", "length"), ("src", "src"), ("dst", "dst"), ("nodes", "nodes"),
    ("labels", "labels"), ("group", "group_num"), ("rank", "rank_num"),
)


def _traversal_stub(model, var_name, prop_specs):
    """The stub concept of `var_name` with the layout `prop_specs`, declared when free; None when the name is taken."""
    from .concept import Concept
    from .concept_helpers import CallableDict
    from .types import String

    name = f"{var_name}_tbl"
    existing = model._concepts.get(name)
    if existing is not None:
        return existing if existing.__dict__.get("_traversal_stub_props") == prop_specs else None
    stub = Concept(model, name, sync=False)
    stub.identify_by = CallableDict(stub, {"path_id": String})
    for prop_name, column in prop_specs:
        member = model.Property(f"{{Concept:{name}}} has {prop_name}", column_name=column, short_name=prop_name)
        stub.properties[prop_name] = member
    stub._traversal_stub_props = prop_specs
    return stub


def _claim_traversal_var(model, prefix, prop_specs):
    """(variable name, stub concept) for a newly built traversal: the next free name of the prefix's index space."""
    generation = model.__dict__.setdefault("_traversal_var_gen", {})
    index = generation.get(prefix, 0)
    while True:
        candidate = f"{prefix}_q{index}"
        stub = _traversal_stub(model, candidate, prop_specs)
        index += 1
        if stub is not None:
            generation[prefix] = index
            return candidate, stub


class RepeatPattern(Repeat):
    """A relationship repeated between `min_hops` and `max_hops`; the bounds are checked when a query compiles."""

    def __init__(self, relation, min_hops, max_hops):
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self):
        return f"{self.relation}.repeat({self.min_hops}, {self.max_hops})"


class PathPattern:
    """The walks over one repeated relationship between two endpoints, before `all_paths()`."""

    __setattr__ = noting_setattr

    def __init__(self, model, args):
        self.model = model
        self.args = args
        self._where_filters = []

    def where(self, *filters):
        """Conditions that every query holding a traversal of this pattern applies; returns the pattern."""
        self._where_filters.extend(filters)
        note_change()
        return self

    def all_paths(self):
        """A new traversal variable over the pattern's walks."""
        return PathTraversal(self)


_REF_MESSAGE = "\n".join([
    "PathTraversal.ref() does not exist because a walk is not bound that way here. all_paths() already RETURNS the "
    "traversal variable, and the endpoints are bound by passing references into model.path() rather than by "
    "p.nodes(0, x):",
    "    u, b = Item.lookup(), Item.lookup()",
    "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()",
    "    model.select(u.id, b.id, p.path_id, p.length)",
    "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each call gets its own variable "
    "name, so they never alias. Note that a projection over a path yields one row per NODE, so counting walks means "
    "counting DISTINCT p.path_id.",
])


class _RefRefused:
    """`PathTraversal.ref` on the class or an instance: always refused, with how walks are bound instead."""

    def __get__(self, instance, owner):
        def ref(*args, **kwargs):
            """A walk is bound by passing its endpoint references into model.path(...); all_paths() returns the
            traversal variable itself."""
            raise AttributeError(_REF_MESSAGE)

        return ref


def _rebind_to_stub(reference, var_name):
    """Point a traversal or path-query result at the stub concept of variable `var_name`; returns that stub, or None
    when the reference already uses the variable or the model holds no stub for it."""
    if var_name == reference._var_name:
        return None
    stub = _traversal_stub(reference.model, var_name, reference._stub_props)
    if stub is None:
        return None
    reference._var_name = var_name
    reference.concept = stub
    reference.alias = CallableString(f"{var_name}_tbl", reference)
    return stub


class PathTraversal(ConceptReference):
    """The queryable walks of a path pattern: one row per node of each walk."""

    __visit_name__ = "path_traversal"
    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS
    ref = _RefRefused()

    def __init__(self, pattern):
        self.pattern = pattern
        self.model = pattern.model
        var_name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = var_name
        super().__init__(stub, f"{var_name}_tbl")
        from .relationship import PropertyReference

        self.nodes = PathTraversalNodes(self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        self.relationship_fields = PathRelationshipFields(self)

    def _rebind_traversal_var(self, var_name):
        stub = _rebind_to_stub(self, var_name)
        if stub is None:
            return
        from .relationship import PropertyReference

        self.length = PropertyReference(self, "length", stub.properties["length"])
        for node_ref in (self.__dict__.get("_node_concept_refs") or {}).values():
            node_ref.alias = CallableString(f"{var_name}_node", node_ref)

    def __repr__(self):
        return f"{self.alias}.path_id"

    __str__ = __repr__


def _keyed(key, table):
    """The entry of `key` (matched by equality) in `table`; KeyError(key) for any other key."""
    for name, value in table.items():
        if isinstance(key, str) and key == name:
            return value
    raise KeyError(key)


class PathTraversalNodes(BaseExpression):
    """All nodes along a traversal: `["index"]` is the step, `(i)` the node at step i, `Concept(nodes)` a node."""

    __visit_name__ = "path_accessor"

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        return _keyed(key, {"index": PathTraversalNodeIndex})(self.traversal)

    def __call__(self, idx):
        return PathTraversalNodeAt(self.traversal, idx)


class _WalkColumn(BaseExpression):
    """An accessor that reads one column of the walk's rows; shown as the traversal's alias and that column."""

    __visit_name__ = "path_accessor"
    _column = ""

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return f"{self.traversal.alias}.{self._column}"


class PathTraversalNodeIndex(_WalkColumn):
    """The position (`step`) of each row's node along its walk."""

    _column = "step"


class PathTraversalNodeAt(_WalkColumn):
    """The node at position `idx` of each row's walk."""

    _column = "node_id"

    def __init__(self, traversal, idx):
        super().__init__(traversal)
        self.idx = idx


class PathNodeConceptReference(ConceptReference):
    """A concept reference bound to the nodes of a traversal (alias `<var_name>_node`)."""

    def __init__(self, concept, traversal):
        super().__init__(concept, f"{traversal._var_name}_node")
        self.traversal = traversal

    def __repr__(self):
        return f"{self.traversal._var_name}_node"

    __str__ = __repr__


class PathRelationshipFields(BaseExpression):
    """The relationship fields along a traversal: `["index"]`, `["field_index"]`, `["field"]`."""

    __visit_name__ = "path_accessor"

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        classes = {
            "index": PathRelationshipFieldsIndex,
            "field_index": PathRelationshipFieldsFieldIndex,
            "field": PathRelationshipFieldsField,
        }
        return _keyed(key, classes)(self.traversal)


class PathRelationshipFieldsIndex(_WalkColumn):
    _column = "step"


class PathRelationshipFieldsFieldIndex(_WalkColumn):
    _column = "fidx"


class PathRelationshipFieldsField(_WalkColumn):
    _column = "field_1"


class RpqPathResult(ConceptReference):
    """The queryable paths of a regular path query: one row per path."""

    __visit_name__ = "rpq_path_result"
    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, query):
        self.query = query
        self.model = query.model
        var_name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = var_name
        super().__init__(stub, f"{var_name}_tbl")
        self.edges = RpqEdgesAccessor(self)

    def _rebind_traversal_var(self, var_name):
        _rebind_to_stub(self, var_name)

    def __repr__(self):
        return f"{self.alias}.path_id"

    __str__ = __repr__


class RpqEdgesAccessor(BaseExpression):
    """`edges["label"]`: the relationship label of each hop (the result's `labels`)."""

    __visit_name__ = "path_accessor"

    def __init__(self, result):
        self.result = result

    def __getitem__(self, key):
        if key == "label":
            return self.result.labels
        raise KeyError(key)
