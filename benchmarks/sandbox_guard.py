"""Cost of the sandbox's run-time checks and of the isolated child, as ratios to the unchecked road.

Run: .venv/bin/python benchmarks/sandbox_guard.py
Rows: generated code run by `execute_veldra_code` (attribute reads checked against the allow-lists) against the
same code compiled and run in the same namespace without checks; and one question run in the isolated child
against the same run in-process. The "SQL ms" column holds the unchecked (or in-process) time.

Recorded on the development container (8 cores, Python 3.11):
    200,000 checked attribute reads in a loop        3.3 times the unchecked loop (110 ms against 34 ms)
    one query answered in the isolated child         1.3 s a run, 330 times in-process (a fresh interpreter,
                                                     its imports and the model's rebuild; the checks are noise)
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from harness import Ratio, median_seconds  # noqa: E402

LOOP = "s = 'a'\nn = 0\nfor i in range(200000):\n    n = n + len(s.upper())\nresult = n"
ANSWER = "result = select(Customer.name).to_df().sort_values('name')['name'].tolist()"


def _model(path: str):
    from tests.nlq import nlq_model
    from veldra_duckdb import Model

    model = Model("sandbox_benchmark", db_path=path)
    nlq_model.load(model, *nlq_model.declare(model))
    return model


def _unchecked(model, code: str):
    from veldra_duckdb.nlq.sandbox import build_restricted_namespace

    namespace = build_restricted_namespace(model)
    exec(compile(code, "<nlq-generated>", "exec"), namespace)
    return namespace["result"]


def measure() -> list[Ratio]:
    from tests.nlq import nlq_model
    from veldra_duckdb.nlq import execute_veldra_code, execute_veldra_code_isolated

    rows = []
    model = _model(":memory:")
    checked = median_seconds(lambda: execute_veldra_code(model, LOOP, timeout_seconds=None), repeats=3)
    plain = median_seconds(lambda: _unchecked(model, LOOP), repeats=3)
    rows.append(Ratio("sandbox_guard", "checked attribute reads (loop)", "200000", checked, plain))
    in_process = median_seconds(lambda: execute_veldra_code(model, ANSWER), repeats=3)
    model.con.close()
    path = str(Path(tempfile.mkdtemp(prefix="vesk-bench-")) / "shop.duckdb")
    _model(path).con.close()
    isolated = median_seconds(lambda: execute_veldra_code_isolated(path, nlq_model.rebuild, ANSWER), repeats=3)
    rows.append(Ratio("sandbox_guard", "isolated child vs in-process answer", "2 rows", isolated, in_process))
    return rows


if __name__ == "__main__":
    from harness import print_table

    print_table(measure())
