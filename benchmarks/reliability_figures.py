"""Long-run figures of one process: memory over many queries, files over many open/close cycles, and the
cost of a key-and-one-property load (which must not be taken for an edge write).

Each figure comes from a fresh interpreter. Printed, one line each:
- 10,000 identical queries: RSS growth after the first 1,000 and over all 10,000;
- 10,000 queries with distinct constants: the plan cache's charged bytes against its budget, RSS growth;
- 200 open/close cycles of a file model: open file descriptors before and after;
- a 20,000-row load of a concept with a key and one property, against one with a key and two properties.
Idle CPU is measured by engine_idle_cost.py.

    python benchmarks/reliability_figures.py
"""

import json
import subprocess
import sys
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]

_PRELUDE = r"""
import json, os, sys, tempfile, time
sys.path.insert(0, {src!r})
os.environ.pop("VESK_DB_PATH", None)
import pandas as pd
from veldra_duckdb import where
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer, String

def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")

def people(model, rows=1000):
    person = model.Concept("Person", identify_by={{"id": Integer}})
    person.name = model.Property(f"{{person}} has {{String:name}}")
    person.age = model.Property(f"{{person}} has {{Integer:age}}")
    frame = model.data(pd.DataFrame({{"id": range(rows), "name": [f"p{{i}}" for i in range(rows)],
                                     "age": [i % 90 for i in range(rows)]}}))
    model.define(person.new(id=frame.id, name=frame.name, age=frame.age))
    return person
"""

_IDENTICAL = r"""
model = Model()
person = people(model)
for i in range(10000):
    if i == 1000:
        after_first = rss_mb()
    where(person.age > 30).select(person.name).to_df()
print(json.dumps({"rss_after_1000_mb": after_first, "growth_after_1000_mb": rss_mb() - after_first}))
"""

_DISTINCT = r"""
model = Model()
person = people(model)
start = rss_mb()
for i in range(10000):
    where(person.age > i).select(person.name).to_df()
cache = model._plan_cache
print(json.dumps({"plan_cache_mb": cache.charged_bytes / 2**20, "budget_mb": cache.budget_bytes / 2**20,
                  "rss_growth_mb": rss_mb() - start}))
"""

_REOPEN = r"""
folder = tempfile.mkdtemp()
path = os.path.join(folder, "cycles.duckdb")
def open_files():
    return len(os.listdir("/proc/self/fd"))
model = Model(db_path=path)
people(model, rows=10)
model.con.close()
before = open_files()
for _ in range(200):
    model = Model(db_path=path)
    model.con.execute("SELECT count(*) FROM person").fetchall()
    model.con.close()
print(json.dumps({"open_files_before": before, "open_files_after": open_files()}))
"""

_TWO_COLUMN_LOAD = r"""
def load(columns):
    model = Model()
    thing = model.Concept("Thing", identify_by={"id": Integer})
    data = {"id": range(20000)}
    for name in columns:
        setattr(thing, name, model.Property(str(thing) + " has {String:" + name + "}"))
        data[name] = [f"{name}{i}" for i in range(20000)]
    frame = model.data(pd.DataFrame(data))
    started = time.perf_counter()
    model.define(thing.new(id=frame.id, **{name: getattr(frame, name) for name in columns}))
    seconds = time.perf_counter() - started
    model.con.close()
    return seconds
load(["name"])  # warms the process up
one, two = load(["name"]), load(["name", "colour"])
print(json.dumps({"key_and_one_property_s": one, "key_and_two_properties_s": two, "ratio": one / two}))
"""


def _run(body: str) -> dict:
    script = _PRELUDE.format(src=str(_ROOT / "src")) + body
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    for label, body in (
        ("10,000 identical queries", _IDENTICAL),
        ("10,000 queries with distinct constants", _DISTINCT),
        ("200 open/close cycles", _REOPEN),
        ("20,000-row load, key and one property vs key and two", _TWO_COLUMN_LOAD),
    ):
        print(f"{label}: {json.dumps(_run(body))}", flush=True)


if __name__ == "__main__":
    main()
