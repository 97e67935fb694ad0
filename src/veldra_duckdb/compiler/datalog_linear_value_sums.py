"""Rounds over only the newest contributions for a member whose rules sum products through it (a gross requirement:
a part's orders plus the sum over its users of their gross times the line's quantity).

The plain rounds derive every value again from the last round's values, and stop at the first round in which no value
moves by more than the semiring's tolerance. A rule that reads the member on one entity, by inner joins, and sums a
product with that value as one factor is linear in it, so what a round adds to each value is the rule run over what
the round before added alone (the orders come in the first round; a missing value adds nothing). Adding those
contributions gives the values the plain rounds give, and a round whose contributions are all zero is the round in
which the plain rounds see nothing move. A contribution that is not zero but within the tolerance is one the plain
rounds would hold back; from such a round on the plain rounds run, from the values reached. Sums of whole numbers
come out the same to the last digit; sums of fractions may differ by the rounding of adding in another order.
"""

from __future__ import annotations

from typing import Any

from ..loader_helpers import quote_identifier
from .datalog_distinct_reads import with_distinct_rows_kept
from .datalog_linear_sums import changed_rows, column_refs, factors_through, parsed_statement, summed_select, tree_nodes

_SHAPES: dict = {}  # (rule SQL, table, value column) -> the alias the rule reads the value by, "" or None


def value_alias(con: Any, sql: str, table: str, value: str) -> Any:
    """The alias by which the rule whose head rows ``sql`` lists (a column named ``value`` among them) reads the
    member ``value`` of ``table`` and sums it linearly into the head; "" when the rule does not read the member; None
    when it reads it otherwise."""
    shape = (sql, table, value)
    if shape not in _SHAPES:
        if len(_SHAPES) > 256:
            _SHAPES.clear()
        parsed = parsed_statement(con, sql)
        _SHAPES[shape] = None if parsed is None else _linear_alias(parsed, table, value)
    return _SHAPES[shape]


def _linear_alias(top: dict, table: str, value: str) -> Any:
    aliases = {n.get("alias") or table for n in tree_nodes(top) if n.get("type") == "BASE_TABLE"
               and n.get("table_name") == table}
    refs = column_refs(top)
    if (value,) in refs:
        return None  # a column named like the member without saying whose it is
    readers = [ref[0] for ref in refs if len(ref) == 2 and ref[1] == value and ref[0] in aliases]
    if len(readers) == 0:
        return ""
    summed = summed_select(top, value)
    if len(readers) != 1 or summed is None:
        return None
    alias, (node, total) = readers[0], summed
    if alias not in _inner_reads(node["from_table"], table):
        return None
    if sum(1 for n in tree_nodes(top) if n.get("type") == "BASE_TABLE" and (n.get("alias") or table) == alias) != 1:
        return None
    return alias if factors_through(total["children"][0], alias, value) == 1 else None


def _inner_reads(source: dict, table: str) -> set:
    """The aliases ``table`` is read by in ``source``'s inner joins."""
    kind = source.get("type")
    if kind == "JOIN":
        if source.get("join_type") != "INNER" or source.get("ref_type") not in ("REGULAR", "CROSS") \
                or len(source.get("using_columns") or []) > 0:
            return set()
        return _inner_reads(source["left"], table) | _inner_reads(source["right"], table)
    if kind == "BASE_TABLE" and source.get("table_name") == table:
        return {source.get("alias") or table}
    return set()


def settle_linear_value_sum(run: Any, stratum: Any, semirings: dict) -> Any:
    """Bring the stratum's one summed member to its fixpoint by rounds over the newest contributions. Returns None
    (nothing done) when its rules do not allow it, else the rounds the plain rounds may still take from the values
    reached (0: settled)."""
    from .datalog_evaluator import _add_aggregate, _temp_name

    groups = run._groups(stratum)
    if len(groups) != 1:
        return None
    relation, rules = next(iter(groups.items()))
    head = rules[0].head
    semiring = semirings.get(relation)
    if relation[0] != "value" or semiring is None or len(head.key_columns) == 0 \
            or _add_aggregate(semiring, [p.text for p in rules]) != "SUM" or run._stated_rows(head) is not None \
            or str(run.types[head.table].get(head.columns[-1], "")).upper() != "DOUBLE":
        return None
    value = head.columns[-1]
    aliases = [value_alias(run.con, p.sql, head.table, value) for p in rules]
    if any(a is None or (a == "") != (p.reads.get(relation) is None)
           or (a != "" and not p.reads.get(relation) <= {"normal", "aggregate"}) for p, a in zip(rules, aliases)):
        return None
    recursive = [(p, a) for p, a in zip(rules, aliases) if a != ""]
    if len(recursive) == 0:
        return None
    if run._round(stratum, semirings) == 0:
        return 0
    copy = quote_identifier(run.copies[head.table])
    keys = [quote_identifier(k) for k in head.key_columns]
    key_list = ", ".join(keys)
    present = " AND ".join(f"{k} IS NOT NULL" for k in keys)
    same = " AND ".join(f"c.{k} = f.{k}" for k in keys)
    v = quote_identifier(value)
    epsilon = float(semiring.get_convergence_epsilon() or 0.0)
    newest = None  # what the last round added to each value; after the first round, every value
    for taken in range(1, run.max_rounds):
        if newest is None:
            added = f"(SELECT * FROM {copy} WHERE {v} IS NOT NULL)"
        else:
            added = (f"(SELECT c.* REPLACE (f.vesk_value AS {v}) FROM {copy} AS c JOIN {quote_identifier(newest)} "
                     f"AS f ON {same})")
        rows = " UNION ALL ".join(_over_added(run, p, head.table, alias, added) for p, alias in recursive)
        longer = _temp_name("newest_values")
        run.temporaries.append(longer)
        longer_q = quote_identifier(longer)
        run.con.execute(f"CREATE TEMP TABLE {longer_q} AS SELECT {key_list}, SUM({v}) AS vesk_value FROM ({rows}) "
                        f"AS r WHERE {present} GROUP BY {key_list} HAVING SUM({v}) IS NOT NULL")
        if newest is not None:
            run.con.execute(f"DROP TABLE {quote_identifier(newest)}")
            run.temporaries.remove(newest)
        newest = longer
        held_back = run.con.execute(f"SELECT count(*) FROM {longer_q} AS f JOIN {copy} AS c ON {same} WHERE "
                                    f"c.{v} IS NOT NULL AND f.vesk_value <> 0 AND ABS(f.vesk_value) <= {epsilon!r}"
                                    ).fetchone()[0]
        if held_back > 0:
            return run.max_rounds - taken  # the plain rounds go on from the values reached
        moved = changed_rows(run.con.execute(
            f"UPDATE {copy} AS c SET {v} = CASE WHEN c.{v} IS NULL THEN f.vesk_value ELSE c.{v} + f.vesk_value END "
            f"FROM {longer_q} AS f WHERE {same} AND (c.{v} IS NULL OR (f.vesk_value <> 0 AND "
            f"c.{v} + f.vesk_value IS DISTINCT FROM c.{v}))"))
        if moved == 0:
            return 0
    raise run._iteration_limit(stratum)


def _over_added(run: Any, p: Any, table: str, alias: str, added: str) -> str:
    """The rule's rows with the value read by ``alias`` taken from ``added`` and every other read of the table from
    its copy."""
    from .datalog_evaluator import _replace_aliased_reads

    def source(read: str) -> str:
        return added if read == alias else run.copies[table]

    return run._typed(p, run._on_copies(with_distinct_rows_kept(run, _replace_aliased_reads(p.sql, table, source))))
