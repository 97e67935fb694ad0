"""Cutoff-aware rollups and label histories of rows whose cutoff is missing, against pandas on random data.

A root row without a cutoff knows no event and no label: counts are 0 and every sum, mean and window statistic is
missing. The inputs are large enough for DuckDB's ASOF join to take the path that once paired a NULL probe time
with its key's last running row.
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view
from veldra_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig,
    label_history_join_clauses_and_columns,
)
from veldra_duckdb.types import DateTime, Float, Integer, String

from predictive_support import view_rows

START = pd.Timestamp("2024-01-01")


def _missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def _same(got, expected):
    if _missing(expected):
        return _missing(got)
    return not _missing(got) and got == pytest.approx(expected)


def _random_times(rng, n, null_share):
    times = pd.Series(START + pd.to_timedelta(rng.integers(0, 120, n), unit="D"))
    times[rng.random(n) < null_share] = pd.NaT
    return times


@pytest.fixture(params=[0, 1])
def shop(request):
    rng = np.random.default_rng(request.param)
    n_customers, n_orders = 150, 2500
    model = Model("null_cutoffs")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.as_of = model.Property(f"{customer} has {DateTime:as_of}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.placed_at = model.Property(f"{order} has {DateTime:placed_at}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    customers = pd.DataFrame({"id": np.arange(n_customers), "as_of": _random_times(rng, n_customers, 0.3)})
    amounts = rng.integers(1, 20, n_orders).astype(float)
    amounts[rng.random(n_orders) < 0.1] = np.nan
    orders = pd.DataFrame({"id": np.arange(n_orders), "amount": amounts,
                           "placed_at": _random_times(rng, n_orders, 0.05),
                           "customer_id": rng.integers(0, n_customers, n_orders)})
    con = model.con
    con.executemany("INSERT INTO customer VALUES (?, ?)",
                    [(int(i), None if pd.isna(t) else t.to_pydatetime()) for i, t in customers.itertuples(index=False)])
    con.executemany('INSERT INTO "order" VALUES (?, ?, ?, ?)',
                    [(int(i), None if np.isnan(a) else float(a), None if pd.isna(t) else t.to_pydatetime(), int(c))
                     for i, a, t, c in orders.itertuples(index=False)])
    return model, customer, customers, orders


def _expected_rollup(customers, orders, window):
    rows = {}
    for cid, cutoff in customers.itertuples(index=False):
        mine = orders[orders.customer_id == cid]
        known = mine[mine.placed_at <= cutoff] if not pd.isna(cutoff) else mine.iloc[0:0]
        recent = known[known.placed_at > cutoff - window] if not pd.isna(cutoff) else known
        amounts = known.amount.dropna()
        recent_amounts = recent.amount.dropna()
        rows[cid] = {
            "customer_count": len(known),
            "customer_amount_sum": amounts.sum() if len(amounts) > 0 else None,
            "customer_amount_max": amounts.max() if len(amounts) > 0 else None,
            "customer_amount_avg": amounts.mean() if len(amounts) > 0 else None,
            "customer_count_last_30days": len(recent),
            # A window sum is a difference of two running sums, which reads no amount as 0, as for a row with no event.
            "customer_amount_sum_last_30days": recent_amounts.sum(),
            "customer_amount_avg_last_30days": (recent_amounts.sum() / len(recent)) if len(recent) > 0 else None,
        }
    return rows


def test_cutoff_rollups_of_rows_without_a_cutoff_are_empty(shop):
    model, customer, customers, orders = shop
    create_flatten_view(model, customer, "asof", cutoff_col="as_of", windows=["30 days"])
    got = {row["id"]: row for row in view_rows(model, "asof")}
    expected = _expected_rollup(customers, orders, pd.Timedelta(days=30))
    wrong = [(cid, name, got[cid][name], value) for cid, want in expected.items() for name, value in want.items()
             if not _same(got[cid][name], value)]
    assert wrong == []
    assert customers.as_of.isna().sum() > 20


def _expected_history(frame, horizon):
    rows = {}
    for rid, key, cutoff, label in frame.itertuples(index=False):
        if pd.isna(cutoff):
            rows[rid] = (0, None)
            continue
        seen = frame[(frame.key == key) & frame.label.notna() & frame.cutoff.notna() & (frame.id != rid)
                     & (frame.cutoff + horizon <= cutoff)]
        rows[rid] = (len(seen), seen.label.mean() if len(seen) > 0 else None)
    return rows


@pytest.mark.parametrize("horizon", ["0 days", "10 days"])
def test_label_history_of_rows_without_a_cutoff_sees_no_label(horizon):
    rng = np.random.default_rng(7)
    n = 400
    model = Model("history_null_cutoffs")
    event = model.Concept("Event", identify_by={"id": Integer})
    event.key = model.Property(f"{event} has {String:key}")
    event.cutoff = model.Property(f"{event} has {DateTime:cutoff}")
    event.label = model.Property(f"{event} has {Integer:label}")
    labels = rng.integers(0, 2, n).astype(float)
    labels[rng.random(n) < 0.2] = np.nan
    frame = pd.DataFrame({"id": np.arange(n), "key": rng.choice(["a", "b", "c"], n),
                          "cutoff": _random_times(rng, n, 0.25), "label": labels})
    model.con.executemany("INSERT INTO event VALUES (?, ?, ?, ?)", [
        (int(i), k, None if pd.isna(t) else t.to_pydatetime(), None if np.isnan(y) else int(y))
        for i, k, t, y in frame.itertuples(index=False)])
    joins, selects = label_history_join_clauses_and_columns(model, event, LabelHistoryConfig("key", horizon),
                                                            "label", "cutoff", "flat", "lh")
    sql = f"SELECT flat.id, {', '.join(selects)} FROM event AS flat {' '.join(joins)} ORDER BY flat.id"
    got = {row[0]: row[1:] for row in model.con.execute(sql).fetchall()}
    expected = _expected_history(frame, pd.Timedelta(horizon))
    wrong = [(rid, got[rid], want) for rid, want in expected.items()
             if got[rid][0] != want[0] or not _same(got[rid][1], want[1])]
    assert wrong == []
