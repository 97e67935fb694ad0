"""Which columns of a concept's neighbourhood become flat features: edges, column typing, rollup pools and probes."""

from __future__ import annotations

import warnings
from typing import Any

from ...bridge_format import JoinTable
from ...compiler.utils import get_pk_column
from ...loader_helpers import quote_identifier
from ...query import _connection_lock
from ...types import Boolean, Date, DateTime, Float, Integer, String

_NUMERIC_TYPES = (Integer, Float)
_DATETIME_TYPES = (Date, DateTime)
_NUMERIC_LIST_ELEMENT_PREFIXES = (
    "DOUBLE", "FLOAT", "REAL", "DECIMAL", "HUGEINT", "BIGINT", "INTEGER", "SMALLINT", "TINYINT",
    "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT",
)
_MAX_MULTI_CATEGORICAL_VALUES = 20
_BOOLEAN_STRING_PAIRS = (("t", "f"), ("true", "false"), ("yes", "no"), ("y", "n"))
# Generated result concepts that link to a root concept: never flattened back into it as features.
_PREDICTION_COMPANION_PREFIXES = ("GNNPredictions_", "TabICLPredictions_", "TabICLExplainFeature_",
                                  "TabICLExplainContext_")
_NEAR_CONSTANT_SHARE_THRESHOLD = 0.995


def fetch_rows(model: Any, sql: str) -> list:
    """Run `sql` on the model's connection and read all its rows under the statement lock that ran it."""
    with _connection_lock(model):
        return model.con.execute(sql).fetchall()


def _is_role(target_type: Any, roles: tuple) -> bool:
    return any(target_type is role for role in roles)


# --- physical column typing and emission -----------------------------------------------------------------------


def rows_table(model: Any, concept: Any) -> str:
    """The name ``concept``'s rows are read under: its table, or for a subtype that keeps members it inherits in an
    ancestor's row, the view "vesk_rows_<table>" of its rows with those columns (replaced at each call)."""
    from ...inherited_rows import rows_with_held_columns_sql

    rows = rows_with_held_columns_sql(concept)
    if rows is None:
        return concept.table_name
    view = f"vesk_rows_{concept.table_name}"
    model.con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(view)} AS {rows};")
    return view


def _column_sql_types(model: Any, table_name: str) -> dict:
    rows = fetch_rows(model, f"DESCRIBE {quote_identifier(table_name)};")
    return {row[0]: row[1] for row in rows}


def _list_element_type(sql_type: str) -> str | None:
    if not sql_type.endswith("[]"):
        return None
    return sql_type[:-2].upper()


def _is_multi_categorical_sql_type(sql_type: str) -> bool:
    element = _list_element_type(sql_type)
    return element is not None and not element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _is_embedding_sql_type(sql_type: str) -> bool:
    element = _list_element_type(sql_type)
    return element is not None and element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _multi_categorical_top_values(model: Any, table_name: str, column_name: str) -> list:
    # The value is the second sort key so that every probe of an unchanged table picks the same elements.
    sql = (
        f"SELECT v FROM {quote_identifier(table_name)}, unnest({quote_identifier(column_name)}) AS u(v) "
        f"WHERE v IS NOT NULL GROUP BY v ORDER BY COUNT(*) DESC, v LIMIT {_MAX_MULTI_CATEGORICAL_VALUES};"
    )
    return [row[0] for row in fetch_rows(model, sql)]


def _boolean_true_value_for_string_column(model: Any, table_name: str, column_name: str, sql_type: str):
    if sql_type.upper() != "VARCHAR":
        return None
    q_col = quote_identifier(column_name)
    rows = fetch_rows(
        model, f"SELECT DISTINCT lower(trim({q_col})) FROM {quote_identifier(table_name)} WHERE {q_col} IS NOT NULL;")
    values = {row[0] for row in rows if row[0] is not None}
    if len(values) == 0 or len(values) > 2:
        return None
    for true_word, false_word in _BOOLEAN_STRING_PAIRS:
        if values <= {true_word, false_word}:
            return true_word
    return None


def _emit_column_sql(model: Any, table_name: str, sql_alias: str, col: str, out_prefix: str, sql_type: str) -> list:
    q_alias = quote_identifier(sql_alias)
    q_col = quote_identifier(col)
    out_col = f"{out_prefix}{col}" if out_prefix else col
    if _is_multi_categorical_sql_type(sql_type):
        return [
            f"list_contains({q_alias}.{q_col}, {_sql_string_literal(value)})::INTEGER AS "
            f"{quote_identifier(f'{out_col}_is_{value}')}"
            for value in _multi_categorical_top_values(model, table_name, col)
        ]
    if _is_embedding_sql_type(sql_type):
        warnings.warn(
            f"predictive_flatten: column '{col}' on '{table_name}' is an embedding ({sql_type}) -- pruned from "
            "TabICL's feature set (no dimensionality-reduction support yet).",
            UserWarning,
            stacklevel=3,
        )
        return []
    return [f"{q_alias}.{q_col} AS {quote_identifier(out_col)}"]


