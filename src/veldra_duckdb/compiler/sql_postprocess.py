"""Text rewrites of the SQL that the engine compiles a query into, applied once per compile by `compile_query`.

Aggregate conditions left in WHERE move to HAVING, negations over a cross product become NOT EXISTS, correlated
NOT EXISTS over one table becomes an anti-join, and parameter markers become `$name` bind placeholders. Every rewrite
works on plain text, finds keywords only outside string literals and quoted identifiers, and returns its input
unchanged on a shape it does not recognise.
"""

from __future__ import annotations

import re

from ..sql_scanning import _split_top_level_commas
from .sql_negations import rewrite_anti_semijoin_exists, rewrite_not_exists
from .sql_text import SqlText, split_top_level_conjuncts

__all__ = [
    "fix_where_having",
    "postprocess_sql",
    "rewrite_anti_semijoin_exists",
    "rewrite_not_exists",
    "split_top_level_commas",
    "split_top_level_conjuncts",
]

_AGGREGATE_MARKERS = ("COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ANY_VALUE(", "ALL_DIFFERENT(")
_BLOCK_WORDS = re.compile(r"\b(?:SELECT|UNION|WITH)\b", re.IGNORECASE)
_WHERE = re.compile(r"\bWHERE\b", re.IGNORECASE)
_GROUP_BY = re.compile(r"\bGROUP\s+BY\b", re.IGNORECASE)
_HAVING = re.compile(r"\bHAVING\b", re.IGNORECASE)
_TRAILING_CLAUSES = (
    re.compile(r"\bQUALIFY\b", re.IGNORECASE),
    re.compile(r"\bORDER\s+BY\b", re.IGNORECASE),
    re.compile(r"\bLIMIT\b", re.IGNORECASE),
)
_UNION_ALL = re.compile(r"\bUNION\s+ALL\b", re.IGNORECASE)
_PARAMETER_MARKER = re.compile(r"['\"]__VESK_PARAM_(\w+)__['\"]")
_ANTI_JOIN_MARKER = "NOT(EXISTS (SELECT 1 FROM"
_CONCATENATED_COLUMN = "allowed_in"


def postprocess_sql(res_sql: str) -> str:
    """Apply every text rewrite, in order, to the engine's SQL and return the result (the input when none applies)."""
    sql = res_sql
    if _CONCATENATED_COLUMN in sql:
        sql = _concatenate_column(sql, _CONCATENATED_COLUMN)
    sql = fix_where_having(sql)
    if "NOT(" in sql:
        sql = _per_union_all_block(sql, rewrite_not_exists)
    if _ANTI_JOIN_MARKER in sql:
        sql = _per_union_all_block(sql, _anti_joins_of_block)
    return _bind_placeholders(sql)


def split_top_level_commas(s: str) -> list[str]:
    """Cut ``s`` at the commas outside parentheses and literals; the parts keep their blanks."""
    return _split_top_level_commas(s)


def is_aggregate_condition(condition: str) -> bool:
    """Whether a condition calls an aggregate (a marker such as "COUNT(" outside its literals)."""
    outside = SqlText(condition).blanked.upper()
    return any(marker in outside for marker in _AGGREGATE_MARKERS)


def fix_where_having(res_sql: str) -> str:
    """Move the aggregate conditions of each grouped block's WHERE into a HAVING clause of that block.

    Blocks are handled from the last WHERE to the first; a WHERE whose GROUP BY lies in another block, or that has no
    aggregate condition, stays as it was.
    """
    text = res_sql
    first = SqlText(text)
    if not first.complete:
        return text
    for where in reversed([match.start() for match in first.finditer(_WHERE)]):
        text = _move_aggregate_conditions(SqlText(text), where)
    return text


