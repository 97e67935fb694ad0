"""Records the text AST and the engine-catalog registrations of the shared query cases.

Each case of a group file (`<group>.json` beside this script) names a model of `models.json` and a
query expression. Recording builds the model, evaluates the query and compiles it through the library
(`compile_query`), keeping the AST that the library hands the engine and every catalog registration the
model made on its connection, in order. The C++ reader replays those registrations into a catalog and
compiles the AST; the pytest runner runs each case's query for its rows.

    python tests/data/query_cases/record_cases.py            # every group
    python tests/data/query_cases/record_cases.py core       # one group

A case whose AST cannot be recorded yet (the library's road is not complete) keeps "ast" empty and
is reported; the runners skip it.
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path
from typing import Any

CASES_DIR = Path(__file__).resolve().parent
MODELS_FILE = CASES_DIR / "models.json"

# Engine functions whose calls shape the catalog a compile reads; replayed in order by the C++ reader.
CATALOG_FUNCTIONS = frozenset({
    "vesk_clear_catalog", "vesk_register_concept", "vesk_mark_concept_synthetic", "vesk_register_property",
    "vesk_register_relationship", "vesk_register_relationship_property", "vesk_register_fk",
    "vesk_register_view", "vesk_register_constraint",
})
_CALL = re.compile(r"^\s*SELECT\s+(vesk_\w+)\s*\(([^)]*)\)", re.IGNORECASE)
_VALUES_COLUMN = re.compile(r"\ba\d+\b")


def group_files() -> list[Path]:
    return sorted(path for path in CASES_DIR.glob("*.json") if path != MODELS_FILE)


def load_models() -> dict[str, dict[str, str]]:
    return json.loads(MODELS_FILE.read_text())


def load_group(path: Path) -> list[dict[str, Any]]:
    return json.loads(path.read_text())


class _RecordingConnection:
    """Stands between a model's proxy and its DuckDB connection; notes the engine calls it passes on."""

    def __init__(self, con: Any) -> None:
        self._con = con
        self.catalog_calls: list[list[str]] = []
        self.compiled_asts: list[str] = []

    def execute(self, sql: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(sql, str):
            params = args[0] if args else kwargs.get("parameters")
            self._note(sql, params)
        return self._con.execute(sql, *args, **kwargs)

    def _note(self, sql: str, params: Any) -> None:
        call = _CALL.match(sql)
        if call is None:
            return
        name, argument_text = call.group(1).lower(), call.group(2)
        values = [] if params is None else list(params.values() if isinstance(params, dict) else params)
        if name == "vesk_compile_ast" and len(values) == 1:
            self.compiled_asts.append(values[0])
            return
        if name not in CATALOG_FUNCTIONS:
            return
        arity = len(_VALUES_COLUMN.findall(argument_text)) or argument_text.count("?")
        if arity == 0:
            self.catalog_calls.append([name])
            return
        for start in range(0, len(values), arity):
            self.catalog_calls.append([name, *(None if v is None else str(v) for v in values[start:start + arity])])

    def __getattr__(self, name: str) -> Any:
        return getattr(self._con, name)


def build_model(setup: str) -> tuple[Any, dict[str, Any], _RecordingConnection]:
    """A fresh in-memory model with the recorder in place, after running the model's setup source."""
    import veldra_duckdb
    from veldra_duckdb.model import Model

    model = Model()
    recorder = _RecordingConnection(model.con._con)
    model.con._con = recorder
    namespace = {name: getattr(veldra_duckdb, name) for name in getattr(veldra_duckdb, "__all__", ())}
    namespace.update(Model=Model, m=model)
    exec(setup, namespace)  # noqa: S102 - the case table's own model sources
    return model, namespace, recorder


def make_query(case: dict[str, Any], namespace: dict[str, Any]) -> Any:
    return eval(case["query"], namespace)  # noqa: S307 - the case table's own query expressions


def record_case(case: dict[str, Any], models: dict[str, dict[str, str]]) -> str | None:
    """Fills the case's "ast" and "catalog"; returns why it could not, or None."""
    from veldra_duckdb.compiler.main import compile_query

    model, namespace, recorder = build_model(models[case["model"]]["setup"])
    try:
        query = make_query(case, namespace)
        try:
            compile_query(query)
        except Exception as error:  # the engine may refuse it; the AST it was handed is what we keep
            if not recorder.compiled_asts:
                return f"{type(error).__name__}: {error}"
        if not recorder.compiled_asts:
            return "the library sent no AST to the engine"
        case["ast"] = recorder.compiled_asts[-1]
        case["catalog"] = recorder.catalog_calls
        return None
    finally:
        model.con.close()


def record_group(path: Path, models: dict[str, dict[str, str]]) -> list[tuple[str, str]]:
    cases = load_group(path)
    problems = []
    for case in cases:
        problem = record_case(case, models)
        if problem is not None:
            case["ast"], case["catalog"] = "", []
            problems.append((case["name"], problem))
    path.write_text(json.dumps(cases, indent=1, ensure_ascii=False) + "\n")
    return problems


def main(argv: list[str]) -> int:
    models = load_models()
    wanted = set(argv)
    status = 0
    for path in group_files():
        if wanted and path.stem not in wanted:
            continue
        problems = record_group(path, models)
        print(f"{path.name}: {len(load_group(path)) - len(problems)} recorded, {len(problems)} not recorded")
        for name, problem in problems:
            print(f"  {name}: {problem}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
