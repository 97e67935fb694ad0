"""Rounds over only the newest paths for a link whose rules sum products along paths (a bill of materials' quantities).

Such a link holds, for each pair of ends, the sum over the paths between them of the product of the values along each
path. Every round of the plain evaluation derives the sums again from all the links; the round after k rounds holds
the paths of up to k + 1 steps. A rule that reads the link once, by inner joins, and sums a product with the link's
value as one factor is linear in the link: its sum over the link's rows is the sum of its sums over any split of those
rows. So the paths of exactly k + 1 steps are the rule run over the paths of exactly k steps alone, and adding them to
the sums so far gives what the plain round gives (a missing value adds nothing, as in SQL's SUM). A round that moves
no sum and adds no pair is the round in which the plain evaluation finds nothing changed, so both stop after the same
number of rounds and refuse a cycle that never settles alike. Sums of whole numbers come out the same to the last
digit; sums of fractions may differ by the rounding of adding in another order.

Anything else (a second read of the link, a read under an outer join, the link's value in a condition, a sum of
anything but a product through it, DISTINCT, HAVING) keeps the plain rounds.
"""

from __future__ import annotations

import json
from typing import Any

import duckdb

from ..loader_helpers import quote_identifier
from .datalog_distinct_reads import with_distinct_rows_kept

_SHAPES: dict = {}  # (rule SQL, table, key columns, value column) -> the rule's linear reads of the link, or None


def linear_reads(con: Any, sql: str, table: str, keys: list, value: str) -> Any:
    """How many times (0 or 1) the rule whose head rows ``sql`` lists (a column named ``value`` among them) reads
    ``table``, when it sums the link's rows linearly into the head's value; else None."""
    shape = (sql, table, tuple(keys), value)
    if shape not in _SHAPES:
        if len(_SHAPES) > 256:
            _SHAPES.clear()
        parsed = parsed_statement(con, sql)
        _SHAPES[shape] = None if parsed is None else _linear(parsed, table, set(keys), value)
    return _SHAPES[shape]


def parsed_statement(con: Any, sql: str) -> Any:
    """DuckDB's parse tree of the one statement ``sql`` holds, or None when it does not parse as one."""
    try:
        parsed = json.loads(con.execute("SELECT json_serialize_sql(?)", [sql]).fetchone()[0])
    except duckdb.Error:
        return None
    if parsed.get("error", True) or len(parsed.get("statements", [])) != 1:
        return None
    return parsed["statements"][0]["node"]


def _linear(top: dict, table: str, keys: set, value: str) -> Any:
    reads = len(_table_reads(top, table))
    if reads == 0:
        return 0  # the rule does not read the link: its rows are the same every round
    summed = summed_select(top, value)
    if reads > 1 or summed is None:
        return None
    node, total = summed
    alias = _joined_alias(node["from_table"], table)
    if alias is None or factors_through(total["children"][0], alias, value) != 1:
        return None
    # Outside the sum's one factor the link is read by its ends alone, and no column is named like its value
    # without saying whose it is.
    refs = column_refs(node)
    value_reads = [ref for ref in refs if _names_value(ref, alias, value)]
    ends_only = all(ref[1] in keys for ref in refs if len(ref) == 2 and ref[0] == alias and ref[1] != value)
    return 1 if len(value_reads) == 1 and ends_only else None


def summed_select(top: dict, value: str) -> Any:
    """(the rule's own SELECT, the plain SUM it gives the head's ``value`` column by), when the SELECT lists only
    columns besides it and has no DISTINCT, HAVING, window or limit; else None."""
    node = _renamed_select(top)
    if node is None or not _plain_select(node):
        return None
    select = node["select_list"]
    if node is top:
        named = [i for i, item in enumerate(select) if item.get("alias") == value]
    else:
        named = [i for i, item in enumerate(top["select_list"]) if item.get("alias") == value]
    if len(named) != 1 or len(top["select_list"]) != len(select):
        return None
    position = named[0]
    if any(i != position and item.get("class") != "COLUMN_REF" for i, item in enumerate(select)):
        return None
    total = select[position]
    if total.get("class") != "FUNCTION" or total.get("function_name", "").lower() != "sum" or total.get("distinct") \
            or total.get("filter") is not None or len(total.get("order_bys", {}).get("orders", [])) > 0 \
            or len(total.get("children", [])) != 1:
        return None
    return node, total


