"""An UPDATE that changes the key of rows the rules wrote, or of rows whose member values they wrote: the record of
those rows and values moves with the rows.

The values rules wrote into a member column are recorded by the key of their row ("vesk_rule_valued_<table>__<column>",
see `compiler.datalog_derived_values`), and so are the links and entities they wrote ("vesk_rule_derived_<table>", see
`compiler.datalog_derived_rows`). An UPDATE that gives a row another key carries the row's values with it, and a
row the rules wrote stays theirs at its new key (derived again, and removed when no rule derives it); left at the old
key, the record would no longer know them, and the next evaluation would take them for the user's. A rule-written
row moved onto the key of a row the user wrote, which stays, joins the user's row: the link is the user's. So before such an UPDATE runs, the old and new key of every row it changes are read by a SELECT made of the
statement's own parts (its WITH clause, its SET expressions, FROM list and WHERE condition, with the same parameters),
and after it has run, each record's keys are changed the same way, all at once (two rows may swap keys).

An UPDATE whose moves cannot be read so (a SET of several columns at once that names a key, a function giving another
value at each call, a FROM that matches a row twice with different keys, a text this reader cannot split) is refused
before anything runs, in words saying how to write it.
"""

from __future__ import annotations

import itertools
import re
from typing import Any, Callable, NamedTuple

import duckdb

from .loader_helpers import quote_identifier
from .sql_scanning import _marks_outside, _outside_spans, _split_top_level_commas, _strip_leading_ctes, _word_at
from .statement_effects import without_leading_comments
from .statement_patterns import _FIVM_UPDATE_TARGET_RE

_CLAUSE_MARKS = re.compile(r"[()]|(?=from|where|returning)", re.IGNORECASE | re.ASCII)
_NAME = re.compile(r'\s*(?:"((?:[^"]|"")*)"|([A-Za-z_][A-Za-z0-9_$]*))\s*')
_VOLATILE = re.compile(r"\b(?:random|nextval|setval|uuid|gen_random_uuid|uuidv4|uuidv7|setseed)\s*\(",
                       re.IGNORECASE)
_PLACEHOLDER = re.compile(r"\?|\$[A-Za-z0-9_]+")
_MOVES = itertools.count(1)


class KeyMoveRefused(duckdb.InvalidInputException, ValueError):
    """An UPDATE changes the key of rows whose rule-written values could not be followed; nothing ran."""


class UpdateParts(NamedTuple):
    prefix: str  # a leading WITH clause, as written (may be empty)
    target: str  # the updated table with its alias, as written between UPDATE and SET
    reference: str  # the name the statement's columns are qualified by: the alias, else the table's own name
    assignments: list  # (column names in lower case, or None when unreadable; the value's text)
    from_list: str | None
    condition: str | None
    returning: str | None


def _refusal(table: str, why: str) -> KeyMoveRefused:
    return KeyMoveRefused(
        f"This UPDATE changes the key of rows of {table!r}, which rules write (or whose member values they compute), "
        f"and {why}, so what the rules wrote could not be kept apart from what you stated; nothing was changed. Change the "
        f"keys with a plain UPDATE {table} SET <key> = <expression> [FROM ...] [WHERE ...], one statement at a time, "
        f"whose expressions give the same value each time they are computed.")


def _clauses(text: str, start: int) -> tuple | None:
    """(end of the SET list, [(word, start of its text)]) of the top-level FROM, WHERE and RETURNING after `start`."""
    spans, complete = _outside_spans(text)
    if not complete:
        return None
    found = []
    for i, depth in _marks_outside(text, spans, _CLAUSE_MARKS):
        if depth != 0 or i < start or text[i] in "()":
            continue
        for word in ("from", "where", "returning"):
            if _word_at(text, i, word):
                if word == "from" and re.search(r"\bdistinct\s*\Z", text[start:i], re.IGNORECASE):
                    break  # IS [NOT] DISTINCT FROM, a comparison
                found.append((word, i))
                break
    order = [word for word, _ in found]
    if len(set(order)) != len(order) or order != sorted(order, key=("from", "where", "returning").index):
        return None
    return found