def _move_aggregate_conditions(scan: SqlText, where: int) -> str:
    text = scan.text
    group_by = scan.search(_GROUP_BY, where)
    if group_by is None:
        return text
    level = scan.depth[where]
    # The WHERE and the GROUP BY must belong to one block: no parenthesis closes that block between them.
    if scan.depth[group_by.start()] != level or not scan.stays_within(where, group_by.start(), level):
        return text
    # A subquery, set operation or further CTE between them means they are not one block's clauses.
    if scan.search(_BLOCK_WORDS, where + 5, group_by.start()) is not None:
        return text
    list_start = group_by.end()
    list_end = _end_of_group_by_list(scan, list_start)
    cols_end, having, trailing_start = _split_group_by_list(scan, list_start, list_end, level)
    where_list, having_list = [], []
    for conjunct in split_top_level_conjuncts(text[where + 5:group_by.start()]):
        (having_list if is_aggregate_condition(conjunct) else where_list).append(conjunct)
    if not having_list:
        return text
    trailing, rest = text[trailing_start:list_end], text[list_end:]
    segment = ""
    if where_list:
        segment += " WHERE " + " AND ".join(where_list)
    segment += " GROUP BY " + text[list_start:cols_end].strip()
    segment += " HAVING " + " AND ".join(having_list)
    if having is not None:
        segment += f" AND ({having.strip()})"
    if trailing or rest:
        segment += " "
    return text[:where] + segment + trailing + rest


def _end_of_group_by_list(scan: SqlText, start: int) -> int:
    """Where a GROUP BY list ends: at the parenthesis closing its block, at a UNION, or at the end of the text."""
    text = scan.text
    depth = 0
    for index in range(start, len(text)):
        if not scan.outside[index]:
            continue
        char = text[index]
        if char == "(":
            depth += 1
        elif char == ")":
            if depth == 0:
                return index
            depth -= 1
        elif depth == 0 and text[index:index + 5].upper() == "UNION":
            return index
    return len(text)


def _split_group_by_list(scan: SqlText, start: int, end: int, level: int) -> tuple[int, str | None, int]:
    """(end of the grouping columns, the body of a HAVING clause already there or None, start of QUALIFY/ORDER/LIMIT).

    An existing HAVING is kept: the moved conditions are put in front of it, so the block never gets two.
    """
    trailing = end
    for pattern in _TRAILING_CLAUSES:
        match = _first_at_level(scan, pattern, start, end, level)
        if match is not None:
            trailing = match.start()
            break
    having = _first_at_level(scan, _HAVING, start, trailing, level)
    if having is None:
        return trailing, None, trailing
    return having.start(), scan.text[having.end():trailing], trailing


def _first_at_level(scan: SqlText, pattern: re.Pattern, start: int, end: int, level: int) -> re.Match | None:
    for match in scan.finditer(pattern, start, end):
        if scan.depth[match.start()] == level:
            return match
    return None


def _per_union_all_block(sql: str, rewrite) -> str:
    """Rewrite each piece of ``sql`` between UNION ALL keywords by itself and rejoin them with " UNION ALL ".

    Every UNION ALL outside literals cuts, also one inside a subquery or a common table expression; the blanks
    around a keyword stay with the pieces, and the keyword is written again in upper case with a blank each side.
    """
    scan = SqlText(sql)
    pieces = []
    start = 0
    for match in scan.finditer(_UNION_ALL):
        pieces.append(sql[start:match.start()])
        start = match.end()
    pieces.append(sql[start:])
    return " UNION ALL ".join(rewrite(piece) for piece in pieces)


def _anti_joins_of_block(block: str) -> str:
    while _ANTI_JOIN_MARKER in block:
        rewritten = rewrite_anti_semijoin_exists(block)
        if rewritten == block:
            break
        block = rewritten
    return block


def _concatenate_column(sql: str, column: str) -> str:
    """Append `|| ''` to every qualified reference `."<column>"` outside literals."""
    scan = SqlText(sql)
    out, last = [], 0
    for start, end, word in scan.quoted_words():
        if word == column and start > 0 and sql[start - 1] == "." and scan.outside[start - 1]:
            out.extend((sql[last:end], " || ''"))
            last = end
    out.append(sql[last:])
    return "".join(out)


def _bind_placeholders(sql: str) -> str:
    """Turn each parameter marker literal '__VESK_PARAM_<name>__' into the placeholder $<name>.

    Only a literal that is the marker itself is replaced; a text that merely contains one stays as written.
    """
    scan = SqlText(sql)
    out, last = [], 0
    for match in _PARAMETER_MARKER.finditer(sql):
        literal_end = scan.literal_end(match.start())
        if literal_end is None:
            continue
        if literal_end != match.end() and sql[match.start()] == sql[match.end() - 1]:
            continue
        out.extend((sql[last:match.start()], "$", match.group(1)))
        last = match.end()
    out.append(sql[last:])
    return "".join(out)
