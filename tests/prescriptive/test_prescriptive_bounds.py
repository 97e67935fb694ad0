"""Variables read from data: each instance's own bounds, a missing bound, data that is no number, and
instances that a filter joins several times."""

import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String


def _items(model, frame, bound_type=Float, upper_type=Float):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.lo = model.Property(f"{item} has {bound_type:lo}")
    item.hi = model.Property(f"{item} has {upper_type:hi}")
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


def test_an_instance_that_a_filter_joins_several_times_is_one_column(model):
    frame = pd.DataFrame({"id": [1, 2, 3], "lo": [1.0, 2.0, 4.0], "hi": [10.0, 10.0, 10.0], "cost": [1.0, 1.0, 1.0]})
    item = _items(model, frame)
    tag = model.Concept("Tag", identify_by={"id": Integer})
    tag.item_id = model.Property(f"{tag} has {Integer:item_id}")
    model.con.execute("INSERT INTO tag (id, item_id) VALUES (1, 1), (2, 1), (3, 1), (4, 3)")
    problem = Problem(model)
    problem.solve_for(item.qty, lower=item.lo, upper=item.hi, where=[tag.item_id == item.id])
    problem.minimize(vsum(item.cost * item.qty))
    problem.solve()
    # Items 1 (three tags) and 3 (one tag) are instances, each at its lower bound; item 2 has no tag.
    assert problem.solve_info().objective_value == pytest.approx(5.0)
    assert dict(model.con.execute("SELECT id, qty FROM item").fetchall()) == {1: 1.0, 2: None, 3: 4.0}


# (lower, upper): a number for every instance, None, or "lo"/"hi" for the member read per instance.
@pytest.mark.parametrize("lower, upper", [
    (0.5, "hi"), ("lo", 6.0), (-1.0, 8.0), (None, "hi"), ("lo", None), (2, "hi"), ("lo", "hi"),
])
def test_bounds_given_as_numbers_and_read_from_data_mix(model, lower, upper):
    frame = pd.DataFrame({"id": [1, 2, 3, 4], "lo": [1.5, -2.0, 0.25, 3.0], "hi": [4.0, 7.5, 9.0, 3.5],
                          "cost": [2.0, -1.0, 0.5, -3.0]})
    item = _items(model, frame)
    members = {"lo": item.lo, "hi": item.hi}
    problem = Problem(model)
    problem.solve_for(item.qty, lower=members.get(lower, lower) if isinstance(lower, str) else lower,
                      upper=members.get(upper, upper) if isinstance(upper, str) else upper)
    problem.minimize(vsum(item.cost * item.qty))
    problem.solve()

    def bound(given, row, missing):
        if given is None:
            return missing
        return getattr(row, given) if isinstance(given, str) else float(given)

    expected = {}
    for row in frame.itertuples():
        low, high = bound(lower, row, -float("inf")), bound(upper, row, float("inf"))
        expected[row.id] = low if row.cost > 0 else high
    if any(abs(value) == float("inf") for value in expected.values()):
        assert problem.solve_info().termination_status in ("DUAL_INFEASIBLE", "UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED")
        return
    assert dict(model.con.execute("SELECT id, qty FROM item").fetchall()) == pytest.approx(expected)


@pytest.mark.parametrize("lower, upper, which", [(0.0, "hi", "upper"), ("lo", 9.0, "lower"), ("lo", "hi", "upper")])
def test_a_data_bound_that_is_no_number_is_named_beside_a_number_bound(model, lower, upper, which):
    frame = pd.DataFrame({"id": [1, 2], "lo": ["0", "1"], "hi": ["5", "heaps"], "cost": [1.0, 1.0]})
    item = _items(model, frame, bound_type=String, upper_type=String)
    if which == "lower":
        model.con.execute("UPDATE item SET lo = 'lots' WHERE id = 2")
    members = {"lo": item.lo, "hi": item.hi}
    problem = Problem(model)
    problem.solve_for(item.qty, lower=members.get(lower) if isinstance(lower, str) else lower,
                      upper=members.get(upper) if isinstance(upper, str) else upper)
    problem.minimize(vsum(item.cost * item.qty))
    text = "lots" if which == "lower" else "heaps"
    with pytest.raises(Exception, match=rf"the {which} bound of instance 2 is not a number: '{text}'"):
        problem.solve()
