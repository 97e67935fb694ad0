"""The tables of a problem's constraints when a write-back fails on them: one dropped by hand is made again, and a
key the table's column cannot hold, or two keys it would hold as one, are named in the refusal; before it, a key an
integer column or a Float column would change."""

import re
from typing import Any

from ...composite_key import split_composite_key
from ...loader_helpers import quote_identifier, validate_sql_type_name
from .prescriptive_constraint import type_label


def rebuild_missing_constraint_tables(con: Any, problem: Any) -> bool:
    """Make again, empty and with their result columns, the constraints' tables that no longer exist (dropped with
    SQL since they were declared); returns whether any was made. The caller has rolled its transaction back."""
    from ...concept_schema import _create_table_sql, _note_created_table
    from ...read_only_database import database_is_read_only
    from .prescriptive_constraint import RESULT_COLUMNS

    if database_is_read_only(problem.model):
        return False
    present = {str(row[0]).lower() for row in con.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_catalog = current_database() "
        "AND table_schema = current_schema()").fetchall()}
    made = False
    for constraint in problem.constraints:
        if constraint.table_name.lower() in present:
            continue
        identity = constraint.get_identity_scheme()
        con.execute(_create_table_sql(constraint, identity, dict(RESULT_COLUMNS)))
        _note_created_table(constraint, identity, dict(RESULT_COLUMNS))
        present.add(constraint.table_name.lower())
        made = True
    return made


def refuse_keys_that_do_not_fit(con: Any, problem: Any, fold: Any, error: Exception) -> None:
    """After a failed write-back: raise a ValueError naming the first key of a constraint's row that the column of
    its `keyed_by` name cannot hold (the name, its type and the value); return when every key fits."""
    for constraint in problem.constraints:
        names = list(constraint.keyed_by)
        keys = [key for key in fold.constraint_solved.get(constraint.name, {}) if key != ""]
        if len(names) == 0 or len(keys) == 0:
            continue
        types = {str(name).lower(): str(kind) for name, kind in con.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE lower(table_name) = lower(?) "
            "AND table_catalog = current_database() AND table_schema = current_schema()",
            [constraint.table_name]).fetchall()}
        for position, name in enumerate(names):
            column_type = types.get(name.lower())
            if column_type is None:
                continue
            try:
                validate_sql_type_name(column_type)
            except ValueError:
                continue  # a nested type: DuckDB's own error stands
            if len(names) == 1:
                values = keys
            else:
                values = [parts[position] for parts in map(split_composite_key, keys) if len(parts) == len(names)]
            misfit = con.execute(
                f"SELECT v FROM unnest(CAST(? AS VARCHAR[])) AS t(v) WHERE v IS NOT NULL "
                f"AND TRY_CAST(v AS {column_type}) IS NULL LIMIT 1", [values]).fetchone()
            if misfit is None:
                continue
            declared = constraint.keyed_by[name]
            label = getattr(declared, "name", None) or getattr(declared, "__name__", None) or str(declared)
            raise ValueError(
                f"Constraint '{constraint.name}' is keyed by {name!r} of type {label} (a {column_type} column), but "
                f"its row key {misfit[0]!r} does not fit that type; declare keyed_by with the type of the keys the "
                "constraint reads. Nothing has been written.") from error


def refuse_constraints_of_one_name_sharing_a_key(problem: Any, fold: Any) -> None:
    """Before a write-back: raise a ValueError when constraints of one name in `problem` have rows of one key. Their
    table holds one row per key, so the row of one of them (its shadow price, its conflict mark) would be lost."""
    counts: dict = {}
    for constraint in problem.constraints:
        counts[constraint.name] = counts.get(constraint.name, 0) + 1
    for name, key in fold.repeated_constraint_keys.items():
        if counts.get(name, 0) < 2:
            continue
        shown = "'' (the one row of a constraint over no entity)" if key == "" else repr(key)
        raise ValueError(
            f"Constraints named {name!r}: {counts[name]} constraints of this problem take that name, and more than "
            f"one of them has a row keyed {shown}. Their table holds one row per key, so the shadow_price and "
            "in_conflict of all but one of those rows would be lost. Give each constraint a name of its own (or "
            "filters under which their rows have different keys). Nothing has been written.")


_INTEGER_TEXT = re.compile(r"-?(0|[1-9][0-9]*)")
# The largest integer below which every integer is a double of its own.
_EXACT_DOUBLE_INTEGERS = 2 ** 53
_EXACT_DIGITS = len(str(_EXACT_DOUBLE_INTEGERS))