def tree_nodes(node: Any):
    if isinstance(node, dict):
        yield node
        for child in node.values():
            yield from tree_nodes(child)
    elif isinstance(node, list):
        for child in node:
            yield from tree_nodes(child)


def _table_reads(node: Any, table: str) -> list:
    return [n for n in tree_nodes(node) if n.get("type") == "BASE_TABLE" and n.get("table_name") == table]


def column_refs(node: Any) -> list:
    return [tuple(n["column_names"]) for n in tree_nodes(node) if n.get("class") == "COLUMN_REF"]


def _names_value(ref: tuple, alias: str, value: str) -> bool:
    return ref == (alias, value) or ref == (value,)


def _renamed_select(top: dict) -> Any:
    """The rule's own SELECT: ``top`` itself, or the query ``top`` only renames to the head's columns."""
    if top.get("type") != "SELECT_NODE":
        return None
    source = top.get("from_table") or {}
    renames = all(item.get("class") == "COLUMN_REF" and len(item["column_names"]) == 1 for item in top["select_list"])
    if source.get("type") == "SUBQUERY" and renames and _plain_select(top) and top.get("where_clause") is None \
            and len(top.get("group_expressions", [])) == 0:
        names = [item["column_names"][0] for item in top["select_list"]]
        if names != list(source.get("column_name_alias") or []):
            return None
        return source["subquery"]["node"]
    return top


def _plain_select(node: dict) -> bool:
    return node.get("type") == "SELECT_NODE" and len(node.get("modifiers", [])) == 0 and node.get("having") is None \
        and node.get("qualify") is None and node.get("sample") is None \
        and len((node.get("cte_map") or {}).get("map", [])) == 0


def _joined_alias(source: dict, table: str) -> Any:
    """The alias the link is read by when it sits in ``source``'s inner joins, as itself or as the distinct rows of
    itself; else None."""
    kind = source.get("type")
    if kind == "JOIN":
        if source.get("join_type") != "INNER" or source.get("ref_type") not in ("REGULAR", "CROSS") \
                or len(source.get("using_columns") or []) > 0:
            return None
        for side in ("left", "right"):
            if len(_table_reads(source[side], table)) > 0:
                return _joined_alias(source[side], table)
        return None
    if kind == "BASE_TABLE" and source.get("table_name") == table:
        return source.get("alias") or table
    if kind == "SUBQUERY" and len(source.get("column_name_alias") or []) == 0:
        inner = source["subquery"]["node"]
        distinct_rows = (inner.get("type") == "SELECT_NODE" and inner.get("where_clause") is None
                         and inner.get("having") is None and len(inner.get("group_expressions", [])) == 0
                         and [m.get("type") for m in inner.get("modifiers", [])] in ([], ["DISTINCT_MODIFIER"])
                         and all(len(m.get("distinct_on_targets", [])) == 0 for m in inner.get("modifiers", []))
                         and len(inner["select_list"]) == 1 and inner["select_list"][0].get("class") == "STAR"
                         and len(inner["select_list"][0].get("exclude_list", [])) == 0
                         and len(inner["select_list"][0].get("replace_list", [])) == 0
                         and inner["select_list"][0].get("expr") is None
                         and inner["from_table"].get("type") == "BASE_TABLE"
                         and inner["from_table"].get("table_name") == table and source.get("alias"))
        return source["alias"] if distinct_rows else None
    return None


def factors_through(expression: dict, alias: str, value: str) -> int:
    """How many times the link's value is a factor of ``expression`` read as a product; -1 when it appears in it
    otherwise."""
    if expression.get("class") == "COLUMN_REF":
        ref = tuple(expression["column_names"])
        return 1 if ref == (alias, value) else -1 if ref == (value,) else 0
    if expression.get("class") == "FUNCTION" and expression.get("function_name") == "*" \
            and expression.get("is_operator") and len(expression.get("children", [])) == 2:
        counts = [factors_through(child, alias, value) for child in expression["children"]]
        return -1 if -1 in counts else sum(counts)
    inside = any(_names_value(ref, alias, value) for ref in column_refs(expression))
    return -1 if inside else 0


