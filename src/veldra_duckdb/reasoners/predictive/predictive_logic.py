"""Logic constraints as soft-logic loss terms of graph training.

One walk decides, for both training back ends alike, which conditions mention the predicted property, which static
properties they read, which variables they quantify and which node index sets a relational condition grounds to; the
back ends differ only in how values are held and how a truth tree is wrapped into a loss.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from ...concept import Concept
from ...concept_helpers import ConceptReference
from ...expression_nodes import Expression, NegatedExpression
from ...inherited_rows import lookup_rows_sql
from ...loader_helpers import quote_identifier
from ...member_call import PropertyReferenceCall, RelationshipCall
from ...member_reference import PropertyReference
from ...query import Query
from ...readable_text import readable
from .predictive_backend import _variable_key, build_truth_tree, scoped_truth
from .predictive_data import get_gnn_pk_column
from .predictive_key_text import duckdb_key_text, key_texts
from .predictive_logic_readable import unreadable_part
from .predictive_logic_scope import scope_filters, scope_marks
from ...node_dispatch import is_exactly

try:
    import torch  # noqa: F401

    HAS_TORCH = True
except (ImportError, OSError):
    # OSError: a torch whose native libraries fail to load is as unavailable as one that is not installed.
    HAS_TORCH = False

# --- reading a condition ---------------------------------------------------------------------------------------


def _concept_name_of(obj):
    return getattr(obj, "_concept_name", None)


def extract_properties_and_variables(expr, target_concept_name, target_prop_name, props, vars_set):
    """Add to `props` the static properties of the target concept that `expr` reads, and to `vars_set` its
    references to the target concept."""
    if expr is None:
        return
    if isinstance(expr, (list, tuple)):
        for item in expr:
            extract_properties_and_variables(item, target_concept_name, target_prop_name, props, vars_set)
        return
    if isinstance(expr, Query):
        extract_properties_and_variables(list(expr.filters), target_concept_name, target_prop_name, props, vars_set)
        return
    if hasattr(expr, "expr"):
        extract_properties_and_variables(expr.expr, target_concept_name, target_prop_name, props, vars_set)
        return
    if isinstance(expr, PropertyReferenceCall):
        extract_properties_and_variables(expr.prop_ref, target_concept_name, target_prop_name, props, vars_set)
        extract_properties_and_variables(expr.target, target_concept_name, target_prop_name, props, vars_set)
        return
    if isinstance(expr, RelationshipCall):
        extract_properties_and_variables(list(expr.args), target_concept_name, target_prop_name, props, vars_set)
        return
    if isinstance(expr, PropertyReference):
        name, concept_ref = expr.name, expr.concept_ref
        if concept_ref is None:
            return
        concept = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
        if _concept_name_of(concept) != target_concept_name:
            return
        vars_set.add(concept_ref)
        prop_obj = getattr(expr, "prop_obj", None)
        reads_relationship = prop_obj is not None and is_exactly(prop_obj, "Relationship")
        if not reads_relationship and name != target_prop_name:
            props.add(name)
        return
    if isinstance(expr, ConceptReference):
        if _concept_name_of(expr.concept) == target_concept_name:
            vars_set.add(expr)
        return
    if isinstance(expr, Concept):
        if expr._concept_name == target_concept_name:
            vars_set.add(expr)
        return
    if isinstance(expr, Expression):
        extract_properties_and_variables(expr.left, target_concept_name, target_prop_name, props, vars_set)
        extract_properties_and_variables(expr.right, target_concept_name, target_prop_name, props, vars_set)


def _text_keyed(index):
    return {duckdb_key_text(key): value for key, value in index.items()}


def load_static_property_values(model, concept_name, prop_name, node_to_idx):
    """One value per node of the concept (0.0 where it has none), read from the member's own column."""
    concept = model._concepts[concept_name]
    pk_col = get_gnn_pk_column(concept)
    member = concept.properties.get(prop_name)
    column = getattr(member, "column_name", None) if member is not None else None
    column = column if isinstance(column, str) and column != "" else prop_name
    index = node_to_idx.get(concept_name, {})
    values = np.zeros(len(set(index.values())), dtype=np.float32)
    # A missing column is an error, not a row of zeros that the constraint would then be enforced against.
    # A member a subtype inherits is read in its ancestor's row of the same key.
    rows = lookup_rows_sql(concept, [column])
    frame = model.con.execute("SELECT " + quote_identifier(pk_col) + ", " + quote_identifier(column) + " FROM " +
                              rows).df()
    if len(frame) == 0:
        return values
    rows = key_texts(frame.iloc[:, 0]).map(pd.Series(_text_keyed(index), dtype=object))
    keep = rows.notna()
    if not keep.any():
        return values
    cells = frame.iloc[:, 1][keep]
    if not pd.api.types.is_numeric_dtype(cells) and not pd.api.types.is_bool_dtype(cells):
        cells = cells.astype(str).str.lower().replace({"true": "1.0", "false": "0.0"})
    numbers = pd.to_numeric(cells, errors="coerce").astype("float64").fillna(0.0)
    values[rows[keep].astype(np.int64).to_numpy()] = numbers.to_numpy(dtype=np.float32)
    return values


# --- truth trees ----------------------------------------------------------------------------------------------


def compile_expr(expr, target_prop_name, node_tensors, var_to_indices):
    """The truth function of a condition on the tensor back end: `probs` (one prediction per node of the target
    concept) -> its truth tensor, differentiable by torch.

    Truth is Lukasiewicz fuzzy logic over the tree `build_truth_tree` makes (the array back end walks the same
    tree): `node_tensors` holds the static values per property name, `var_to_indices` the node index of each
    grounding per variable key of a relational condition (None for a per-node condition).
    """
    return _tensor_truth(build_truth_tree(expr, target_prop_name, node_tensors, var_to_indices))


