"""What open models cost the process they run in: its virtual size and its thread count, per model.

Each figure comes from a fresh interpreter that imports the library, then opens N models in memory, each declaring a
concept, loading a row, answering a query and a statement, and keeps them all open. Printed per configuration: the
process's virtual size and threads after the import, after N models, and the growth per model. The virtual size is
what an address-space cap (`ulimit -v`) counts.

    python benchmarks/process_footprint.py
"""

import json
import subprocess
import sys
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]

_CHILD = r"""
import json, os, sys
sys.path.insert(0, {src!r})
os.environ.pop("VESK_DB_PATH", None)
from veldra_duckdb import where
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer

def footprint():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmSize"].split()[0]) / 1024, int(fields["Threads"])

count, config = {count}, {config!r}
imported = footprint()
models = []
for i in range(count):
    model = Model(config=config) if config else Model()
    item = model.Concept("Item", identify_by={{"id": Integer}})
    model.define(item.new(id=i))
    where(item.id >= 0).select(item.id).to_df()
    model.con.execute("INSERT INTO item VALUES (?)", [i + 1000]).fetchall()
    models.append(model)
print(json.dumps({{"imported": imported, "opened": footprint()}}))
"""


def measure_footprint(count: int, config: dict | None) -> dict:
    source = _CHILD.format(src=str(_ROOT / "src"), count=count, config=config)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    print(f"{'configuration':<16} {'models':>6} {'VM import MB':>12} {'VM open MB':>10} {'MB/model':>9} "
          f"{'threads import':>14} {'threads open':>12} {'threads/model':>13}")
    for label, config in (("default", None), ("threads=1", {"threads": 1})):
        for count in (1, 5, 20):
            figure = measure_footprint(count, config)
            (vm_import, threads_import), (vm_open, threads_open) = figure["imported"], figure["opened"]
            print(f"{label:<16} {count:>6} {vm_import:>12.0f} {vm_open:>10.0f} {(vm_open - vm_import) / count:>9.0f} "
                  f"{threads_import:>14} {threads_open:>12} {(threads_open - threads_import) / count:>13.1f}")


if __name__ == "__main__":
    main()
