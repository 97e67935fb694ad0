"""Entities of one `Concept.new(...)` consequence written at once: one row per result row of a selection over its
values, with the edge rows of its relationship values."""

from __future__ import annotations

import uuid
from typing import Any

import pandas as pd

from .node_dispatch import is_exactly
from .compiler.utils import get_pk_column
from .concept import Concept
from .concept_helpers import ConceptReference
from .define_lists import is_value_list
from .loader_entity_rows import entity_row_writes
from .loader_helpers import quote_identifier, takes_generated_id
from .property import ForeignKey, Property


def _member_for(model: Any, concept: Any, name: str) -> Any:
    member = concept.properties.get(name)
    if member is None:
        member = Property(model, f"{{Concept:{concept._concept_name}}} has {{Primitive:String:{name}}}")
        concept.properties[name] = member
    return member


def _goes_to_edge_table(member: Any) -> bool:
    return (
        is_exactly(member, "Relationship")
        and getattr(member, "is_concept_to_concept", False)
        and not isinstance(getattr(member, "mapped_to", None), ForeignKey)
    )


def _cell_text(value: Any) -> Any:
    """A cell as the insert binds it: NULL when missing, a list for a column that holds lists, else its text."""
    if is_value_list(value):
        return value.tolist() if hasattr(value, "tolist") else list(value)
    return None if pd.isna(value) else str(value)


def apply_entity_creation(self: Any, cons: Any) -> None:
    """Write the entities that ``cons`` asks for, evaluated by one selection over the defining query's model."""
    from .compiler.path_rewrite import resolve_edge_fields
    from .query import Query

    model = self.model
    concept = cons._concept
    generate_id = takes_generated_id(model, concept) and "id" not in cons._properties
    insert_cols: list = []
    projs: list = []
    concept_proj_indices: list = []
    bridge_tasks: list = []
    for name, value in cons._properties.items():
        member = _member_for(model, concept, name)
        if isinstance(value, (Concept, ConceptReference)):
            projs.append(getattr(value, get_pk_column(value)))
        else:
            projs.append(value)
        proj_idx = len(projs) - 1
        if _goes_to_edge_table(member):
            bridge_tasks.append((member, proj_idx))
        else:
            column = getattr(member, "column_name", None)
            insert_cols.append(column if column is not None else name)
            concept_proj_indices.append(proj_idx)
    frame = Query(model, self.filters).select(*projs).to_df()
    pk_col = get_pk_column(concept).lower()
    if not generate_id and _id_is_made_by_the_table(model, concept, insert_cols, pk_col):
        generate_id = True  # the edge rows must name the new entity, so its id is made here, not by the default
    if generate_id:
        insert_cols.insert(0, "id")
    writes = entity_row_writes(model, concept, insert_cols, "VALUES (" + ", ".join("?" for _ in insert_cols) + ")")
    concept_tuples: list = []
    bridge_rows: dict = {}
    for row in frame.itertuples(index=False, name=None):
        row_vals = [_cell_text(cell) for cell in row]
        concept_values = [row_vals[i] for i in concept_proj_indices]
        if generate_id:
            concept_id = str(uuid.uuid4())
            concept_tuples.append(tuple([concept_id] + concept_values))
        else:
            concept_id = _identity_text(insert_cols, concept_values, pk_col)
            concept_tuples.append(tuple(concept_values))
        for member, proj_idx in bridge_tasks:
            table = resolve_edge_fields(member, model)[0]
            bridge_rows.setdefault(table, []).append((concept_id, row_vals[proj_idx]))
    if len(concept_tuples) == 0:
        return None
    for statement in writes:
        try:
            model.con.executemany(statement, concept_tuples)
        except Exception as error:
            print(
                f"\n--- ERROR IN DEFINITION ---\nConcept: {concept._concept_name}\nSQL: {statement}\n"
                f"Tuples count: {len(concept_tuples)}\nError: {error}\n",
                flush=True,
            )
            raise
    for table, pairs in bridge_rows.items():
        _write_edge_rows(model, bridge_tasks, table, pairs)
    return None


def _id_is_made_by_the_table(model: Any, concept: Any, insert_cols: list, pk_col: str) -> bool:
    """Whether the key is an ``id`` column that no given value fills, left to its default."""
    if pk_col != "id" or any(str(column).lower() == "id" for column in insert_cols):
        return False
    found = model.con.execute(
        "SELECT count(*) FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'"
        " AND database_name = current_database() AND schema_name = current_schema()",
        [concept.table_name],
    ).fetchone()
    return found[0] > 0


def _identity_text(insert_cols: list, concept_values: list, pk_col: str) -> Any:
    """The new row's key text among the written values; the row's first value when no written column is its key."""
    for position, column in enumerate(insert_cols):
        if str(column).lower() == pk_col:
            return concept_values[position]
    return concept_values[0] if len(concept_values) > 0 else ""


def _write_edge_rows(model: Any, bridge_tasks: list, table: str, pairs: list) -> None:
    from .compiler.path_rewrite import resolve_edge_fields

    for member, _ in bridge_tasks:
        table_name, source_col, target_col = resolve_edge_fields(member, model)
        if table_name == table:
            break
    else:
        return
    quoted_table, quoted_source = quote_identifier(table_name), quote_identifier(source_col)
    if target_col is None:
        model.con.execute(f"CREATE TABLE IF NOT EXISTS {quoted_table} ({quoted_source} VARCHAR PRIMARY KEY)")
        model.con.executemany(
            f"INSERT OR IGNORE INTO {quoted_table} ({quoted_source}) VALUES (?)", [(source,) for source, _ in pairs]
        )
        return
    quoted_target = quote_identifier(target_col)
    model.con.execute(
        f"CREATE TABLE IF NOT EXISTS {quoted_table} ({quoted_source} VARCHAR, {quoted_target} VARCHAR, "
        f"PRIMARY KEY ({quoted_source}, {quoted_target}))"
    )
    model.con.executemany(
        f"INSERT OR IGNORE INTO {quoted_table} ({quoted_source}, {quoted_target}) VALUES (?, ?)", list(pairs)
    )