def _tensor_truth(tree):
    import torch

    from .predictive_backend import _Ops

    ops = _Ops(torch)

    def truth(probs):
        return tree.forward(probs, ops)

    return truth


class _TensorLoss:
    """probs -> 1 - truth(probs) on the tensor back end; torch differentiates the truth function (a function of
    `compile_expr`, or a truth node, which is given one)."""

    def __init__(self, truth):
        self.truth = truth if callable(truth) else _tensor_truth(truth)

    def __call__(self, probs):
        return 1.0 - self.truth(probs)


# The three operations in which the back ends could differ. The truth tree is one for both (its nodes compute with
# NumPy or torch as they are asked), so only the wrapping differs: the array back end takes the tree itself.


def _compile(expr, prop, tensors, v2i):
    """The truth tree of one condition over the predictions of `prop`."""
    return build_truth_tree(expr, prop, tensors, v2i)


def _to_values(vals):
    """Static values as 32-bit floats; the tensor back end moves them onto the predictions' device when it reads
    them."""
    return np.asarray(vals, dtype=np.float32)


def _wrap(truth_fn):
    """The tensor back end's loss term of a truth tree: probs -> 1 - truth(probs)."""
    return _TensorLoss(truth_fn)


# --- compilation ------------------------------------------------------------------------------------------------


def _last_condition(query):
    last = query.filters[-1]
    return last.expr if isinstance(last, NegatedExpression) else last


def _variable_concept_name(ref):
    concept = getattr(ref, "concept", None)
    name = _concept_name_of(concept) if concept is not None else None
    if name is None or name == "":
        name = _concept_name_of(ref)
    if name is None or name == "":
        name = getattr(ref, "name", None)
    return name


def _groundings(model, query, target_concept_name, node_to_idx):
    """Index lists per join variable of a relational condition, one position per grounding; None when none."""
    from ...compiler.utils import extract_variables

    join_filters = list(query.filters[:-1])
    variables = set()
    for condition in join_filters:
        extract_variables(condition, variables)
    ref_vars = sorted(variables, key=lambda ref: (_variable_key(ref) or "", id(ref)))
    if len(ref_vars) == 0:
        return None
    try:
        frame = Query(model, join_filters).select(*[ref.id for ref in ref_vars]).to_df()
    except Exception:
        return None
    if len(frame) == 0:
        return None
    columns = {}
    for i, ref in enumerate(ref_vars):
        index = _text_keyed(node_to_idx.get(_variable_concept_name(ref), {}))
        mapped = key_texts(frame.iloc[:, i]).map(pd.Series(index, dtype=object))
        # Only variables over the target concept index the predictions; the others (an edge concept, say) only
        # connect, and need no node index of their own.
        if _variable_concept_name(ref) == target_concept_name:
            columns[i] = mapped
    if len(columns) == 0:
        return None
    mapped = pd.DataFrame(columns).dropna()
    if len(mapped) == 0:
        return None
    matrix = mapped.to_numpy(dtype=np.int64)
    var_to_indices = {}
    for position, i in enumerate(columns):
        key = _variable_key(ref_vars[i])
        if key is not None:
            var_to_indices[key] = matrix[:, position].tolist()
    return var_to_indices


def compile_logic_constraints(model, target_concept_name, target_prop_name, node_to_idx, constraints_list=None,
                              backend="torch"):
    """Soft-logic loss terms of the conditions that read the target concept: the custom conditions when given,
    else the model's requirements. "numpy" gives truth nodes with derivatives, any other backend loss callables."""
    numpy_backend = backend == "numpy"
    if not numpy_backend and not HAS_TORCH:
        return []
    if constraints_list is not None:
        requirements = [(f"custom_constraint_{i}", c, None) for i, c in enumerate(constraints_list)]
    else:
        requirements = getattr(model, "_requirements", [])
    compiled = []
    for _name, condition, violation_query in requirements:
        props, vars_set = set(), set()
        extract_properties_and_variables(condition if condition is not None else violation_query,
                                         target_concept_name, target_prop_name, props, vars_set)
        if len(vars_set) == 0:
            continue
        node_values = {name: _to_values(load_static_property_values(model, target_concept_name, name, node_to_idx))
                       for name in props}
        if len(vars_set) > 1:
            query = violation_query if violation_query is not None else condition
        else:
            query = condition if isinstance(condition, Query) else violation_query if condition is None else None
        expression = condition if query is None else _last_condition(query)
        unreadable = unreadable_part(expression)
        if unreadable is not None:
            # The model's own requirements are checked by the database whatever training makes of them; only a
            # constraint the user gave to the fit is expected to shape it.
            if constraints_list is not None:
                warnings.warn(
                    f"vesk: logic constraint {readable(expression)} has {unreadable}, which the soft-logic compiler "
                    "cannot read, so it is NOT being enforced -- use &, |, implies, == or != of members and "
                    "numbers.", RuntimeWarning, stacklevel=3)
            continue
        if len(vars_set) > 1:
            var_to_indices = _groundings(model, query, target_concept_name, node_to_idx)
            if var_to_indices is None:
                continue
            truth = _compile(expression, target_prop_name, node_values, var_to_indices)
        else:
            truth = _compile(expression, target_prop_name, node_values, None)
            marks = scope_marks(model, scope_filters(condition, violation_query), next(iter(vars_set)),
                                target_concept_name, node_to_idx)
            if marks is not None:
                truth = scoped_truth(marks, truth)
        compiled.append(truth if numpy_backend else _wrap(truth))
    return compiled
