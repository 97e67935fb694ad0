"""Test helpers: recording stand-ins for the engine's catalog functions, statement spies."""

from __future__ import annotations

from pathlib import Path

import duckdb
from duckdb import sqltypes

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILT_ENGINE = REPO_ROOT / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"

_STAND_INS = {
    "vesk_register_concept": 4,
    "vesk_mark_concept_synthetic": 1,
    "vesk_mark_concept_rows_keyed": 1,
    "vesk_set_concept_key_owner": 2,
    "vesk_register_property": 3,
    "vesk_register_relationship": 4,
    "vesk_register_relationship_property": 2,
    "vesk_register_fk": 4,
    "vesk_register_view": 2,
    "vesk_register_constraint": 2,
}


class FakeEngine:
    """Records every registration call; refuses the rows listed in ``refuse`` (function -> {row: message})."""

    def __init__(self):
        self.calls: list[tuple] = []
        self.refuse: dict[str, dict[tuple, str]] = {}
        self.clears = 0

    def install(self, con):
        for fn, arity in _STAND_INS.items():
            con.create_function(
                fn, self._recorder(fn, arity), [sqltypes.VARCHAR] * arity, sqltypes.BOOLEAN,
                side_effects=True, null_handling="special",
            )
        con.create_function("vesk_clear_catalog", self._clear, [], sqltypes.BOOLEAN, side_effects=True)
        return con

    def _recorder(self, fn, arity):
        def call(*args):
            message = self.refuse.get(fn, {}).get(tuple(args))
            if message is not None:
                raise ValueError(message)
            self.calls.append((fn, *args))
            return True
        # DuckDB needs a fixed parameter count.
        return {
            1: lambda a: call(a),
            2: lambda a, b: call(a, b),
            3: lambda a, b, c: call(a, b, c),
            4: lambda a, b, c, d: call(a, b, c, d),
        }[arity]

    def _clear(self):
        self.clears += 1
        self.calls.clear()
        return True

    def functions(self):
        return [c[0] for c in self.calls]


class StatementSpy:
    """A raw-connection stand-in that records each statement text before running it."""

    def __init__(self, con):
        self._raw = con
        self.statements: list[str] = []

    def execute(self, sql, *args, **kwargs):
        self.statements.append(sql)
        return self._raw.execute(sql, *args, **kwargs)


def unsigned_connection():
    return duckdb.connect(config={"allow_unsigned_extensions": "true"})
