"""Running a stratified rule program: every rule-written table is worked on as a temporary copy, each stratum is
brought to its fixpoint there, and the copies are then written back as differences (rows no longer derived are
deleted, new rows inserted, changed values updated) in one unit."""

from __future__ import annotations

import itertools
import re
from typing import Any

from ..loader_helpers import quote_identifier
from .datalog_derived_rows import adopt_rows, ensure_record, update_values, user_rows_sql, write_derived
from .datalog_program import Stratum

_ADD_AGGREGATES = {"MIN": "MIN", "LEAST": "MIN", "MAX": "MAX", "GREATEST": "MAX", "SUM": "SUM", "+": "SUM",
                   "OR": "BOOL_OR", "AND": "BOOL_AND"}
_names = itertools.count(1)


class RuleIterationLimit(RuntimeError):
    """A recursive stratum whose values kept changing."""


def _temp_name(purpose: str) -> str:
    return f"vesk_rule_{purpose}_{next(_names)}"


def _replace_table(sql: str, table: str, replacement: str, occurrence: Any = None) -> str:
    """``sql`` reading ``replacement`` (a table name, or a parenthesised query) where it read ``table`` (only the
    given occurrence when one is given)."""
    source = replacement if replacement.startswith("(") else quote_identifier(replacement)
    pattern = re.compile(r'\b(FROM|JOIN)(\s+)' + re.escape(quote_identifier(table)) + r'(?=[\s)]|$)', re.IGNORECASE)
    seen = itertools.count()

    def swap(match: Any) -> str:
        position = next(seen)
        if occurrence is not None and position != occurrence:
            return match.group(0)
        return f"{match.group(1)}{match.group(2)}{source}"

    return pattern.sub(swap, sql)


def _count_occurrences(sql: str, table: str) -> int:
    pattern = re.compile(r'\b(FROM|JOIN)\s+' + re.escape(quote_identifier(table)) + r'(?=[\s)]|$)', re.IGNORECASE)
    return len(pattern.findall(sql))


def _same(columns: list, left: str, right: str) -> str:
    """Row match on ``columns`` between two aliases, NULLs matching NULLs."""
    return " AND ".join(f"{left}.{quote_identifier(c)} IS NOT DISTINCT FROM {right}.{quote_identifier(c)}"
                        for c in columns)


def _changed(result: Any) -> int:
    rows = result.fetchall()
    if len(rows) == 0 or rows[0][0] is None:
        return 0
    return int(rows[0][0])


_ZERO_LITERAL = re.compile(r"^(-?\d+(\.\d+)?([eE][-+]?\d+)?|TRUE|FALSE|'-?Infinity'::DOUBLE)$", re.IGNORECASE)


def zero_literal(semiring: Any) -> Any:
    """The semiring's zero as SQL, checked to be a plain literal (it is written into statements); None without one."""
    if semiring is None:
        return None
    getter = getattr(semiring, "get_sql_zero", None)
    text = str(getter()).strip() if callable(getter) else ""
    if text == "":
        return None
    if _ZERO_LITERAL.match(text) is None:
        raise ValueError(
            f"semiring '{getattr(semiring, 'name', semiring)}' has the zero {text!r}, which is not a literal number, "
            "TRUE, FALSE, 'Infinity'::DOUBLE or '-Infinity'::DOUBLE; no rule was evaluated."
        )
    return text


def _add_aggregate(semiring: Any, rule_names: list) -> str:
    if semiring is None:
        return "ANY_VALUE"
    op = str(getattr(semiring, "add_op", "") or "").upper()
    aggregate = _ADD_AGGREGATES.get(op)
    if aggregate is None:
        raise ValueError(
            f"semiring '{getattr(semiring, 'name', semiring)}' adds with '{op}', which rule evaluation cannot fold; "
            f"use one of {', '.join(sorted(_ADD_AGGREGATES))} (rules: {', '.join(rule_names)})"
        )
    return aggregate


