"""Frames given to a model are loaded into its database file once, as the concepts' rows, and kept nowhere else there.

200,000 order lines loaded from a frame and closed leave a file of the size the same rows take when written by plain
SQL into the same tables, and a new process over the file answers the queries the loading one did. A thousand loads
grow neither the file nor the process without bound (the child runs under an address-space cap)."""

import json
import os

import duckdb
import numpy as np
import pandas as pd
import pytest

from reliability_helpers import run_capped_child, run_child

_DECLARE = """
from veldra_duckdb import Model, count, sum as total, where
from veldra_duckdb.types import Float, Integer, String

def declare(path):
    model = Model(db_path=path)
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} is named {String:name}")
    line = model.Concept("OrderLine", identify_by={"id": Integer})
    line.amount = model.Property(f"{line} costs {Float:amount}")
    line.sku = model.Property(f"{line} is of {String:sku}")
    line.customer = model.Property(f"{line} placed by {customer}")
    return model, customer, line

def answers(customer, line):
    per_customer = where(line.customer == customer).select(
        customer.name, count(line).per(customer).alias("lines"),
        total(line.amount).per(customer).alias("spent")).to_df()
    skus = where(line.sku == "sku-7").select(count(line).alias("n")).to_df()
    return {"per_customer": sorted((str(r.name), int(r.lines), round(float(r.spent), 2))
                                   for r in per_customer.itertuples(index=False)),
            "sku_7": int(skus["n"].iloc[0])}
"""


def _declaration():
    scope = {}
    exec(_DECLARE, scope)
    return scope


def _order_lines(n, customers, seed):
    rng = np.random.default_rng(seed)
    amount = (rng.integers(0, 100_000, n) / 100).astype(float)
    amount[rng.random(n) < 0.01] = np.nan  # a few lines with no amount
    return pd.DataFrame({"id": np.arange(n), "cid": rng.integers(0, customers, n), "amount": amount,
                         "sku": [f"sku-{v}" for v in rng.integers(0, 997, n)],
                         # a column the model never stores: a copy of the frame would carry it into the file
                         "note": [f"{v:032x}" for v in rng.integers(0, 2**62, n)]})


def _oracle(lines, customers):
    joined = lines.merge(customers, left_on="cid", right_on="id", suffixes=("", "_c"))
    grouped = joined.groupby("name").agg(lines=("id", "size"), spent=("amount", "sum"))
    return {"per_customer": sorted((name, int(r.lines), round(float(r.spent), 2)) for name, r in grouped.iterrows()),
            "sku_7": int((lines["sku"] == "sku-7").sum())}


def _file_tables(path):
    con = duckdb.connect(str(path), read_only=True)
    try:
        return dict(con.execute("SELECT table_name, estimated_size FROM duckdb_tables()").fetchall())
    finally:
        con.close()


def _same_tables_by_plain_sql(source, target):
    """A file holding exactly the tables of ``source`` (same declarations, same rows) written by plain SQL."""
    con = duckdb.connect(str(target))
    try:
        con.execute(f"ATTACH '{source}' AS source (READ_ONLY)")
        tables = con.execute("SELECT table_name, sql FROM duckdb_tables() WHERE database_name = 'source'").fetchall()
        for name, sql in tables:
            con.execute(sql)
            con.execute(f'INSERT INTO main."{name}" SELECT * FROM source.main."{name}"')
        con.execute("DETACH source")
    finally:
        con.close()


def test_a_loaded_file_holds_its_rows_once_and_answers_the_same_in_a_new_process(tmp_path):
    path = tmp_path / "shop.duckdb"
    customers = pd.DataFrame({"id": np.arange(500), "name": [f"c{i:03d}" for i in range(500)]})
    lines = _order_lines(200_000, 500, seed=72)
    expected = _oracle(lines, customers)

    scope = _declaration()
    model, customer, line = scope["declare"](str(path))
    people = model.data(customers)
    model.define(customer.new(id=people.id, name=people.name))
    rows = model.data(lines)
    model.define(line.new(id=rows.id, amount=rows.amount, sku=rows.sku, customer=customer.lookup(id=rows.cid)))
    assert scope["answers"](customer, line) == expected
    # the frame's own columns stay queryable in this process, the one the model never stored included
    notes = scope["where"](line.id == rows.id, line.amount > 999).select(line.id, rows.note).to_df()
    wanted = lines[lines["amount"] > 999]
    assert sorted(map(tuple, notes.itertuples(index=False))) == sorted(zip(wanted["id"], wanted["note"]))
    model.con.close()

    tables = _file_tables(path)
    assert tables == {"customer": 500, "orderline": 200_000}
    reference = tmp_path / "plain.duckdb"
    _same_tables_by_plain_sql(path, reference)
    assert os.path.getsize(path) <= 1.1 * os.path.getsize(reference)

    child = run_child(_DECLARE + """
import json
model, customer, line = declare(sys.argv[1])
print(json.dumps(answers(customer, line)))
""", path)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.strip().splitlines()[-1]) == json.loads(json.dumps(expected))


