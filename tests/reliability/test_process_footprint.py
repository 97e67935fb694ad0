"""What models cost the process they run in: the library's own DuckDB connections start no thread pools, and a
process whose address space is capped as `ulimit -v 4000000` caps it makes and uses twenty models."""

import json

from reliability_helpers import run_capped_child

# Every road that opens one of the library's own connections (statement parsing, a result buffered before the next
# statement, a duration read for a label history), taken on a model of one thread: the process's thread count stays
# where it was. The thread pools other libraries start at their first use (Arrow's scans, the ONNX runtime the
# engine is pointed at) are started first, on a plain connection of one thread. Printed: the counts before and after.
_THREADS_OF_ONE_MODEL = """
import importlib.util, json, os
import duckdb
import pandas as pd
from veldra_duckdb import Model, where
from veldra_duckdb.reasoners.predictive.predictive_label_history import LabelHistoryConfig
from veldra_duckdb.types import Integer, String

def threads():
    return len(os.listdir("/proc/self/task"))

plain = duckdb.connect(config={"threads": 1})
plain.execute("SELECT range AS v FROM range(5)").df()
plain.register("arrow_rows", plain.execute("SELECT range AS v FROM range(5)").to_arrow_table())
plain.execute("SELECT * FROM arrow_rows").fetchall()
if importlib.util.find_spec("onnxruntime") is not None:
    import onnxruntime
before = threads()
model = Model(config={"threads": 1})
person = model.Concept("Person", identify_by={"id": Integer})
person.name = model.Property(f"{person} has {String:name}")
model.define(person.new(id=1, name="ann"))
frame = where(person.id > 0).select(person.id, person.name).to_df()
unread = model.con.execute("SELECT id FROM person")
model.con.execute("INSERT INTO person VALUES (2, 'bob'); UPDATE person SET name = 'ann' WHERE id = 1")
rows = unread.fetchall()
LabelHistoryConfig(key_col="id", resolution_horizon="7 days")
print(json.dumps({"before": before, "after": threads(), "frame": len(frame), "rows": rows}))
"""


def test_the_librarys_own_connections_start_no_threads():
    done = run_capped_child(_THREADS_OF_ONE_MODEL, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["frame"] == 1 and outcome["rows"] == [[1]]
    assert outcome["after"] == outcome["before"]


# Twenty models of the default configuration, one after another as the tests of one process make them: each declares,
# loads, answers a query and a statement, and is closed. Printed: the answers.
_TWENTY_MODELS = """
import json
from veldra_duckdb import Model, where
from veldra_duckdb.types import Integer, String

answers = []
for i in range(20):
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.define(person.new(id=i, name=f"p{i}"))
    frame = where(person.id >= 0).select(person.id, person.name).to_df()
    model.con.execute("INSERT INTO person VALUES (?, 'x')", [i + 100])
    answers.append([frame.to_dict("records"), model.con.execute("SELECT count(*) FROM person").fetchone()[0]])
    model.con.close()
print(json.dumps(answers))
"""


def test_twenty_models_run_in_a_process_capped_at_four_million_kib():
    done = run_capped_child(_TWENTY_MODELS, address_space=4_000_000 * 1024, timeout=300)
    assert "thread-local data" not in done.stderr
    assert done.returncode == 0, done.stderr[-3000:]
    answers = json.loads(done.stdout.strip().splitlines()[-1])
    assert answers == [[[{"id": i, "name": f"p{i}"}], 2] for i in range(20)]
