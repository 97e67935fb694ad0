"""Queued engine-catalog registrations, issued in dependency phases as multi-row statements."""

from __future__ import annotations

from typing import Any, Iterable, Sequence

# function name -> (arity, key length), in flush (phase) order
_BATCHABLE: dict[str, tuple[int, int]] = {
    "vesk_register_concept": (4, 1),
    "vesk_mark_concept_synthetic": (1, 1),
    "vesk_mark_concept_rows_keyed": (1, 1),
    "vesk_set_concept_key_owner": (2, 1),
    "vesk_register_property": (3, 2),
    "vesk_register_relationship": (4, 2),
    "vesk_register_relationship_property": (2, 2),
    "vesk_register_fk": (4, 2),
}
_PHASES: tuple[str, ...] = tuple(_BATCHABLE)
# Registrations the engine checks against committed data on a connection of its own: inside a transaction the caller
# holds open they cannot see its tables and rows, and a refusal would abort that transaction.
CHECKED_ON_COMMITTED_DATA = "vesk_register_fk"
_MAX_ROWS_PER_STATEMENT = 1000

_PENDING_ATTR = "_pending_catalog_batch"
_FK_FAILURES_ATTR = "_fk_registration_failures"


class CatalogBatch:
    """Registrations keyed per function; a later ``add`` with the same key wins and keeps its place."""

    def __init__(self) -> None:
        self._rows: dict[str, dict[tuple, tuple]] = {fn: {} for fn in _PHASES}

    def __len__(self) -> int:
        return sum(len(rows) for rows in self._rows.values())

    def __repr__(self) -> str:
        return f"CatalogBatch({len(self)} rows)"

    def add(self, fn: str, params: Iterable[Any]) -> None:
        arity, key_len = _BATCHABLE[fn]
        row = tuple(params)
        if len(row) != arity:
            raise ValueError(f"{fn} takes {arity} arguments, got {len(row)}")
        self._rows[fn][row[:key_len]] = row

    def discard(self, fn: str, key: Iterable[Any]) -> None:
        """Drop the queued ``fn`` row of ``key``, if one is queued."""
        self._rows[fn].pop(tuple(key), None)

    def flush(self, con: Any) -> list[tuple[str, tuple, BaseException]]:
        """Issue every queued row through ``con``; return (function, row, error) for each that did not land."""
        failures: list[tuple[str, tuple, BaseException]] = []
        for fn in _PHASES:
            rows_by_key = self._rows[fn]
            if not rows_by_key:
                continue
            arity, key_len = _BATCHABLE[fn]
            snapshot = list(rows_by_key.values())
            for start in range(0, len(snapshot), _MAX_ROWS_PER_STATEMENT):
                chunk = snapshot[start:start + _MAX_ROWS_PER_STATEMENT]
                failures.extend(_emit(con, fn, arity, chunk))
                # A row leaves the queue only once its chunk went out.
                for row in chunk:
                    rows_by_key.pop(row[:key_len], None)
        return failures

    def take(self, fn: str) -> "CatalogBatch":
        """A new batch holding this batch's rows of ``fn``, which leave this one."""
        taken = CatalogBatch()
        taken._rows[fn], self._rows[fn] = self._rows[fn], {}
        return taken

    def holds_any(self, fn: str) -> bool:
        """Whether a row of ``fn`` is queued."""
        return len(self._rows[fn]) > 0

    def holds_only(self, fn: str) -> bool:
        """Whether every queued row is one of ``fn``."""
        return all(len(rows) == 0 for name, rows in self._rows.items() if name != fn)

    def absorb_unissued(self, other: "CatalogBatch") -> None:
        """Take over ``other``'s rows for keys this batch does not hold; ``other`` is left as it is."""
        for fn in _PHASES:
            mine = self._rows[fn]
            for key, row in other._rows[fn].items():
                if key not in mine:
                    mine[key] = row


def _call_one(con: Any, fn: str, arity: int, params: Sequence[Any]) -> None:
    placeholders = ", ".join(["?"] * arity)
    con.execute(f"SELECT {fn}({placeholders});", tuple(params)).fetchall()


