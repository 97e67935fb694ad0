"""What the rules read, and what the user's writes changed since the rules last settled in full: a settle after
writes that changed nothing any rule or computed member reads (a table no rule scans) has nothing to do.

The written scope is the set of tables (last name part, lower case) the connection's writes changed since the last
full evaluation; it is unknown (None) after any other change: rules declared or dropped, defines, roll backs,
writes of tables that cannot be told, other connections' writes, a model opened on a file. An unknown scope makes
the next settle evaluate every rule, as it always did.

The inputs are read from the text of the SQL the rules and computed members run, widened by the SQL of every view
and macro a name in it may stand for: a table counts as read when its name occurs anywhere in that text as a name
(in a string, an alias or a column name too). That is more than the rules read, never less.
"""

from __future__ import annotations

import re
from typing import Any

_SCOPE = "_written_scope"
_INPUTS = "_rule_input_text"
_DERIVED = "_rule_derived_tables"
_COLUMNS = "_updated_columns"


_DEFINITIONS = "_rule_input_definitions"
# Statements that change rows only: the views and macros a name may stand for stay what they were.
_ROW_KINDS = frozenset({"SELECT", "INSERT", "UPDATE", "DELETE", "COPY", "MERGE_INTO", "EXPLAIN"})


def forget_written_scope(model: Any) -> None:
    """Something but a write of known tables changed: the next settle evaluates every rule (and reads again which
    views and macros the names stand for)."""
    model.__dict__[_SCOPE] = None
    model.__dict__.pop(_DEFINITIONS, None)


def scope_settled(model: Any) -> None:
    """The rules hold what a fresh evaluation gives on the current data: nothing written since counts."""
    model.__dict__[_SCOPE] = frozenset()


def written_scope(model: Any) -> tuple:
    """What `widen_written_scope` needs to follow a write: the scope before it, and the definitions read."""
    return model.__dict__.get(_SCOPE), model.__dict__.get(_DEFINITIONS)


def widen_written_scope(model: Any, before: tuple, effect: Any) -> None:
    """After a write of `effect` with the state `before` it (`written_scope`). An UPDATE whose columns
    `note_updated_columns` read counts by (table, column); any other write by table."""
    scope, definitions = before
    targets = effect.targets
    columns = model.__dict__.pop(_COLUMNS, None)
    if columns is not None and columns[0] is effect and targets is not None:
        targets = columns[1]
    model.__dict__[_SCOPE] = None if scope is None or targets is None else scope | targets
    if definitions is not None and changes_rows_only(effect):
        model.__dict__[_DEFINITIONS] = definitions


def note_updated_columns(model: Any, text: str, effect: Any) -> None:
    """Before the write of `text` (of `effect`) is followed: when it is one UPDATE whose SET list names its columns,
    the columns it changes (its rows stay the rows they were)."""
    columns = updated_columns(text, effect) if model is not None else None
    if columns is not None:
        table = next(iter(effect.targets))
        model.__dict__[_COLUMNS] = (effect, frozenset((table, column) for column in columns))


def updated_columns(text: Any, effect: Any) -> frozenset | None:
    """The columns (lower case) of its one table that `text` (of `effect`), one UPDATE, assigns; None for any other
    text, or one whose SET list cannot be read."""
    if effect.kinds != ("UPDATE",) or effect.statements != 1 or effect.targets is None or \
            len(effect.targets) != 1 or not isinstance(text, str):
        return None
    from .key_moves import update_parts

    parts = update_parts(text)
    if parts is None:
        return None
    columns = set()
    for names, _value in parts.assignments:
        if names is None:
            return None
        columns.update(str(name).lower() for name in names)
    return frozenset(columns) if len(columns) > 0 else None


def changes_rows_only(effect: Any) -> bool:
    return len(effect.kinds) > 0 and all(kind in _ROW_KINDS for kind in effect.kinds)


def note_statement(model: Any, effect: Any) -> None:
    """Before a statement of the connection runs: one that may make, replace or drop a view or a macro, or undo a
    transaction that did, leaves the definitions to be read again."""
    if model is None or getattr(model, "_evaluating_datalog", False):
        return
    if "undo" in effect.transactions or len(effect.created) > 0 or len(effect.widened) > 0 or \
            (effect.changes_data and effect.targets is None) or \
            any(kind not in _ROW_KINDS and kind != "TRANSACTION" for kind in effect.kinds):
        model.__dict__.pop(_DEFINITIONS, None)


