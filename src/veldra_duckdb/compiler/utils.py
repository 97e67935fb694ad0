"""Naming utilities of the compiler: aliases, table sources, key columns, result column names and the variable walk."""

from __future__ import annotations

from functools import cache, lru_cache
from types import SimpleNamespace
from typing import Any

from ..node_dispatch import NodeVisitor

# The node classes that aggregate or compute over a window, matched by class name along the class hierarchy (a
# derived class counts as its base) so that this module needs none of their modules loaded.
_AGGREGATE_OR_WINDOW_CLASSES = (
    "AggregateExpression",
    "RankExpression",
    "TopExpression",
    "CumsumExpression",
    "CumulativeExpression",
    "WindowAggExpression",
    "LagLeadExpression",
    "ValueWindowExpression",
)

_CONSTANT_TYPES = (int, float, str, bool)
_FALLBACK_NAME = "val"


class AliasWrapper:
    """A physical table joined under an SQL alias, for row sources that are not concepts (bridges, indexes)."""

    def __init__(self, table_name: str, alias: str) -> None:
        self.table_name = table_name
        self.alias = alias

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, AliasWrapper):
            return False
        return self.table_name == other.table_name and self.alias == other.alias

    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        return hash((self.table_name, self.alias))

    def __str__(self) -> str:
        return f"{self.table_name} AS {self.alias}"

    __repr__ = __str__


@lru_cache(maxsize=1)
def _nodes() -> SimpleNamespace:
    """The node classes this module tests, imported on first use (their modules import the compiler lazily too)."""
    from ..aggregate_expression import AggregateExpression
    from ..concept import Concept, ConceptReference
    from ..expression import AliasedExpression, Expression, PropertyReference
    from ..expression_nodes import FunctionCallExpression
    from ..types import PrimitiveReference
    from ..wrapper import DataFrameWrapper

    return SimpleNamespace(
        Aggregate=AggregateExpression, Concept=Concept, ConceptReference=ConceptReference,
        Aliased=AliasedExpression, Expression=Expression, PropertyReference=PropertyReference,
        PrimitiveReference=PrimitiveReference, DataFrameWrapper=DataFrameWrapper, FunctionCall=FunctionCallExpression,
    )


def get_alias(var: Any) -> str:
    """Return the SQL alias of a variable: a reference's alias, a variable's name, a frame's or table's name.

    Never fails for lack of a field: an object with none of them gives its own text form.
    """
    nodes = _nodes()
    if isinstance(var, nodes.ConceptReference):
        return var.alias
    if type(var) is nodes.PrimitiveReference:
        return var.var_name
    if type(var) is nodes.DataFrameWrapper:
        return var._wrapper_name
    try:
        return var.table_name
    except AttributeError:
        return str(var)


def get_table_name_with_alias(var: Any) -> str:
    """Return the FROM-list text of a row source, unquoted: "table AS alias", or the bare table name.

    Raises AttributeError for an object that is neither a reference, an alias wrapper, a frame nor has a table name.
    """
    nodes = _nodes()
    if isinstance(var, nodes.ConceptReference):
        return f"{var.concept.table_name} AS {var.alias}"
    if isinstance(var, AliasWrapper):
        return str(var)
    if type(var) is nodes.DataFrameWrapper:
        return var._wrapper_name
    return var.table_name


def get_pk_column(var: Any) -> str:
    """Return the primary-key column of the concept behind a concept, a concept reference or a member reference.

    A concept-valued member reference gives its target concept's key. A concept without identity, or with a composite
    identity that has no member named "id", keys on "id". Raises AttributeError when the concept cannot be found or
    offers no identity scheme.
    """
    concept = _key_concept(var)
    if concept is None:
        raise AttributeError(f"Cannot find the concept whose key column {var!r} stands for.")
    scheme = concept.get_identity_scheme()
    if not scheme:
        return "id"
    names = list(scheme)
    if len(names) > 1 and "id" not in names:
        return "id"
    member = names[0]
    properties = getattr(concept, "properties", None)
    if isinstance(properties, dict) and member in properties:
        column = getattr(properties[member], "column_name", None)
        return column if column is not None else member
    return member


