"""Checks allow-list rows in DuckDB: each case renders a library call through the engine's renderer and runs it."""

import decimal
import json
import pathlib
import subprocess
from dataclasses import dataclass
from typing import Any

import duckdb
import pytest

from veldra_duckdb.loader_helpers import sql_literal

_ROOT = pathlib.Path(__file__).resolve().parents[2]
RENDER_TOOL = _ROOT / "build" / "release" / "extension" / "vesk" / "vesk_library_call_render"

needs_render_tool = pytest.mark.skipif(not RENDER_TOOL.exists(), reason="the engine build is missing")


@dataclass(frozen=True)
class Sql:
    """An argument given as SQL text (a typed literal, NULL of a type, a list); not a constant to the renderer."""

    text: str


@dataclass(frozen=True)
class Raises:
    """The call is refused (by the renderer or by DuckDB) with a message holding `part`."""

    part: str


@dataclass(frozen=True)
class Approx:
    value: float
    tolerance: float = 1e-9


def _argument(value: Any) -> dict:
    if isinstance(value, Sql):
        return {"sql": value.text}
    if isinstance(value, str):
        return {"sql": sql_literal(value), "text": value}
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return {"sql": sql_literal(value), "number": repr(value)}
    return {"sql": sql_literal(value)}


def render_calls(calls: list) -> list:
    """[(name, args)] -> [("OK"|"ERROR"|"UNKNOWN", text)] from the engine's renderer."""
    lines = "".join(json.dumps({"name": name, "args": [_argument(a) for a in args]}) + "\n" for name, args in calls)
    output = subprocess.run([str(RENDER_TOOL)], input=lines, capture_output=True, text=True, check=True).stdout
    return [tuple(line.split("\t", 1)) for line in output.splitlines()]


def allow_list_names() -> dict:
    output = subprocess.run([str(RENDER_TOOL), "--names"], capture_output=True, text=True, check=True).stdout
    return dict(line.split("\t") for line in output.splitlines())


def check_cases(con: duckdb.DuckDBPyConnection, cases: list) -> None:
    """Cases are (name, args, expected); every failing case is reported, not only the first."""
    rendered = render_calls([(name, args) for name, args, _ in cases])
    failures = []
    for (name, args, expected), (status, text) in zip(cases, rendered):
        label = f"{name}{tuple(args)!r}"
        if status == "UNKNOWN":
            failures.append(f"{label}: not on the allow-list")
            continue
        if status == "ERROR":
            if not (isinstance(expected, Raises) and expected.part in text):
                failures.append(f"{label}: refused: {text}")
            continue
        try:
            actual = con.execute(f"SELECT {text}").fetchone()[0]
        except duckdb.Error as error:
            if not (isinstance(expected, Raises) and expected.part in str(error)):
                failures.append(f"{label}: {text}: {error}")
            continue
        if isinstance(expected, Raises):
            failures.append(f"{label}: gave {actual!r}, expected a refusal with {expected.part!r}")
        elif isinstance(expected, Approx):
            if actual is None or abs(actual - expected.value) > expected.tolerance:
                failures.append(f"{label}: gave {actual!r}, expected about {expected.value!r}")
        elif isinstance(expected, float) and isinstance(actual, decimal.Decimal):
            # A decimal literal keeps DuckDB's DECIMAL type through exact functions.
            if float(actual) != expected:
                failures.append(f"{label}: gave {actual!r}, expected {expected!r}")
        elif actual != expected or type(actual) is not type(expected) and expected is not None:
            failures.append(f"{label}: gave {actual!r}, expected {expected!r}")
    assert not failures, "\n".join(failures)
