"""Every script under examples/ runs as a user runs it, prints its results, and what it prints agrees with an answer
computed here from the example's own data by an outside oracle: networkx, DuckDB's own SQL, pandas or a brute-force
search."""

import itertools
import os
import resource
import subprocess
import sys

import duckdb
import networkx as nx
import pytest

from example_runs import EXAMPLES, load, numbers, run

# Every example has its check here; the demo's is in test_demo.py, and show.py is the examples' printing helper.
CHECKED = {"demo", "show", "rules", "requirements", "incremental_views", "graph_algorithms", "solver", "predictions",
           "questions"}


def test_every_example_is_checked():
    assert {path.stem for path in EXAMPLES.glob("*.py")} == CHECKED


def _closure(pairs):
    """Every (a, b) with a path of one or more edges from a to b."""
    graph = nx.DiGraph(list(pairs))
    return {(a, b) for a in graph for b in nx.descendants(graph, a)} | {
        (a, a) for a in graph if any(nx.has_path(graph, b, a) for b in graph.successors(a))}


def test_rules_derive_the_closure_and_the_shortest_minutes(capsys, monkeypatch):
    example, printed = run("rules", capsys, monkeypatch)
    tracks = list(example.TRACKS.itertuples(index=False, name=None))
    for occurrence, known in enumerate([tracks, tracks + example.NEW_TRACKS]):
        graph = nx.DiGraph()
        graph.add_weighted_edges_from(known, weight="minutes")
        minutes = nx.single_source_dijkstra_path_length(graph, "HUB", weight="minutes")
        title = ["Fewest minutes from the hub (the shortest distance):", "and the minutes from the hub:"][occurrence]
        assert dict(numbers(printed.table(title), 1)) == pytest.approx(minutes)
        reach = _closure((origin, dest) for origin, dest, _ in known)
        if occurrence == 0:
            assert set(printed.table("Where each station's trains lead (the closure):")) == reach
        else:
            got = {row[0] for row in printed.table("After the tracks B -> E -> C open, the stations B reaches:")}
            assert got == {dest for origin, dest in reach if origin == "B"}


def test_requirements_report_their_offenders_and_hold_after_the_fixes(capsys, monkeypatch):
    example, printed = run("requirements", capsys, monkeypatch)
    con = duckdb.connect()
    con.register("customer_frame", example.CUSTOMERS)
    con.register("invoice_frame", example.INVOICES)
    con.execute("CREATE TABLE customer AS SELECT * FROM customer_frame")
    con.execute("CREATE TABLE invoice AS SELECT * FROM invoice_frame")
    offenders = [row[0] for row in con.execute(
        "SELECT id FROM invoice WHERE status = 'paid' AND NOT amount > 0 ORDER BY id").fetchall()]
    shared = [row[0] for row in con.execute(
        "SELECT email FROM customer GROUP BY email HAVING count(*) > 1 ORDER BY email").fetchall()]
    assert offenders == [11, 12] and shared == ["ann@example.org"]
    # The first query reads both concepts: its refusal names both requirements and their offenders.
    refusal = next(title for title, _ in printed.sections if title.startswith("Refused: "))
    assert f"'paid_invoices_are_positive' violated by 2 rows (id: {', '.join(map(str, offenders))})" in refusal
    assert "'unique_1: Customer.email' violated by 1 row (email: 'ann@example.org')" in refusal
    assert [int(row[0]) for row in printed.table("Offending invoices:")] == offenders
    assert [row[0] for row in printed.table("Offending emails (unique_1: Customer.email):")] == shared
    listed = con.execute("SELECT i.id, c.email FROM invoice i JOIN customer c ON c.id = i.customer "
                         "WHERE i.status = 'paid' AND NOT i.amount > 0 ORDER BY i.id").fetchall()
    assert [(int(a), b) for a, b in printed.table("The same offenders through a query (it ran with a warning):")] \
        == listed
    warned = [title for title, _ in printed.sections if title.startswith("Warning: ")]
    assert len(warned) == 1 and "paid_invoices_are_positive" in warned[0] and "unique_1" in warned[0]
    for sql in example.FIXES:
        con.execute(sql)
    assert con.execute("SELECT count(*) FROM invoice WHERE status = 'paid' AND NOT amount > 0").fetchone() == (0,)
    billed = con.execute("SELECT c.id, sum(i.amount) FROM customer c JOIN invoice i ON i.customer = c.id "
                         "GROUP BY c.id ORDER BY c.id").fetchall()
    assert [(int(a), b) for a, b in numbers(printed.table("Billed per customer:"), 1)] == billed
    assert "Every requirement holds." in printed.text


