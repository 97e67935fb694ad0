"""CPU cost of open, idle models: the engine must start nothing that runs while nobody asks it.

Each figure comes from a fresh interpreter that opens N models (file databases, each with the engine
loaded), runs one query-free statement on each, then sleeps. Printed: the process CPU seconds spent
while idle, and the threads alive, for 1 and 50 models.

    python benchmarks/engine_idle_cost.py [--seconds 20]
"""

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]

_CHILD = r"""
import json, os, sys, tempfile, threading, time
sys.path.insert(0, {src!r})
os.environ.pop("VESK_DB_PATH", None)
from veldra_duckdb.model import Model
count, seconds, folder = {count}, {seconds}, {folder!r}
models = [Model(db_path=os.path.join(folder, f"m{{i}}.duckdb")) for i in range(count)]
for model in models:
    model.con.execute("CREATE TABLE t AS SELECT 1 AS x")
start_cpu, start_wall = time.process_time(), time.perf_counter()
time.sleep(seconds)
cpu, wall = time.process_time() - start_cpu, time.perf_counter() - start_wall
print(json.dumps({{"models": count, "idle_seconds": wall, "cpu_seconds": cpu,
                  "threads": threading.active_count(), "os_threads": len(os.listdir("/proc/self/task"))
                  if os.path.isdir("/proc/self/task") else None}}))
for model in models:
    model.con.close()
"""


def measure(count: int, seconds: float) -> dict:
    with tempfile.TemporaryDirectory() as folder:
        source = _CHILD.format(src=str(_ROOT / "src"), count=count, seconds=seconds, folder=folder)
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    print(f"{'models':>6} {'idle s':>7} {'CPU s':>7} {'core %':>7} {'OS threads':>10}")
    for count in (1, 50):
        figure = measure(count, args.seconds)
        share = 100.0 * figure["cpu_seconds"] / figure["idle_seconds"]
        print(f"{figure['models']:>6} {figure['idle_seconds']:>7.1f} {figure['cpu_seconds']:>7.3f} {share:>6.2f}% "
              f"{figure['os_threads']!s:>10}")


if __name__ == "__main__":
    main()
