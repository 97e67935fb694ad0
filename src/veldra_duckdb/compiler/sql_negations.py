"""Text rewrites of negated conditions in the engine's SQL: NOT over a cross product, and correlated NOT EXISTS.

Both work on one query block of plain SQL text, find keywords only outside literals (see `sql_text`), and return
their input unchanged when the shape is not the one they rewrite.
"""

from __future__ import annotations

import re

from ..sql_scanning import _split_top_level_commas
from .sql_text import SqlText, split_top_level_conjuncts, words_of

_FROM = re.compile(r"\bFROM\s+", re.IGNORECASE)
_FROM_WORD = re.compile(r"\bFROM\b", re.IGNORECASE)
_WHERE_AFTER_FROM = re.compile(r"\s+WHERE\b", re.IGNORECASE)
_WHERE_WORD = re.compile(r"\bWHERE\b", re.IGNORECASE)
_WHERE_HEAD = re.compile(r"WHERE\s+", re.IGNORECASE)
# Every clause that may follow a WHERE condition ends it; a LIMIT left in the last conjunct would land inside the
# NOT EXISTS subquery and keep the cross product.
_CONDITION_END = re.compile(r"\s+(?:GROUP\s+BY|HAVING|WINDOW|QUALIFY|ORDER\s+BY|LIMIT|OFFSET)\b", re.IGNORECASE)
_AGGREGATE_OF_CONSTANT = re.compile(
    r"\b(?:count|sum|min|max|avg|product|stddev_samp|stddev_pop|var_pop|var_samp|median|mode|entropy"
    r"|approx_count_distinct|string_agg)\s*\(\s*[0-9]",
    re.IGNORECASE,
)
_FROM_ENTRY = re.compile(r'"(\w+)"\s+AS\s+"(\w+)"', re.IGNORECASE)
_ANTI_JOIN_MARKER = 'NOT(EXISTS (SELECT 1 FROM "'
_CORRELATED_SUBQUERY = re.compile(r'EXISTS \(SELECT 1 FROM "(\w+)" WHERE (.*)\)\Z', re.DOTALL)
_BARE_WORD = re.compile(r"\w+")
_WHERE_CLAUSE_END = re.compile(r"\b(?:GROUP BY|HAVING|QUALIFY|ORDER BY|LIMIT)\b", re.IGNORECASE)


def rewrite_not_exists(sql_str: str) -> str:
    """Turn negations over a FROM entry that only they use into NOT EXISTS subqueries over that entry.

    `SELECT .. FROM "A" AS "a", "B" AS "b" WHERE .. AND NOT(<cond on a and b>)` becomes
    `SELECT .. FROM "A" AS "a" WHERE .. AND NOT EXISTS (SELECT 1 FROM "B" AS "b" WHERE <cond>)`. A FROM list with a
    JOIN, a select list with `*` or an aggregate of a constant, and every other shape are left unchanged.
    """
    scan = SqlText(sql_str)
    if not scan.complete:
        return sql_str
    found = _first_from_where(scan)
    if found is None:
        return sql_str
    from_match, where_match = found
    level = scan.depth[from_match.start()]
    from_clause = sql_str[from_match.end():where_match.start()]
    if "JOIN" in scan.blanked[from_match.end():where_match.start()].upper():
        return sql_str
    select_part = sql_str[:from_match.start()]
    blanked_select = scan.blanked[:from_match.start()]
    if "*" in blanked_select or _AGGREGATE_OF_CONSTANT.search(blanked_select) is not None:
        return sql_str
    aliases = _alias_map(from_clause)
    head = _WHERE_HEAD.match(sql_str, where_match.end() - 5)
    condition_start = head.end()
    condition_end = _end_of_condition(scan, condition_start, level)
    remainder = sql_str[condition_end:]
    conjuncts = split_top_level_conjuncts(sql_str[condition_start:condition_end])
    negations = [_is_whole_negation(conjunct) for conjunct in conjuncts]
    outside_names = words_of(select_part) | words_of(remainder)
    for conjunct, negated in zip(conjuncts, negations):
        if not negated:
            outside_names |= words_of(conjunct)
    new_conjuncts, subquery_alias, to_remove = [], [], set()
    for conjunct, negated in zip(conjuncts, negations):
        alias = _correlated_alias(conjunct, outside_names, aliases) if negated else None
        if alias is None:
            new_conjuncts.append(conjunct)
            subquery_alias.append(None)
            continue
        inner = conjunct[4:-1] if conjunct.endswith(")") else conjunct[4:]
        new_conjuncts.append(f"NOT EXISTS (SELECT 1 FROM {aliases[alias][1]} WHERE {inner})")
        subquery_alias.append(alias)
        to_remove.add(alias)
    if not to_remove:
        return sql_str
    # An entry goes by its alias alone: a kept entry's table may bear the name of a removed alias.
    removed_entries = {aliases[alias][1] for alias in to_remove}
    kept_from = [part.strip() for part in _split_top_level_commas(from_clause) if part.strip() not in removed_entries]
    # A removed entry must be referenced by nothing but the subqueries over it.
    for conjunct, alias in zip(conjuncts, subquery_alias):
        if not words_of(conjunct) & to_remove <= ({alias} if alias is not None else set()):
            return sql_str
    if not kept_from:
        return sql_str
    return f"{select_part}FROM {', '.join(kept_from)} WHERE {' AND '.join(new_conjuncts)}{remainder}"