def refuse_keys_an_integer_column_would_change(problem: Any, fold: Any) -> None:
    """Before a write-back: raise a ValueError naming the first row key of a constraint keyed by an Integer name that
    is not an integer's own text ('1.4', '01', ' 7', '0x10', '1_000'): an integer column would store another key for
    it, which no longer names its row's entity or group, or two keys as one."""
    for constraint in problem.constraints:
        names = list(constraint.keyed_by)
        integers = [position for position, name in enumerate(names)
                    if getattr(constraint.keyed_by[name], "name", None) == "Integer"]
        if len(integers) == 0:
            continue
        keys = [key for key in fold.constraint_solved.get(constraint.name, {}) if key != ""]
        whole = len(names) == 1 and _keys_are_single_values(constraint, keys)
        for key in keys:
            parts = [key] if whole else split_composite_key(key)
            if len(parts) != len(names):
                continue  # refused by the write-back in its own words
            for position in integers:
                text = str(parts[position]) if parts[position] is not None else None
                if text is None or _INTEGER_TEXT.fullmatch(text) is not None:
                    continue
                if not any(c.isdigit() for c in text):
                    if whole and "_" in text:
                        raise ValueError(
                            f"Constraint '{constraint.name}' is keyed by {names[position]!r} of type Integer, but "
                            f"its row key {text!r} is not an integer, which is what an integer column stores; "
                            "declare keyed_by with the type of the keys the constraint reads. Nothing has been "
                            "written.")
                    continue  # none a number could be read from: refused after the write
                raise ValueError(
                    f"Constraint '{constraint.name}' is keyed by {names[position]!r} of type Integer, but its row key "
                    f"{parts[position]!r} is not an integer as written, and an integer column would store another "
                    "key for it; declare keyed_by with the type of the keys the constraint reads. Nothing has been "
                    "written.")


def refuse_keys_a_float_column_would_change(problem: Any, fold: Any) -> None:
    """Before a write-back: raise a ValueError naming the first row key of a constraint keyed by a Float name that is
    an integer beyond 2^53 a double cannot hold: a Float column would store another number for it, which no longer
    names its row's group, and two such keys (2^53 and 2^53 + 1) as one."""
    for constraint in problem.constraints:
        names = list(constraint.keyed_by)
        floats = [position for position, name in enumerate(names)
                  if getattr(constraint.keyed_by[name], "name", None) == "Float"]
        if len(floats) == 0:
            continue
        solved = fold.constraint_solved.get(constraint.name, {})
        if len(names) == 1:
            _refuse_one_value_with_an_underscore(constraint, names[0], solved)
        # An integer of fewer digits than 2^53 is a double of its own: only longer texts are read.
        long_keys = [key for key in solved if len(key) >= _EXACT_DIGITS]
        rows = [parts for parts in map(_key_values(names), long_keys) if len(parts) == len(names)]
        for position in floats:
            stored: dict = {}
            for parts in rows:
                text = parts[position]
                if text is None or _INTEGER_TEXT.fullmatch(text) is None or abs(int(text)) < _EXACT_DOUBLE_INTEGERS:
                    continue
                stored.setdefault(float(int(text)), []).append(text)
            inexact = [(value, texts) for value, texts in stored.items()
                       if any(int(text) != int(value) for text in texts)]
            if len(inexact) == 0:
                continue
            value, texts = inexact[0]
            text = next(text for text in texts if int(text) != int(value))
            others = sorted(set(texts) - {text})
            beside = ("" if len(others) == 0 else
                      f", as it stores the row key {others[0]!r}, so two rows would take one key")
            raise ValueError(
                f"Constraint '{constraint.name}' is keyed by {names[position]!r} of type Float, but its row key "
                f"{text!r} is an integer beyond 2^53, which a Float column cannot hold exactly: it would store "
                f"{value!r}{beside}; declare keyed_by with the type of the keys the constraint reads (Integer for "
                "integers). Nothing has been written.")


def _refuse_one_value_with_an_underscore(constraint: Any, name: str, solved: dict) -> None:
    """Refuse the first row key with '_' of a constraint keyed by one Float name whose keys are each one value
    ('1_000'): a DOUBLE column reads '1_000' as 1000.0, another key."""
    underscored = [key for key in solved if "_" in key]
    if len(underscored) == 0 or not _keys_are_single_values(constraint, [key for key in solved if key != ""]):
        return
    text = underscored[0]
    why = ("is not a number as written, and a Float column would store another key for it"
           if any(c.isdigit() for c in text) else "is not a number, which is what a Float column stores")
    raise ValueError(
        f"Constraint '{constraint.name}' is keyed by {name!r} of type Float, but its row key {text!r} {why}; declare "
        "keyed_by with the type of the keys the constraint reads. Nothing has been written.")


