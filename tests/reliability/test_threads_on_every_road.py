"""Threads sharing one model through every road to its connection: frames registered by the model or by the caller,
relations and what they read, and declarations, each beside another thread's statements. Each case runs in a child
process whose address space is capped, so that a frozen process fails the test at its time-out."""

import json

import pytest

from reliability_helpers import run_capped_child

# One thread writes rows and counts them, statement by statement, while the main thread takes the road under test
# ROUNDS times; each road checks what it read against what it should have read. Printed: the road's mismatches,
# the errors of both threads, and whether the writer's counts stayed right.
_ROAD_BESIDE_STATEMENTS = """
import json, threading
import pandas as pd
from veldra_duckdb import Model
from veldra_duckdb.types import Integer

road, rounds = sys.argv[1], int(sys.argv[2])
model = Model()
item = model.Concept("Item", identify_by={"id": Integer})
item.k = model.Property(f"{item} has {Integer:k}")
bound = model.Concept("Bound", identify_by={"id": Integer})
bound.n = model.Property(f"{bound} has {Integer:n}")
model.define(bound.new(id=1, n=10), bound.new(id=2, n=20), bound.new(id=3, n=30))
stop, errors, counts = threading.Event(), [], []

def write():
    n = 0
    while not stop.is_set():
        try:
            model.con.execute("INSERT INTO item VALUES (?, ?)", [n, n % 5])
            n += 1
            counts.append(model.con.execute("SELECT count(*) FROM item").fetchone()[0] == n)
        except Exception as error:
            errors.append("writer: " + repr(error)[:300])

def frame(i):
    return pd.DataFrame({"v": range(i, i + 200)})

def rows_one_by_one(relation):
    rows = []
    while (row := relation.fetchone()) is not None:
        rows.append(row[0])
    return rows

def take(i):
    expected = sum(range(i, i + 200))
    if road == "data":
        name = model.data(frame(i))._wrapper_name
        return model.con.execute(f"SELECT sum(v) FROM {name}").fetchone()[0], expected
    if road == "register":
        model.con.register(f"frame_{i}", frame(i))
        got = model.con.execute(f"SELECT sum(v) FROM frame_{i}").fetchone()[0]
        model.con.unregister(f"frame_{i}")
        return got, expected
    if road == "range per entity":
        name = model.range(0, bound.n)._wrapper_name
        return model.con.execute(f"SELECT sum(range) FROM {name}").fetchone()[0], 45 + 190 + 435
    if road == "relation rows":
        return sum(row[0] for row in model.con.from_df(frame(i)).fetchall()), expected
    if road == "relation frame":
        return int(model.con.sql(f"SELECT range AS v FROM range({i}, {i + 200})").df()["v"].sum()), expected
    if road == "relation reader":
        return sum(model.con.from_df(frame(i)).arrow().read_all().column(0).to_pylist()), expected
    if road == "rows one by one":
        return sum(rows_one_by_one(model.con.from_df(frame(i)).filter("v >= 0"))), expected
    raise ValueError(road)

writer = threading.Thread(target=write)
writer.start()
mismatches = []
try:
    for i in range(rounds):
        try:
            got, expected = take(i)
            if got != expected:
                mismatches.append([i, got, expected])
        except Exception as error:
            errors.append("road: " + repr(error)[:300])
finally:
    stop.set()
    writer.join()
print(json.dumps({"mismatches": mismatches, "errors": errors[:5], "writer_counts_right": all(counts)}))
"""

_ROADS = ["data", "register", "range per entity", "relation rows", "relation frame", "relation reader", "rows one by one"]


@pytest.mark.parametrize("road", _ROADS)
def test_each_road_to_the_connection_beside_another_threads_statements(road):
    done = run_capped_child(_ROAD_BESIDE_STATEMENTS, road, 60, timeout=90)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {"mismatches": [], "errors": [], "writer_counts_right": True}


# Four threads declare concepts with a member each while two threads query a concept declared before them; then
# every declared concept takes a row and gives it back. Printed: the queries' wrong answers and errors, the
# declarations' errors, and the concepts that did not give their row back.
_DECLARATIONS_BESIDE_QUERIES = """
import json, threading
from veldra_duckdb import Model, where
from veldra_duckdb.types import Integer, String

model = Model()
old = model.Concept("Old", identify_by={"id": Integer})
old.name = model.Property(f"{old} has {String:name}")
model.define(old.new(id=1, name="first"), old.new(id=2, name="second"))
declared, wrong, errors = {}, [], []

def declare(worker):
    for i in range(12):
        try:
            concept = model.Concept(f"Own_{worker}_{i}", identify_by={"id": Integer})
            concept.label = model.Property(f"{concept} has {String:label}")
            declared[concept._concept_name] = concept
        except Exception as error:
            errors.append("declare: " + repr(error)[:300])

def query():
    for _ in range(40):
        try:
            frame = where(old.id > 0).select(old.id, old.name).to_df()
            if sorted(zip(frame["id"], frame["name"])) != [(1, "first"), (2, "second")]:
                wrong.append(frame.to_dict("list"))
        except Exception as error:
            errors.append("query: " + repr(error)[:300])

threads = [threading.Thread(target=declare, args=(w,)) for w in range(4)]
threads += [threading.Thread(target=query) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
lost = []
for name, concept in sorted(declared.items()):
    model.define(concept.new(id=7, label=name))
    frame = where(concept.id == 7).select(concept.label).to_df()
    if list(frame["label"]) != [name]:
        lost.append(name)
print(json.dumps({"declared": len(declared), "wrong": wrong[:3], "errors": errors[:5], "lost": lost}))
"""


def test_a_declaration_is_one_unit_to_other_threads_queries():
    done = run_capped_child(_DECLARATIONS_BESIDE_QUERIES, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {"declared": 48, "wrong": [], "errors": [], "lost": []}
