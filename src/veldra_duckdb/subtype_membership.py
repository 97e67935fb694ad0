"""A subtype's entities stay entities of the parents whose rows they share, whatever road a write takes.

A subtype that takes its parent's identity keeps, in its own table, the keys of the parent's entities that are also
of the subtype (`inherited_storage`): every key there has a row in each parent's table. A write can break that:

- a parent's row goes (a DELETE, a TRUNCATE, a MERGE that deletes, an UPDATE that gives the row another key, an
  INSERT OR REPLACE is no such write since the key stays): the entity is gone, so it is no longer of the subtype
  either. The subtype's rows of keys no parent row holds any more are deleted, and so, down the hierarchy, are the
  rows of the subtypes below it.
- a subtype's row comes with a key no parent row holds (an INSERT, a COPY, an append, an UPDATE of the subtype's
  key): membership stated so creates the entity, as `Subtype.new(...)`, a frame loaded into the subtype and a rule
  that creates subtype entities do. A row holding only the key is added to each parent's table that lacks one
  (members unset), and so on up the hierarchy.

Both happen in the unit of the write itself: inside the caller's transaction they go with it (a roll back undoes
both); outside one, the write and its follow-up run in a transaction of their own, so that either both are stored
or neither is. A write whose tables cannot be told (an EXECUTE of a statement not prepared through the model's
connection), or a script that writes a parent and its subtype, reads the subtypes' keys before it runs: a key that was
of the subtype before and lost its parent row goes, a key that came with the write gets its parent row. Statements
that write no rows (DROP, ALTER, CALL, ...) and the rules' own writes are not followed: what the rules derive is
brought to the current data as a whole.
"""

from __future__ import annotations

import itertools
from typing import Any

import duckdb

from .loader_helpers import quote_identifier
from .view_subtypes import is_view_concept

_SNAPSHOTS = itertools.count(1)


class MembershipFollowUpFailed(duckdb.ConstraintException):
    """The rows that keep a subtype's entities those of its parents could not be written: nothing of the write
    that needed them was stored (outside a transaction), or the caller's transaction is aborted."""


def _shares_rows(child: Any, parent: Any) -> bool:
    from .inherited_storage import shares_parent_rows

    return (getattr(child, "table_name", None) is not None and getattr(parent, "table_name", None) is not None
            and shares_parent_rows(child, parent))


def row_sharing_pairs(model: Any) -> list:
    """(subtype, parent) for every subtype of ``model`` that names its parent's entities, ordered from the top of
    each hierarchy down (a pair's parent is never the subtype of a later pair)."""
    concepts = list((getattr(model, "_concepts", None) or {}).values())
    pairs = []
    for concept in concepts:
        if is_view_concept(model, concept):
            continue  # its rows follow its query, which reads the parent's rows as they are after the write
        for parent in getattr(concept, "extends", None) or ():
            if any(parent is known for known in concepts) and _shares_rows(concept, parent):
                pairs.append((concept, parent))
    if len(pairs) == 0:
        return pairs
    depth: dict = {}

    def depth_of(concept: Any) -> int:
        if id(concept) not in depth:
            depth[id(concept)] = 0  # a cycle of declarations cannot occur; this only ends the walk if one did
            parents = [parent for child, parent in pairs if child is concept]
            depth[id(concept)] = 1 + max((depth_of(parent) for parent in parents), default=-1)
        return depth[id(concept)]

    return sorted(pairs, key=lambda pair: depth_of(pair[0]))


def _lower_table(concept: Any) -> str:
    return str(concept.table_name).lower()


class MembershipScriptRefused(ValueError):
    """A script whose writes of subtype or parent tables could not be followed in one unit; nothing ran."""