def test_incremental_views_follow_each_write_as_a_fresh_closure(capsys, monkeypatch):
    example, printed = run("incremental_views", capsys, monkeypatch)
    assert "Views that follow writes to the table follows: ['__fivm__sees']" in printed.text
    con = duckdb.connect()
    con.execute("CREATE TABLE follows (follower VARCHAR, followed VARCHAR)")
    con.executemany("INSERT INTO follows VALUES (?, ?)", example.FOLLOWS)
    follows = lambda: con.execute("SELECT follower, followed FROM follows").fetchall()  # noqa: E731
    assert set(printed.table("Who sees whose posts:")) == _closure(follows())
    for sql in example.WRITES:
        con.execute(sql)
        assert set(printed.table(f"After {sql}:")) == _closure(follows()), sql
    con.execute("INSERT INTO follows VALUES (?, ?)", list(example.LATE_FOLLOW))
    follower, followed = example.LATE_FOLLOW
    assert set(printed.table(f"After the fact {follower} follows {followed}:")) == _closure(follows())


def test_graph_algorithms_agree_with_networkx(capsys, monkeypatch):
    example, printed = run("graph_algorithms", capsys, monkeypatch)
    roads = nx.Graph()
    roads.add_nodes_from(example.TOWNS)
    roads.add_weighted_edges_from(example.ROADS, weight="km")
    pagerank = nx.pagerank(roads, alpha=0.85, tol=1e-6, weight=None)
    assert dict(numbers(printed.table("PageRank:"), 1)) == pytest.approx(pagerank, abs=1e-5)
    distance = dict(nx.all_pairs_dijkstra_path_length(roads, weight="km"))
    assert dict(numbers(printed.table("Shortest distance from Ashby, in km:"), 1)) == pytest.approx(
        distance["Ashby"])
    near = {(a, b, distance[a][b]) for a in distance for b in distance[a] if a < b and 0 < distance[a][b] <= 20}
    assert set(numbers(printed.table("Towns within 20 km of each other:"), 2)) == near
    labels = dict(printed.table("Communities (Louvain):"))
    found = {frozenset(town for town in labels if labels[town] == label) for label in set(labels.values())}
    assert found == {frozenset(group) for group in nx.community.louvain_communities(roads, weight=None, seed=1)}


def test_solver_plan_is_the_cheapest_assignment(capsys, monkeypatch):
    example, printed = run("solver", capsys, monkeypatch)
    cost = {(m, j): c for m, j, c in example.COSTS.itertuples(index=False, name=None)}
    hours = dict(example.JOBS.itertuples(index=False, name=None))
    available = dict(example.MECHANICS.itertuples(index=False, name=None))
    jobs = list(hours)

    def load_of(plan, mechanic):
        return sum(hours[j] for j, m in zip(jobs, plan) if m == mechanic)

    feasible = [plan for plan in itertools.product(available, repeat=len(jobs))
                if all(load_of(plan, m) <= available[m] for m in available)]
    best = min(sum(cost[m, j] for j, m in zip(jobs, plan)) for plan in feasible)
    assert f"OPTIMAL: total cost {best:g}" in printed.text
    plan = [(int(j), m, float(c)) for j, m, c in printed.table("The plan:")]
    assert sorted(j for j, _, _ in plan) == jobs
    assert sum(c for _, _, c in plan) == pytest.approx(best)
    assert all(cost[m, j] == c for j, m, c in plan)
    chosen = {j: m for j, m, _ in plan}
    planned = {m: load_of([chosen[j] for j in jobs], m) for m in available}
    per_mechanic = numbers(printed.table("Hours per mechanic:"), 1, 2)
    assert {m: p for m, p, _ in per_mechanic} == {m: h for m, h in planned.items() if h > 0}
    assert all(p <= a for _, p, a in per_mechanic) and {m: a for m, _, a in per_mechanic} == {
        m: available[m] for m in planned if planned[m] > 0}


