"""Filling a table column's NULL cells from its own labelled rows, with the 1-nearest-neighbour stand-in."""

from __future__ import annotations

import pytest

from veldra_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete

from tabicl_support import customers


@pytest.fixture
def people():
    """Person i (1..8) is aged 10*i and labelled "old" from 50 on; persons 3, 6 and 7 are unlabelled."""
    shop = customers()
    con = shop.model.con
    con.execute("CREATE TABLE people (id INTEGER, age INTEGER, label VARCHAR)")
    con.execute("INSERT INTO people VALUES " + ", ".join(
        f"({i}, {10 * i}, {'NULL' if i in (3, 6, 7) else repr('old' if i >= 5 else 'young')})" for i in range(1, 9)))
    return shop


def _table(model):
    return model.con.execute("SELECT id, label FROM people ORDER BY id").fetchall()


def test_dry_run_then_write_back_then_nothing_left(people):
    model = people.model
    filler = TabICLAutocomplete(model, "people", "label", "id")
    filler._tabicl._ext_loaded = True
    before = _table(model)
    dry = filler.autocomplete(write_back=False)
    assert _table(model) == before
    assert list(dry.columns) == ["id", "predicted_label", "confidence"]
    assert sorted(zip(dry["id"], dry["predicted_label"], dry["confidence"])) == [
        (3, "young", 0.6), (6, "old", 0.6), (7, "old", 0.6)]
    written = filler.autocomplete()
    assert written.sort_values("id").reset_index(drop=True).equals(dry.sort_values("id").reset_index(drop=True))
    assert _table(model) == [(i, "old" if i >= 5 else "young") for i in range(1, 9)]
    again = filler.autocomplete()
    assert list(again.columns) == ["id", "predicted_label", "confidence"] and len(again) == 0


def test_regression_fills_numbers_on_a_concepts_table(people):
    model, customer = people.model, people.customer
    model.con.execute("UPDATE customer SET spend = NULL WHERE id IN (2, 11)")
    filler = TabICLAutocomplete(model, customer, "spend", "id", feature_cols=["age"], task_type="regression")
    filler._tabicl._ext_loaded = True
    out = filler.autocomplete()
    assert list(out.columns) == ["id", "predicted_value"]
    assert model.con.execute("SELECT id, spend FROM customer WHERE id IN (2, 11) ORDER BY id").fetchall() == [
        (2, 0.0), (11, 1.0)]
    view = f"vesk_{filler._name}_working"
    assert [row[0] for row in model.con.execute(f'DESCRIBE "{view}"').fetchall()] == [
        "id", "spend", "age", "__tabicl_rowid"]


@pytest.mark.parametrize("features, shared", [(["age", "id"], "['id']"), (["label", "id"], "['id', 'label']")])
def test_feature_list_may_not_name_the_id_or_target(people, features, shared):
    filler = TabICLAutocomplete(people.model, "people", "label", "id", feature_cols=features)
    filler._tabicl._ext_loaded = True
    before = _table(people.model)
    with pytest.raises(ValueError) as caught:
        filler.autocomplete()
    assert str(caught.value) == f"TabICLAutocomplete: feature_cols cannot include id_col/target_col ({shared})."
    assert _table(people.model) == before


def test_nothing_missing_calls_no_model(people):
    people.model.con.execute("UPDATE people SET label = 'x' WHERE label IS NULL")
    filler = TabICLAutocomplete(people.model, "people", "label", "id", task_type="regression")
    filler._tabicl._ext_loaded = True
    people.model.con.execute("DROP MACRO TABLE tabfm_regress")
    out = filler.autocomplete()
    assert list(out.columns) == ["id", "predicted_value"] and len(out) == 0