class MembershipFollowUp:
    """What one write must do after it has run, on the connection ``con`` that runs it, to keep the subtypes'
    entities their parents'."""

    def __init__(self, model: Any, con: Any, cascades: list, additions: list, snapshot: bool,
                 tolerant: bool = False) -> None:
        self._model = model
        self._con = con
        self._home = None  # (database, schema) of the model's tables, read when the follow-up begins
        self._tolerant = tolerant  # pairs whose tables are gone after the write are left alone
        self._cascades = cascades  # (subtype, parent), top down
        self._additions = additions  # (subtype, parent), bottom up
        self._snapshot = snapshot
        self._before: dict = {}  # subtype's table -> the temporary table of its keys before the write
        self._owned = False
        self.written: frozenset = frozenset()

    def pairs(self) -> list:
        """(subtype, parent) of every pair the follow-up looks at."""
        return self._cascades + [(child, parent) for child, parent in self._additions
                                 if not any(c is child and p is parent for c, p in self._cascades)]

    def begin(self, in_transaction: bool) -> None:
        """Before the write: open the transaction it and its follow-up share (unless the caller's is open), and read
        the subtypes' keys when the write's effect on them cannot be told."""
        from .rule_write_unit import in_open_transaction
        from .write_targets import home_catalog

        # The model's tables are named in full: a cursor may have made another database its current one.
        self._home = home_catalog(self._model.con)
        # (A transaction the library opened on the connection itself is one the proxy's lock does not know.)
        if not in_transaction and not in_open_transaction(self._con):
            self._con.execute("BEGIN TRANSACTION")
            self._owned = True
        try:
            if self._snapshot:
                for child, _ in self._cascades:
                    if child.table_name in self._before:
                        continue
                    name = f"vesk_subtype_keys_before_{next(_SNAPSHOTS)}"
                    keys = ", ".join(quote_identifier(k) for k in child.get_identity_scheme())
                    self._con.execute(f"CREATE TEMP TABLE {name} AS SELECT DISTINCT {keys} FROM "
                                      f"{self._table(child)}")
                    self._before[child.table_name] = name
        except BaseException:
            self.abandon()
            raise

    def finish(self) -> None:
        """After the write succeeded: delete the subtype rows whose parent row went, add the parent rows a subtype
        row lacks, and commit the unit when it is this follow-up's own. On failure the unit is rolled back (when
        owned) and the failure raised in words."""
        written = set()
        step = "committing the write"
        try:
            if self._tolerant:
                self._leave_out_tables_gone()
            for child, parent in self._cascades:
                step = (f"deleting the rows of {child.table_name!r} (entities of {child._concept_name}) whose row in "
                        f"{parent.table_name!r} went")
                if self._delete_orphans(child, parent):
                    written.add(_lower_table(child))
            for child, parent in self._additions:
                step = (f"adding to {parent.table_name!r} the {parent._concept_name} rows (the key alone) of the "
                        f"entities of {child._concept_name} that {parent.table_name!r} lacked")
                if self._add_parent_rows(child, parent):
                    written.add(_lower_table(parent))
            step = "committing the write"
            self._drop_snapshots()
            if self._owned:
                self._owned = False
                self._con.execute("COMMIT")
        except BaseException as exc:
            self.abandon()
            if isinstance(exc, (duckdb.InterruptException, KeyboardInterrupt)):
                raise
            raise MembershipFollowUpFailed(
                f"This write was refused: {step}, which keeps every entity of a subtype an entity of its parents, "
                f"failed ({type(exc).__name__}: {exc}). "
                + ("Nothing of the write was stored." if not self._was_in_callers_transaction else
                   "Your transaction is aborted: roll it back.")) from exc
        self.written = frozenset(written)

    _was_in_callers_transaction = False

    def _leave_out_tables_gone(self) -> None:
        tables = {row[0].lower() for row in self._con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE lower(database_name) = ? AND lower(schema_name) = ?",
            list(self._home)).fetchall()}

        def stands(pair: tuple) -> bool:
            return _lower_table(pair[0]) in tables and _lower_table(pair[1]) in tables

        self._cascades = [pair for pair in self._cascades if stands(pair)]
        self._additions = [pair for pair in self._additions if stands(pair)]

    def abandon(self) -> None:
        """After the write failed (or the follow-up did): undo the unit this follow-up opened."""
        self._was_in_callers_transaction = not self._owned
        try:
            self._drop_snapshots()
        except Exception:
            pass  # temporary tables; the roll back below drops those made inside it
        if self._owned:
            self._owned = False
            try:
                self._con.execute("ROLLBACK")
            except Exception:
                pass  # nothing left open to undo

    def _drop_snapshots(self) -> None:
        while len(self._before) > 0:
            _, name = self._before.popitem()
            self._con.execute(f"DROP TABLE IF EXISTS {name}")

    def _table(self, concept: Any) -> str:
        database, schema = self._home
        return f"{quote_identifier(database)}.{quote_identifier(schema)}.{quote_identifier(concept.table_name)}"

    def _orphans(self, child: Any, parent: Any) -> str:
        keys = [quote_identifier(k) for k in child.get_identity_scheme()]
        held = " AND ".join(f"__parent.{k} IS NOT DISTINCT FROM __child.{k}" for k in keys)
        return f"NOT EXISTS (SELECT 1 FROM {self._table(parent)} AS __parent WHERE {held})"

    def _was_member(self, child: Any) -> str | None:
        before = self._before.get(child.table_name)
        if before is None:
            return None
        keys = [quote_identifier(k) for k in child.get_identity_scheme()]
        held = " AND ".join(f"__before.{k} IS NOT DISTINCT FROM __child.{k}" for k in keys)
        return f"EXISTS (SELECT 1 FROM {before} AS __before WHERE {held})"

    def _delete_orphans(self, child: Any, parent: Any) -> bool:
        condition = self._orphans(child, parent)
        was_member = self._was_member(child)
        if was_member is not None:
            condition = f"{condition} AND {was_member}"
        made = self._not_rule_made(child)
        if made is not None:
            condition = f"{condition} AND {made}"
        if not self._any(child, condition):
            return False
        self._con.execute(f"DELETE FROM {self._table(child)} AS __child WHERE {condition}").fetchall()
        return True

    def _not_rule_made(self, child: Any) -> str | None:
        """The condition that a row of ``child`` is not one the rules made (recorded beside its table), or None when
        they made none there. The rules' rows follow the current data at the next evaluation, before anything reads
        them: an entity the rules create of a subtype keeps the values stated for it until they stop creating it."""
        from .compiler.datalog_derived_rows import record_table

        written = {str(table).lower() for table in (getattr(self._model, "_rule_written_tables", None) or ())}
        if _lower_table(child) not in written:
            return None
        record = record_table(child.table_name)
        columns = [row[0] for row in self._con.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND lower(database_name) = ? AND "
            "lower(schema_name) = ? ORDER BY column_index", [record, *self._home]).fetchall()]
        keys = {str(key) for key in child.get_identity_scheme()}
        if len(columns) == 0 or not set(columns) <= keys:
            return None
        database, schema = self._home
        held = " AND ".join(f"__made.{quote_identifier(c)} IS NOT DISTINCT FROM __child.{quote_identifier(c)}"
                            for c in columns)
        return (f"NOT EXISTS (SELECT 1 FROM {quote_identifier(database)}.{quote_identifier(schema)}."
                f"{quote_identifier(record)} AS __made WHERE {held})")

    def _any(self, child: Any, condition: str) -> bool:
        """Whether a row of ``child``'s table meets ``condition``. Asked before writing: a write, even of no row,
        would join the model's database to a transaction that wrote another database's table of the same name,
        which DuckDB refuses."""
        return self._con.execute(
            f"SELECT count(*) FROM (SELECT 1 FROM {self._table(child)} AS __child WHERE {condition} LIMIT 1)"
        ).fetchone()[0] > 0

    def _add_parent_rows(self, child: Any, parent: Any) -> bool:
        keys = [quote_identifier(k) for k in child.get_identity_scheme()]
        condition = self._orphans(child, parent)
        if not self._any(child, condition):
            return False
        listed = ", ".join(keys)
        self._con.execute(
            f"INSERT INTO {self._table(parent)} ({listed}) SELECT DISTINCT "
            f"{', '.join(f'__child.{k}' for k in keys)} FROM {self._table(child)} AS __child "
            f"WHERE {condition}").fetchall()
        return True