def _assignment(text: str) -> tuple:
    """(column names in lower case, or None; the value's text) of one `column = value` item of a SET list."""
    body = text.strip()
    names = None
    if body.startswith("("):
        close = body.find(")")
        if close > 0:
            names = [_name_of(part) for part in body[1:close].split(",")]
            rest = body[close + 1:]
            names = None if any(name is None for name in names) else names
        else:
            rest = body
    else:
        m = _NAME.match(body)
        names = None if m is None else [_name_of(m.group(0))]
        rest = body[m.end():] if m is not None else body
    rest = rest.lstrip()
    if names is None or not rest.startswith("=") or rest.startswith("=="):
        return None, body
    return names, rest[1:].strip()


def _name_of(text: str) -> str | None:
    m = _NAME.fullmatch(text)
    if m is None:
        return None
    return (m.group(1).replace('""', '"') if m.group(1) is not None else m.group(2)).lower()


def update_parts(statement: str) -> UpdateParts | None:
    """The parts of one UPDATE statement, or None when it cannot be split."""
    text = without_leading_comments(statement.strip()).rstrip().rstrip(";").rstrip()
    rest = _strip_leading_ctes(text)
    prefix = text[:len(text) - len(rest)] if text.endswith(rest) else ""
    m = _FIVM_UPDATE_TARGET_RE.match(rest)
    if m is None:
        return None
    alias = m.group(3) if m.group(3) else m.group(4)
    target = rest[re.match(r"\s*update\s+", rest, re.IGNORECASE).end():m.end() - 3].strip()
    found = _clauses(rest, m.end())
    if found is None:
        return None
    bounds = [i for _, i in found] + [len(rest)]
    assignments = [_assignment(item) for item in _split_top_level_commas(rest[m.end():bounds[0]])]
    pieces = {word: rest[i + len(word):bounds[n + 1]].strip() for n, (word, i) in enumerate(found)}
    return UpdateParts(prefix, target, alias if alias else m.group(2), assignments, pieces.get("from"),
                       pieces.get("where"), pieces.get("returning"))