def _sql_string_literal(value: Any) -> str:
    return "'" + str(value).replace("'", "''") + "'"


# --- edge discovery --------------------------------------------------------------------------------------------


def _fk_lives_on_declaring_concept(prop: Any) -> bool:
    return getattr(prop, "fk_on_source", True) is not False


def _is_plain_fk(prop: Any) -> bool:
    return getattr(prop, "is_concept_to_concept", False) is True and not isinstance(
        getattr(prop, "mapped_to", None), JoinTable)


def _has_many_to_many(concept: Any) -> bool:
    return any(isinstance(getattr(member, "mapped_to", None), JoinTable) for member in concept.properties.values())


def _targeted_by_many_to_many(model: Any, concept: Any) -> bool:
    name = concept._concept_name
    for other in model._concepts.values():
        if other is concept:
            continue
        for member in other.properties.values():
            if isinstance(getattr(member, "mapped_to", None), JoinTable) and (
                    getattr(member, "target_concept_name", None) == name):
                return True
    return False


def _fk_column_name(prop: Any) -> str:
    mapped_to = getattr(prop, "mapped_to", None)
    if mapped_to is not None:
        return mapped_to.column_name
    return prop.column_name


def _is_prediction_companion_concept(concept: Any) -> bool:
    return str(concept._concept_name).startswith(_PREDICTION_COMPANION_PREFIXES)


def _followable_target(model: Any, member: Any):
    target = model._concepts.get(member.target_concept_name)
    if target is None or _is_prediction_companion_concept(target):
        return None
    return target


def _root_member_edges(model: Any, root_concept: Any, on_declaring: bool) -> list:
    edges = []
    for key, member in root_concept.properties.items():
        if _is_plain_fk(member) and _fk_lives_on_declaring_concept(member) is on_declaring:
            target = _followable_target(model, member)
            if target is not None:
                edges.append((target, _fk_column_name(member), key, member))
    return edges


def _other_member_edges(model: Any, root_concept: Any, on_declaring: bool) -> list:
    edges = []
    root_name = root_concept._concept_name
    for concept in model._concepts.values():
        if concept is root_concept or _is_prediction_companion_concept(concept):
            continue
        for key, member in concept.properties.items():
            if (_is_plain_fk(member) and _fk_lives_on_declaring_concept(member) is on_declaring
                    and member.target_concept_name == root_name):
                edges.append((concept, _fk_column_name(member), key, member))
    return edges


def _parent_edges(model: Any, root_concept: Any) -> list:
    """Concepts the root points at: its own foreign keys first, then others' links that put their column on it."""
    own = _root_member_edges(model, root_concept, True)
    return _dedupe_edges(own + _other_member_edges(model, root_concept, False))


def _child_edges(model: Any, root_concept: Any) -> list:
    """Concepts pointing at the root: others' foreign keys first, then its links that put their column on them."""
    others = _other_member_edges(model, root_concept, True)
    return _dedupe_edges(others + _root_member_edges(model, root_concept, False))


def _dedupe_edges(edges: list) -> list:
    kept_members: list = []
    kept = []
    for concept, fk_column, via, member in edges:
        if any(member is seen for seen in kept_members):
            continue
        kept_members.append(member)
        kept.append((concept, fk_column, via))
    counters: dict = {}
    result = []
    for concept, fk_column, via in kept:
        n = counters.get(via, 0)
        counters[via] = n + 1
        result.append((concept, fk_column, via if n == 0 else f"{via}_{n + 1}"))
    return result


# --- rollup candidate pools ------------------------------------------------------------------------------------


def _own_scalar_properties(concept: Any) -> list:
    return [(name, member) for name, member in concept.properties.items()
            if getattr(member, "is_concept_to_concept", False) is not True]


def _numeric_agg_properties(concept: Any) -> list:
    pk = get_pk_column(concept)
    return [(name, member) for name, member in _own_scalar_properties(concept)
            if _is_role(getattr(member, "target_type", None), _NUMERIC_TYPES) and member.column_name != pk]


