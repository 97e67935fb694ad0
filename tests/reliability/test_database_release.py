"""A database file is free for another process once every model and connection on it is gone."""

import gc

import pytest

from reliability_helpers import run_child

_OPEN_AND_COUNT = """
import duckdb
con = duckdb.connect(sys.argv[1], read_only=sys.argv[2] == "read-only")
print(con.execute("SELECT count(*) FROM t").fetchone()[0])
"""


def _opened_elsewhere(path, mode="read-write"):
    done = run_child(_OPEN_AND_COUNT, path, mode)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_a_deleted_model_frees_its_file(tmp_path, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = tmp_path / "model.duckdb"
    model = Model(db_path=str(path))  # the thread's active model from here on
    model.con.execute("CREATE TABLE t AS SELECT * FROM range(4)")
    del model
    gc.collect()
    assert _opened_elsewhere(path) == 4


_OPEN_AND_READ_LINKS = """
import duckdb
con = duckdb.connect(sys.argv[1])
for table in ("rel_node_links_node", "rel_node_reaches_node"):
    print(sorted(con.execute(f"SELECT * FROM {table}").fetchall()))
"""


def _closure(links):
    reach = set(links)
    while True:
        grown = reach | {(a, d) for a, b in reach for c, d in links if b == c}
        if grown == reach:
            return sorted(reach)
        reach = grown


# What the model holds when the script lets go of it: its rules are due after a write, or its rules and a define
# queued (values looked up from other entities) beside them, or none.
_LET_GO_WITH = ["no rule", "conditional rules due", "queued define and rules due"]


@pytest.mark.parametrize("holding", _LET_GO_WITH)
def test_a_deleted_model_with_rules_writes_them_and_frees_its_file(tmp_path, monkeypatch, holding):
    import random

    from veldra_duckdb.model import Model
    from veldra_duckdb.types import Integer

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    rng = random.Random(7)
    links = sorted({(rng.randrange(6), rng.randrange(6)) for _ in range(8)})
    path = tmp_path / "model.duckdb"
    model = Model(db_path=str(path))
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}")
    node.reaches = model.Relationship(f"{node} reaches {node:far}")
    model.define(*[node.new(nid=k) for k in range(6)])
    if holding != "no rule":
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(node.links(a, b)).define(node.reaches(a, b))
        model.where(node.reaches(a, b), node.links(b, c)).define(node.reaches(a, c))
    model.con.executemany("INSERT INTO rel_node_links_node VALUES (?, ?)", [list(link) for link in links[:-1]])
    if holding == "queued define and rules due":
        last = links[-1]
        model.define(node.links(node.lookup(nid=last[0]), node.lookup(nid=last[1])))
    else:
        model.con.execute("INSERT INTO rel_node_links_node VALUES (?, ?)", list(links[-1]))
    del model, node
    if holding != "no rule":
        del a, b, c
    gc.collect()
    done = run_child(_OPEN_AND_READ_LINKS, path)
    assert done.returncode == 0, done.stderr[-2000:]
    stored, reached = done.stdout.strip().splitlines()[-2:]
    assert stored == str(links)
    assert reached == str(_closure(links) if holding != "no rule" else [])


# Loads the engine into a plain DuckDB connection on a file, uses the engine functions that run SQL
# of their own (a foreign-key check, kept and refused, then kept from four threads at once) and a
# query through the table-name scan, and closes the connection with nothing else. Then the same process opens the file again with another
# configuration (on a thread, so a hang is reported instead of stopping the script) and another
# process opens it read-write and writes to it.
_PLAIN_LOAD_THEN_CLOSE = """
import subprocess
import threading
import duckdb

path = sys.argv[1]
con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
con.execute(f"LOAD '{EXTENSION}'")
con.execute("CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR)")
con.execute("INSERT INTO person VALUES (1, 'ann'), (2, 'bob')")
con.execute("CREATE TABLE pet(owner INTEGER, keeper INTEGER)")
con.execute("INSERT INTO pet VALUES (1, 1), (2, 3)")
print(con.execute("SELECT vesk_register_fk('pet', 'owner', 'person', 'id')").fetchone()[0])
try:
    con.execute("SELECT vesk_register_fk('pet', 'keeper', 'person', 'id')").fetchall()
except duckdb.Error as error:
    print(str(error).splitlines()[0])

def check_from_a_cursor():
    cursor = con.cursor()
    for _ in range(20):
        cursor.execute("SELECT vesk_register_fk('pet', 'owner', 'person', 'id')").fetchall()
    cursor.close()
checkers = [threading.Thread(target=check_from_a_cursor) for _ in range(4)]
for checker in checkers:
    checker.start()
for checker in checkers:
    checker.join()
con.execute("SELECT vesk_register_concept('Person', 'person', 'id', '')").fetchall()
con.execute("SELECT vesk_register_property('Person', 'name', 'name')").fetchall()
ast = "[9,,,[10,,,[1,name,person]][11,,,][12,,,][13,,,[0,person,Person]][15,,,]]"
print(sorted(con.execute(f'SELECT * FROM "vesk_query_{ast}"').fetchall()))
con.close()

counts = []
def reopen():
    again = duckdb.connect(path, read_only=True)
    counts.append(again.execute("SELECT count(*) FROM person").fetchone()[0])
    again.close()
worker = threading.Thread(target=reopen, daemon=True)
worker.start()
worker.join(timeout=60)
print(f"same process: {counts[0] if counts else 'hung'}")

write = ("import sys, duckdb; c = duckdb.connect(sys.argv[1]); c.execute('INSERT INTO person VALUES (3, NULL)'); "
         "print(c.execute('SELECT count(*) FROM person').fetchone()[0])")
other = subprocess.run([sys.executable, "-c", write, path], capture_output=True, text=True, timeout=60)
print(f"other process: {other.stdout.strip()}" if other.returncode == 0 else other.stderr.strip().splitlines()[-1])
"""


def test_a_plain_connection_that_loaded_the_engine_frees_its_file_on_close(tmp_path):
    done = run_child(_PLAIN_LOAD_THEN_CLOSE, tmp_path / "plain.duckdb")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().splitlines() == [
        "True",
        "Invalid Input Error: Foreign key pet.keeper does not reference person.id: 1 row(s) hold a value with no "
        "matching referenced row (for example '3').",
        "[('ann',), ('bob',)]",
        "same process: 2",
        "other process: 3",
    ]
