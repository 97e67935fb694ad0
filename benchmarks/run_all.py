"""Run every benchmark in one process run and print one table of ratios against hand-written DuckDB SQL.

Run: .venv/bin/python benchmarks/run_all.py      (or `make bench`)
Modules that offer `measure()` add their rows to the table; the rest print their own tables after it.
"""

from __future__ import annotations

import importlib
import inspect
import subprocess
import sys
from pathlib import Path

from harness import print_table

HERE = Path(__file__).resolve().parent
SKIPPED = {"harness", "run_all"}


def _measures_ratios(module) -> bool:
    """Whether the module offers `measure()` with no required argument (it returns ratio rows)."""
    measure = getattr(module, "measure", None)
    if measure is None:
        return False
    required = [p for p in inspect.signature(measure).parameters.values() if p.default is inspect.Parameter.empty]
    return len(required) == 0


def main() -> None:
    rows, own_tables = [], []
    for path in sorted(HERE.glob("*.py")):
        name = path.stem
        if name in SKIPPED:
            continue
        module = importlib.import_module(name)
        if _measures_ratios(module):
            print(f"measuring {name} ...", file=sys.stderr)
            rows.extend(module.measure())
        else:
            own_tables.append(path)
    print_table(rows)
    for path in own_tables:
        print(f"\n== {path.stem}")
        subprocess.run([sys.executable, str(path)], check=False)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()
