"""Constraints grouped by a member's value: one row per value, as a query over the same aggregate has (the rows
whose value is missing key no row: a row whose data is missing states nothing); the forms with no such meaning
refused by name; set constraints per value; and what a solve says of a concept with no rows."""

import warnings

import pandas as pd
import pytest

from veldra_duckdb import count, sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem, all_different
from veldra_duckdb.types import Float, Integer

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