def note_full_evaluation(model: Any, texts: list | None) -> None:
    """After every rule was evaluated on the current data: nothing is written since, and the rules and computed
    members read what `texts` name (None: it cannot be told)."""
    from .computed_members import computed_members

    model.__dict__[_SCOPE] = frozenset()
    model.__dict__[_INPUTS] = None if texts is None else (_program_key(model), "\n".join(texts).lower())
    whole = {str(table).lower() for table in getattr(model, "_rule_written_tables", None) or ()}
    columns = {(str(table).lower(), str(column).lower())
               for table, column in getattr(model, "_rule_value_columns", None) or ()}
    columns |= {(str(c.table).lower(), str(c.column).lower()) for c in computed_members(model)}
    model.__dict__[_DERIVED] = (_program_key(model), frozenset(whole), frozenset(columns))


def _program_key(model: Any) -> tuple:
    from .computed_members import computed_members

    return (tuple(id(rule) for rule in getattr(model, "datalog_rules", None) or ()),
            tuple(id(computed.definition) for computed in computed_members(model)))


def program_texts(model: Any, strata: list) -> list | None:
    """The SQL the program's rules and computed members run, and the tables they write; None when a rule's SQL
    cannot be had."""
    from .computed_members import computed_members

    texts = []
    try:
        for stratum in strata:
            for p in stratum.rules:
                texts.append(p.sql)
                texts.extend(_quoted(name) for name in [p.head.table, *p.head.columns, *p.head.key_columns])
        for computed in computed_members(model):
            texts.append(computed.rows_sql())
            texts.extend(_quoted(name) for name in [computed.table, computed.column, *computed.keys])
    except Exception:
        return None
    for table in getattr(model, "_rule_written_tables", None) or ():
        texts.append(_quoted(table))
    texts.extend(_quoted(table) for table in _union_member_tables(model))
    for table, column in getattr(model, "_rule_value_columns", None) or ():
        texts.extend((_quoted(table), _quoted(column)))
    return texts


def _union_member_tables(model: Any) -> list:
    """The tables of every concept union's members: an evaluation reading a link to a union checks that no two
    members hold one key, so a write of any member's table can change whether the rules evaluate at all."""
    tables = []
    for concept in list((getattr(model, "_concepts", None) or {}).values()):
        if getattr(concept, "_is_concept_union", False) is True:
            tables.append(concept.table_name)
            tables.extend(table for table, _key in (getattr(concept, "_union_members", None) or {}).values())
    return tables


def _quoted(name: str) -> str:
    return '"' + str(name).replace('"', '""') + '"'


def unread_writes_only(model: Any) -> bool:
    """Whether every write since the last full evaluation changed only tables no rule, computed member or kept
    view reads, the program being the one evaluated then: the rules hold what a fresh evaluation gives."""
    scope = model.__dict__.get(_SCOPE)
    if scope is None:
        return False
    if len(scope) == 0:
        return True
    kept = model.__dict__.get(_INPUTS)
    if kept is None or kept[0] != _program_key(model) or model._schema_dirty:
        return False
    if "_evaluation_failed_at" in model.__dict__:
        return False
    from .failed_evaluation import current_failure

    if current_failure(model) is not None:
        return False
    from .compiler.datalog_fivm_bridge import views_reading

    tables = {entry[0] if isinstance(entry, tuple) else entry for entry in scope}
    if len(views_reading(model, tables)) > 0:
        return False
    text = _with_definitions(model, kept[1], model.con._con)  # inside the settle, under the statement lock
    if text is None:
        return False
    # Columns count only in the rules' own SQL: a view, a macro or a generated column may read any column.
    every_column = text != kept[1] or _reads_every_column(text)
    for entry in scope:
        table, column = entry if isinstance(entry, tuple) else (entry, None)
        if names_in_text(text, [table]) and (column is None or every_column or names_in_text(text, [column])):
            return False
    return True


def _reads_every_column(text: str) -> bool:
    return _STAR.search(_COUNT_STAR.sub("", text)) is not None or _COLUMNS_CALL.search(text) is not None