def _key_concept(var: Any) -> Any:
    concept_reference = _nodes().ConceptReference
    if isinstance(var, _nodes().PropertyReference):
        state = var.__dict__
        concept_ref = state["concept_ref"]
        target_name = getattr(state["prop_obj"], "target_concept_name", None)
        if target_name:
            model = _model_of(concept_ref)
            return model._concepts.get(target_name) if model is not None else None
        return concept_ref.concept if isinstance(concept_ref, concept_reference) else concept_ref
    if isinstance(var, concept_reference):
        return var.concept
    return var


def _model_of(concept_ref: Any) -> Any:
    model = _own_field(concept_ref, "model")
    if model is not None:
        return model
    concept = _own_field(concept_ref, "concept")
    return _own_field(concept, "model") if concept is not None else None


def _own_field(obj: Any, name: str) -> Any:
    """The instance field ``name`` of ``obj``, or None; never runs a modelling object's member lookup."""
    state = getattr(obj, "__dict__", None)
    return state.get(name) if state is not None else None


def get_canonical_str(node: Any) -> str:
    """Return a normalised text of a condition: equal for conditions built alike over the same aliases and literals.

    Literals keep their kind apart (1, 1.0, True and '1' differ).
    """
    nodes = _nodes()
    if isinstance(node, nodes.PropertyReference):
        return f"{get_alias(node.concept_ref)}.{node._name}"
    if isinstance(node, (nodes.ConceptReference, nodes.Concept)):
        return get_alias(node)
    if isinstance(node, nodes.Expression):
        return f"({get_canonical_str(node.left)} {node.op} {get_canonical_str(node.right)})"
    if is_constant_val(node):
        return repr(node) if not isinstance(node, str) else repr(str(node))
    return str(node)


def is_constant_val(node: Any) -> bool:
    """Answer whether ``node`` is an integer, float, text or Boolean literal."""
    return isinstance(node, _CONSTANT_TYPES)


def bind_definition(expr: Any, concept_ref: Any) -> Any:
    """Rebind the free concept references of a computed member's definition to ``concept_ref``.

    Builds new member references, operator nodes and library calls where the binding reaches; the input tree is never
    changed. Members of another concept, and every other node, come back as they are.
    """
    nodes = _nodes()
    property_reference = nodes.PropertyReference
    if isinstance(expr, property_reference):
        state = expr.__dict__
        own_ref = state["concept_ref"]
        bound_ref = bind_definition(own_ref, concept_ref)
        if bound_ref is not own_ref:
            return property_reference(bound_ref, state["_name"], state["prop_obj"])
        if concept_extends(_base_concept(concept_ref), _base_concept(own_ref)):
            # A subtype's entity reads the member its parent declares on its own row.
            return property_reference(concept_ref, state["_name"], state["prop_obj"])
        return expr
    if isinstance(expr, nodes.Expression):
        return nodes.Expression(bind_definition(expr.left, concept_ref), expr.op, bind_definition(expr.right, concept_ref))
    if type(expr) is nodes.FunctionCall:
        # A call's arguments read the member's own entity too (`upper(item.code)` on an item reached by a hop).
        args = [[bind_definition(item, concept_ref) for item in arg] if isinstance(arg, list)
                else bind_definition(arg, concept_ref) for arg in expr.args]
        if all(bound is arg for bound, arg in zip(args, expr.args)):
            return expr
        return nodes.FunctionCall(expr.func_name, args)
    return expr


def concept_extends(concept: Any, ancestor: Any) -> bool:
    """Answer whether ``concept`` is ``ancestor`` or extends it, directly or through its parents."""
    seen, waiting = set(), [concept]
    while len(waiting) > 0:
        current = waiting.pop()
        if current is ancestor:
            return True
        if id(current) in seen:
            continue
        seen.add(id(current))
        parents = getattr(current, "extends", None)
        if isinstance(parents, (list, tuple)):
            waiting.extend(parents)
    return False


