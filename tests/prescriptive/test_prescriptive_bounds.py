"""Bounds and coefficients read from data: each instance's own bounds, a missing bound, and data that is no
number."""

import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String


def _items(model, frame, bound_type=Float):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.lo = model.Property(f"{item} has {bound_type:lo}")
    item.hi = model.Property(f"{item} has {Float:hi}")
    item.cost = model.Property(f"{item} has {Float:cost}")
    item.qty = model.Property(f"{item} has {Float:qty}")
    model.con.register("item_frame", frame)
    model.con.execute("INSERT INTO item (id, lo, hi, cost) SELECT id, lo, hi, cost FROM item_frame")
    model.con.unregister("item_frame")
    return item


def test_each_instance_takes_its_own_bounds_from_data(model):
    frame = pd.DataFrame({"id": [1, 2, 3, 4], "lo": [1.5, -2.0, 0.25, 3.0], "hi": [4.0, 7.5, 9.0, 3.0],
                          "cost": [2.0, -1.0, 0.5, -3.0]})
    item = _items(model, frame)
    problem = Problem(model)
    problem.solve_for(item.qty, lower=item.lo, upper=item.hi)
    problem.minimize(vsum(item.cost * item.qty))
    problem.solve()
    # Each column is alone in the objective: the optimum sits on the lower bound for a positive cost, else the upper.
    expected = {row.id: (row.lo if row.cost > 0 else row.hi) for row in frame.itertuples()}
    stored = dict(model.con.execute("SELECT id, qty FROM item").fetchall())
    assert stored == pytest.approx(expected)
    assert problem.solve_info().objective_value == pytest.approx(sum(frame.cost * pd.Series(expected.values())))


def test_a_missing_upper_bound_leaves_the_instance_unbounded(model):
    frame = pd.DataFrame({"id": [1, 2], "lo": [0.0, 0.0], "hi": [5.0, None], "cost": [-1.0, -1.0]})
    item = _items(model, frame)
    problem = Problem(model)
    problem.solve_for(item.qty, lower=item.lo, upper=item.hi)
    problem.minimize(vsum(item.cost * item.qty))
    problem.solve()
    assert problem.solve_info().termination_status in ("DUAL_INFEASIBLE", "UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED")


def test_a_bound_that_is_no_number_is_refused_with_its_text(model):
    frame = pd.DataFrame({"id": [1, 2], "lo": ["0", "plenty"], "hi": [5.0, 5.0], "cost": [1.0, 1.0]})
    item = _items(model, frame, bound_type=String)
    problem = Problem(model)
    problem.solve_for(item.qty, lower=item.lo, upper=item.hi)
    problem.minimize(vsum(item.cost * item.qty))
    with pytest.raises(Exception, match=r"the lower bound of instance 2 is not a number: 'plenty'"):
        problem.solve()
