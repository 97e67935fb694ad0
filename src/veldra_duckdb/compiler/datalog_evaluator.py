"""Running a stratified rule program: every rule-written table is worked on as a temporary copy, each stratum is
brought to its fixpoint there, and the copies are then written back as differences (rows no longer derived are
deleted, new rows inserted, changed values updated) in one unit."""

from __future__ import annotations

import itertools
import re
from typing import Any

import duckdb

from ..loader_helpers import quote_identifier
from .datalog_derived_rows import ensure_record, update_values, user_rows_sql, write_derived
from .datalog_derived_values import ensure_value_record, record_values, stated_values_sql
from .datalog_head_checks import (INTEGER_TYPES, as_refusal, head_label, refuse_fractions, refuse_two_values,
                                  value_columns, whole_number_cast)
from .datalog_program import Stratum, mark_failing

_ADD_AGGREGATES = {"MIN": "MIN", "LEAST": "MIN", "MAX": "MAX", "GREATEST": "MAX", "SUM": "SUM", "+": "SUM",
                   "OR": "BOOL_OR", "AND": "BOOL_AND"}
_names = itertools.count(1)


class RuleIterationLimit(RuntimeError):
    """A recursive stratum whose values kept changing."""


CREATED_ROWS_BUDGET = 1_000_000
CREATION_ROUNDS = 1_000


class GrowthBudget:
    """Rounds and new rows a recursion may still take (None: no bound, for recursions that settle by themselves)."""

    def __init__(self, rounds: Any, rows: Any, described: str) -> None:
        self.rounds, self.rows, self.described = rounds, rows, described
        self.rounds_taken = self.rows_added = 0

    def spend(self, added: int) -> bool:
        """Count a round that added ``added`` rows; whether another round is due. Refuses a recursion past its budget
        with ``RuleIterationLimit``."""
        if added == 0:
            return False
        self.rounds_taken += 1
        self.rows_added += added
        if self.rounds is not None and (self.rounds_taken >= self.rounds or self.rows_added > self.rows):
            raise RuleIterationLimit(
                f"{self.described} still added rows after {self.rounds_taken} rounds and {self.rows_added} new rows "
                f"(at most {self.rounds} rounds and {self.rows} rows); nothing was written. A rule that creates an "
                "entity from one it created before, with no bound in its conditions (such as num.new(v=n.v + 1)), "
                "never settles: bound it by a condition the created entities stop meeting."
            )
        return True


def _holds_one_value_per_index(member: Any) -> bool:
    """Whether ``member`` keeps one value per entity and index values: a value the user stated for a key and a
    different one the rules derive for it are two values of the key, refused as two derived ones are."""
    roles = getattr(member, "extra_primitive_roles", None) or []
    return len(roles) > 0 and getattr(member, "is_primitive_valued", False) is True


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


def _replace_aliased_reads(sql: str, table: str, replacement: Any) -> str:
    """``sql`` reading ``replacement(alias)`` (a table name or a parenthesised query) at each read of ``table``."""
    pattern = re.compile(r'\b(FROM|JOIN)(\s+)' + re.escape(quote_identifier(table)) +
                         r'(?=[\s)]|$)(\s+(?:AS\s+)?("(?:[^"]|"")+"|\w+))?', re.IGNORECASE)

    def swap(match: Any) -> str:
        alias = match.group(4)
        chosen = replacement(table if alias is None or alias.upper() in _CLAUSE_WORDS else alias.strip('"'))
        source = chosen if chosen.startswith("(") else quote_identifier(chosen)
        return f"{match.group(1)}{match.group(2)}{source}{match.group(3) or ''}"

    return pattern.sub(swap, sql)


_CLAUSE_WORDS = frozenset({"WHERE", "JOIN", "ON", "LEFT", "RIGHT", "INNER", "FULL", "CROSS", "GROUP", "ORDER", "UNION",
                           "LIMIT", "USING", "HAVING", "NATURAL", "ANTI", "SEMI", "POSITIONAL", "ASOF", "QUALIFY",
                           "WINDOW", "EXCEPT", "INTERSECT"})


def _reads(sql: str, alias: str, column: str) -> bool:
    """Whether ``sql`` reads ``column`` through ``alias``."""
    return f"{quote_identifier(alias)}.{quote_identifier(column)}" in sql or f"{alias}.{quote_identifier(column)}" in sql


_LINK_FOLDS = ("SUM", "MIN", "MAX")


