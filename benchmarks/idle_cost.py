"""CPU that a process spends while its open models sit idle, against plain DuckDB connections.

Run: .venv/bin/python benchmarks/idle_cost.py [seconds]
For 1 and 50 open models (each on its own in-memory database, engine loaded and holding its
connection), and for as many plain DuckDB connections, the script waits the given number of seconds
(default 10) and prints the process CPU time used meanwhile and its share of one core.

Recorded on the development container (8 cores, 10 s idle each; DuckDB's own idle threads make
the small figures, the same with and without the engine):
    open                        CPU   share of a core
     1 plain connection     0.003 s   0.03%
     1 model                0.001 s   0.01%
    50 plain connections    0.034 s   0.34%
    50 models               0.035 s   0.35%
The engine keeps no thread and polls nothing. The polling watcher it replaced, measured by the same
script in the same run: 1 model 0.194 s (1.94%), 50 models 8.181 s (81.8%).
"""

import contextlib
import io
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import duckdb  # noqa: E402

from veldra_duckdb.model import Model  # noqa: E402


def _idle_cpu(seconds: float) -> float:
    start = time.process_time()
    time.sleep(seconds)
    return time.process_time() - start


def _open_models(count: int) -> list:
    with contextlib.redirect_stdout(io.StringIO()):  # one "LOADED VESK FROM" line per model
        models = [Model(name=f"idle_{i}") for i in range(count)]
    for model in models:
        model.con.execute("SELECT vesk_get_constraints()").fetchall()
    return models


def _open_plain(count: int) -> list:
    connections = [duckdb.connect() for _ in range(count)]
    for con in connections:
        con.execute("SELECT 1").fetchall()
    return connections


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    print(f"{'open':24}{'CPU':>10}{'share of a core':>18}   ({seconds:g} s idle each)")
    for count in (1, 50):
        for label, opener in ((f"{count:>2} plain connections", _open_plain), (f"{count:>2} models", _open_models)):
            opened = opener(count)
            used = _idle_cpu(seconds)
            print(f"{label:24}{used:>8.3f} s{100 * used / seconds:>16.2f}%")
            for item in opened:
                item.con.close() if isinstance(item, Model) else item.close()


if __name__ == "__main__":
    main()
