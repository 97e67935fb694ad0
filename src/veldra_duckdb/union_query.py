"""Set operations over queries (`UnionQuery`) and the references to their output columns (`UnionColumnReference`).

The output columns of a union are positional: column i is column i of every member, named after the first member.
Everything besides the expression base is imported inside the operation that needs it.
"""

from __future__ import annotations

import json
from typing import Any

from .expression import AliasedExpression, BaseExpression
from .node_changes import noting_setattr

_SELECT_MESSAGE = (
    "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/except_() result) is not "
    "supported -- it's silently ignored by the compiler, not applied. Index into the union instead and select that: "
    "where(...).select(u[0].alias('col'), ...) or model.select(u[0].alias('col'), ...), which already works for "
    "subsetting, reordering, and computing over the combined result."
)


class UnionQuery:
    """The rows of member queries combined by ``set_op`` ("UNION", "UNION ALL", "INTERSECT" or "EXCEPT").

    Index it (``u[0]``) to reference an output column in another query; `select` on it is refused.
    """

    __setattr__ = noting_setattr

    @property
    def model(self) -> Any:
        return self.queries[0].model

    def __init__(self, queries: Any, set_op: str = "UNION") -> None:
        self.queries = list(queries)
        self.set_op = set_op
        self.projections: list = []
        model = self.queries[0].model
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = f"{set_op.lower()}_{model.ref_counter}"

    @property
    def first_query(self) -> Any:
        """The query that names the union's columns: its first member's, through the unions nested first."""
        first = self.queries[0]
        while isinstance(first, UnionQuery):
            first = first.queries[0]
        return first

    def __getitem__(self, idx: Any) -> "UnionColumnReference":
        return UnionColumnReference(self, idx)

    def __iter__(self) -> Any:
        raise TypeError("a union is not iterable; index a column (u[0]) or run it with to_df().")

    def select(self, *projections: Any) -> Any:
        raise ValueError(_SELECT_MESSAGE)

    def pivot(
        self, index_idx: Any, columns_idx: Any, values_idx: Any, column_values: Any, agg_func: str = "sum"
    ) -> Any:
        """A new query pivoting the union's rows by column positions (see `Query.pivot`); runs nothing."""
        from .query import Query

        query = Query(self.model)
        return query.pivot(self[index_idx], self[columns_idx], self[values_idx], column_values, agg_func)

    def to_df(self, params: Any = None) -> Any:
        """Run the union (after the model's requirement checks) and return its rows as a data frame."""
        from .query import _connection_lock
        from .query_errors import told_in_query_terms
        from .query_models import compiling
        from .transaction_state import refuse_query_in_aborted_transaction

        with compiling(self) as anchor_navigations:
            with _connection_lock(self.model):
                refuse_query_in_aborted_transaction(self.model.con)  # told as it is, not as a fault of the query
                with told_in_query_terms(self):
                    anchor_navigations()
                    return self._to_df_locked(params)

    def _to_df_locked(self, params: Any = None) -> Any:
        from .compiler import compile_query
        from .query_postprocess import _needs_local_postprocess, post_process_results, with_temporal_columns
        from .result_frames import exact_json, frame_of, frame_of_records
        from .union_path_aggregates import with_paths_read_per_aggregate

        from .model_requirements import answering_query, check_requirements_for_query

        model = self.model
        with answering_query():
            check_requirements_for_query(model, self)
            from .readable_text import readable
            from .union_links import refuse_ambiguous_union_links

            refuse_ambiguous_union_links(model, f"The query {readable(self)}", self)
            refuse_members_over_kept_rows(self)
            sql = compile_query(with_paths_read_per_aggregate(self))
        if params is not None:
            df = frame_of(model.con, sql, params)
        elif _needs_local_postprocess(self):
            records = post_process_results(self, exact_json(model.exec_sql(sql, raise_on_error=True)))
            if len(records) == 0:
                return _empty_frame(self, model, sql)
            return with_temporal_columns(model, sql, frame_of_records(records))
        else:
            df = frame_of(model.con, sql)
        drop_cols = [column for column in df.columns if isinstance(column, str) and column.startswith("__")]
        if len(drop_cols) > 0:
            df = df.drop(columns=drop_cols)
        return df

    def to_dict(self, params: Any = None) -> list:
        """The rows as a list of records, missing values as the data-frame library's missing marker."""
        from .result_frames import records_of

        return records_of(self.to_df(params))

    def to_sql(self) -> str:
        """The SQL text that `to_df` runs."""
        from .compiler import compile_query
        from .query import _connection_lock
        from .query_errors import told_in_query_terms
        from .query_models import compiling
        from .union_path_aggregates import with_paths_read_per_aggregate

        with compiling(self) as anchor_navigations:
            with _connection_lock(self.model), told_in_query_terms(self):
                anchor_navigations()
                refuse_members_over_kept_rows(self)
                return compile_query(with_paths_read_per_aggregate(self))

    def to_concept(self) -> Any:
        """Declare the union as a concept backed by its rows (one property per column); idempotent.

        No DDL runs and the model's schema-dirty flag is left as it was: the concept and its columns are
        registered with the engine directly, and a query that reads it carries the union's SQL as a CTE.
        """
        from .compiler.catalog_sync import register_cte_concept
        from .compiler.query_prepasses import _stable_cte_alias
        from .concept import Concept
        from .property import Property

        model = self.model
        concepts = model._concepts
        name = self.alias
        if name in concepts:
            if _carries_rows(concepts[name]):
                return concepts[name]
            # A query over the union's columns registered that name for them, without the union's rows: the
            # union's own concept takes a name of its own.
            name = f"{self.alias}_rows"
            if name in concepts:
                return concepts[name]
        first = self.first_query
        columns = [
            projection.alias_name if isinstance(projection, AliasedExpression) else f"col_{position}"
            for position, projection in enumerate(getattr(first, "projections", []))
        ]
        stable = _stable_cte_alias(model, self, "to_concept") if name == self.alias else None
        if stable is not None and stable != self.alias:
            existing = concepts.get(stable)
            if existing is None:
                self.alias = name = stable
            elif _carries_rows(existing) and sorted(existing.properties) == sorted(columns):
                self.alias = stable
                return existing
        schema_was_dirty = getattr(model, "_schema_dirty", True)
        concept = Concept(model, name, table_name=name, sync=False)
        concept._is_cte_backed = True
        concept._rows_union = self  # a query that reads the concept carries the union's rows
        registered: dict = {}
        for column in columns:
            member = Property(model, f"{{Concept:{name}}} has {column}", column_name=column, short_name=column,
                              sync=False)
            concept.properties[column] = member
            registered[column] = member
        register_cte_concept(model, concept, registered)
        model._schema_dirty = schema_was_dirty
        return concept