def _base_concept(ref: Any) -> Any:
    return ref.concept if isinstance(ref, _nodes().ConceptReference) else ref


def is_aggregate_or_window_shaped(node: Any) -> bool:
    """Answer whether ``node`` aggregates or is a window or rank value.

    A case-chain carrier (an aggregate with an empty function name) answers for the value it carries.
    """
    aggregate = _nodes().Aggregate
    while isinstance(node, aggregate) and (node.func is None or node.func == ""):
        node = node.arg
    return _is_aggregate_or_window_class(type(node))


@cache
def _is_aggregate_or_window_class(node_class: type) -> bool:
    return any(klass.__name__ in _AGGREGATE_OR_WINDOW_CLASSES for klass in node_class.__mro__)


def get_projection_columns(query: Any) -> list[str]:
    """Name the result columns of ``query`` from its projections alone, one name per result column, in order.

    A concept projection gives its stored columns; a member whose name another result column also has is prefixed
    with its source's alias ("Person_1_name"), unless that column is the same member read through the same alias
    again (the database suffixes the repeat); anything unnamed is "val".
    """
    nodes = _nodes()
    concept, concept_reference, property_reference = nodes.Concept, nodes.ConceptReference, nodes.PropertyReference

    def names_of(projection: Any) -> list[str] | None:
        if isinstance(projection, (concept, concept_reference)):
            return _concept_columns(projection.concept if isinstance(projection, concept_reference) else projection)
        if isinstance(projection, nodes.Aliased):
            return [projection.alias_name]
        if isinstance(projection, property_reference):
            return [projection._name]
        return None

    # The readings of each name: a member through one alias is one reading however often it is selected.
    readings: dict[str, set] = {}
    for position, projection in enumerate(query.projections):
        for name in names_of(projection) or ():
            reading = (get_alias(projection.concept_ref), name) if isinstance(projection, property_reference) \
                else position
            readings.setdefault(name, set()).add(reading)
    columns: list[str] = []
    for projection in query.projections:
        names = names_of(projection)
        if names is None:
            columns.append(_FALLBACK_NAME)
        elif isinstance(projection, property_reference) and len(readings[names[0]]) > 1:
            columns.append(f"{get_alias(projection.concept_ref)}_{names[0]}")
        else:
            columns.extend(names)
    return columns


def _concept_columns(concept: Any) -> list[str]:
    columns = []
    for name, member in concept.properties.items():
        if getattr(member, "is_concept_to_concept", False):
            continue
        column = getattr(member, "column_name", None)
        columns.append(column if column is not None else name)
    return columns


def extract_variables(expr: Any, vars_set: Any) -> None:
    """Add to ``vars_set`` every row source that ``expr`` ranges over.

    Row sources are concepts, concept references (path traversals included), the frame or table behind a frame
    column, and the concept (or the union itself) behind a union column. Aggregates, windows and existence tests
    contribute the variables of their arguments, groupings and filters; nested queries contribute none. Raises
    UnknownNodeKindError for a node kind it has no rule for.
    """
    _VariableCollector(vars_set).walk(expr)


def extract_variables_outside(exprs: Any, skipped: Any, vars_set: Any) -> None:
    """As `extract_variables` over each of ``exprs``, without entering the nodes of ``skipped`` wherever they occur."""
    collector = _VariableCollector(vars_set)
    collector.visited.update(id(node) for node in skipped)
    collector.walk_all(exprs)