def names_in_text(text: str, names: Any) -> bool:
    """Whether any of `names` occurs in the lower-case `text` as a name (not inside a longer one)."""
    for name in names:
        for spelled in {name, name.replace('"', '""')}:
            if re.search(r"(?<![a-z0-9_$])" + re.escape(spelled) + r"(?![a-z0-9_$])", text) is not None:
                return True
    return False


_DEFINITIONS_SQL = (
    "SELECT lower(view_name), lower(sql) FROM duckdb_views() WHERE NOT internal UNION ALL "
    "SELECT lower(function_name), lower(coalesce(macro_definition, '*')) FROM duckdb_functions() "
    "WHERE NOT internal AND function_type IN ('macro', 'table_macro') UNION ALL "
    "SELECT lower(table_name), '*' FROM duckdb_tables() WHERE sql ILIKE '%generated always%'")


def _with_definitions(model: Any, text: str, con: Any) -> str | None:
    """`text` with the definitions of the views and macros its names may stand for, to the last one they name, read
    on the model's own connection `con` under its statement lock; None when the catalog cannot be read."""
    definitions = model.__dict__.get(_DEFINITIONS)
    if definitions is None:
        try:
            definitions = con.execute(_DEFINITIONS_SQL).fetchall()
        except Exception:
            return None
        model.__dict__[_DEFINITIONS] = definitions
    if len(definitions) == 0:
        return text
    parts, taken = [text], set()
    grew = True
    while grew:
        grew = False
        for name, sql in definitions:
            if (name, sql) in taken or not names_in_text("\n".join(parts), [name]):
                continue
            taken.add((name, sql))
            parts.append(sql)
            grew = True
    return "\n".join(parts)


# A star that may stand for every column of a table (a multiplication counts too; a count of rows does not).
_STAR = re.compile(r"\*")
_COUNT_STAR = re.compile(r"count\s*\(\s*\*\s*\)")
_COLUMNS_CALL = re.compile(r"\bcolumns\s*\(")
# Table functions that read a table, or run a query, named by a value.
_NAMED_AT_RUN = re.compile(r"\bquery(?:_table)?\s*\(", re.IGNORECASE)


def reads_no_derived_data(model: Any, con: Any, text: str, effect: Any) -> bool:
    """Whether the statement `text` (of `effect`) neither reads nor writes anything rules or computed members derive,
    so that the rules, due again, may settle later, before whatever reads what they derive: one query, or one
    statement that only changes rows of tables no rule writes, naming no derived relation (through the views and
    macros its names may stand for) and no function of the engine, with no define waiting, no subtype row to follow
    and no rule-written value moving with a key.
    `con` is the model's own connection (the caller holds its statement lock)."""
    if model is None or not getattr(model, "datalog_dirty", False) or getattr(model, "_pending_rules", None):
        return False
    if effect.statements != 1 or len(effect.transactions) > 0 or not isinstance(text, str):
        return False
    if effect.changes_data:
        if effect.targets is None or not changes_rows_only(effect):
            return False
    elif any(kind != "SELECT" for kind in effect.kinds) or "vesk" in text.lower():
        return False  # a read of the engine's own functions may read what the rules derive
    if _NAMED_AT_RUN.search(text) is not None:
        return False  # the table it reads is named by a value, perhaps a parameter
    derived = model.__dict__.get(_DERIVED)
    if derived is None or derived[0] != _program_key(model) or model._schema_dirty:
        return False
    _key, whole, columns = derived
    if "_evaluation_failed_at" in model.__dict__ or len(effect.targets & (whole | {t for t, _ in columns})) > 0:
        return False
    expanded = _with_definitions(model, text.lower(), con)
    if expanded is None or names_in_text(expanded, whole):
        return False
    # A caller's text may read a whole row as one value (`SELECT s FROM student s`), naming no column: only the
    # statements a define writes with are read by their columns.
    every_column = not model.__dict__.get("_stating_facts", False) or _reads_every_column(expanded)
    if any(names_in_text(expanded, [table]) and (every_column or names_in_text(expanded, [column]))
           for table, column in columns):
        return False
    from .rule_rows_release import may_move_valued_keys
    from .subtype_membership import membership_follow_up

    return not may_move_valued_keys(model, con, text) and membership_follow_up(model, con, effect, text) is None
