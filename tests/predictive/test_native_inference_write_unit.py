"""The engine's predictions replace the prediction table in one unit: a failed engine call, or a process killed
between the statements, leaves the earlier table whole."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import duckdb
import pytest

pytest.importorskip("onnx")

from onnx_graphs import feature_probe_graph  # noqa: E402

import veldra_duckdb  # noqa: E402

_SOURCE_ROOT = str(Path(veldra_duckdb.__file__).parents[1])

# A person table of 20 signals, a ring of edges between them, and a stand-in estimator whose file makes the
# class-1 probability the logistic of the signal. Predicts the ids 0-9, flips the signals, then predicts the ids
# 5-14 with the file argv[4] and kills itself (SIGKILL) just before the statement number argv[3] of that second
# run (never, past the last); a refused second run is printed, and the connection then takes a write.
_KILLED_INFERENCE = """
import json
import os
import signal
import sys
from types import SimpleNamespace

from veldra_duckdb import Graph, Model
from veldra_duckdb.proxy import ConnectionProxy
from veldra_duckdb.reasoners.predictive import predictive_onnx
from veldra_duckdb.types import Float, Integer

path, onnx_path, kill_at, second_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
model = Model(db_path=path)
person = model.Concept("Person", identify_by={"id": Integer})
person.signal = model.Property(f"{person} has {Float:signal}")
link = model.Concept("Link", identify_by={"id": Integer})
link.a = model.Relationship(f"{link} from {person}")
link.b = model.Relationship(f"{link} to {person}")
con = model.con
con.execute("INSERT INTO person SELECT i, (i - 10) / 4 FROM range(20) t(i)")
con.execute(f"INSERT INTO {link.table_name} SELECT i FROM range(20) t(i)")
con.execute(f"INSERT INTO {link.a.prop_obj.table_name} SELECT i, i FROM range(20) t(i)")
con.execute(f"INSERT INTO {link.b.prop_obj.table_name} SELECT i, (i + 1) % 20 FROM range(20) t(i)")
if not con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
    print("no runtime", flush=True)
    sys.exit(0)
graph = Graph(model, directed=False, weighted=False, node_concept=person, edge_concept=link,
              edge_src_relationship=link.a, edge_dst_relationship=link.b)
transformer = json.dumps({"continuous": ["signal"], "continuous_stats": {"Person.signal": [0.0, 1.0]}})
gnn = SimpleNamespace(model=model, graph=graph, task_type="binary_classification", onnx_model_path=onnx_path,
                      property_transformer=SimpleNamespace(to_json=lambda: transformer))
predictive_onnx.run_onnx_inference(gnn, "vesk_pred_native", "Person", "domain", list(range(10)), True)
con.execute("UPDATE person SET signal = -signal")
seen = [0]
execute = ConnectionProxy.execute

def execute_until_the_chosen_write(self, query, *args, **kwargs):
    if str(query).strip().upper().startswith(("DROP", "CREATE", "DELETE", "COMMIT")):
        seen[0] += 1
        if seen[0] == kill_at:
            print("killing", flush=True)
            os.kill(os.getpid(), signal.SIGKILL)
    return execute(self, query, *args, **kwargs)

ConnectionProxy.execute = execute_until_the_chosen_write
gnn.onnx_model_path = second_path
try:
    predictive_onnx.run_onnx_inference(gnn, "vesk_pred_native", "Person", "domain", list(range(5, 15)), True)
except Exception as error:
    print("refused:", str(error).splitlines()[0], flush=True)
    con.execute("INSERT INTO person VALUES (20, 1.0)")
model.con.close()
print("not killed", flush=True)
"""


def _table(path):
    con = duckdb.connect(str(path), read_only=True)
    try:
        return con.execute("SELECT id, probs, predicted_labels FROM vesk_pred_native ORDER BY CAST(id AS INTEGER)").fetchall()
    finally:
        con.close()


def _run(tmp_path, onnx_path, kill_at, second_path=None):
    path = tmp_path / f"killed_{kill_at}.duckdb"
    capped = "import resource; resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))\n"
    done = subprocess.run([sys.executable, "-c", capped + textwrap.dedent(_KILLED_INFERENCE), str(path),
                           onnx_path, str(kill_at), second_path or onnx_path], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": _SOURCE_ROOT})
    assert done.returncode in (0, -9), done.stdout + done.stderr[-3000:]
    if "no runtime" in done.stdout:
        pytest.skip("no ONNX Runtime library for the engine here")
    return path, done


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    return feature_probe_graph(tmp_path_factory.mktemp("probe") / "probe.onnx", 0, 1)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory, probe):
    """The table after the first run alone, and after the second run completed."""
    tmp_path = tmp_path_factory.mktemp("native")
    first, done = _run(tmp_path, probe, 1)
    assert "killing" in done.stdout
    second, done = _run(tmp_path, probe, 1000)
    assert "not killed" in done.stdout
    return _table(first), _table(second)


@pytest.mark.parametrize("kill_at", [2, 3, 4], ids=["before-create", "before-domain-cut", "before-commit"])
def test_a_run_killed_between_its_statements_leaves_the_earlier_table_whole(tmp_path, probe, outcomes, kill_at):
    earlier, later = outcomes
    assert [row[0] for row in earlier] == [str(i) for i in range(10)]
    assert [row[0] for row in later] == [str(i) for i in range(5, 15)]
    assert earlier[5:] != later[:5]  # the flipped signals changed the predictions of the ids both runs keep
    path, done = _run(tmp_path, probe, kill_at)
    assert "killing" in done.stdout
    assert _table(path) == earlier


def test_a_failed_engine_call_leaves_the_earlier_table_whole(tmp_path, probe, outcomes):
    earlier, _ = outcomes
    path, done = _run(tmp_path, probe, 1000, str(tmp_path / "absent.onnx"))
    assert "refused: " in done.stdout and "No ONNX model file exists" in done.stdout, done.stdout
    assert _table(path) == earlier
    con = duckdb.connect(str(path), read_only=True)
    try:  # the failure stayed with the call that failed: the write after it landed
        assert con.execute("SELECT count(*) FROM person").fetchone()[0] == 21
    finally:
        con.close()
