"""A frame given to the model serves every later use in the process, and none of it is kept in the database file.

Each case loads orders from a frame on a model over a real file, on one of the roads a define takes (inside a
transaction, a deferred block, after a refusal), with other frames given and let go in between; the stored rows are
those pandas joins, and the file holds the concepts' tables alone."""

import gc
import warnings

import duckdb
import numpy as np
import pandas as pd
import pytest

from orders_schema import declare_orders
from veldra_duckdb import Model, count, where

FILE_TABLES = ["customer", "order", "rel_order_tag_customer", "rel_order_tags_customer"]  # the concepts' own
CUSTOMERS = pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bob", "Cy"]})


def _orders(seed, n=40):
    rng = np.random.default_rng(seed)
    amount = rng.integers(1, 500, n).astype(float)
    amount[rng.random(n) < 0.2] = np.nan
    return pd.DataFrame({"id": np.arange(100, 100 + n), "c": rng.integers(1, 4, n), "amount": amount,
                         "note": [f"n{v}" for v in rng.integers(0, 10, n)]})


@pytest.fixture
def shop(tmp_path):
    path = tmp_path / "shop.duckdb"
    model = Model(db_path=str(path))
    customer, order = declare_orders(model)
    people = model.data(CUSTOMERS)
    model.define(customer.new(id=people.id, name=people.name))
    yield model, customer, order, path
    if model.con.__dict__.get("_con") is not None:
        model.flush_pending_rules("skip")
        model.con.close()


def _churn(model, times=3):
    """Give the model frames nobody keeps, and let them go: the model drops what no one refers to any more."""
    for i in range(times):
        model.data(pd.DataFrame({"x": [i]}))
    gc.collect()
    model.data(pd.DataFrame({"x": [0]}))


def _stored(model):
    return sorted(model.con.execute('SELECT id, customer_id, amount FROM "order"').fetchall(), key=repr)


def _expected(frame):
    return sorted(((int(i), int(c), None if np.isnan(a) else float(a))
                   for i, c, a in frame[["id", "c", "amount"]].itertuples(index=False)), key=repr)


def _relations_in_file(path):
    con = duckdb.connect(str(path), read_only=True)
    try:
        return sorted(r[0] for r in con.execute(
            "SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views() WHERE NOT internal"
        ).fetchall())
    finally:
        con.close()


def _define_orders(model, customer, order, rows):
    return model.define(order.new(id=rows.id, amount=rows.amount, customer=customer.lookup(id=rows.c)))


def _plain(model, customer, order, rows):
    _define_orders(model, customer, order, rows)
    _churn(model)


def _committed_transaction(model, customer, order, rows):
    model.con.execute("BEGIN")
    inside = model.data(rows.df.copy())
    _churn(model)  # frames let go inside the transaction are dropped after it, not in it
    _define_orders(model, customer, order, inside)
    model.con.execute("COMMIT")
    _churn(model)


def _after_a_rolled_back_transaction(model, customer, order, rows):
    model.con.execute("BEGIN")
    _define_orders(model, customer, order, rows)
    model.con.execute("SELECT count(*) FROM \"order\"").fetchall()
    model.con.execute("ROLLBACK")
    _churn(model)
    assert _stored(model) == []
    _define_orders(model, customer, order, rows)


def _deferred_block(model, customer, order, rows):
    with model.deferred_evaluation():
        inside = model.data(rows.df.copy())
        _define_orders(model, customer, order, inside)
        del inside
        _churn(model)


def _after_a_refused_define(model, customer, order, rows):
    unknown = rows.df.assign(c=rows.df["c"] + 10)
    model.define(order.new(id=-1, amount=1.0, customer=customer.lookup(id=99)))
    with pytest.warns(RuntimeWarning, match="could not be written"):
        model.con.execute("SELECT 1").fetchall()
    model.flush_pending_rules("skip")
    wrong = model.data(unknown)
    _define_orders(model, customer, order, wrong)  # no customer 11 to 13: held, with its frame
    with pytest.warns(RuntimeWarning, match="could not be written"):
        model.con.execute("SELECT 1").fetchall()
    model.flush_pending_rules("skip")
    del wrong
    _churn(model)
    _define_orders(model, customer, order, rows)


def _held_define_written_later(model, customer, order, rows):
    held = model.data(rows.df.assign(c=rows.df["c"] + 10))
    _define_orders(model, customer, order, held)
    with pytest.warns(RuntimeWarning, match="could not be written"):
        model.con.execute("SELECT 1").fetchall()
    del held
    _churn(model)  # the held define still refers to its frame: it is kept
    model.define(customer.new(id=11, name="Dee"), customer.new(id=12, name="Eve"), customer.new(id=13, name="Fay"))
    model.flush_pending_rules()
    return rows.df.assign(c=rows.df["c"] + 10)