class ProgramRun:
    """One evaluation of a program over temporary copies of the tables its rules write."""

    def __init__(self, model: Any, strata: list, max_rounds: int, engine_strata: Any = None) -> None:
        self.model = model
        self.engine_strata = engine_strata or {}  # frozenset of rule names -> EngineStratum
        self.con = model.con
        self.strata = strata
        self.max_rounds = max_rounds
        self.copies: dict = {}  # real table -> temporary copy
        self.types: dict = {}  # real table -> {column: type}
        self.temporaries: list = []
        self.record_keys: dict = {}  # table -> the columns identifying its rule-written rows
        self.left_by_bridge: set = set()  # link tables a view kept before: their rows are the rules' own
        self.adopted: set = set()  # tables whose view-kept rows this run recorded as rule-written

    # -- copies ------------------------------------------------------------------------------------------------

    def prepare(self) -> None:
        """Copy every table a rule writes; a rule-written relation starts empty in its copy."""
        for stratum in self.strata:
            for p in stratum.rules:
                table = p.head.table
                if table not in self.copies:
                    copy = _temp_name("copy")
                    self.con.execute(f"CREATE TEMP TABLE {quote_identifier(copy)} AS {self._starting_rows(table)}")
                    self.temporaries.append(copy)
                    self.copies[table] = copy
                    described = self.con.execute(f"DESCRIBE {quote_identifier(copy)}").fetchall()
                    self.types[table] = {row[0]: row[1] for row in described}
        cleared: set = set()
        for stratum in self.strata:
            for p in stratum.rules:
                relation = p.head.relation
                if relation in cleared:
                    continue
                cleared.add(relation)
                copy = quote_identifier(self.copies[p.head.table])
                if p.head.kind == "value":
                    self.con.execute(f"UPDATE {copy} SET {quote_identifier(p.head.columns[-1])} = NULL")

    def _row_keys(self, table: str) -> Any:
        """The columns that identify a rule-written row of ``table`` (a link's ends, an entity's key), or None
        when the rules write only values into it."""
        for stratum in self.strata:
            for p in stratum.rules:
                if p.head.table == table and p.head.kind == "set":
                    return list(p.head.columns)
                if p.head.table == table and p.head.kind == "entities":
                    return list(p.head.key_columns)
        return None

    def _starting_rows(self, table: str) -> str:
        """The rows a table's copy starts from: for links and entities the rows a user wrote (what the rules wrote
        last time is derived again), for values every row."""
        keys = self._row_keys(table)
        if keys is None:
            return f"SELECT * FROM {quote_identifier(table)}"
        ensure_record(self.con, table, keys)
        if table in self.left_by_bridge:
            adopt_rows(self.con, table, keys)
            self.adopted.add(table)
        self.record_keys[table] = keys
        return user_rows_sql(table, keys)

    def _on_copies(self, sql: str, zeros: Any = None) -> str:
        """``sql`` reading the copies; a recursive aggregate column missing a value reads as its semiring's zero."""
        for table, copy in self.copies.items():
            source = copy
            filled = (zeros or {}).get(table)
            if filled:
                replaced = ", ".join(f"COALESCE({quote_identifier(c)}, {z}) AS {quote_identifier(c)}"
                                     for c, z in filled.items())
                source = f"(SELECT * REPLACE ({replaced}) FROM {quote_identifier(copy)})"
            sql = _replace_table(sql, table, source)
        return sql

    def _typed(self, p: Any, sql: str) -> str:
        types = self.types[p.head.table]
        columns = ", ".join(
            f"CAST(r.{quote_identifier(c)} AS {types.get(c, 'VARCHAR')}) AS {quote_identifier(c)}" for c in p.head.columns
        )
        return f"SELECT {columns} FROM ({sql}) AS r"

    def cleanup(self) -> None:
        for name in reversed(self.temporaries):
            try:
                self.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(name)}")
            except Exception:
                pass  # a temporary that is already gone or a closed connection: the evaluation's result stands
        self.temporaries = []

    # -- strata --------------------------------------------------------------------------------------------------

    def run(self) -> None:
        for stratum in self.strata:
            self._run_stratum(stratum)

    def _run_stratum(self, stratum: Stratum) -> None:
        planned = self.engine_strata.get(frozenset(p.name for p in stratum.rules))
        if planned is not None and planned.table == stratum.rules[0].head.table and _engine_plan_fits(stratum) \
                and not self._holds_user_links(stratum):
            if planned.rows is not None:
                self._fill_from_engine(stratum.rules[0].head, planned.rows)
            elif planned.values is not None:
                self._values_from_engine(stratum, planned.values)
            else:
                self._engine_rounds(stratum, planned)
            return
        has_values = any(p.head.kind == "value" for p in stratum.rules)
        if not stratum.recursive:
            self._round(stratum, {})
        elif has_values:
            self._iterate(stratum)
        else:
            self._semi_naive(stratum)

    def _holds_user_links(self, stratum: Stratum) -> bool:
        """Whether a link relation of the stratum starts with rows a user wrote: the engine's statement derives from
        the rules' bodies alone, so such rows (facts the rules build on) take the library road."""
        for p in stratum.rules:
            if p.head.kind == "set":
                copy = quote_identifier(self.copies[p.head.table])
                if self.con.execute(f"SELECT count(*) FROM (SELECT 1 FROM {copy} LIMIT 1)").fetchone()[0] > 0:
                    return True
        return False

    def _fill_from_engine(self, head: Any, statement: str) -> None:
        """The relation's copy filled by the engine's statement for the stratum (its rows at the fixpoint)."""
        copy = quote_identifier(self.copies[head.table])
        columns = ", ".join(quote_identifier(c) for c in head.columns)
        self.con.execute(f"INSERT INTO {copy} ({columns}) {self._on_copies(statement)}")

    def _engine_rounds(self, stratum: Stratum, planned: Any) -> None:
        """The engine's rounds over the stratum's values, on the copy, repeated while they change rows."""
        real, copy = quote_identifier(planned.table), quote_identifier(self.copies[planned.table])

        def on_copy(sql: str) -> str:
            sql = self._on_copies(sql)
            target = f"UPDATE {real} "
            return f"UPDATE {copy} " + sql[len(target):] if sql.startswith(target) else sql

        setup, change, cleanup = ([on_copy(s) for s in part] for part in (planned.setup, planned.change,
                                                                          planned.cleanup))
        for _ in range(self.max_rounds if planned.repeat else 1):
            for sql in setup:
                self.con.execute(sql)
            changed = sum(_changed(self.con.execute(sql)) for sql in change)
            for sql in cleanup:
                self.con.execute(sql)
            if not planned.repeat or changed == 0:
                return
        raise self._iteration_limit(stratum)

    def _values_from_engine(self, stratum: Stratum, statement: str) -> None:
        """The member's values at the fixpoint, listed by the engine's one statement, written into the copy."""
        head = stratum.rules[0].head
        copy = quote_identifier(self.copies[head.table])
        key, column = (quote_identifier(c) for c in head.columns)
        values = _temp_name("values")
        self.temporaries.append(values)
        self.con.execute(f"CREATE TEMP TABLE {quote_identifier(values)} AS {self._on_copies(statement)}",
                         [self.max_rounds])
        last = self.con.execute(f"SELECT max(r) FROM {quote_identifier(values)}").fetchone()[0]
        if last is not None and last >= self.max_rounds:
            raise self._iteration_limit(stratum)
        self.con.execute(f"UPDATE {copy} AS c SET {column} = n.v FROM {quote_identifier(values)} AS n "
                         f"WHERE c.{key} = n.k")

    def _iteration_limit(self, stratum: Stratum) -> RuleIterationLimit:
        names = ", ".join(p.name for p in stratum.rules)
        members = ", ".join(sorted({str(getattr(p.head.member, "name", p.head.table)) for p in stratum.rules}))
        return RuleIterationLimit(
            f"Recursive rules did not converge after {self.max_rounds} rounds (members: {members}; rules: {names}); "
            "nothing was written. A cycle that keeps growing a sum or count never settles."
        )

    def _groups(self, stratum: Stratum) -> dict:
        groups: dict = {}
        for p in stratum.rules:
            groups.setdefault(p.head.relation, []).append(p)
        return groups

    def _round(self, stratum: Stratum, semirings: dict) -> int:
        """Evaluate every rule of the stratum once against the copies; the number of rows changed."""
        zeros: dict = {}
        for relation, semiring in semirings.items():
            zero = zero_literal(semiring)
            if zero is not None:
                zeros.setdefault(relation[1], {})[relation[2]] = zero
        changed = 0
        for relation, rules in self._groups(stratum).items():
            if relation[0] == "value":
                changed += self._update_values(rules, semirings.get(relation), zeros)
            else:
                selects = [self._typed(p, self._on_copies(p.sql, zeros)) for p in rules]
                changed += self._insert_new(rules[0].head, " UNION ALL ".join(selects))
        return changed

    def _fresh_rows(self, head: Any, rows_sql: str) -> str:
        """The rows of ``rows_sql`` whose keys the relation's copy does not hold yet, one per key."""
        copy = quote_identifier(self.copies[head.table])
        columns = ", ".join(quote_identifier(c) for c in head.columns)
        keys = ", ".join(quote_identifier(k) for k in head.key_columns)
        return (f"SELECT DISTINCT ON ({keys}) {columns} FROM ({rows_sql}) AS n WHERE NOT EXISTS "
                f"(SELECT 1 FROM {copy} AS c WHERE {_same(head.key_columns, 'c', 'n')})")

    def _insert_new(self, head: Any, rows_sql: str) -> int:
        copy = quote_identifier(self.copies[head.table])
        columns = ", ".join(quote_identifier(c) for c in head.columns)
        return _changed(self.con.execute(f"INSERT INTO {copy} ({columns}) {self._fresh_rows(head, rows_sql)}"))

    def _update_values(self, rules: list, semiring: Any, zeros: dict) -> int:
        """Fold the rules' values per key by the semiring's addition; a key whose value is the zero has none."""
        head = rules[0].head
        copy = quote_identifier(self.copies[head.table])
        keys = [quote_identifier(c) for c in head.key_columns]
        column = quote_identifier(head.columns[-1])
        aggregate = _add_aggregate(semiring, [p.name for p in rules])
        rows = " UNION ALL ".join(self._typed(p, self._on_copies(p.sql, zeros)) for p in rules)
        zero = zero_literal(semiring)
        keep = f" HAVING {aggregate}({column}) IS DISTINCT FROM {zero}" if zero is not None else ""
        fresh = _temp_name("values")
        key_list = ", ".join(keys)
        present = " AND ".join(f"{k} IS NOT NULL" for k in keys)
        self.con.execute(f"CREATE TEMP TABLE {quote_identifier(fresh)} AS SELECT {key_list}, {aggregate}({column}) "
                         f"AS vesk_value FROM ({rows}) AS r WHERE {present} GROUP BY {key_list}{keep}")
        self.temporaries.append(fresh)
        epsilon = semiring.get_convergence_epsilon() if semiring is not None else 0.0
        differs = f"c.{column} IS DISTINCT FROM n.vesk_value"
        if epsilon > 0:
            differs = (f"({differs} AND (c.{column} IS NULL OR ABS(c.{column} - n.vesk_value) > "
                       f"{float(epsilon)!r}))")
        fresh_q = quote_identifier(fresh)
        same_key = " AND ".join(f"c.{k} = n.{k}" for k in keys)
        changed = _changed(self.con.execute(
            f"UPDATE {copy} AS c SET {column} = n.vesk_value FROM {fresh_q} AS n WHERE {same_key} AND {differs}"))
        changed += _changed(self.con.execute(
            f"UPDATE {copy} AS c SET {column} = NULL WHERE c.{column} IS NOT NULL AND NOT EXISTS "
            f"(SELECT 1 FROM {fresh_q} AS n WHERE {same_key})"))
        self.con.execute(f"DROP TABLE {fresh_q}")
        self.temporaries.remove(fresh)
        return changed

    def _iterate(self, stratum: Stratum) -> None:
        """Rounds of every rule against the current values until a round changes nothing."""
        semirings = {}
        for p in stratum.rules:
            if p.head.kind == "value":
                semirings.setdefault(p.head.relation, getattr(p.head.member, "semiring", None))
        for _ in range(self.max_rounds):
            if self._round(stratum, semirings) == 0:
                return
        raise self._iteration_limit(stratum)

    def _semi_naive(self, stratum: Stratum) -> None:
        """Sets: each round joins only the rows the previous round added."""
        groups = self._groups(stratum)
        tables = {relation[1] for relation in groups}
        self._round(stratum, {})
        deltas = {}
        for relation, rules in groups.items():
            delta = _temp_name("delta")
            self.con.execute(f"CREATE TEMP TABLE {quote_identifier(delta)} AS SELECT * FROM "
                             f"{quote_identifier(self.copies[relation[1]])}")
            self.temporaries.append(delta)
            deltas[relation[1]] = delta
        while True:
            added = 0
            fresh_tables = {}
            for relation, rules in groups.items():
                variants = []
                for p in rules:
                    for table in tables:
                        for occurrence in range(_count_occurrences(p.sql, table)):
                            sql = _replace_table(p.sql, table, deltas[table], occurrence)
                            variants.append(self._typed(p, self._on_copies(sql)))
                if len(variants) == 0:
                    continue
                fresh = _temp_name("delta")
                rows_sql = " UNION ALL ".join(variants)
                self.con.execute(f"CREATE TEMP TABLE {quote_identifier(fresh)} AS "
                                 f"{self._fresh_rows(rules[0].head, rows_sql)}")
                self.temporaries.append(fresh)
                fresh_tables[relation[1]] = fresh
            for table, fresh in fresh_tables.items():
                copy = quote_identifier(self.copies[table])
                added += _changed(self.con.execute(f"INSERT INTO {copy} BY NAME SELECT * FROM {quote_identifier(fresh)}"))
            for table, fresh in fresh_tables.items():
                old = deltas[table]
                self.con.execute(f"DROP TABLE {quote_identifier(old)}")
                self.temporaries.remove(old)
                deltas[table] = fresh
            if added == 0:
                return

    # -- writing back ---------------------------------------------------------------------------------------------

    def write_back(self) -> None:
        """Apply each copy to its table as differences."""
        done: set = set()
        for stratum in self.strata:
            for p in stratum.rules:
                head = p.head
                if head.relation in done:
                    continue
                done.add(head.relation)
                if head.kind in ("set", "entities"):
                    self._write_rows(head)
        for stratum in self.strata:
            for p in stratum.rules:
                head = p.head
                if head.kind == "value" and ("written",) + head.relation not in done:
                    done.add(("written",) + head.relation)
                    same_key = " AND ".join(f"t.{quote_identifier(k)} = c.{quote_identifier(k)}"
                                            for k in head.key_columns)
                    copy = quote_identifier(self.copies[head.table]) + " AS c"
                    update_values(self.con, head.table, copy, same_key, [head.columns[-1]])

    def _write_rows(self, head: Any) -> None:
        """Links or entities: the rows derived now replace those the rules wrote last time; the user's stay."""
        added = _temp_name("added")
        self.temporaries.append(added)
        columns: list = []
        for stratum in self.strata:
            for p in stratum.rules:
                if p.head.relation == head.relation:
                    columns.extend(c for c in p.head.columns if c not in columns)
        # Derived links are not sent to the engine's edge store: rules rebuild them at every evaluation, and the store
        # cannot take back a link the rules stop deriving.
        write_derived(self.con, head.table, self.copies[head.table], self.record_keys[head.table], columns, added)


def _engine_plan_fits(stratum: Stratum) -> bool:
    """Whether the engine's plan writes the stratum's heads as stored: two-ended links and values keyed by one column,
    with bare keys. Wider relations, composite keys and prefixed bridge ends stay on the library road."""
    for planned_rule in stratum.rules:
        head = planned_rule.head
        if any(prefix is not None for prefix in head.prefixes):
            return False
        if head.kind == "set" and len(head.columns) != 2:
            return False
        if head.kind == "value" and len(head.key_columns) != 1:
            return False
    return True