def refuse_keys_a_column_would_merge(con: Any, problem: Any, fold: Any, error: Exception) -> None:
    """After a failed write-back: raise a ValueError naming two row keys of a constraint that its table's key
    columns would store as one key (as '1' and '1.0' in a DOUBLE column); return when every key stays apart."""
    for constraint in problem.constraints:
        names = list(constraint.keyed_by)
        keys = [key for key in fold.constraint_solved.get(constraint.name, {}) if key != ""]
        if len(names) == 0 or len(keys) < 2:
            continue
        types = {str(name).lower(): str(kind) for name, kind in con.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE lower(table_name) = lower(?) "
            "AND table_catalog = current_database() AND table_schema = current_schema()",
            [constraint.table_name]).fetchall()}
        column_types = [types.get(name.lower()) for name in names]
        if any(kind is None for kind in column_types):
            continue
        try:
            for kind in column_types:
                validate_sql_type_name(kind)
        except ValueError:
            continue  # a nested type: DuckDB's own error stands
        rows = [(key, parts) for key, parts in zip(keys, map(_key_values(names), keys)) if len(parts) == len(names)]
        columns = [[parts[position] for _, parts in rows] for position in range(len(names))]
        sources = ", ".join(f"unnest(CAST(? AS VARCHAR[])) AS v{position}" for position in range(len(names)))
        stored = [f"TRY_CAST(v{position} AS {kind})" for position, kind in enumerate(column_types)]
        # A key a column cannot hold at all is refused by `refuse_keys_that_do_not_fit`; here only held keys count.
        held = " AND ".join(f"{value} IS NOT NULL" for value in stored)
        merged = con.execute(
            f"SELECT list(DISTINCT k ORDER BY k) FROM (SELECT unnest(CAST(? AS VARCHAR[])) AS k, {sources}) "
            f"WHERE {held} GROUP BY {', '.join(stored)} HAVING count(DISTINCT k) > 1 ORDER BY ALL LIMIT 1",
            [[key for key, _ in rows], *columns]).fetchone()
        if merged is None:
            continue
        first, second = merged[0][0], merged[0][1]
        declared = ", ".join(f"{name!r} of type {type_label(constraint.keyed_by[name])} (a {kind} column)"
                             for name, kind in zip(names, column_types))
        raise ValueError(
            f"Constraint '{constraint.name}' is keyed by {declared}, but its row keys {first!r} and {second!r} are "
            f"one key in {'that column' if len(names) == 1 else 'those columns'}, so two rows would take one key; "
            "declare keyed_by with the type of the keys the constraint reads. Nothing has been written.") from error


def _key_values(names: list) -> Any:
    """The values of a row key as the write-back writes them: the key as it is under one name, else its parts."""
    return (lambda key: [key]) if len(names) == 1 else split_composite_key


def _keys_are_single_values(constraint: Any, keys: list) -> bool:
    """Whether the row keys of a constraint keyed by one name are each one value's text as it is ('1_000'), not
    values joined by '_': the engine escapes the '_' of each value it joins, so joined keys all split into as many
    parts, and a constraint grouped per one member's value alone has keys of one value."""
    if all("_" not in key for key in keys) or len({len(split_composite_key(key)) for key in keys}) > 1:
        return True
    return _grouped_per_one_value_alone(constraint)


def _grouped_per_one_value_alone(constraint: Any) -> bool:
    """Whether the constraint's rows are its groups of one member's value (`vsum(x).per(item.grp) <= 1`): its
    grouped aggregates are each grouped per one member read, and nothing outside its aggregates reads an entity."""
    from ...node_dispatch import is_exactly
    from .prescriptive_compiler import walk_nodes

    if len(constraint.default_filters) > 0:
        return False

    def is_aggregate(node: Any) -> bool:
        return is_exactly(node, "AggregateExpression")

    groupings = []
    for node in walk_nodes(constraint.constraint_expr, is_aggregate):
        if is_aggregate(node):
            per = node.__dict__.get("_per")
            if isinstance(per, list) and len(per) > 0:
                groupings.append(per)
        elif _reads_an_entity(node):
            return False
    return len(groupings) > 0 and all(len(per) == 1 and is_exactly(per[0], "PropertyReference") for per in groupings)


def _reads_an_entity(node: Any) -> bool:
    from ...concept import Concept
    from ...concept_helpers import ConceptReference
    from ...node_dispatch import is_exactly

    return isinstance(node, (Concept, ConceptReference)) or is_exactly(node, "PropertyReference")

