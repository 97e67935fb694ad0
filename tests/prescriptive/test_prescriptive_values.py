"""Reading a solve's values in queries: `X.values(s, v)` binds v to the variable's value in solution s."""

import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.reasoners.prescriptive.prescriptive import ProblemVariableValuesExpression
from veldra_duckdb.types import Float, Integer

COSTS = [4.0, 1.0, 3.0, 2.0, 6.0]


@pytest.fixture
def picked(model):
    """Pick two of five pairs at least cost; three solutions, best first."""
    pair = model.Concept("Pair", identify_by={"id": Integer})
    pair.cost = model.Property(f"{pair} has {Float:cost}")
    pair.chosen = model.Property(f"{pair} has {Integer:chosen}")
    data = model.data(pd.DataFrame({"id": range(1, len(COSTS) + 1), "cost": COSTS}))
    model.define(pair.new(id=data.id, cost=data.cost))
    problem = Problem(model)
    chosen = problem.solve_for(pair.chosen, type="bin")
    problem.satisfy(vsum(pair.chosen) == 2)
    problem.minimize(vsum(pair.cost * pair.chosen))
    problem.solve(solution_limit=3)
    assert problem.solve_info().termination_status == "SOLUTION_LIMIT"
    return pair, chosen


def solution_table(model, index):
    rows = model.con.execute("SELECT CAST(key_id AS BIGINT), val FROM temp.main.vesk_sol_variable_1 "
                             "WHERE sol_index = ? ORDER BY 1", [index]).fetchall()
    return [(key, pytest.approx(value)) for key, value in rows]


@pytest.mark.parametrize("index", [0, 1, 2])
def test_a_bound_value_is_the_solution_s_value_of_each_instance(model, picked, index):
    pair, chosen = picked
    v = Float.ref()
    frame = model.where(chosen.values(index, v), chosen.pair == pair).select(pair.id, v).to_df()
    assert sorted(map(tuple, frame.to_numpy().tolist())) == solution_table(model, index)


def test_a_value_given_is_compared_and_the_solutions_come_best_first(model, picked):
    pair, chosen = picked
    totals = []
    for index in range(3):
        frame = model.where(chosen.values(index, 1.0), chosen.pair == pair).select(pair.id, pair.cost).to_df()
        assert len(frame) == 2
        totals.append(frame["cost"].sum())
    assert totals == sorted(totals) and totals[0] == pytest.approx(sum(sorted(COSTS)[:2]))
    # A solution index with no solution reads nothing.
    assert len(model.where(chosen.values(7, Float.ref())).select(chosen.pair.id).to_df()) == 0


def test_values_of_a_concept_that_is_not_a_decision_variable_are_refused(model, picked):
    pair, _ = picked
    with pytest.raises(Exception, match="reads solved values of \"Pair\", which is not a decision variable"):
        model.where(ProblemVariableValuesExpression(pair, 0, Float.ref())).select(pair.id).to_df()
