"""A process killed in the middle of a GNN prediction write-back leaves the earlier predictions or the new ones,
never none and never a mix."""

import json

import duckdb
import pytest

from reliability_helpers import run_child

# Fits on the array road (torch hidden), predicts once, changes the features, then predicts again and kills itself
# (SIGKILL) just before the write statement number argv[2] of that second write-back (never, past the last one).
_KILLED_WRITE_BACK = """
import json
import os
import signal
from types import SimpleNamespace

for name in ("torch", "torch_geometric", "onnx", "onnxruntime", "onnxscript"):
    sys.modules[name] = None

from veldra_duckdb import Model
from veldra_duckdb.proxy import ConnectionProxy
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Float, Integer, String

model = Model(db_path=sys.argv[1])
person = model.Concept("Person", identify_by={"id": Integer})
person.signal = model.Property(f"{person} has {Float:signal}")
person.community = model.Property(f"{person} has {Integer:community}")
node = model.Concept("Node", identify_by={"id": String})
edge = model.Concept("Edge", identify_by={"id": Integer})
edge.src = model.Property(f"{edge} from {node:src}")
edge.dst = model.Property(f"{edge} to {node:dst}")
con = model.con
con.execute("INSERT INTO person SELECT i, CASE WHEN i < 10 THEN -1.0 ELSE 1.0 END + i / 40, "
            "CASE WHEN i < 10 THEN 0 ELSE 1 END FROM range(20) t(i)")
con.execute("INSERT INTO node SELECT CAST(i AS VARCHAR) FROM range(20) t(i)")
con.execute("INSERT INTO edge SELECT i, CAST(i AS VARCHAR), CAST((i + 1) % 20 AS VARCHAR) FROM range(20) t(i)")
graph = SimpleNamespace(model=model, directed=False, weighted=False, _node_concept=node, _edge_concept=edge,
                        _edge_src_relationship=edge.src, _edge_dst_relationship=edge.dst,
                        _edge_weight_relationship=None)
p = person.ref()
gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[person.signal]),
          train=model.select(p.id, p.community), n_epochs=20, lr=0.05, hidden_channels=4)
gnn.fit()
gnn.predictions()
con.execute("UPDATE person SET signal = -signal")
print(json.dumps(gnn.gnn_name), flush=True)
kill_at, seen = int(sys.argv[2]), [0]
execute = ConnectionProxy.execute

def execute_until_the_chosen_write(self, query, *args, **kwargs):
    text = str(query).strip().upper()
    if text.startswith(("DROP", "CREATE", "ALTER", "UPDATE", "COMMIT")):
        seen[0] += 1
        if seen[0] == kill_at:
            print("killing", flush=True)
            os.kill(os.getpid(), signal.SIGKILL)
    return execute(self, query, *args, **kwargs)

ConnectionProxy.execute = execute_until_the_chosen_write
gnn.predictions()
model.con.close()
print("not killed", flush=True)
"""


def _state(path, gnn_name):
    """(prediction table rows, the person table's copies of them), both keyed by id."""
    con = duckdb.connect(str(path), read_only=True)
    try:
        table = con.execute(f"SELECT id, probs, predicted_labels FROM vesk_pred_{gnn_name} ORDER BY id").fetchall()
        copies = con.execute("SELECT CAST(id AS VARCHAR), predictions_probs, predictions_predicted_labels FROM "
                             "person ORDER BY 1").fetchall()
        return table, copies
    finally:
        con.close()


def _run(tmp_path, kill_at):
    path = tmp_path / f"killed_{kill_at}.duckdb"
    done = run_child(_KILLED_WRITE_BACK, path, kill_at)
    assert done.returncode in (0, -9), done.stdout + done.stderr[-3000:]
    names = [line for line in done.stdout.splitlines() if line.startswith('"gnn_')]
    assert len(names) == 1, done.stdout + done.stderr[-3000:]
    return path, json.loads(names[0]), done


@pytest.fixture(scope="module")
def states(tmp_path_factory):
    """The database after the first write-back alone, and after the second one completed."""
    tmp_path = tmp_path_factory.mktemp("write_back")
    first_path, name, done = _run(tmp_path, 1)
    assert "killing" in done.stdout
    second_path, second_name, done = _run(tmp_path, 1000)
    assert "not killed" in done.stdout
    return _state(first_path, name), _state(second_path, second_name)


@pytest.mark.parametrize("kill_at", [1, 2, 3, 4, 5, 6, 7])
def test_a_write_back_killed_at_any_statement_leaves_the_old_or_the_new_predictions(tmp_path, states, kill_at):
    path, name, done = _run(tmp_path, kill_at)
    first, second = states
    assert first != second and len(first[0]) == 20
    table, copies = _state(path, name)
    # The table names differ per process (they carry the estimator's identity); their contents do not.
    assert (table, copies) in (first, second), done.stdout
