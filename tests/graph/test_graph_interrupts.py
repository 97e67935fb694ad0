"""An interrupt of the model's connection stops a long graph algorithm promptly, as DuckDB's interrupt, and the
model answers the next query."""

import json

import pytest

from graph_helpers import run_capped
from interrupt_timing import TIMED_INTERRUPT

_INTERRUPTED = """
import json, random, threading, time
import duckdb
import veldra_duckdb as vd
from veldra_duckdb.model import Model
from veldra_duckdb.reasoners.graph import Graph
from graph_helpers import load_bulk
rnd = random.Random(3)
n = 5000
model = Model()
graph = Graph(model, directed=False, weighted=False)
load_bulk(model, graph, [f"n{{i}}" for i in range(n)],
          [(f"n{{rnd.randrange(n)}}", f"n{{rnd.randrange(n)}}") for _ in range(25000)])
run = {run}
{timed}
after = graph.num_nodes().to_df().iloc[0, 0]
print(json.dumps({{"outcome": outcome, "seconds": stopped, "after": int(after)}}))
"""

# Each of these runs for many seconds (tens, uninterrupted) on the graph above.
RUNS = {
    "betweenness": "lambda: graph.betweenness_centrality(num_pivots=n).to_df()",
    "all-pairs distance": "lambda: len(graph.distance().to_df())",
    "eigenvector": "lambda: graph.eigenvector_centrality(tolerance=0.0, max_iter=10**9).to_df()",
}


@pytest.mark.parametrize("run", list(RUNS.values()), ids=list(RUNS))
def test_an_interrupt_stops_a_long_graph_algorithm(run):
    child = run_capped(_INTERRUPTED.format(run=run, timed=TIMED_INTERRUPT), 6 * 1024**3)
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted"
    # Far less than the run takes; the engine asks for interrupts every few milliseconds of work.
    assert report["seconds"] < 5.0
    assert report["after"] == 5000
