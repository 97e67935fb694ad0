"""The scope of a one-variable logic condition: which nodes of the predicted concept its filters admit.

A requirement stated as `where(scope).require(condition)` demands the condition of the scope's matches only. The
scope's filters are answered by the database, which reads every condition the query language has (text
comparisons, joins to other concepts, ...), and the answer marks the nodes whose loss the condition adds to.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from ...query import Query
from .predictive_data import get_gnn_pk_column
from .predictive_key_text import duckdb_key_text, key_texts


def scope_filters(condition, violation_query):
    """The filters that narrow a one-variable condition: those before the condition in a query given as the
    condition (its last filter), else those a requirement's `where` added to its violation query. Bare concepts
    only bind, and are left out."""
    from ...node_dispatch import is_exactly

    if isinstance(condition, Query):
        filters = list(condition.filters)[:-1]
    elif isinstance(violation_query, Query) and "_original_filters" in vars(violation_query):
        filters = list(violation_query.filters)[len(violation_query._original_filters):]
    else:
        filters = []
    return [item for item in filters if not is_exactly(item, "Concept", "ConceptReference")]


def scope_marks(model, filters, variable, target_concept_name, node_to_idx):
    """1.0 at each node of the target concept that matches every filter of `filters`, 0.0 elsewhere; None when
    there is no filter."""
    if len(filters) == 0:
        return None
    index = node_to_idx.get(target_concept_name, {})
    marks = np.zeros(len(set(index.values())), dtype=np.float32)
    pk_col = get_gnn_pk_column(model._concepts[target_concept_name])
    frame = Query(model, [variable, *filters]).select(getattr(variable, pk_col)).to_df()
    if len(frame) == 0:
        return marks
    text_index = pd.Series({duckdb_key_text(key): row for key, row in index.items()}, dtype=object)
    rows = key_texts(frame.iloc[:, 0]).map(text_index).dropna()
    marks[rows.astype(np.int64).to_numpy()] = 1.0
    return marks