def _link_fold(rules: list) -> Any:
    """The aggregate (SUM, MIN or MAX) that every rule of a link relation carrying values gives its values by, or
    None: the links are folded by it per link over every rule and path (quantities add up along a bill of materials,
    the most probable or the shortest path keeps the best)."""
    from ..aggregate_expression import AggregateExpression

    found = set()
    for p in rules:
        if p.head.kind != "set":
            return None
        extra = [e for c, e in zip(p.head.columns, p.head.projections) if c not in p.head.key_columns]
        if len(extra) == 0:
            return None
        for e in extra:
            if not isinstance(e, AggregateExpression):
                return None
            found.add(str(e.func).upper())
    if len(found) != 1 or next(iter(found)) not in _LINK_FOLDS:
        return None
    return next(iter(found))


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


def _add_aggregate(semiring: Any, rule_names: list) -> str:
    if semiring is None:
        return "ANY_VALUE"
    op = str(getattr(semiring, "add_op", "") or "").upper()
    aggregate = _ADD_AGGREGATES.get(op)
    if aggregate is None:
        raise ValueError(
            f"semiring '{getattr(semiring, 'name', semiring)}' adds with '{op}', which rule evaluation cannot fold; "
            f"use one of {', '.join(sorted(_ADD_AGGREGATES))} (rules: {'; '.join(rule_names)})"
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
        self.only_derived: set = set()  # tables whose copy started without a user's row: every row in it is derived
        self.stated: dict = {}  # (table, column) of a value relation -> temporary table of its stated values
        self.no_stated_values: set = set()  # those of the temporary tables above that hold no row
        self.distinct_rows: dict = {}  # table no rule writes -> temporary table of its distinct rows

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
                    if table in self.record_keys and self._is_empty(copy):
                        self.only_derived.add(table)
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
                    self._start_from_stated_values(p.head, copy)

    def _start_from_stated_values(self, head: Any, copy: str) -> None:
        """A value relation's copy holds only the values a user stated: the rules derive the others again, and read
        the stated ones as given facts."""
        table, keys, column = head.table, list(head.key_columns), head.columns[-1]
        written_before = (table, column) in set(getattr(self.model, "_rule_value_columns", None) or ())
        ensure_value_record(self.con, table, keys, column, written_before)
        stated = _temp_name("stated")
        self.con.execute(f"CREATE TEMP TABLE {quote_identifier(stated)} AS {stated_values_sql(table, keys, column)}")
        self.temporaries.append(stated)
        self.stated[(table, column)] = stated
        col = quote_identifier(column)
        self.con.execute(f"UPDATE {copy} SET {col} = NULL")
        if self._is_empty(stated):
            self.no_stated_values.add(stated)  # the table is never written again: every round may skip it
        else:
            self.con.execute(f"UPDATE {copy} AS c SET {col} = s.v FROM {quote_identifier(stated)} AS s WHERE "
                             f"{_same(keys, 'c', 's')}")

    def _is_empty(self, temporary: str) -> bool:
        return self.con.execute(
            f"SELECT count(*) FROM (SELECT 1 FROM {quote_identifier(temporary)} LIMIT 1)").fetchone()[0] == 0

    def _stated_rows(self, head: Any) -> Any:
        """The stated values of a value relation as rows of its head (keys, then the value), or None when none."""
        stated = self.stated.get((head.table, head.columns[-1]))
        if stated is None or stated in self.no_stated_values:
            return None
        keys = ", ".join(quote_identifier(k) for k in head.key_columns)
        return f"SELECT {keys}, v AS {quote_identifier(head.columns[-1])} FROM {quote_identifier(stated)}"

    def _row_keys(self, table: str) -> Any:
        """The columns that identify a rule-written row of ``table`` (a link's ends, an entity's key), or None
        when the rules write only values into it."""
        for stratum in self.strata:
            for p in stratum.rules:
                if p.head.table == table and p.head.kind == "set":
                    return list(p.head.key_columns)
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
        self.record_keys[table] = keys
        return user_rows_sql(table, keys)

    def _on_copies(self, sql: str, valued: Any = None) -> str:
        """``sql`` reading the copies; a read of a table in ``valued`` (table -> the columns of its members folded by
        a semiring) whose alias takes such a value sees only the rows that have one: a missing value contributes
        nothing, and the semiring's zero is a value like any other."""
        for table, copy in self.copies.items():
            columns = (valued or {}).get(table)
            if not columns:
                sql = _replace_table(sql, table, copy)
                continue

            def source(alias: str, text: str = sql, copy: str = copy, columns: list = columns) -> str:
                read = [c for c in columns if _reads(text, alias, c)]
                if len(read) == 0:
                    return copy
                present = " AND ".join(f"{quote_identifier(c)} IS NOT NULL" for c in read)
                return f"(SELECT * FROM {quote_identifier(copy)} WHERE {present})"

            sql = _replace_aliased_reads(sql, table, source)
        return sql

    def _typed(self, p: Any, sql: str) -> str:
        types = self.types[p.head.table]
        columns = ", ".join(f"{self._cast(p, c, types.get(c, 'VARCHAR'))} AS {quote_identifier(c)}"
                            for c in p.head.columns)
        return f"SELECT {columns} FROM ({sql}) AS r"

    @staticmethod
    def _cast(p: Any, column: str, sql_type: str) -> str:
        value = f"r.{quote_identifier(column)}"
        if sql_type.upper() in INTEGER_TYPES:
            return whole_number_cast(value, sql_type, head_label(p.head, column), p.text)
        return f"CAST({value} AS {sql_type})"

    def _derived_rows(self, head: Any) -> str:
        """The rows of the head's copy that this evaluation derived (not the user's rows it started from)."""
        copy = quote_identifier(self.copies[head.table])
        columns = ", ".join(f"c.{quote_identifier(c)}" for c in head.columns)
        if head.table in self.only_derived:
            return f"SELECT {columns} FROM {copy} AS c"
        users = user_rows_sql(head.table, self.record_keys[head.table])
        keys = " AND ".join(f"u.{quote_identifier(k)} IS NOT DISTINCT FROM c.{quote_identifier(k)}"
                            for k in head.key_columns)
        return f"SELECT {columns} FROM {copy} AS c WHERE NOT EXISTS (SELECT 1 FROM ({users}) AS u WHERE {keys})"

    def _refuse_two_values(self, head: Any, rows_sql: str) -> None:
        if len(value_columns(head)) > 0:
            derived = None
            if head.kind != "value":
                derived = self._copy_rows(head) if _holds_one_value_per_index(head.member) else self._derived_rows(head)
            refuse_two_values(self.con, head, rows_sql, derived)

    def _copy_rows(self, head: Any) -> str:
        """Every row of the head's copy: the user's stated rows and the ones derived so far."""
        columns = ", ".join(f"c.{quote_identifier(c)}" for c in head.columns)
        return f"SELECT {columns} FROM {quote_identifier(self.copies[head.table])} AS c"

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
            try:
                self._run_stratum(stratum)
            except duckdb.InterruptException:
                raise
            except Exception as exc:
                refusal = as_refusal(exc) if isinstance(exc, duckdb.InvalidInputException) else exc
                mark_failing(refusal, stratum.relations)
                if refusal is exc:
                    raise
                raise refusal from None

    def _run_stratum(self, stratum: Stratum) -> None:
        planned = self.engine_strata.get(frozenset(p.name for p in stratum.rules))
        if planned is not None and planned.table == stratum.rules[0].head.table and _engine_plan_fits(stratum) \
                and not self._holds_user_links(stratum) and not self._holds_stated_values(stratum):
            if not stratum.recursive:
                self._refuse_unstorable_values(stratum)
            if planned.rows is not None:
                self._fill_from_engine(stratum.rules[0].head, planned.rows)
            elif planned.values is not None:
                self._values_from_engine(stratum, planned.values)
            else:
                self._engine_rounds(stratum, planned)
            return
        has_values = any(p.head.kind == "value" for p in stratum.rules)
        if not stratum.recursive:
            self._round(stratum, self._declared_semirings(stratum))
        elif has_values:
            self._iterate(stratum)
        else:
            self._semi_naive(stratum)

    @staticmethod
    def _declared_semirings(stratum: Stratum) -> dict:
        """The semirings that members of a stratum without recursion carry: they fold the rules' values."""
        semirings = {}
        for p in stratum.rules:
            semiring = getattr(p.head.member, "semiring", None) if p.head.kind == "value" else None
            if semiring is not None:
                semirings.setdefault(p.head.relation, semiring)
        return semirings

    def _refuse_unstorable_values(self, stratum: Stratum) -> None:
        """Before the engine folds a stratum's values (any one of them, without a semiring): refuse two values for
        one key, and fractions for an integer member."""
        semirings = self._declared_semirings(stratum)
        for relation, rules in self._groups(stratum).items():
            if relation[0] != "value":
                continue
            head = rules[0].head
            rows = " UNION ALL ".join(self._typed(p, self._on_copies(p.sql)) for p in rules)
            if relation in semirings:
                column = quote_identifier(head.columns[-1])
                self.con.execute(f"SELECT count({column}) FROM ({rows}) AS r").fetchall()
            else:
                refuse_two_values(self.con, head, rows)

    def _holds_user_links(self, stratum: Stratum) -> bool:
        """Whether a link relation of the stratum starts with rows a user wrote: the engine's statement derives from
        the rules' bodies alone, so such rows (facts the rules build on) take the library road."""
        for p in stratum.rules:
            if p.head.kind == "set":
                copy = quote_identifier(self.copies[p.head.table])
                if self.con.execute(f"SELECT count(*) FROM (SELECT 1 FROM {copy} LIMIT 1)").fetchone()[0] > 0:
                    return True
        return False

    def _holds_stated_values(self, stratum: Stratum) -> bool:
        """Whether a value relation of the stratum holds values a user stated: the engine derives from the rules'
        bodies alone, so such values (facts folded with the derived ones) take the library road."""
        return any(p.head.kind == "value" and self._stated_rows(p.head) is not None for p in stratum.rules)

    def _fill_from_engine(self, head: Any, statement: str) -> None:
        """The relation's copy filled by the engine's statement for the stratum (its rows at the fixpoint)."""
        copy = quote_identifier(self.copies[head.table])
        from ..recursion_threads import one_thread

        columns = ", ".join(quote_identifier(c) for c in head.columns)
        with one_thread(self.con):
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
        from ..recursion_threads import one_thread

        with one_thread(self.con):
            self.con.execute(f"CREATE TEMP TABLE {quote_identifier(values)} AS {self._on_copies(statement)}",
                             [self.max_rounds])
        last = self.con.execute(f"SELECT max(r) FROM {quote_identifier(values)}").fetchone()[0]
        if last is not None and last >= self.max_rounds:
            raise self._iteration_limit(stratum)
        sql_type = self.types[head.table].get(head.columns[-1], "VARCHAR")
        if sql_type.upper() in INTEGER_TYPES:
            refuse_fractions(self.con, values, "v", sql_type, head_label(head, head.columns[-1]),
                             " or ".join(p.text for p in stratum.rules))
        self.con.execute(f"UPDATE {copy} AS c SET {column} = n.v FROM {quote_identifier(values)} AS n "
                         f"WHERE c.{key} = n.k")

    def _iteration_limit(self, stratum: Stratum) -> RuleIterationLimit:
        from .datalog_left_out import head_label_of

        names = "; ".join(p.text for p in stratum.rules)
        members = ", ".join(sorted({head_label_of(self.model, p.head) for p in stratum.rules}))
        least = any(getattr(getattr(p.head.member, "semiring", None), "name", None) == "tropical"
                    for p in stratum.rules if p.head.kind == "value")
        cycle = ("A minimum never settles round a cycle whose steps add up to less than nothing (a cycle of negative "
                 "total weight, through a step that subtracts or takes a weight negative): its values fall at every "
                 "round. Take such cycles out of the links the rules follow, or make every step add 0 or more."
                 if least else
                 "A cycle that keeps growing a sum or count never settles: take the cycle out of the links the rules "
                 "follow, or change the rules so that going round it adds nothing.")
        return RuleIterationLimit(
            f"Recursive rules did not converge after {self.max_rounds} rounds (members: {members}; rules: {names}); "
            f"nothing was written. {cycle}"
        )

    def _groups(self, stratum: Stratum) -> dict:
        groups: dict = {}
        for p in stratum.rules:
            groups.setdefault(p.head.relation, []).append(p)
        return groups

    def _round(self, stratum: Stratum, semirings: dict) -> int:
        """Evaluate every rule of the stratum once against the copies; the number of rows changed. A value not
        derived yet is missing, not the semiring's zero: a zero is a value like any other (a path of probability 0.0,
        a count of 0)."""
        valued: dict = {}
        for relation, semiring in semirings.items():
            if semiring is not None:
                valued.setdefault(relation[1], []).append(relation[2])
        changed = 0
        for relation, rules in self._groups(stratum).items():
            if relation[0] == "value":
                changed += self._update_values(rules, semirings.get(relation), valued)
            else:
                selects = [self._typed(p, self._on_copies(p.sql, valued)) for p in rules]
                fold = _link_fold(rules)
                if fold is not None:
                    changed += self._fold_links(rules[0].head, " UNION ALL ".join(selects), fold)
                else:
                    changed += self._insert_new(rules[0].head, " UNION ALL ".join(selects))
        return changed

    def _fold_links(self, head: Any, rows_sql: str, fold: str) -> int:
        """The links of a relation whose rules give their value by one aggregate ``fold``, folded per link over every
        rule by it (each path through the links adds its contribution to a sum, or offers its value to a minimum or
        maximum); the rows derived before that differ are replaced. The rows changed."""
        copy = quote_identifier(self.copies[head.table])
        keys = [quote_identifier(c) for c in head.key_columns]
        values = [quote_identifier(c) for c in value_columns(head)]
        key_list = ", ".join(keys)
        present = " AND ".join(f"{k} IS NOT NULL" for k in keys)
        sums = ", ".join(f"{fold}({v}) AS {v}" for v in values)
        fresh = _temp_name("link_sums")
        self.con.execute(f"CREATE TEMP TABLE {quote_identifier(fresh)} AS SELECT {key_list}, {sums} FROM ({rows_sql}) "
                         f"AS r WHERE {present} GROUP BY {key_list}")
        self.temporaries.append(fresh)
        fresh_q = quote_identifier(fresh)
        columns = ", ".join(keys + values)
        derived = self._derived_rows(head)
        only_derived = head.table in self.only_derived
        changed = self.con.execute(
            f"SELECT (SELECT count(*) FROM (SELECT {columns} FROM {fresh_q} EXCEPT SELECT {columns} FROM {copy})) + "
            f"(SELECT count(*) FROM (SELECT {key_list} FROM ({derived}) EXCEPT SELECT {key_list} FROM {fresh_q}))"
        ).fetchone()[0]
        if changed > 0:
            if only_derived:
                # Every row of the copy was derived: this round's rows replace each one that has its keys.
                self.con.execute(f"DELETE FROM {copy} WHERE {present}")
            else:
                derived_keys = f"SELECT {key_list} FROM ({derived}) UNION SELECT {key_list} FROM {fresh_q}"
                self.con.execute(f"DELETE FROM {copy} WHERE ({key_list}) IN ({derived_keys})")
            self.con.execute(f"INSERT INTO {copy} ({columns}) SELECT {columns} FROM {fresh_q}")
        self.con.execute(f"DROP TABLE {fresh_q}")
        self.temporaries.remove(fresh)
        return int(changed)

    def _fresh_rows(self, head: Any, rows_sql: str) -> str:
        """The rows of ``rows_sql`` whose keys the relation's copy does not hold yet, one per key."""
        copy = quote_identifier(self.copies[head.table])
        columns = ", ".join(quote_identifier(c) for c in head.columns)
        keys = ", ".join(quote_identifier(k) for k in head.key_columns)
        return (f"SELECT DISTINCT ON ({keys}) {columns} FROM ({rows_sql}) AS n WHERE NOT EXISTS "
                f"(SELECT 1 FROM {copy} AS c WHERE {_same(head.key_columns, 'c', 'n')})")

    def _insert_new(self, head: Any, rows_sql: str) -> int:
        self._refuse_two_values(head, rows_sql)
        copy = quote_identifier(self.copies[head.table])
        columns = ", ".join(quote_identifier(c) for c in head.columns)
        return _changed(self.con.execute(f"INSERT INTO {copy} ({columns}) {self._fresh_rows(head, rows_sql)}"))

    def _update_values(self, rules: list, semiring: Any, valued: dict) -> int:
        """Fold the rules' values per key by the semiring's addition; a key whose rules give no value has none. A
        NULL a rule gives is no value: it derives nothing at its key, where the stated value, if any, stays."""
        head = rules[0].head
        copy = quote_identifier(self.copies[head.table])
        keys = [quote_identifier(c) for c in head.key_columns]
        column = quote_identifier(head.columns[-1])
        aggregate = _add_aggregate(semiring, [p.text for p in rules])
        rows = " UNION ALL ".join(self._typed(p, self._on_copies(p.sql, valued)) for p in rules)
        stated = self._stated_rows(head)
        if stated is not None and semiring is not None:
            rows += " UNION ALL " + stated  # a value a user stated is a fact, folded with the rules' values
        if semiring is None:
            refuse_two_values(self.con, head, rows)
        keep = f" HAVING {aggregate}({column}) IS NOT NULL"
        fresh = _temp_name("values")
        key_list = ", ".join(keys)
        present = " AND ".join(f"{k} IS NOT NULL" for k in keys)
        self.con.execute(f"CREATE TEMP TABLE {quote_identifier(fresh)} AS SELECT {key_list}, {aggregate}({column}) "
                         f"AS vesk_value FROM ({rows}) AS r WHERE {present} GROUP BY {key_list}{keep}")
        self.temporaries.append(fresh)
        if stated is not None and semiring is None:
            # A member without a semiring holds the rules' value where they derive one, else the stated one.
            self.con.execute(f"INSERT INTO {quote_identifier(fresh)} SELECT s.* FROM ({stated}) AS s WHERE NOT EXISTS "
                             f"(SELECT 1 FROM {quote_identifier(fresh)} AS n WHERE "
                             f"{' AND '.join(f'n.{k} = s.{k}' for k in keys)})")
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
        from .datalog_linear_value_sums import settle_linear_value_sum

        left = settle_linear_value_sum(self, stratum, semirings)  # None: not a linear sum; else the rounds left
        if left == 0:
            return
        for _ in range(self.max_rounds if left is None else left):
            if self._round(stratum, semirings) == 0:
                return
        raise self._iteration_limit(stratum)

    def _semi_naive(self, stratum: Stratum) -> None:
        """Sets: each round joins only the rows the previous round added. Links that carry values are read through
        lookups of the value beside the test of the link, which a round over the added rows alone would pair wrongly:
        their rounds join every row."""
        growth = self._growth_budget(stratum)
        groups = self._groups(stratum)
        if len(groups) == 1 and _link_fold(next(iter(groups.values()))) == "SUM":
            from .datalog_linear_sums import settle_linear_sum

            if settle_linear_sum(self, stratum, next(iter(groups.values()))):
                return
        if any(_link_fold(rules) is not None for rules in groups.values()):
            # Sums over the paths of a cycle grow without end: the rounds of a value recursion bound them; a minimum
            # or maximum settles within them.
            for _ in range(self.max_rounds):
                if self._round(stratum, {}) == 0:
                    return
            raise self._iteration_limit(stratum)
        if any(p.head.kind == "set" and len(value_columns(p.head)) > 0 for p in stratum.rules):
            while growth.spend(self._round(stratum, {})):
                pass
            return
        groups = self._groups(stratum)
        tables = {relation[1] for relation in groups}
        added = self._round(stratum, {})
        deltas = {}
        for relation, rules in groups.items():
            delta = _temp_name("delta")
            self.con.execute(f"CREATE TEMP TABLE {quote_identifier(delta)} AS SELECT * FROM "
                             f"{quote_identifier(self.copies[relation[1]])}")
            self.temporaries.append(delta)
            deltas[relation[1]] = delta
        while growth.spend(added):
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
                self._refuse_two_values(rules[0].head, rows_sql)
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

    def _growth_budget(self, stratum: Stratum) -> "GrowthBudget":
        """The rounds and rows a recursive stratum may take. Links between stored entities settle by themselves; a
        stratum that creates entities may create them without end, and is given the rounds of a value recursion over
        the data it reads (twice the largest table) but at least ``CREATION_ROUNDS`` (a chain of entities counted up
        to a bound takes a round per entity), and a bounded number of new rows."""
        from .datalog_program import tables_read

        if all(p.head.kind != "entities" for p in stratum.rules):
            return GrowthBudget(None, None, "")
        read = {table for p in stratum.rules for table in tables_read(p.sql)} | {p.head.table for p in stratum.rules}
        sizes = self.con.execute("SELECT table_name, estimated_size FROM duckdb_tables() WHERE schema_name = "
                                 "current_schema()").fetchall()
        largest = max([size for name, size in sizes if name in read and size is not None], default=0)
        concepts = sorted({p.head.table for p in stratum.rules if p.head.kind == "entities"})
        described = (f"Recursive rules creating entities in {', '.join(repr(t) for t in concepts)} (rules: "
                     f"{'; '.join(p.text for p in stratum.rules)})")
        return GrowthBudget(max(self.max_rounds, CREATION_ROUNDS, 2 * largest + 2), max(CREATED_ROWS_BUDGET, 10 * largest), described)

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
                    record_values(self.con, head.table, list(head.key_columns), head.columns[-1],
                                  self.copies[head.table], self.stated[(head.table, head.columns[-1])])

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
