"""Label-history features: counts and means of a group's labels known at each row's cutoff, never the row's own."""

from __future__ import annotations

import pytest

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig,
    label_history_join_clauses_and_columns,
)
from veldra_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from veldra_duckdb.types import Date, Integer, String

NAN = None


@pytest.fixture
def events():
    """Customer A: 1 Jan (1), 10 Jan (0), 20 Feb (1). B: no cutoff (1), 1 Mar unlabelled. C: twice on 5 Mar (1, 0).

    Event 8 has no customer and is labelled on 5 Mar.
    """
    model = Model("events")
    event = model.Concept("Event", identify_by={"id": Integer})
    event.customer = model.Property(f"{event} has {String:customer}")
    event.as_of = model.Property(f"{event} has {Date:as_of}")
    event.label = model.Property(f"{event} has {Integer:label}")
    event.size = model.Property(f"{event} has {Integer:size}")
    model.con.execute(
        "INSERT INTO event VALUES (1, 'A', DATE '2025-01-01', 1, 1), (2, 'A', DATE '2025-01-10', 0, 2), "
        "(3, 'A', DATE '2025-02-20', 1, 3), (4, 'B', NULL, 1, 4), (5, 'B', DATE '2025-03-01', NULL, 5), "
        "(6, 'C', DATE '2025-03-05', 1, 6), (7, 'C', DATE '2025-03-05', 0, 7), (8, NULL, DATE '2025-03-05', 1, 8)")
    return model, event


def _features(model, event, config):
    joins, selects = label_history_join_clauses_and_columns(model, event, config, "label", "as_of", "flat", "lh")
    sql = f"SELECT flat.id, {', '.join(selects)} FROM event AS flat {' '.join(joins)} ORDER BY flat.id"
    return model.con.execute(sql).fetchall()


@pytest.mark.parametrize("horizon, expected", [
    ("30 days", [(1, 0, NAN), (2, 0, NAN), (3, 2, 0.5), (4, 0, NAN), (5, 0, NAN), (6, 0, NAN), (7, 0, NAN),
                 (8, 0, NAN)]),
    # Zero horizon: a row's own label is known at its cutoff and is taken back out; same-day rows see each other.
    ("0 days", [(1, 0, NAN), (2, 1, 1.0), (3, 2, 0.5), (4, 0, NAN), (5, 0, NAN), (6, 1, 0.0), (7, 1, 1.0),
                (8, 0, NAN)]),
])
def test_history_counts_and_means(events, horizon, expected):
    model, event = events
    assert _features(model, event, LabelHistoryConfig("customer", horizon)) == expected


def test_grouping_by_the_key_itself_and_aggregate_choice(events):
    model, event = events
    assert [row[1:] for row in _features(model, event, LabelHistoryConfig("id", "0 days"))] == [(0, NAN)] * 8
    joins, selects = label_history_join_clauses_and_columns(
        model, event, LabelHistoryConfig("customer", "1 day", aggs=("mean", "count")), "label", "as_of", "f", "p")
    assert [s.rsplit(" AS ", 1)[1] for s in selects] == ['"p_count"', '"p_mean"']
    _, only_mean = label_history_join_clauses_and_columns(
        model, event, LabelHistoryConfig("customer", "1 day", aggs=["mean"]), "label", "as_of", "f", "p")
    assert [s.rsplit(" AS ", 1)[1] for s in only_mean] == ['"p_mean"']


def test_history_columns_reach_the_data_view(events):
    model, event = events
    est = TabICL(model, model.select(event.id, event.label), cutoff_col="as_of",
                 label_history=LabelHistoryConfig("customer", "30 days"))
    est._build_flatten_view(event)
    frame = model.select(event.id, event.label).to_df()
    _, features = est._build_data_view(event, "label", frame, "data")
    assert features[-2:] == ["label_history_count", "label_history_mean"]
    rows = model.con.execute('SELECT id, label_history_count, label_history_mean FROM data ORDER BY id').fetchall()
    assert rows[2] == (3, 2, 0.5)


@pytest.mark.parametrize("args, message", [
    (("k", ""), "LabelHistoryConfig.resolution_horizon is mandatory -- no default."),
    (("k", "soon"), "LabelHistoryConfig.resolution_horizon 'soon' could not be parsed as a duration (e.g. '30 days')."),
    (("k", "-7 days"), "LabelHistoryConfig.resolution_horizon '-7 days' must not be NEGATIVE. A negative horizon "
                       "moves the cutoff forward, so the history window would include labels from the row's own "
                       "future -- the leak this parameter exists to avoid."),
    (("k", "7 days", ("count", "sum")), "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['sum']."),
])
def test_config_refusals(args, message):
    with pytest.raises(ValueError) as caught:
        LabelHistoryConfig(*args)
    assert str(caught.value) == message
    if "soon" in args:
        assert caught.value.__cause__ is not None


def test_config_is_a_value():
    config = LabelHistoryConfig("customer_id", "30 days")
    assert config == LabelHistoryConfig("customer_id", "30 days") and config.aggs == ("count", "mean")
    with pytest.raises(AttributeError):
        config.key_col = "other"


@pytest.mark.parametrize("key, cutoff, target, message", [
    ("nope", "as_of", "label", "label_history: 'nope' is not a property on Event."),
    ("customer", "size", "label", "label_history: cutoff_col 'size' is not a Date/DateTime property on Event."),
    ("customer", "as_of", "churn", "label_history: target property 'churn' must be a real, already-materialized "
                                   "column on Event -- history features"),
])
def test_column_refusals(events, key, cutoff, target, message):
    model, event = events
    with pytest.raises(ValueError) as caught:
        label_history_join_clauses_and_columns(model, event, LabelHistoryConfig(key, "1 day"), target, cutoff,
                                               "flat", "lh")
    assert str(caught.value).startswith(message)