def _first_from_where(scan: SqlText) -> tuple[re.Match, re.Match] | None:
    """The first FROM that has a WHERE in its own block, with that WHERE."""
    for from_match in scan.finditer(_FROM):
        level = scan.depth[from_match.start()]
        for where_match in scan.finditer(_WHERE_AFTER_FROM, from_match.end()):
            if not scan.stays_within(from_match.end(), where_match.end(), level):
                break
            if scan.depth[where_match.end() - 1] == level:
                return from_match, where_match
    return None


def _alias_map(from_clause: str) -> dict[str, tuple[str, str]]:
    """alias -> (table, entry text) for every FROM entry written `"table" AS "alias"`."""
    aliases = {}
    for part in _split_top_level_commas(from_clause):
        entry = part.strip()
        entry_scan = SqlText(entry)
        match = _FROM_ENTRY.search(entry)
        if match is not None and entry_scan.literal_end(match.start()) == match.start(1) + len(match.group(1)) + 1:
            aliases[match.group(2)] = (match.group(1), entry)
    return aliases


def _end_of_condition(scan: SqlText, start: int, level: int) -> int:
    """Where a WHERE condition ends: before the next clause of its block, where its block closes, or at the end."""
    end = len(scan.text)
    for index in range(start, end):
        if scan.depth[index] < level:
            end = index
            break
    for match in scan.finditer(_CONDITION_END, start, end):
        if scan.depth[match.start()] == level:
            end = match.start()
            break
    return start + len(scan.text[start:end].rstrip())


def _is_whole_negation(conjunct: str) -> bool:
    """Whether a conjunct is one NOT(...) whose parenthesis closes at its last character."""
    if conjunct[:4].upper() != "NOT(":
        return False
    return SqlText(conjunct).closing_paren(3) == len(conjunct) - 1


def _correlated_alias(negation: str, outside_names: set[str], aliases: dict) -> str | None:
    """The FROM alias that only this negation uses and that it relates to another FROM alias, or None."""
    inner = list(dict.fromkeys(word for _, _, word in SqlText(negation).quoted_words()))
    for candidate in inner:
        if candidate in outside_names or candidate not in aliases:
            continue
        if any(other != candidate and other in aliases for other in inner):
            return candidate
    return None