class _VariableCollector(NodeVisitor):
    """One walk of ``extract_variables``: every node is entered once (shared subtrees and cycles end there)."""

    def __init__(self, found: Any) -> None:
        self.found = found
        self.visited: set[int] = set()
        # Trees built during the walk (bound definitions) stay alive until it ends, so their ids stay unique.
        self.built: list[Any] = []

    def walk(self, node: Any) -> None:
        if node is None or id(node) in self.visited:
            return
        self.visited.add(id(node))
        path = _own_field(node, "relationship_path")
        if path is not None:
            self.walk(path)
        self.visit(node)

    def walk_all(self, nodes: Any) -> None:
        for node in nodes if nodes is not None else ():
            self.walk(node)

    def walk_sort_keys(self, node: Any) -> None:
        # A sort key (or any key with an `expr` field) stands for its expression.
        for key in getattr(node, "sort_keys", None) or ():
            state = getattr(key, "__dict__", None)
            self.walk(state["expr"] if state is not None and "expr" in state else key)

    def visit_value(self, node: Any) -> None:
        """Literals and host collections outside the places that open them add nothing."""

    def add(self, node: Any) -> None:
        self.found.add(node)

    visit_concept = visit_concept_reference = add

    def visit_nothing(self, node: Any) -> None:
        """Kinds that are not row sources and whose parts are not walked."""

    visit_parameter = visit_primitive_reference = visit_property = visit_relationship = visit_nothing
    visit_frame = visit_table = visit_query_column_reference = visit_sort_key = visit_per_builder = visit_nothing

    def visit_property_reference(self, node: Any) -> None:
        state = node.__dict__
        definition = getattr(state["prop_obj"], "definition", None)
        if definition is None:
            self.walk(state["concept_ref"])
            return
        bound = bind_definition(definition, state["concept_ref"])
        self.built.append(bound)
        self.walk(bound)

    def visit_frame_column(self, node: Any) -> None:
        self.add(node.wrapper)

    def visit_path_accessor(self, node: Any) -> None:
        # An accessor of a walk reads the walk's own rows.
        state = node.__dict__
        self.walk(state["traversal"] if "traversal" in state else state["result"])

    def visit_expression(self, node: Any) -> None:
        self.walk(node.left)
        self.walk(node.right)

    def visit_property_reference_call(self, node: Any) -> None:
        prop_ref = node.prop_ref
        if isinstance(prop_ref, _nodes().PropertyReference):
            self.walk(prop_ref.__dict__["concept_ref"])
        target = node.target
        if isinstance(target, tuple):
            self.walk_all(target)
        else:
            self.walk(target)

    def visit_relationship_call(self, node: Any) -> None:
        self.walk_all(node.args)

    def visit_wrapper(self, node: Any) -> None:
        self.walk(node.expr)

    visit_aliased = visit_presence = visit_negated = visit_wrapper

    def visit_distinct(self, node: Any) -> None:
        self.walk_all(node.exprs)

    def visit_function_call(self, node: Any) -> None:
        for arg in node.args:
            if isinstance(arg, list):
                self.walk_all(arg)
            else:
                self.walk(arg)

    def visit_entity_creation(self, node: Any) -> None:
        self.walk_all(node._properties.values())

    def visit_union_column_reference(self, node: Any) -> None:
        union_query = node.union_query
        model = union_query.queries[0].model
        from .cte_extraction import columns_alias

        concept = model._concepts.get(columns_alias(union_query))
        self.add(concept if concept is not None else union_query)

    def visit_case_chain(self, node: Any) -> None:
        self.walk_all(node.arms)

    def visit_aggregate(self, node: Any) -> None:
        self.walk(node.arg)
        self.walk_all(getattr(node, "_per", None))
        self.walk_all(getattr(node, "_filters", None))

    def visit_ranking(self, node: Any) -> None:
        self.walk_sort_keys(node)
        self.walk_all(getattr(node, "grouping", None))

    visit_rank = visit_top = visit_ranking

    def visit_window(self, node: Any) -> None:
        self.walk(getattr(node, "arg", None))
        self.walk_sort_keys(node)
        self.walk_all(getattr(node, "grouping", None))

    visit_cumsum = visit_cumulative = visit_lag_lead = visit_value_window = visit_window_aggregate = visit_window