def settle_linear_sum(run: Any, stratum: Any, rules: list) -> bool:
    """Bring the stratum's one summed link to its fixpoint by rounds over the newest paths; False (nothing done) when
    its rules do not allow it."""
    from .datalog_evaluator import _temp_name
    from .datalog_head_checks import value_columns

    head = rules[0].head
    values = value_columns(head)
    if head.table not in run.only_derived or len(values) != 1 \
            or str(run.types[head.table].get(values[0], "")).upper() != "DOUBLE":
        return False
    value, keys = values[0], list(head.key_columns)
    reads = [linear_reads(run.con, p.sql, head.table, keys, value) for p in rules]
    # The rule program's own record of how each rule reads the link agrees with the SQL's: a rule reading it by
    # another name (a table standing for it) is not taken for one that does not read it.
    if any(r is None or (r == 0) != (p.reads.get(head.relation) is None)
           or (r == 1 and p.reads.get(head.relation) != {"normal"}) for p, r in zip(rules, reads)):
        return False
    recursive = [p for p, r in zip(rules, reads) if r == 1]
    if len(recursive) == 0:
        return False
    copy = quote_identifier(run.copies[head.table])
    key_list = ", ".join(quote_identifier(k) for k in keys)
    present = " AND ".join(f"{quote_identifier(k)} IS NOT NULL" for k in keys)
    same = " AND ".join(f"c.{quote_identifier(k)} = f.{quote_identifier(k)}" for k in keys)
    v = quote_identifier(value)
    if not run._is_empty(run.copies[head.table]):
        return False
    # The first round, over no link yet: the paths of one step, every one of them new.
    first = " UNION ALL ".join(run._typed(p, run._on_copies(with_distinct_rows_kept(run, p.sql))) for p in rules)
    if changed_rows(run.con.execute(f"INSERT INTO {copy} ({key_list}, {v}) SELECT {key_list}, SUM({v}) AS {v} FROM "
                              f"({first}) AS r WHERE {present} GROUP BY {key_list}")) == 0:
        return True
    newest = None  # the paths of the last round's length; after the first round, every path in the copy
    for _ in range(run.max_rounds - 1):
        read = run.copies[head.table] if newest is None else newest
        rows = " UNION ALL ".join(_over_newest(run, p, head.table, read) for p in recursive)
        longer = _temp_name("newest_paths")
        run.temporaries.append(longer)
        longer_q = quote_identifier(longer)
        run.con.execute(f"CREATE TEMP TABLE {longer_q} AS SELECT {key_list}, SUM({v}) AS {v} FROM ({rows}) AS r "
                        f"WHERE {present} GROUP BY {key_list}")
        if newest is not None:
            run.con.execute(f"DROP TABLE {quote_identifier(newest)}")
            run.temporaries.remove(newest)
        newest = longer
        moved = changed_rows(run.con.execute(
            f"UPDATE {copy} AS c SET {v} = CASE WHEN c.{v} IS NULL THEN f.{v} ELSE c.{v} + f.{v} END "
            f"FROM {longer_q} AS f WHERE {same} AND f.{v} IS NOT NULL AND "
            f"(c.{v} IS NULL OR c.{v} + f.{v} IS DISTINCT FROM c.{v})"))
        moved += changed_rows(run.con.execute(
            f"INSERT INTO {copy} ({key_list}, {v}) SELECT {key_list}, {v} FROM {longer_q} AS f "
            f"WHERE NOT EXISTS (SELECT 1 FROM {copy} AS c WHERE {same})"))
        if moved == 0:
            return True
    raise run._iteration_limit(stratum)


def _over_newest(run: Any, p: Any, table: str, read: str) -> str:
    """The rule's rows with the link read from ``read``, whose rows are distinct already (one per pair of ends)."""
    from .datalog_evaluator import _replace_table

    sql = p.sql.replace(f"(SELECT DISTINCT * FROM {quote_identifier(table)})", quote_identifier(read))
    return run._typed(p, run._on_copies(with_distinct_rows_kept(run, _replace_table(sql, table, read))))


def changed_rows(result: Any) -> int:
    rows = result.fetchall()
    return 0 if len(rows) == 0 or rows[0][0] is None else int(rows[0][0])