def follow_key_moves(con: Any, table: str, records: list, keys: list, key_types: Callable[[], list], statement: str,
                     params: Any, rows_record: str | None = None) -> Callable[[], None] | None:
    """Before the UPDATE `statement` of `table` runs on `con` with `params`: read the key moves it makes, and return
    what moves the keys of the value `records` (unquoted names, keyed by `keys`, whose types `key_types` gives)
    after it has run; None when it changes no key. `rows_record`, one of `records`, records the rule-written rows of
    `table` themselves: a key of it that a row moves onto where a user's row stays is the user's afterwards. Raises
    `KeyMoveRefused` when the moves cannot be read."""
    parts = update_parts(statement)
    if parts is None:
        if not _may_name_a_key(statement, keys):
            return None
        raise _refusal(table, "this text could not be read as UPDATE ... SET ... [FROM ...] [WHERE ...]")
    lowered = [k.lower() for k in keys]
    if not _assigns_a_key(parts, lowered):
        return None
    if any(names is None or (len(names) > 1 and set(names) & set(lowered)) for names, _ in parts.assignments):
        raise _refusal(table, "it sets several columns at once (or a SET item could not be read)")
    if _VOLATILE.search(statement) is not None:
        raise _refusal(table, "it calls a function that gives another value at each call")
    if parts.returning is not None and _PLACEHOLDER.search(parts.returning) is not None:
        raise _refusal(table, "its RETURNING clause takes parameters")
    ref = quote_identifier(parts.reference)
    types = key_types()
    key_index = {k.lower(): n for n, k in enumerate(keys)}
    columns = [f"{ref}.{quote_identifier(k)} AS o{n}" for n, k in enumerate(keys)]  # they take no parameters
    set_keys = set()
    # Every SET value is computed, in the statement's order, so that positional parameters keep their places.
    for n, (names, value) in enumerate(parts.assignments):
        if names[0] in key_index:
            at = key_index[names[0]]
            set_keys.add(at)
            columns.append(f"CAST(({value}\n) AS {types[at]}) AS n{at}")
        else:
            columns.append(f"({'NULL' if value.strip().upper() == 'DEFAULT' else value}\n) AS v{n}")
    columns += [f"{ref}.{quote_identifier(k)} AS n{n}" for n, k in enumerate(keys) if n not in set_keys]
    # Each fragment of the statement ends a line: a comment closing one of them ends there.
    source = parts.target + (f", {parts.from_list}\n" if parts.from_list is not None else "")
    where = f" WHERE {parts.condition}\n" if parts.condition is not None else ""
    select = f"{parts.prefix}SELECT {', '.join(columns)} FROM {source}{where}"
    moves = f"vesk_key_moves_{next(_MOVES)}"
    args = [] if params is None else [params]
    try:
        con.execute(f"CREATE TEMP TABLE {moves} AS SELECT DISTINCT {', '.join(f'o{n}' for n in range(len(keys)))}, "
                    f"{', '.join(f'n{n}' for n in range(len(keys)))} FROM ({select}\n) AS moved", *args)
    except duckdb.InterruptException:
        raise
    except Exception as exc:
        raise _refusal(table, f"its moves could not be read ({exc})") from exc
    try:
        olds = ", ".join(f"o{n}" for n in range(len(keys)))
        twice = con.execute(f"SELECT count(*) - count(DISTINCT ({olds})) FROM {moves}").fetchone()[0]
        if twice > 0:
            raise _refusal(table, "its FROM list gives one row two different keys")
        changed = " OR ".join(f"o{n} IS DISTINCT FROM n{n}" for n in range(len(keys)))
        con.execute(f"DELETE FROM {moves} WHERE NOT ({changed})")
        if con.execute(f"SELECT count(*) FROM {moves}").fetchone()[0] == 0:
            con.execute(f"DROP TABLE {moves}")
            return None
        held = None if rows_record is None else _users_rows_kept(con, table, rows_record, keys, moves)
    except BaseException:
        con.execute(f"DROP TABLE IF EXISTS {moves}")
        raise

    def forget() -> None:
        con.execute(f"DROP TABLE IF EXISTS {moves}")
        if held is not None:
            con.execute(f"DROP TABLE IF EXISTS {held}")

    def move() -> None:
        try:
            match = " AND ".join(f"d.{quote_identifier(k)} IS NOT DISTINCT FROM m.o{n}" for n, k in enumerate(keys))
            landing = " AND ".join(f"d.{quote_identifier(k)} IS NOT DISTINCT FROM m.n{n}" for n, k in enumerate(keys))
            sets = ", ".join(f"{quote_identifier(k)} = m.n{n}" for n, k in enumerate(keys))
            for record in records:
                # A key a row moves onto that no moved row leaves was an entity's that is gone (deleted), or holds a
                # rule-written row beside which a user's row lands: what is recorded there is not the moving row's.
                con.execute(f"DELETE FROM {quote_identifier(record)} AS d WHERE EXISTS (SELECT 1 FROM {moves} AS m "
                            f"WHERE {landing}) AND NOT EXISTS (SELECT 1 FROM {moves} AS m WHERE {match})")
                con.execute(f"UPDATE {quote_identifier(record)} AS d SET {sets} FROM {moves} AS m WHERE {match}")
            if held is not None:
                _leave_to_the_user(con, rows_record, keys, held)
        finally:
            forget()

    move.forget = forget
    return move


def _users_rows_kept(con: Any, table: str, rows_record: str, keys: list, moves: str) -> str:
    """A temporary table of the keys rows move onto (of the `moves` table) where a row of `table` that no rule wrote
    (`rows_record` does not hold its key) stays; read before the UPDATE runs."""
    held = f"{moves}_kept"
    at_landing = " AND ".join(f"t.{quote_identifier(k)} IS NOT DISTINCT FROM m.n{n}" for n, k in enumerate(keys))
    recorded = " AND ".join(f"d.{quote_identifier(k)} IS NOT DISTINCT FROM t.{quote_identifier(k)}" for k in keys)
    leaving = " AND ".join(f"l.o{n} IS NOT DISTINCT FROM t.{quote_identifier(k)}" for n, k in enumerate(keys))
    landings = ", ".join(f"m.n{n}" for n in range(len(keys)))
    con.execute(f"CREATE TEMP TABLE {held} AS SELECT DISTINCT {landings} FROM {moves} AS m WHERE EXISTS (SELECT 1 "
                f"FROM {quote_identifier(table)} AS t WHERE {at_landing} AND NOT EXISTS (SELECT 1 FROM "
                f"{quote_identifier(rows_record)} AS d WHERE {recorded}) AND NOT EXISTS (SELECT 1 FROM {moves} AS l "
                f"WHERE {leaving}))")
    return held


