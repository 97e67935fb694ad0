"""The checks of a model's invariants: identity uniqueness of every synced concept and every recorded requirement.

Each violation names its offenders: how many, and the keys of the first five. A check answers for the data as they
are, so its findings are kept until the data or the declarations change. A query meets only the violations of the
concepts it reads: the first such query after a change fails with the violation, later ones on the same data run
with a warning (the user knows; the query that lists the offenders must run); `model.check_requirements()` always
fails while anything is violated.
"""

from __future__ import annotations

from typing import Any

import duckdb

from .loader_helpers import quote_identifier

_SHOWN = 5


class Violation:
    """One failed check: its name, the concepts whose data it is about (None: any), and its message."""

    __slots__ = ("concepts", "message", "name")

    def __init__(self, name: str, concepts: Any, message: str) -> None:
        self.name = name
        self.concepts = concepts
        self.message = message


def _identity_checked_concepts(model: Any) -> list:
    """The concepts whose identity the checks test: those with a table of their own and an identity.

    Concepts without storage (a union query's rows, a view) are left out, so declaring one leaves the last
    checks' verdict standing.
    """
    views = getattr(model, "views", {})
    checked = []
    for concept in model.concepts:
        if not getattr(concept, "_synced", True) or concept._concept_name in views:
            continue  # a view concept has no table of its own: its view answers for it
        scheme = concept.get_identity_scheme()
        if scheme is not None and len(scheme) > 0:
            checked.append((concept, scheme))
    return checked


def checked_state(model: Any) -> tuple:
    """What the checks' answers depend on: the data (the write generation) and the declarations checked."""
    from .write_generation import write_generation

    return (
        write_generation(model),
        tuple((id(concept), concept.table_name, tuple(scheme)) for concept, scheme in _identity_checked_concepts(model)),
        tuple((name, id(condition)) for name, condition, _ in model.requirements),
        tuple(model.constraints.items()),
        tuple(sorted(getattr(model, "views", {}) or {})),
    )


def violations(model: Any) -> list:
    """Every violated check at the model's current state: identity checks first, then requirements in order."""
    state = checked_state(model)
    kept = model.__dict__.get("_violations_at")
    if kept is not None and kept[0] == state:
        return kept[1]
    found = _identity_violations(model) + _requirement_violations(model)
    model.__dict__["_violations_at"] = (state, found)
    return found


def raise_first(model: Any) -> None:
    """Raise ``ValueError`` with the first violation of the model, if any."""
    found = violations(model)
    if len(found) > 0:
        raise ValueError(found[0].message)


def check_for_query(model: Any, query: Any) -> None:
    """Hold ``query`` to the violations of the concepts it reads: the first query after a change that meets them
    fails, naming each one not reported yet; a later one on the same data runs and is warned of them all."""
    found = violations(model)
    if len(found) == 0:
        return
    read = concepts_read(query)
    relevant = [violation for violation in found if touches(violation.concepts, read)]
    if len(relevant) == 0:
        return
    state = model.__dict__["_violations_at"][0]
    reported = model.__dict__.get("_violations_reported")
    told = reported[1] if reported is not None and reported[0] == state else set()
    fresh = [violation for violation in relevant if violation.name not in told]
    model.__dict__["_violations_reported"] = (state, told | {violation.name for violation in relevant})
    if len(fresh) > 0:
        raise ValueError(_messages(fresh) + " Queries on these data run after this report, with a warning; "
                         "model.check_requirements() checks again.")
    from .held_rules import warn_user

    warn_user(f"{_messages(relevant)} This query ran on these data.")


def _messages(found: list) -> str:
    return " ".join(violation.message for violation in found)


# -- what a check and a query are about ---------------------------------------------------------------------------


def _family(concept: Any) -> set:
    """The names of a concept and of all its supertypes."""
    names: set = set()
    pending = [concept]
    while pending:
        current = pending.pop()
        name = getattr(current, "_concept_name", None)
        if name is None or name in names:
            continue
        names.add(name)
        pending.extend(getattr(current, "extends", None) or [])
    return names


def touches(checked: Any, read: Any) -> bool:
    """Whether a check over ``checked`` concepts is about data among the ``read`` ones (None: unknown, so yes);
    a subtype's rows are its supertypes' rows too."""
    if checked is None or read is None:
        return True
    for one in checked:
        for other in read:
            if one is other or one._concept_name in _family(other) or other._concept_name in _family(one):
                return True
    return False


def concepts_of(*nodes: Any) -> list:
    """The concepts behind the variables of ``nodes`` (members reached through others included), each once."""
    from .requirement_violation import _referenced_concepts, _variables_of

    return _referenced_concepts(_variables_of(*nodes))


def concepts_read(query: Any) -> Any:
    """The concepts a query (or each member of a union) reads; None when they cannot be told."""
    try:
        members = query.__dict__.get("queries")
        if members is not None:
            read: list = []
            for member in members:
                read.extend(concepts_read(member) or [])
            return read
        return concepts_of(*query.filters, *query.projections)
    except Exception:
        return None


