"""Helpers of the reliability tests: scripts run in a child interpreter, and a statement recorder."""

import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXTENSION_PATH = ROOT / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
CHILD_TIMEOUT = 120  # guards against a hang only; nothing here is timed


def run_child(script, *args, timeout=CHILD_TIMEOUT, cwd=None):
    """Run ``script`` in a fresh interpreter that imports this worktree's package; return the finished process."""
    prelude = f"import sys\nsys.path.insert(0, {str(ROOT / 'src')!r})\nEXTENSION = {str(EXTENSION_PATH)!r}\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(script), *map(str, args)],
        capture_output=True, text=True, timeout=timeout, cwd=cwd,
    )


class _RecordingConnection:
    """Stands between a proxy and its DuckDB connection and records the statements ``keep`` accepts."""

    def __init__(self, con, keep, kept):
        self._raw = con
        self._keep = keep
        self._kept = kept

    def _record(self, method, sql, *args, **kwargs):
        if isinstance(sql, str) and self._keep(sql + repr(args)):
            self._kept.append((sql, args[0] if args else None))
        result = getattr(self._raw, method)(sql, *args, **kwargs)
        return self if result is self._raw else result

    def execute(self, sql, *args, **kwargs):
        return self._record("execute", sql, *args, **kwargs)

    def executemany(self, sql, *args, **kwargs):
        return self._record("executemany", sql, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._raw, name)


def record_statements(model, keep):
    """The list that from now on receives (SQL, parameters) of each statement on ``model``'s connection
    whose text (with its parameters written after it) ``keep`` accepts."""
    kept = []
    model.con.__dict__["_con"] = _RecordingConnection(model.con.__dict__["_con"], keep, kept)
    return kept


def run_capped_child(script, *args, address_space=6 << 30, timeout=CHILD_TIMEOUT):
    """``run_child`` with the child's address space capped at ``address_space`` bytes: memory that grows runs out
    there, and a frozen child fails the test at ``timeout`` instead of holding up the run."""
    cap = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))\n"
    return run_child(cap + textwrap.dedent(script), *args, timeout=timeout)