def _leave_to_the_user(con: Any, rows_record: str, keys: list, held: str) -> None:
    """After the record's keys moved: take out of `rows_record` the keys `held` names (a user's row is there), and
    keep each other key once (several rule-written rows may have moved onto one key)."""
    record = quote_identifier(rows_record)
    at = " AND ".join(f"d.{quote_identifier(k)} IS NOT DISTINCT FROM h.n{n}" for n, k in enumerate(keys))
    con.execute(f"DELETE FROM {record} AS d WHERE EXISTS (SELECT 1 FROM {held} AS h WHERE {at})")
    group = ", ".join(quote_identifier(k) for k in keys)
    con.execute(f"DELETE FROM {record} WHERE rowid NOT IN (SELECT min(rowid) FROM {record} GROUP BY {group})")


def _may_name_a_key(statement: str, keys: list) -> bool:
    return any(re.search(rf"\b{re.escape(k)}\b", statement, re.IGNORECASE) for k in keys)


UNREAD = ""


def updated_home_table(con: Any, statement: str) -> str | None:
    """The updated table's own name (lower case) when the UPDATE `statement` writes a table of the connection's
    current schema; None for another schema's or database's table; `UNREAD` when the text names it in a way this
    reader does not follow."""
    rest = _strip_leading_ctes(without_leading_comments(statement.strip()))
    m = _FIVM_UPDATE_TARGET_RE.match(rest)
    if m is None:
        return UNREAD
    written = rest[re.match(r"\s*update\s+", rest, re.IGNORECASE).end():m.start(2)]
    # The text before the table's own name ends with the opening quote of a quoted name: no qualifier of its own.
    qualifier = [part.strip().strip('"').lower() for part in written.split(".")]
    qualifier = [part for part in qualifier if part != ""]
    if len(qualifier) > 0:
        database, schema = con.execute("SELECT current_database(), current_schema()").fetchone()
        home = [database.lower(), schema.lower()]
        if qualifier != home[-len(qualifier):] and not (len(qualifier) == 1 and qualifier[0] == database.lower()):
            return None
    return m.group(2).lower()


def _assigns_a_key(parts: UpdateParts, lowered_keys: list) -> bool:
    """Whether a SET item of `parts` names one of the keys, or cannot be read (then it may)."""
    return not all(names is not None and not set(names) & set(lowered_keys) for names, _ in parts.assignments)


def updated_table_name(statement: str) -> str | None:
    """The own name (lower case) of the table an UPDATE `statement` writes; None for a statement that is no
    UPDATE, `UNREAD` for one whose table this reader cannot tell."""
    rest = _strip_leading_ctes(without_leading_comments(statement.strip()))
    if re.match(r"\s*update\b", rest, re.IGNORECASE) is None:
        return None
    m = _FIVM_UPDATE_TARGET_RE.match(rest)
    return UNREAD if m is None else m.group(2).lower()


def sets_a_key(statement: str, keys_by_table: dict) -> bool:
    """Whether `statement`, one statement, may change a key of one of the tables of `keys_by_table` (own names in
    lower case, each with its key columns)."""
    table = updated_table_name(statement)
    if table is None or (table != UNREAD and table not in keys_by_table):
        return False
    if table == UNREAD:
        return any(_may_name_a_key(statement, keys) for keys in keys_by_table.values())
    parts = update_parts(statement)
    if parts is None:
        return _may_name_a_key(statement, keys_by_table[table])
    return _assigns_a_key(parts, [k.lower() for k in keys_by_table[table]])
