"""A lookup that finds no entity is refused, with how many facts and which values, and nothing is written; a
missing value looks up nothing on purpose and leaves the link empty. Frames are checked against pandas."""

import random

import pandas as pd
import pytest

from orders_schema import declare_orders


@pytest.fixture
def shop(model):
    customer, order = declare_orders(model)
    model.define(*(customer.new(id=key, code=f"c{key}") for key in range(1, 6)))
    model.define(order.new(id=50, amount=1.0))
    return model, customer, order


def _tables(model):
    names = [row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    return {name: sorted(model.con.execute(f'SELECT * FROM "{name}"').fetchall(), key=repr) for name in names}


def _settle(model):
    model.flush_pending_rules()


# Each road of a frame: (build the define from the frame wrapper, the looked-up field, the stored link's SQL).
FRAME_ROADS = {
    "new-by-id": (lambda c, o, r: o.new(id=r.id, amount=r.amount, customer=c.lookup(id=r.c)), "id",
                  'SELECT id, customer_id FROM "order" WHERE id <> 50'),
    "new-by-code": (lambda c, o, r: o.new(id=r.id, amount=r.amount, customer=c.lookup(code=r.code)), "code",
                    'SELECT id, customer_id FROM "order" WHERE id <> 50'),
    "member-fact": (lambda c, o, r: o.lookup(id=r.id).customer(c.lookup(id=r.c)), "id",
                    'SELECT id, customer_id FROM "order" WHERE id <> 50'),
    "bridge-fact": (lambda c, o, r: o.lookup(id=r.id).tags(c.lookup(id=r.c)), "id", None),
}


def _bridge_rows(model):
    table = model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_order_tag%'").fetchone()
    return f'SELECT * FROM "{table[0]}"'


@pytest.mark.parametrize("road", list(FRAME_ROADS))
@pytest.mark.parametrize("seed", range(6))
def test_frame_lookups_are_refused_exactly_when_pandas_finds_unmatched_values(shop, road, seed):
    model, customer, order = shop
    build, field, stored = FRAME_ROADS[road]
    rng = random.Random(seed)
    size = rng.randint(1, 12)
    keys = [rng.choice([1, 2, 3, 4, 5, 6, 8, None]) if rng.random() < 0.3 else rng.randint(1, 5) for _ in range(size)]
    frame = pd.DataFrame({"id": range(100, 100 + size), "amount": [1.0] * size,
                          "c": pd.array(keys, dtype="Int64"), "code": [None if k is None else f"c{k}" for k in keys]})
    if road in ("member-fact", "bridge-fact"):
        model.define(*(order.new(id=int(key), amount=0.0) for key in frame["id"]))
    rows = model.data(frame)
    before = _tables(model)
    looked_up = frame["c" if field == "id" else "code"]
    known = [1, 2, 3, 4, 5] if field == "id" else [f"c{k}" for k in range(1, 6)]
    unmatched = frame[looked_up.notna() & ~looked_up.isin(known)]
    model.define(build(customer, order, rows))
    if len(unmatched) == 0:
        _settle(model)
        expected = frame[looked_up.notna()] if road == "bridge-fact" else frame
        links = [(int(i), None if pd.isna(k) else int(k)) for i, k in zip(expected["id"], expected["c"])]
        stored = _bridge_rows(model) if stored is None else stored
        assert sorted(model.con.execute(stored).fetchall(), key=repr) == sorted(links, key=repr)
        return
    values = sorted(set(unmatched["c" if field == "id" else "code"].tolist()))[:5]
    shown = ", ".join(f"{field}={int(v) if field == 'id' else v!r}" for v in values)
    how_many = "" if size == 1 else f" for {len(unmatched)} of {size} rows"
    with pytest.raises(ValueError, match=rf"Customer\.lookup\({field}=\.\.\.\) for '(customer|tags)' matches no "
                                         rf"Customer{how_many} \({shown}(, \.\.\.)?\)\. Nothing was written"):
        _settle(model)
    model.flush_pending_rules("skip")
    assert _tables(model) == before


LITERAL_ROADS = {
    "new": lambda c, o, value: (o.new(id=7, amount=2.0, customer=c.lookup(id=value)),),
    "new-by-code": lambda c, o, value: (o.new(id=7, amount=2.0, customer=c.lookup(code=value)),),
    "member-fact": lambda c, o, value: (o.lookup(id=50).customer(c.lookup(id=value)),),
    "bridge-fact": lambda c, o, value: (o.lookup(id=50).tags(c.lookup(id=value)),),
    "relationship-call": lambda c, o, value: (o.tags(o.lookup(id=50), c.lookup(id=value)),),
    "unknown-source": lambda c, o, value: (o.lookup(id=value).customer(c.lookup(id=1)),),
}


@pytest.mark.parametrize("road", list(LITERAL_ROADS))
def test_a_literal_lookup_that_finds_nothing_is_refused_and_writes_nothing(shop, road):
    model, customer, order = shop
    before = _tables(model)
    missing = "c999" if road == "new-by-code" else 999
    model.define(order.new(id=60, amount=3.0), *LITERAL_ROADS[road](customer, order, missing))
    field = "code" if road == "new-by-code" else "id"
    with pytest.raises(ValueError, match=rf"\.lookup\({field}=\.\.\.\) for '\w+' matches no (Customer|Order) "
                                         rf"\({field}={missing!r}\)\. Nothing was written"):
        _settle(model)
    model.flush_pending_rules("skip")
    assert _tables(model) == before


def test_a_missing_value_looks_up_nothing_and_leaves_the_link_empty(shop):
    model, customer, order = shop
    model.define(order.new(id=8, amount=1.0, customer=customer.lookup(id=None)),
                 order.new(id=9, amount=1.0, customer=customer.lookup(id=2)))
    _settle(model)
    assert model.con.execute('SELECT id, customer_id FROM "order" WHERE id IN (8, 9) ORDER BY id').fetchall() == [
        (8, None), (9, 2)]


def test_the_refusal_counts_every_unmatched_fact_and_shows_the_first_five_values(shop):
    model, customer, order = shop
    model.define(*(order.new(id=200 + k, amount=1.0, customer=customer.lookup(id=k)) for k in range(1, 12)))
    with pytest.raises(ValueError, match=r"matches no Customer for 6 of 11 facts \(id=6, id=7, id=8, id=9, id=10, "
                                         r"\.\.\.\)"):
        _settle(model)