@pytest.mark.parametrize("road", [_plain, _committed_transaction, _after_a_rolled_back_transaction, _deferred_block,
                                  _after_a_refused_define, _held_define_written_later])
@pytest.mark.parametrize("seed", [1, 2])
def test_a_define_from_a_frame_stores_its_rows_and_leaves_no_frame_in_the_file(shop, road, seed):
    model, customer, order, path = shop
    frame = _orders(seed)
    rows = model.data(frame)
    stored = road(model, customer, order, rows)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _stored(model) == _expected(frame if stored is None else stored)
    model.con.close()
    assert _relations_in_file(path) == FILE_TABLES


def test_a_frame_serves_queries_second_defines_and_second_names_while_others_come_and_go(shop):
    model, customer, order, path = shop
    frame = _orders(3)
    rows = model.data(frame)
    model.define(order.new(id=rows.id, customer=customer.lookup(id=rows.c)))
    _churn(model)
    model.define(order.new(id=rows.id, amount=rows.amount))  # a second define from the same frame, later
    _churn(model)
    assert _stored(model) == _expected(frame)

    # the frame's own columns in a query, beside the stored rows: a column the model never stored included
    notes = where(order.id == rows.id, order.customer == customer).select(customer.name, rows.note).to_df()
    want = frame.merge(CUSTOMERS, left_on="c", right_on="id")[["name", "note"]]
    assert sorted(map(tuple, notes.itertuples(index=False))) == sorted(map(tuple, want.itertuples(index=False)))
    per_note = where(order.id == rows.id).select(rows.note, count(order).per(rows.note).alias("n")).to_df()
    assert dict(zip(per_note["note"], per_note["n"])) == frame["note"].value_counts().to_dict()

    # a second name of the same rows, joined with the first: pairs of orders of one customer
    other = rows.ref()
    _churn(model)
    pairs = where(rows.c == other.c, rows.id < other.id).select(rows.id, other.id.alias("other")).to_df()
    want_pairs = frame.merge(frame, on="c").query("id_x < id_y")
    assert len(pairs) == len(want_pairs)

    # the rows stay as given: changing the frame afterwards changes nothing the model reads
    frame.loc[:, "note"] = "changed"
    assert sorted(where(order.id == rows.id).select(rows.note).to_df()["note"].unique()) != ["changed"]
    model.con.close()
    assert _relations_in_file(path) == FILE_TABLES


def test_a_frame_and_its_second_names_are_dropped_once_nothing_refers_to_them(shop):
    model, customer, order, _ = shop
    rows = model.data(_orders(4))
    name = rows._wrapper_name
    second = rows.ref("twice")
    again = rows.ref("twice")  # the same second name given again: one view, held while either wrapper lives

    def temporary():
        return sorted(r[0] for r in model.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE temporary UNION ALL "
            "SELECT view_name FROM duckdb_views() WHERE temporary AND NOT internal").fetchall())

    del rows, second
    _churn(model)
    assert {name, "twice"} <= set(temporary())
    assert model.con.execute("SELECT count(*) FROM twice").fetchall() == [(40,)]
    del again
    _churn(model)
    assert [r for r in temporary() if r in (name, "twice")] == []
    # a name the model let go is the user's again
    model.con.execute("CREATE TABLE twice AS SELECT 1 AS mine")
    with pytest.raises(ValueError, match="which the model did not create"):
        model.data(_orders(5)).ref("twice")


def test_a_load_from_a_table_leaves_no_frame_registered_on_the_connection(shop):
    """A table wrapper's rows are read as they were when it was wrapped; the connection holds them only for the load."""
    model, customer, order, _ = shop
    frame = _orders(6)
    model.con.register("incoming_rows", frame)
    model.con.execute("CREATE TABLE incoming AS SELECT * FROM incoming_rows")
    model.con.unregister("incoming_rows")
    for _ in range(3):
        rows = model.Table("incoming")
        model.define(order.new(id=rows.id, amount=rows.amount, customer=customer.lookup(id=rows.c)))
        model.con.execute("SELECT 1").fetchall()
    assert _stored(model) == _expected(frame)
    views = model.con.execute("SELECT view_name FROM duckdb_views() WHERE temporary AND NOT internal").fetchall()
    assert views == []