def rewrite_anti_semijoin_exists(sql_str: str) -> str:
    """Turn the first WHERE conjunct `NOT(EXISTS (SELECT 1 FROM "T" WHERE cond))` into `ANTI JOIN "T" AS .. ON (cond)`.

    The join is placed where the WHERE of that conjunct's block stood. The text is returned unchanged when the
    marker is not a conjunct of its block's WHERE, when that block's FROM list is comma-separated (a join condition
    cannot reach an earlier comma entry), or when the subquery has another shape.
    """
    scan = SqlText(sql_str)
    if not scan.complete:
        return sql_str
    marker = _first_outside(scan, _ANTI_JOIN_MARKER)
    if marker is None:
        return sql_str
    closing = scan.closing_paren(marker + 3)
    if closing is None:
        return sql_str
    subquery = _CORRELATED_SUBQUERY.match(sql_str, marker + 4, closing)
    if subquery is None:
        return sql_str
    table, condition = subquery.group(1), subquery.group(2)
    level = scan.depth[marker]
    where = _block_keyword_before(scan, _WHERE_WORD, marker, level)
    if where is None:
        return sql_str
    block_from = _block_keyword_before(scan, _FROM_WORD, where, level)
    if block_from is None or _has_comma_at_level(scan, block_from, where, level):
        return sql_str
    where_end = _end_of_where_clause(scan, closing + 1, level)
    negation = sql_str[marker:closing + 1]
    if not any(conjunct == negation for conjunct in split_top_level_conjuncts(sql_str[where + 5:where_end])):
        return sql_str
    alias = _free_alias(scan, table)
    before, after, tail = sql_str[where + 5:marker], sql_str[closing + 1:where_end], sql_str[where_end:]
    if before.rstrip()[-3:].upper() == "AND":
        before = before.rstrip()[:-3]
    elif after.lstrip()[:3].upper() == "AND":
        after = after.lstrip()[3:]
    body = (before + after).strip()
    out = f'{sql_str[:where]}ANTI JOIN "{table}" AS "{alias}" ON ({_requalify(condition, table, alias)}) '
    if body:
        out += "WHERE " + body
    if tail:
        out += (" " if body else "") + tail
    return out


def _first_outside(scan: SqlText, text: str) -> int | None:
    index = scan.text.find(text)
    while index >= 0 and not scan.outside[index]:
        index = scan.text.find(text, index + 1)
    return index if index >= 0 else None


def _block_keyword_before(scan: SqlText, pattern: re.Pattern, position: int, level: int) -> int | None:
    """The last match of ``pattern`` before ``position`` in the same block (same depth, no parenthesis closing it)."""
    found = None
    for match in scan.finditer(pattern, 0, position):
        if scan.depth[match.start()] == level and scan.stays_within(match.start(), position, level):
            found = match.start()
    return found


def _has_comma_at_level(scan: SqlText, start: int, end: int, level: int) -> bool:
    return any(
        scan.outside[index] and scan.text[index] == "," and scan.depth[index] == level for index in range(start, end)
    )


def _end_of_where_clause(scan: SqlText, start: int, level: int) -> int:
    end = len(scan.text)
    for index in range(start, end):
        if scan.depth[index] < level:
            end = index
            break
    for match in scan.finditer(_WHERE_CLAUSE_END, start, end):
        if scan.depth[match.start()] == level:
            return match.start()
    return end


def _free_alias(scan: SqlText, table: str) -> str:
    """`<table>_anti<n>` with the least n that names nothing in the text yet.

    Every identifier of the text counts as taken, quoted or bare, written with AS or without, in any letter case:
    DuckDB matches aliases without regard to case, and a clash makes the statement ambiguous.
    """
    taken = {word.lower() for _, _, word in scan.quoted_words()}
    taken |= {match.group(0).lower() for match in _BARE_WORD.finditer(scan.blanked)}
    number = 1
    while f"{table}_anti{number}".lower() in taken:
        number += 1
    return f"{table}_anti{number}"


def _requalify(condition: str, table: str, alias: str) -> str:
    """Point every `"table".` column reference of ``condition`` at ``alias``."""
    out, last = [], 0
    for start, end, word in SqlText(condition).quoted_words():
        if word == table and condition[end:end + 1] == ".":
            out.extend((condition[last:start], f'"{alias}"'))
            last = end
    out.append(condition[last:])
    return "".join(out)