def _rate_agg_properties(model: Any, concept: Any) -> list:
    pk = get_pk_column(concept)
    table = rows_table(model, concept)
    sql_types = _column_sql_types(model, table)
    rates = []
    for name, member in _own_scalar_properties(concept):
        col = member.column_name
        if col == pk:
            continue
        target_type = getattr(member, "target_type", None)
        if target_type is Boolean:
            rates.append((name, member, None))
        elif target_type is None or target_type is String:
            true_value = _boolean_true_value_for_string_column(
                model, table, col, sql_types.get(col, ""))
            if true_value is not None:
                rates.append((name, member, true_value))
    return rates


def _rate_bool_expr_sql(q_col: str, true_value: Any) -> str:
    if true_value is None:
        return f"({q_col})::INTEGER"
    return f"(lower(trim({q_col})) = {_sql_string_literal(true_value)})::INTEGER"


# --- column budget and category shares -------------------------------------------------------------------------


def _column_variability_and_coverage(model: Any, table_name: str, col: str) -> tuple:
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(col)
    total, not_null, top_count, ndistinct = fetch_rows(
        model,
        f"SELECT COUNT(*), COUNT({q_col}),\n"
        f"       COALESCE((SELECT COUNT(*) FROM {q_table} WHERE {q_col} IS NOT NULL GROUP BY {q_col}\n"
        f"                 ORDER BY COUNT(*) DESC LIMIT 1), 0),\n"
        f"       COUNT(DISTINCT {q_col})\n"
        f"FROM {q_table};",
    )[0]
    if total == 0 or not_null == 0:
        return True, 0.0
    coverage = not_null / total
    return ndistinct <= 1 or top_count / not_null > _NEAR_CONSTANT_SHARE_THRESHOLD, coverage


def _budgeted_child_agg_properties(model: Any, child_concept: Any, max_columns: Any) -> tuple:
    numeric = _numeric_agg_properties(child_concept)
    rates = _rate_agg_properties(model, child_concept)
    if max_columns is None or len(numeric) + len(rates) <= max_columns:
        return numeric, rates
    pool = [("numeric", i, entry) for i, entry in enumerate(numeric)] + [
        ("rate", i, entry) for i, entry in enumerate(rates)]
    scored = []
    for position, (kind, index, entry) in enumerate(pool):
        near_constant, coverage = _column_variability_and_coverage(
            model, rows_table(model, child_concept), entry[1].column_name)
        scored.append((kind, index, near_constant, coverage, position))
    survivors = [item for item in scored if not item[2]]
    if len(survivors) == 0:
        survivors = scored
    ranked = sorted(survivors, key=lambda item: (-item[3], item[4]))[:max(max_columns, 0)]
    kept = {(kind, index) for kind, index, _, _, _ in ranked}
    return ([entry for i, entry in enumerate(numeric) if ("numeric", i) in kept],
            [entry for i, entry in enumerate(rates) if ("rate", i) in kept])


def _top_category_shares(model: Any, table_name: str, column_name: str, k: Any, min_category_share: float) -> list:
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    rows = fetch_rows(model, f"SELECT COUNT({q_col}) FROM {q_table};")
    total = rows[0][0] if len(rows) > 0 else 0
    if total == 0:
        return []
    # The value is the second sort key: values tied in count must come back in the same order on every probe.
    top = fetch_rows(
        model,
        f"SELECT {q_col}, COUNT(*) FROM {q_table} WHERE {q_col} IS NOT NULL GROUP BY {q_col} "
        f"ORDER BY COUNT(*) DESC, {q_col} LIMIT {int(k)};",
    )
    kept = [(value, count / total) for value, count in top if count / total >= min_category_share]
    return kept if len(kept) >= k else []


def _categorical_agg_properties(model: Any, concept: Any, categorical_topk: Any, min_category_share: float) -> list:
    if categorical_topk is None:
        return []
    pk = get_pk_column(concept)
    table = rows_table(model, concept)
    sql_types = _column_sql_types(model, table)
    rate_names = {entry[0] for entry in _rate_agg_properties(model, concept)}
    result = []
    for name, member in _own_scalar_properties(concept):
        col = member.column_name
        if col == pk or name in rate_names:
            continue
        target_type = getattr(member, "target_type", None)
        if target_type is not None and target_type is not String:
            continue
        if sql_types.get(col, "").upper() != "VARCHAR":
            continue
        shares = _top_category_shares(model, table, col, categorical_topk, min_category_share)
        if len(shares) > 0:
            result.append((name, member, shares))
    return result


def _category_share_expr_sql(q_col: str, value: Any) -> str:
    return f"({q_col} = {_sql_string_literal(value)})::INTEGER"