def _connection_accepts_statements(con: Any) -> bool:
    try:
        con.execute("SELECT 1").fetchall()
    except Exception:
        return False
    return True


def _emit(con: Any, fn: str, arity: int, rows: list[tuple]) -> list[tuple[str, tuple, BaseException]]:
    if len(rows) == 1:
        try:
            _call_one(con, fn, arity, rows[0])
        except Exception as exc:
            return [(fn, rows[0], exc)]
        return []

    columns = ", ".join(f"a{i}" for i in range(arity))
    group = "(" + ", ".join(["?"] * arity) + ")"
    sql = f"SELECT {fn}({columns}) FROM (VALUES {', '.join([group] * len(rows))}) AS t({columns})"
    params = [value for row in rows for value in row]
    try:
        # Reading to the end makes the function run for every row and keeps
        # its undo record from being rolled back by the next statement.
        con.execute(sql, params).fetchall()
        return []
    except Exception as chunk_error:
        if not _connection_accepts_statements(con):
            return [(fn, row, chunk_error) for row in rows]
    failures = []
    for row in rows:
        try:
            _call_one(con, fn, arity, row)
        except Exception as exc:
            failures.append((fn, row, exc))
    return failures


def _model_member(model: Any, name: str) -> Any:
    return vars(model).get(name) if hasattr(model, "__dict__") else getattr(model, name, None)


def _has_flush_point(model: Any) -> bool:
    con = getattr(model, "con", None)
    return con is not None and hasattr(con, "_flush_pending_registrations")


def queue(model: Any, fn: str, params: Iterable[Any]) -> None:
    """Defer a registration into the model's pending batch, or issue it at once on a raw connection."""
    if not _has_flush_point(model):
        con = getattr(model, "con", None)
        if con is not None:
            _call_one(con, fn, _BATCHABLE[fn][0], tuple(params))
            return
    batch = _model_member(model, _PENDING_ATTR)
    if batch is None:
        batch = CatalogBatch()
        setattr(model, _PENDING_ATTR, batch)
    batch.add(fn, params)


def unqueue(model: Any, fn: str, key: Iterable[Any]) -> None:
    """Drop the model's pending ``fn`` registration of ``key``: a later registration made it untrue."""
    batch = _model_member(model, _PENDING_ATTR)
    if batch is not None:
        batch.discard(fn, key)


def _take_pending(model: Any) -> CatalogBatch | None:
    batch = _model_member(model, _PENDING_ATTR)
    try:
        delattr(model, _PENDING_ATTR)
    except AttributeError:
        pass
    return batch


def drain(model: Any, con: Any) -> None:
    """Issue everything pending on ``model`` through ``con``; rows that never went out are put back."""
    batch = _take_pending(model)
    if batch is None or not batch:
        return
    try:
        report_failures(batch.flush(con), model)
    except Exception:
        pass  # a broken connection ends the flush; the rows it never issued are put back below
    finally:
        _requeue_unissued(model, batch)


def _requeue_unissued(model: Any, batch: CatalogBatch) -> None:
    if not batch:
        return
    newer = _model_member(model, _PENDING_ATTR)
    if newer is None:
        setattr(model, _PENDING_ATTR, batch)
    else:
        newer.absorb_unissued(batch)


def report_failures(failures: list, model: Any = None) -> list:
    """Record failed foreign-key registrations on ``model`` (once per parameter tuple); return ``failures``."""
    if model is None:
        return failures
    fk_failures = [f for f in failures if f[0] == "vesk_register_fk"]
    if not fk_failures:
        return failures
    records = _model_member(model, _FK_FAILURES_ATTR)
    if records is None:
        records = []
        setattr(model, _FK_FAILURES_ATTR, records)
    seen = {tuple(r["params"]) for r in records}
    for _fn, row, error in fk_failures:
        params = tuple(row)
        if params in seen:
            continue
        seen.add(params)
        records.append({"params": params, "error": str(error)})
    return failures
