"""Constraints grouped by a member's value: one row per value, as a query over the same aggregate has (the rows
whose value is missing key no row: a row whose data is missing states nothing); the forms with no such meaning
refused by name; set constraints per value; and what a solve says of a concept with no rows."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import Bounds, LinearConstraint, milp

from veldra_duckdb import ForeignKey, count, sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem, all_different
from veldra_duckdb.types import Float, Integer, String

GROUPS = [1, 1, 1, 2, 2, 3, 3, None]


@pytest.fixture
def item(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.grp = model.Property(f"{item} has {Integer:grp}")
    item.cat = model.Property(f"{item} has {Integer:cat}")
    item.v = model.Property(f"{item} has {Float:v}")
    item.x = model.Property(f"{item} has {Float:x}")
    item.n = model.Property(f"{item} has {Integer:n}")
    data = model.data(pd.DataFrame({"id": range(1, 9), "grp": pd.array(GROUPS, dtype="Int64"),
                                    "cat": [1, 2, 1, 2, 1, 1, 2, 2], "v": [1.0, 2, 3, 4, 5, 6, 7, 8]}))
    model.define(item.new(id=data.id, grp=data.grp, cat=data.cat, v=data.v))
    return item


def test_a_group_limit_per_value_has_one_row_per_value_as_the_query_has(model, item):
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    limit = problem.satisfy(vsum(item.x).per(item.grp) <= 1, name="one_per_group")
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    # The best of each group; the item without a group is in none.
    assert problem.solve_info().objective_value == pytest.approx(3 + 5 + 7 + 8)
    groups = model.where(item.grp == item.grp).select(vsum(item.v).per(item.grp)).to_df()
    assert len(model.con.execute(f"SELECT * FROM {limit.table_name}").fetchall()) == len(groups) == 3
    chosen = model.where(item.x > 0.5).select(item.id).to_df()["id"].sort_values().tolist()
    assert chosen == [3, 5, 7, 8]


@pytest.mark.parametrize(("constraint", "fragment"), [
    (lambda i: vsum(i.x).per(i.grp) + vsum(i.x).per(i.cat) <= 1, r"grouped by different values"),
    (lambda i: vsum(i.x).per(i.grp) <= i.v, r"grouped by item\.grp and 'item' is also read outside it"),
], ids=["two groupings", "the group's sum per entity"])
def test_a_grouping_with_no_single_meaning_is_refused(model, item, constraint, fragment):
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.satisfy(constraint(item))
    problem.maximize(vsum(item.x))
    with pytest.raises(Exception, match=fragment):
        problem.solve()
    assert model.con.execute("SELECT count(x) FROM item").fetchone()[0] == 0


def test_a_count_per_value_bounds_the_sum_of_that_value(model, item):
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.satisfy(vsum(item.x).per(item.grp) <= count(item).per(item.grp) * 0.5)
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    # Groups of 3, 2 and 2 items: 1.5, 1 and 1 of their best items; the item without a group is free.
    assert problem.solve_info().objective_value == pytest.approx(3 + 0.5 * 2 + 5 + 7 + 8)


def test_all_different_per_value_makes_one_set_per_value(model, item):
    problem = Problem(model)
    problem.solve_for(item.n, type="int", lower=1, upper=3)
    problem.satisfy(all_different(item.n).per(item.grp))
    problem.maximize(vsum(item.n))
    problem.solve()
    # Sets of 3, 2 and 2 items over the values 1..3; the item without a group is in no set.
    assert problem.solve_info().objective_value == pytest.approx(6 + 5 + 5 + 3)


def test_a_constraint_over_a_concept_with_no_rows_is_told_so(model, item):
    other = model.Concept("Other", identify_by={"id": Integer})
    other.cap = model.Property(f"{other} has {Float:cap}")
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.satisfy(vsum(item.x) <= other.cap, name="capped")
    problem.maximize(vsum(item.x) + vsum(other.cap))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        problem.solve()
    told = [str(w.message) for w in caught if "keeps no rows" in str(w.message)]
    assert len(told) == 1 and "Other has no rows" in told[0] and "missing" not in told[0]
    # The objective's sum over no rows is 0.
    assert problem.solve_info().objective_value == pytest.approx(8.0)


@pytest.mark.parametrize(("per", "keyed_by", "expected"), [
    (lambda i: (i.grp,), {"grp": Integer}, {(1,), (2,), (3,)}),
    (lambda i: (i.grp, i.cat), {"grp": Integer, "cat": Integer}, {(1, 1), (1, 2), (2, 1), (2, 2), (3, 1), (3, 2)}),
], ids=["one value", "two values"])
def test_the_rows_of_a_grouping_by_values_are_written_under_their_values(model, item, per, keyed_by, expected):
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    limit = problem.satisfy(vsum(item.x).per(*per(item)) <= 1, name="group_limit", keyed_by=keyed_by)
    problem.maximize(vsum(item.x))
    problem.solve()
    names = ", ".join(keyed_by)
    rows = model.con.execute(f"SELECT {names}, shadow_price FROM {limit.table_name}").fetchall()
    assert {row[:-1] for row in rows} == expected
    assert problem.solve_info().objective_value == pytest.approx(len(expected) + 1)  # the item 8 has no group


# id, worth, grp, cat, owner; a None is a missing value.
ROWS_WITH_GAPS = [(1, 1.0, "a", 1, 1), (2, 2.0, "a", 1, 1), (3, 3.0, "b", None, 2), (4, 4.0, None, 2, 2),
                  (5, 5.0, "b", 2, None), (6, 6.0, None, None, None)]
ROWS_COMPLETE = [(1, 1.0, "a", 1, 1), (2, 2.0, "a", 1, 1), (3, 3.0, "b", 1, 2), (4, 4.0, "b", 2, 2),
                 (5, 5.0, "b", 2, 1), (6, 6.0, "a", 2, 2)]
FIELDS = {"grp": 2, "cat": 3, "owner": 4}


def _owned_items(model, rows):
    owner = model.Concept("Owner", identify_by={"oid": Integer})
    item = model.Concept("Item", identify_by={"id": Integer})
    item.v = model.Property(f"{item} is worth {Float:v}")
    item.grp = model.Property(f"{item} in {String:grp}")
    item.cat = model.Property(f"{item} of {Integer:cat}")
    item.owner = model.Property(f"{item} owned by {owner}", mapped_to=ForeignKey("owner_id"))
    item.x = model.Property(f"{item} amount {Float:x}")
    model.define(owner.new(oid=1), owner.new(oid=2))
    for key, worth, grp, cat, held_by in rows:
        values = {"grp": grp, "cat": cat, "owner": None if held_by is None else owner.lookup(oid=held_by)}
        model.define(item.new(id=key, v=worth, **{name: value for name, value in values.items() if value is not None}))
    return item


def _grouped_optimum(rows, members):
    """scipy's optimum of max sum(v * x), 0 <= x <= 5, sum(x) <= 1 per value of the members; a row missing one of
    them is in no group."""
    groups: dict = {}
    for index, row in enumerate(rows):
        value = tuple(row[FIELDS[name]] for name in members)
        if all(part is not None for part in value):
            groups.setdefault(value, []).append(index)
    matrix = np.zeros((len(groups), len(rows)))
    for line, indices in enumerate(groups.values()):
        matrix[line, indices] = 1
    worth = np.array([row[1] for row in rows])
    result = milp(-worth, constraints=[LinearConstraint(matrix, -np.inf, 1)], bounds=Bounds(0, 5))
    assert result.status == 0
    return -result.fun, result.x


@pytest.mark.parametrize("rows", [ROWS_WITH_GAPS, ROWS_COMPLETE], ids=["some values missing", "every value given"])
@pytest.mark.parametrize("members", [("grp",), ("owner",), ("grp", "cat")],
                         ids=["a String member", "a ForeignKey member", "two members"])
def test_rows_without_a_group_value_are_in_no_group_and_are_told_of(model, rows, members):
    item = _owned_items(model, rows)
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=5)
    problem.satisfy(vsum(item.x).per(*(getattr(item, name) for name in members)) <= 1, name="group_limit")
    problem.maximize(vsum(item.v * item.x))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        problem.solve()
    told = [str(w.message) for w in caught if "in no group" in str(w.message)]
    left_out = sum(1 for row in rows if any(row[FIELDS[name]] is None for name in members))
    if left_out == 0:
        assert told == []
    else:
        assert len(told) == 1
        assert "'group_limit'" in told[0] and ", ".join(f"Item.{name}" for name in members) in told[0]
        assert f"{left_out} rows of Item" in told[0] and "or filter them out" in told[0]
    optimum, solution = _grouped_optimum(rows, members)
    assert problem.solve_info().objective_value == pytest.approx(optimum)
    read = model.select(item.id, item.x).to_df().sort_values("id")
    assert read["x"].tolist() == pytest.approx(solution.tolist())