def refuse_script_with_transactions(follow_up: MembershipFollowUp) -> None:
    """Refuse, before it runs, a text of several statements among which a transaction opens or ends that writes
    tables of subtypes or their parents: its writes could not share one unit with what keeps the subtypes' entities
    their parents'."""
    names = sorted({f"{c._concept_name} ({c.table_name})" for c, _ in follow_up.pairs()})
    raise MembershipScriptRefused(
        f"This text opens or ends a transaction among its statements and writes the tables of {', '.join(names)}, "
        f"whose subtype rows must follow their parents' rows in the unit of each write; nothing was run. Run its "
        f"statements one at a time (execute(...) runs each statement of a script on its own).")


# The kinds of statement that write rows of a table (an EXECUTE runs one prepared before).
_ROW_WRITES = frozenset({"INSERT", "UPDATE", "DELETE", "COPY", "MERGE_INTO", "EXECUTE"})
# The kinds that write nothing a subtype's rows depend on (a script may hold them beside its writes).
_NO_ROWS = frozenset({"SELECT", "PREPARE", "TRANSACTION", "SET", "PRAGMA", "EXPLAIN", "VACUUM", "LOAD", "EXPORT",
                      "CREATE_FUNC"})


def _effect_to_follow(model: Any, effect: Any, statement: str | None) -> Any:
    """``effect``, or for an EXECUTE of a statement prepared through the model, the prepared statement's."""
    if statement is None or effect.statements != 1 or "EXECUTE" not in effect.kinds:
        return effect
    from .rule_rows_release import _EXECUTED, _statement_name
    from .statement_effects import statement_effect

    found = _EXECUTED.match(statement)
    prepared = None if found is None else \
        (model.__dict__.get("_prepared_texts") or {}).get(_statement_name(found.group(1)))
    return effect if prepared is None else statement_effect(prepared)