_LOADS = """
import gc, json, os
import numpy as np, pandas as pd
from veldra_duckdb import Model, count, where
from veldra_duckdb.types import Float, Integer

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

path = sys.argv[1]
model = Model(db_path=path)
item = model.Concept("Item", identify_by={"id": Integer})
item.price = model.Property(f"{item} costs {Float:price}")
n = 2_000
pad = [f"{i:064d}" for i in range(n)]
marks = {}
for load in range(1, 1001):
    rows = model.data(pd.DataFrame({"id": np.arange(n), "price": np.arange(n) * 0.5, "pad": pad}))
    model.define(item.new(id=rows.id, price=rows.price))
    if load in (100, 1000):
        gc.collect()
        model.con.execute("CHECKPOINT")
        marks[load] = [resident(), os.path.getsize(path)]
held = model.con.execute(
    "SELECT count(*) FROM duckdb_tables() WHERE starts_with(table_name, 'df_')").fetchone()[0] + model.con.execute(
    "SELECT count(*) FROM duckdb_views() WHERE starts_with(view_name, 'df_') OR starts_with(view_name, 'temp_df_')"
    ).fetchone()[0]
priced = where(item.price >= 0).select(count(item).alias("n")).to_df()["n"].iloc[0]
print(json.dumps({"marks": marks, "held": int(held), "items": int(priced)}))
"""


def test_a_thousand_loads_grow_neither_the_file_nor_the_process(tmp_path):
    path = tmp_path / "loads.duckdb"
    child = run_capped_child(_LOADS, path, timeout=900)
    assert child.returncode == 0, child.stderr[-3000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    (rss_100, size_100), (rss_1000, size_1000) = report["marks"]["100"], report["marks"]["1000"]
    assert report["items"] == 2_000
    assert report["held"] <= 2  # the frame of the last load, and the one before it at most
    assert size_1000 <= size_100 + (1 << 20)
    assert rss_1000 - rss_100 < 64 << 20


def test_a_file_written_before_holds_no_frame_for_a_new_process(tmp_path):
    """A frame is this process's: a new process over the file finds no relation of its name, and says so."""
    path = tmp_path / "once.duckdb"
    scope = _declaration()
    model, customer, _ = scope["declare"](str(path))
    rows = model.data(pd.DataFrame({"id": [1, 2], "name": ["Ann", "Bob"]}))
    model.define(customer.new(id=rows.id, name=rows.name))
    name = rows._wrapper_name
    model.con.close()
    child = run_child(f"""
import duckdb
con = duckdb.connect(sys.argv[1])
print(con.execute("SELECT count(*) FROM customer").fetchone()[0])
try:
    con.execute('SELECT * FROM "{name}"')
except duckdb.CatalogException as error:
    print("refused:", error)
""", path)
    assert child.returncode == 0, child.stderr
    out = child.stdout.strip().splitlines()
    assert out[0] == "2" and out[1].startswith("refused:") and name in out[1]


def test_a_frame_given_over_a_file_opened_read_only_is_queried_beside_its_rows(tmp_path):
    """Nothing is written into a read-only file: a frame given there is joined with the stored rows all the same."""
    path = tmp_path / "stored.duckdb"
    scope = _declaration()
    model, customer, _ = scope["declare"](str(path))
    model.define(customer.new(id=1, name="Ann"), customer.new(id=2, name="Bob"))
    model.con.close()
    child = run_child(_DECLARE + """
import duckdb, json
import pandas as pd
from veldra_duckdb import Model
from veldra_duckdb.types import String, Integer
con = duckdb.connect(sys.argv[1], read_only=True, config={"allow_unsigned_extensions": "true"})
model = Model(connection=con)
customer = model.Concept("Customer", identify_by={"id": Integer})
customer.name = model.Property(f"{customer} is named {String:name}")
rows = model.data(pd.DataFrame({"id": [2, 1, 3], "city": ["Oslo", "Rome", None]}))
found = where(customer.id == rows.id).select(customer.name, rows.city).to_df()
print(json.dumps(sorted(map(list, found.itertuples(index=False)))))
""", path)
    assert child.returncode == 0, child.stderr[-3000:]
    assert json.loads(child.stdout.strip().splitlines()[-1]) == [["Ann", "Rome"], ["Bob", "Oslo"]]