def _carries_rows(concept: Any) -> bool:
    """Whether ``concept`` is one `to_concept()` made, which a query reading it carries the union's rows for."""
    return concept.__dict__.get("_rows_union") is not None


class UnionColumnReference(BaseExpression):
    """Column ``idx`` of a union's output, usable like any expression node."""

    __visit_name__ = "union_column_reference"

    def __init__(self, union_query: UnionQuery, idx: Any) -> None:
        self.union_query = union_query
        self.idx = idx

    def __hash__(self) -> int:
        return hash((id(self.union_query), self.idx))

    def _dedup_key(self) -> tuple:
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __str__(self) -> str:
        return f"UnionCol({self.union_query.alias}, {self.idx})"


def _empty_frame(union: Any, model: Any, sql: str) -> Any:
    """The frame of a ranked or cut union without rows: the columns its records would carry."""
    import pandas as pd
    from .query_postprocess import processed_columns

    described = [row[0] for row in model.con.execute("DESCRIBE " + sql).fetchall()]
    return pd.DataFrame(columns=processed_columns(union, described))


_MEMBER_OVER_KEPT_ROWS_MESSAGE = (
    "{member} selects aggregates that run over the rows its comparison with an aggregate over them keeps, which a "
    "query of a union, intersect or except_ does not compute yet (each would run over every row of the query): "
    "answer it as a query of its own, or select its rows' keys and values and aggregate the union's columns."
)

_MEMBER_OVER_TOP_GROUPS_MESSAGE = (
    "{member} selects rows of the groups its top-k over an aggregate keeps, which a query of a union, intersect or "
    "except_ does not compute yet (alone it is answered through an inner query of the groups' keys): select the "
    "groups' keys in the member instead (.select(d.id) for the groups of d), and read their rows in a query over the "
    "union's column (where(e.dept == d, d.id == distinct(u[0])).select(e.id)), or answer it as a query of its own."
)


def refuse_members_over_kept_rows(union: Any) -> None:
    """Refuse a member query of ``union`` whose selected aggregates, beside a comparison of its rows with an
    aggregate over them, run over the rows the comparison keeps: alone it is answered through an inner query of
    those rows, which a member of a set operation is not."""
    from .query_kept_rows_aggregate_split import row_comparisons
    from .query_top_groups_rows_split import keeps_rows_of_top_groups
    from .readable_text import readable

    for member in union.queries:
        if isinstance(member, UnionQuery):
            refuse_members_over_kept_rows(member)
        elif hasattr(member, "filters") and hasattr(member, "projections") and row_comparisons(member) is not None:
            raise ValueError(_MEMBER_OVER_KEPT_ROWS_MESSAGE.format(member=readable(member)))
        elif hasattr(member, "filters") and hasattr(member, "projections") and keeps_rows_of_top_groups(member):
            raise ValueError(_MEMBER_OVER_TOP_GROUPS_MESSAGE.format(member=readable(member)))