def _requirement_concepts(model: Any, name: str, condition: Any, violation_query: Any) -> Any:
    noted = (model.__dict__.get("_requirement_concepts") or {}).get(name)
    if noted is not None:
        return noted
    try:
        filters = list(getattr(violation_query, "filters", None) or [])
        concepts = concepts_of(condition, *filters)
    except Exception:
        return None
    return concepts if len(concepts) > 0 else None


# -- running the checks -------------------------------------------------------------------------------------------


def _identity_violations(model: Any) -> list:
    import json

    from .column_cache import prefetch_primary_keys, primary_key_columns

    # Every identity check in one statement: one column per checked concept, true when two rows share an identity.
    checked, tests = [], []
    candidates = list(_identity_checked_concepts(model))
    prefetch_primary_keys(model, [concept.table_name for concept, _ in candidates])
    for concept, scheme in candidates:
        enforced = primary_key_columns(model, concept.table_name)
        if len(enforced) > 0 and enforced <= {name.lower() for name in scheme}:
            continue  # the table's primary key already keeps these columns unique and not null
        tests.append(f"EXISTS ({_duplicates_sql(concept)}) AS {quote_identifier(f'c{len(checked)}')}")
        checked.append(concept)
    if len(checked) == 0:
        return []
    row = json.loads(model.exec_sql("SELECT " + ", ".join(tests) + ";", raise_on_error=True))[0]
    found = []
    for index, concept in enumerate(checked):
        if row[f"c{index}"] is True:
            message = f"Identity uniqueness violation for concept '{concept._concept_name}'"
            count, columns, shown = _offenders(model, _duplicates_sql(concept))
            message += f": {_counted(count, 'identity', 'identities')} held by more than one row{_listed(columns, shown, count)}."
            found.append(Violation(f"identity of {concept._concept_name}", [concept], message))
    return found


def _duplicates_sql(concept: Any) -> str:
    keys = ", ".join(quote_identifier(name) for name in concept.get_identity_scheme())
    return f"SELECT {keys} FROM {quote_identifier(concept.table_name)} GROUP BY {keys} HAVING COUNT(*) > 1"


def _requirement_violations(model: Any) -> list:
    from .requirement_violation import build_violation_sql

    found = []
    for name, condition, violation_query in list(model.requirements):
        # The check is compiled without its own requirement; putting the same text back changes nothing, so the
        # catalog is resynced only when it was synced without the requirement meanwhile.
        try:
            with model.constraints.set_aside(name) as saved_sql:
                statement = saved_sql if condition is None else build_violation_sql(model, condition,
                                                                                    violation_query)[0]
                body = statement.strip().rstrip(";")
                violated = model.con.execute(f"SELECT EXISTS ({body})").fetchone()[0]
                summary = _offenders(model, body) if violated else None
        except duckdb.InterruptException:
            raise
        except (duckdb.Error, ValueError) as exc:
            # A requirement that cannot be checked stays with the queries that read its concepts: the others run.
            message = str(exc) if isinstance(exc, ValueError) else f"Requirement '{name}' cannot be checked: {exc}"
            found.append(Violation(name, _requirement_concepts(model, name, condition, violation_query), message))
            continue
        if summary is None:
            continue
        count, columns, shown = summary
        message = (f"Requirement '{name}' violated by {_counted(count, 'row', 'rows')}{_listed(columns, shown, count)};"
                   f" model.constraints[{name!r}] is the query that lists them.")
        found.append(Violation(name, _requirement_concepts(model, name, condition, violation_query), message))
    return found


def _offenders(model: Any, sql: str) -> tuple:
    """(how many distinct rows ``sql`` gives, their column names, the first five) -- no columns when the rows are
    only a constant (the aggregate forms select 1 per failing group; those are counted, not listed)."""
    result = model.con.execute(f"SELECT * FROM (SELECT DISTINCT * FROM ({sql}) AS __v) AS __d ORDER BY ALL LIMIT "
                               f"{_SHOWN}")
    columns = [entry[0] for entry in result.description]
    shown = result.fetchall()
    constant = all(column in ("1", "NULL") for column in columns)
    counted = f"SELECT count(*) FROM ({sql}) AS __v" if constant else \
        f"SELECT count(*) FROM (SELECT DISTINCT * FROM ({sql}) AS __v) AS __d"
    count = model.con.execute(counted).fetchone()[0]
    return count, ([] if constant else columns), ([] if constant else shown)


def _counted(count: int, one: str, many: str) -> str:
    return f"{count:,} {one if count == 1 else many}"


def _listed(columns: list, shown: list, count: int) -> str:
    if len(columns) == 0:
        return ""
    more = ", ..." if count > len(shown) else ""
    if len(columns) == 1:
        return f" ({columns[0]}: " + ", ".join(repr(row[0]) for row in shown) + more + ")"
    values = ", ".join("(" + ", ".join(repr(value) for value in row) + ")" for row in shown)
    return f" (({', '.join(columns)}): {values}{more})"