def _check_predictions(example, printed):
    """The validation score agrees with the predictions written back, and every new station got one."""
    stations = example.STATIONS
    validation = stations[stations.split == "validation"]
    confusion = [(int(k), int(p), int(n)) for k, p, n in
                 printed.table("Validation stations by known and predicted label:")]
    assert sum(n for _, _, n in confusion) == len(validation)
    counts = validation.runs_empty.value_counts().to_dict()
    assert {k: sum(n for kk, _, n in confusion if kk == k) for k in counts} == counts
    accuracy = sum(n for k, p, n in confusion if k == p) / len(validation)
    assert f"Vesk validation accuracy: {accuracy:.6f}" in printed.text
    assert accuracy >= 0.8  # the trips carry what the elevation alone tells only roughly
    new = [(int(s), int(label), float(p)) for s, label, p in printed.table("Predicted for the new stations:")]
    assert [s for s, _, _ in new] == list(stations[stations.split == "new"].id)
    assert all((label == 1) == (p >= 0.5) for _, label, p in new)


def test_predictions_with_the_installed_backend(capsys, monkeypatch):
    from veldra_duckdb.reasoners.predictive import predictive_nn

    road = "torch" if predictive_nn.HAS_TORCH_PYG else "numpy"
    if road == "torch":
        import torch

        # One thread: the suite's workers share the machine's cores.
        previous = torch.get_num_threads()
        torch.set_num_threads(1)
    try:
        example, printed = run("predictions", capsys, monkeypatch)
    finally:
        if road == "torch":
            torch.set_num_threads(previous)
    _check_predictions(example, printed)
    assert f"Trained on {road}; validation accuracy" in printed.text


def test_predictions_without_torch(capsys, monkeypatch):
    """The example runs where torch is absent: a child interpreter in which importing torch fails."""
    script = ("import runpy, sys\n"
              "sys.modules['torch'] = None\nsys.modules['torch_geometric'] = None\n"
              f"sys.path.insert(0, {str(EXAMPLES)!r})\n"
              f"runpy.run_path({str(EXAMPLES / 'predictions.py')!r}, run_name='__main__')\n")

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    env = {key: value for key, value in os.environ.items() if key != "VESK_DB_PATH"}
    env.update(OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")  # a busy machine starves a spinning thread pool
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          preexec_fn=cap, env=env)
    assert done.returncode == 0, done.stderr
    from example_runs import Printed

    printed = Printed(done.stdout)
    assert "Trained on numpy; validation accuracy" in printed.text
    monkeypatch.syspath_prepend(str(EXAMPLES))
    _check_predictions(load("predictions"), printed)


def test_questions_are_answered_after_a_retry(capsys, monkeypatch):
    example, printed = run("questions", capsys, monkeypatch)
    spent = example.ORDERS.merge(example.CUSTOMERS, left_on="customer", right_on="id").groupby("name").total.sum()
    assert dict(numbers(printed.table("answer:", 0), 1)) == spent.to_dict()
    largest = example.ORDERS.loc[example.ORDERS.total.idxmax()]
    name = example.CUSTOMERS.set_index("id").name[largest.customer]
    assert numbers(printed.table("answer:", 1), 1) == [(name, largest.total)]
    assert "retry 1, sent back: AttributeError: Customer has no property 'nme'." in printed.text
    assert "code (2 attempts):" in printed.text and "code (1 attempts):" in printed.text

