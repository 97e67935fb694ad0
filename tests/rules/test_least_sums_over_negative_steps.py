"""A recursive least sum whose step takes the links' (non-negative) weights negative, `min(a.dist + s * -1.0)`, over
random small graphs, with views on and off, against networkx's Bellman-Ford from the same start: where no cycle of
negative total weight is reachable the least values are networkx's, and where one is the evaluation is refused in
words naming such a cycle (it never loops on, and writes nothing). Run in a child process under a memory cap."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

_CHILD = textwrap.dedent("""
    import json, random, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (4 * 1024 ** 3, 4 * 1024 ** 3))
    import networkx as nx
    import pandas as pd
    from veldra_duckdb import JoinTable
    from veldra_duckdb.model import Model
    from veldra_duckdb.std import aggregates as agg
    from veldra_duckdb.types import Float, Integer

    def expected(edges, nodes):
        graph = nx.DiGraph()
        graph.add_nodes_from(nodes)
        graph.add_weighted_edges_from((s, t, -w) for (s, t), w in edges.items())
        try:
            return {k: round(v, 6) for k, v in nx.single_source_bellman_ford_path_length(graph, 1).items()}
        except nx.NetworkXUnbounded:
            return None

    out = []
    for seed in range(int(sys.argv[1])):
        rng = random.Random(seed)
        nodes = list(range(1, rng.randint(3, 7)))
        cyclic = seed % 2 == 1
        edges = {}
        for _ in range(rng.randint(2, 9)):
            s, t = rng.sample(nodes, 2)
            if not cyclic and s > t:
                s, t = t, s
            edges[(s, t)] = rng.choice([0.0, 0.5, 1.0, 2.0])
        for bridged in (False, True):
            model = Model(config={"threads": 2})
            model.enable_fivm_bridge = bridged
            node = model.Concept("Node", identify_by={"nid": Integer})
            node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
            node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
            node.dist = model.Property(f"{node} has {Float:dist}")
            model.con.executemany("INSERT INTO node (nid) VALUES (?)", [[k] for k in nodes])
            a, b = node.ref(), node.ref()
            s = Float.ref("s")
            model.where(a.nid == 1).define(a.dist(0.0))
            model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s * -1.0)))
            model.con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [[s, t, w] for (s, t), w in edges.items()])
            try:
                frame = model.where().select(node.nid, node.dist).to_df()
                got = {int(k): round(float(v), 6) for k, v in frame.itertuples(index=False) if not pd.isna(v)}
                refusal = None
            except Exception as exc:
                got, refusal = None, str(exc)
            out.append({"seed": seed, "bridged": bridged, "expected": None if expected(edges, nodes) is None else
                        sorted(expected(edges, nodes).items()), "got": None if got is None else sorted(got.items()),
                        "refusal": refusal})
            model.con.close()
    print(json.dumps(out))
""")


def test_least_sums_with_negative_steps_match_bellman_ford_or_refuse_a_negative_cycle():
    root = Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", _CHILD, "14"], capture_output=True, text=True, timeout=900,
                          cwd=root, env={"PYTHONPATH": str(root / "src"), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr[-3000:]
    cases = json.loads(done.stdout.strip().splitlines()[-1])
    assert any(case["expected"] is None for case in cases) and any(case["expected"] is not None for case in cases)
    for case in cases:
        if case["expected"] is None:
            assert case["got"] is None, case
            assert "negative total weight" in case["refusal"], case
        else:
            assert case["refusal"] is None, case
            assert [tuple(pair) for pair in case["got"]] == [tuple(pair) for pair in case["expected"]], case
