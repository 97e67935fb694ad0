"""Integer members and keys take whole numbers only: a number with a fraction is refused on every load road (facts,
frames, tables, member facts) before anything is written, where DuckDB's cast would round it; whole numbers held as
floats load as integers."""

import pandas as pd
import pytest

from veldra_duckdb.types import Float, Integer

ITEMS = "SELECT id, qty, raw FROM item ORDER BY id"


@pytest.fixture
def item(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property("{Concept:Item} has {Primitive:Integer:qty}")
    model.Property("{Concept:Item} has {Primitive:Float:raw}")
    model.define(item.new(id=1, qty=1, raw=0.5))
    return item


def _frame(model, ids, qty):
    return model.data(pd.DataFrame({"id": ids, "qty": qty, "raw": [0.25] * len(ids)}))


def _load_from(model, item, source):
    model.define(item.new(id=source.id, qty=source.qty, raw=source.raw))


def _table(model, ids, qty):
    model.con.execute("CREATE OR REPLACE TABLE src AS SELECT * FROM (VALUES " +
                      ", ".join(f"({i}, {q}, 0.25)" for i, q in zip(ids, qty)) + ") AS v(id, qty, raw)")
    return model.Table("src")


@pytest.mark.parametrize("load, field, value", [
    (lambda m, item: m.define(item.new(id=2, qty=2.5)), "qty", "2.5"),
    (lambda m, item: m.define(item.new(id=2.5)), "id", "2.5"),
    (lambda m, item: m.define(item.new(id=2, qty=2), item.new(id=3, qty=-0.5)), "qty", "-0.5"),
    (lambda m, item: _load_from(m, item, _frame(m, [2, 3], [3.0, 3.7])), "qty", "3.7"),
    (lambda m, item: _load_from(m, item, _table(m, [2, 3], [4, 5.5])), "qty", "5.5"),
], ids=["fact", "key", "second fact", "frame", "table"])
def test_a_fraction_for_an_integer_field_is_refused_and_nothing_is_written(model, item, load, field, value):
    with pytest.raises(ValueError, match=rf"^Item\.{field} holds whole numbers \(BIGINT\), but the load gives it "
                                         rf"{value}, which has a fraction; nothing was written\."):
        load(model, item)
    assert model.con.execute(ITEMS).fetchall() == [(1, 1, 0.5)]


def test_a_member_fact_with_a_fraction_is_refused_when_it_is_written(model, item):
    model.define(item.qty(item.lookup(id=1), 7.5))
    with pytest.raises(ValueError, match=r"Item\.qty holds whole numbers \(BIGINT\), but the load gives it 7\.5"):
        model.flush_pending_rules()
    assert model.con.execute(ITEMS).fetchall() == [(1, 1, 0.5)]


def test_whole_numbers_held_as_floats_load_as_integers(model, item):
    _load_from(model, item, _frame(model, [2, 3], [3.0, -4.0]))
    _load_from(model, item, _table(model, [4], [6.0]))
    model.define(item.new(id=5.0, qty=float(2**40)))
    assert model.con.execute(ITEMS).fetchall() == [
        (1, 1, 0.5), (2, 3, 0.25), (3, -4, 0.25), (4, 6, 0.25), (5, 2**40, None)]
    assert model.con.execute("SELECT typeof(qty) FROM item LIMIT 1").fetchone() == ("BIGINT",)


def test_float_members_keep_their_fractions(model):
    thing = model.Concept("Thing", identify_by={"code": Float})
    model.define(thing.new(code=2.5))
    assert model.con.execute("SELECT code FROM thing").fetchall() == [(2.5,)]