def _sets_no_key(pairs: list, statement: str) -> bool:
    """Whether the UPDATE ``statement`` writes the table of a concept of ``pairs`` and its SET list names none of
    that concept's keys (a text that cannot be read may)."""
    from .key_moves import UNREAD, update_parts, updated_table_name

    table = updated_table_name(statement)
    if table is None or table == UNREAD:
        return False
    concepts = [concept for pair in pairs for concept in pair if _lower_table(concept) == table]
    if len(concepts) == 0:
        return True  # no subtype's nor parent's table
    parts = update_parts(statement)
    if parts is None or any(names is None for names, _ in parts.assignments):
        return False
    keys = {str(key).lower() for key in concepts[0].get_identity_scheme()}
    return all(not set(names) & keys for names, _ in parts.assignments)


def membership_follow_up(model: Any, con: Any, effect: Any, statement: str | None = None) -> Any:
    """The follow-up a write of ``effect`` (its text ``statement``, when it has one) run on ``con`` needs, or None
    when it can leave no subtype row without its parent row, nor one of its parent's rows without its subtype row."""
    if model is None or not effect.changes_data or len(effect.transactions) >= effect.statements:
        return None
    if getattr(model, "_evaluating_datalog", False):
        return None  # the rules' own writes: what they derive is brought to the current data as a whole
    pairs = row_sharing_pairs(model)
    if len(pairs) == 0:
        return None
    effect = _effect_to_follow(model, effect, statement)
    if not any(kind in _ROW_WRITES for kind in effect.kinds):
        return None  # no statement of it writes rows: a DROP, an ALTER, a CALL, a text the parser refuses
    if statement is not None and effect.kinds == ("UPDATE",) and _sets_no_key(pairs, statement):
        return None  # the common UPDATE of values: every key stays where it was
    targets, rewritten = effect.targets, effect.rewritten
    removed = None if rewritten is None else set(rewritten)  # tables that may have lost keys
    # tables that may have gained keys (a DELETE or a TRUNCATE only removes them)
    added = set() if len(effect.kinds) > 0 and all(kind == "DELETE" for kind in effect.kinds) else \
        None if targets is None else set(targets)
    cascades = []
    for child, parent in pairs:
        if removed is None or _lower_table(parent) in removed:
            cascades.append((child, parent))
            if removed is not None:
                removed.add(_lower_table(child))
    additions = []
    for child, parent in reversed(pairs):
        if added is None or _lower_table(child) in added:
            additions.append((child, parent))
            if added is not None:
                added.add(_lower_table(parent))
    if len(cascades) == 0 and len(additions) == 0:
        return None
    # A pair both lost parent rows and gained subtype rows: only the keys held before tell which orphan is which.
    # (A write of one known table never does: it removes keys below that table and adds them above it.)
    ambiguous = any(any(c is child and p is parent for c, p in additions) for child, parent in cascades)
    # A script that also drops, alters or makes tables may leave one of the pairs' tables gone.
    tolerant = any(kind not in _ROW_WRITES and kind not in _NO_ROWS for kind in effect.kinds)
    return MembershipFollowUp(model, con, cascades, additions, ambiguous, tolerant)
