"""Solving through the engine: optima against highspy and brute force, statuses, conflicts, several solutions,
the write-back into member columns and result tables, and the model faults the engine refuses."""

import itertools
import warnings

import duckdb
import highspy
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import avg as vavg, max as vmax, sum as vsum
from veldra_duckdb.reasoners.prescriptive import (
    Problem,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from veldra_duckdb.types import Float, Integer

from .conftest import assignment_concepts


def highspy_transport(supply, demand, routes):
    """The same transport LP solved by highspy directly: (objective, supply duals, demand duals)."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    n = len(routes)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = n, len(supply) + len(demand)
    lp.col_cost_ = routes["cost"].to_numpy(float)
    lp.col_lower_ = np.zeros(n)
    lp.col_upper_ = np.full(n, highspy.kHighsInf)
    lp.row_lower_ = np.concatenate([np.full(len(supply), -highspy.kHighsInf), demand])
    lp.row_upper_ = np.concatenate([supply, np.full(len(demand), highspy.kHighsInf)])
    starts, index = [], []
    for j, (src, dst) in enumerate(zip(routes["src"], routes["dst"])):
        starts.append(len(index))
        index += [src - 1, len(supply) + dst - 1]
    starts.append(len(index))
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.array(starts)
    lp.a_matrix_.index_ = np.array(index)
    lp.a_matrix_.value_ = np.ones(len(index))
    h.passModel(lp)
    h.run()
    return h.getInfo().objective_function_value


def declare_transport(model, transport):
    supplier, customer, route, _ = transport
    problem = Problem(model)
    flow = problem.solve_for(route.flow, lower=0)
    problem.satisfy(vsum(route.flow).where(route.src == supplier.id) <= supplier.supply, name="supply_cap",
                    keyed_by={"supplier": Integer})
    problem.satisfy(vsum(route.flow).where(route.dst == customer.id) >= customer.demand, name="demand_met",
                    keyed_by={"customer": Integer})
    problem.minimize(vsum(route.cost * route.flow))
    return problem, flow


def test_transport_lp_optimum_flows_and_shadow_prices(model, transport):
    supply, demand, routes = transport[3]
    problem, flow = declare_transport(model, transport)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL" and info.is_proven_optimal
    assert info.objective_value == pytest.approx(highspy_transport(supply, demand, routes), rel=1e-9)
    # The flows are written back into Route.flow: they meet every row and cost the objective.
    flows = model.con.execute("SELECT id, src, dst, cost, flow FROM route ORDER BY id").df()
    assert flows["flow"].notna().all() and (flows["flow"] >= -1e-9).all()
    assert (flows.groupby("src")["flow"].sum().to_numpy() <= supply + 1e-6).all()
    assert (flows.groupby("dst")["flow"].sum().to_numpy() >= demand - 1e-6).all()
    assert (flows["cost"] * flows["flow"]).sum() == pytest.approx(info.objective_value)
    assert flow.solved_values == {str(i): pytest.approx(v) for i, v in zip(flows["id"], flows["flow"])}
    # Strong duality: the shadow prices price the right-hand sides at the optimum.
    caps = dict(model.con.execute("SELECT supplier, shadow_price FROM supply_cap").fetchall())
    needs = dict(model.con.execute("SELECT customer, shadow_price FROM demand_met").fetchall())
    assert sorted(caps) == [1, 2, 3, 4] and sorted(needs) == [1, 2, 3, 4, 5]
    dual_objective = sum(caps[i + 1] * supply[i] for i in range(4)) + sum(needs[i + 1] * demand[i] for i in range(5))
    assert dual_objective == pytest.approx(info.objective_value, rel=1e-7)
    # The variable's result table: one row per route with its basis status.
    statuses = model.con.execute("SELECT DISTINCT termination_status FROM temp.main.variable_1").fetchall()
    assert statuses == [("OPTIMAL",)]
    assert model.con.execute("SELECT count(*) FROM temp.main.vesk_sol_variable_1").fetchone()[0] == len(routes)


@pytest.fixture
def assignment(model):
    rng = np.random.default_rng(3)
    costs = rng.integers(1, 30, (4, 4)).astype(float)
    pair, worker, task = assignment_concepts(model)
    frame = pd.DataFrame([(w * 4 + t + 1, w + 1, t + 1, costs[w, t]) for w in range(4) for t in range(4)],
                         columns=["id", "worker", "task", "cost"])
    data = model.data(frame)
    model.define(pair.new(id=data.id, worker=data.worker, task=data.task, cost=data.cost))
    ids = model.data(pd.DataFrame({"id": [1, 2, 3, 4]}))
    model.define(worker.new(id=ids.id), task.new(id=ids.id))
    problem = Problem(model)
    chosen = problem.solve_for(pair.chosen, type="bin")
    problem.satisfy(vsum(pair.chosen).per(worker).where(pair.worker == worker.id) == 1, name="one_task",
                    keyed_by={"worker": Integer})
    problem.satisfy(vsum(pair.chosen).per(task).where(pair.task == task.id) == 1, name="one_worker",
                    keyed_by={"task": Integer})
    problem.minimize(vsum(pair.cost * pair.chosen))
    best = sorted(sum(costs[w, p[w]] for w in range(4)) for p in itertools.permutations(range(4)))
    return problem, chosen, best


def test_assignment_mip_matches_brute_force(model, assignment):
    problem, chosen, best = assignment
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(best[0])
    assert info.relative_gap is not None
    rows = model.con.execute("SELECT worker, task, chosen FROM pair WHERE chosen = 1 ORDER BY worker").fetchall()
    assert [w for w, _, _ in rows] == [1, 2, 3, 4] and sorted(t for _, t, _ in rows) == [1, 2, 3, 4]
    assert set(chosen.solved_values.values()) == {0.0, 1.0}


def test_several_solutions_come_best_first(model, assignment):
    problem, chosen, best = assignment
    problem.solve(solution_limit=3)
    info = problem.solve_info()
    assert info.termination_status == "SOLUTION_LIMIT" and info.num_points == 3
    assert info.proven_optimal and not info.is_proven_optimal
    totals = model.con.execute(
        "SELECT s.sol_index, sum(s.val * p.cost) FROM temp.main.vesk_sol_variable_1 s "
        "JOIN pair p ON CAST(p.id AS VARCHAR) = s.key_id GROUP BY s.sol_index ORDER BY s.sol_index").fetchall()
    assert [t for _, t in totals] == pytest.approx(best[:3])


def test_infeasible_with_conflict_then_a_feasible_solve_then_reset(model, transport):
    supplier, customer, route, _ = transport
    problem = Problem(model)
    flow = problem.solve_for(route.flow, lower=0, upper=1)
    problem.satisfy(vsum(route.flow) >= 10, name="much")
    problem.satisfy(vsum(route.flow).where(route.src == 1) <= 100, name="loose")
    problem.minimize(vsum(route.cost * route.flow))
    problem.solve(conflict=True)
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    before = model.con.execute("SELECT count(*) FROM route WHERE flow IS NOT NULL").fetchone()[0]
    assert before == 20
    # Tighten the bound through the data: the next solve is infeasible and resets the written values.
    problem.satisfy(vsum(route.flow) <= 5, name="little")
    problem.solve(conflict=True)
    info = problem.solve_info()
    assert info.termination_status == "INFEASIBLE" and info.objective_value is None
    assert info.conflict and info.conflict_status == "CONFLICT_FOUND"
    assert flow.solved_values == {}
    assert model.con.execute("SELECT count(*) FROM route WHERE flow IS NOT NULL").fetchone()[0] == 0
    conflicts = dict(model.con.execute(
        "SELECT 'much', in_conflict FROM much UNION ALL SELECT 'little', in_conflict FROM little "
        "UNION ALL SELECT 'loose', in_conflict FROM loose").fetchall())
    assert conflicts == {"much": 1, "little": 1, "loose": None}
    # No dual exists for an infeasible problem: the shadow price stays NULL rather than ending the solve.
    assert model.con.execute("SELECT shadow_price FROM much").fetchall() == [(None,)]


def test_unbounded_is_a_status(model, transport):
    route = transport[2]
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0)
    problem.maximize(vsum(route.flow))
    problem.solve()
    assert problem.termination_status() == "UNBOUNDED"
    assert problem.solve_info().objective_value is None
    assert model.con.execute("SELECT count(*) FROM route WHERE flow IS NOT NULL").fetchone()[0] == 0


@pytest.mark.parametrize(("build", "fragment"), [
    (lambda r: vsum(r.flow * r.flow) <= 4, "multiplies two decision variables"),
    (lambda r: vsum(r.cost / r.flow) <= 4, "divisor"),
    (lambda r: vmax(r.flow) <= 4, r"stands inside max\(\.\.\.\)"),
    (lambda r: vavg(r.cost * r.flow) <= 4, r"stands inside avg\(\.\.\.\)"),
])
def test_model_faults_name_the_constraint_and_write_nothing(model, transport, build, fragment):
    route = transport[2]
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0, upper=3)
    problem.satisfy(build(route), name="bad_row")
    with pytest.raises(duckdb.Error, match=f"Constraint 'bad_row'.*{fragment}"):
        problem.solve()
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM route WHERE flow IS NOT NULL").fetchone()[0] == 0
    assert model._writing_solution is False


def test_strict_comparison_over_continuous_terms_is_refused(model, transport):
    route = transport[2]
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0, upper=3)
    problem.satisfy(vsum(route.flow) < 4, name="strict")
    with pytest.raises(duckdb.Error, match="Constraint 'strict': a strict comparison or != needs integer terms"):
        problem.solve()


def test_user_tables_named_like_result_tables_are_left_alone(model, transport):
    route = transport[2]
    model.con.execute("CREATE TABLE variable_1 (note VARCHAR)")
    model.con.execute("INSERT INTO variable_1 VALUES ('mine')")
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0, upper=1)
    problem.minimize(vsum(route.cost * route.flow))
    problem.solve()
    problem.solve()
    database = model.con.execute("SELECT current_database()").fetchone()[0]
    assert model.con.execute(f"SELECT note FROM {database}.main.variable_1").fetchall() == [("mine",)]


def test_a_constraint_may_not_take_over_a_data_table(model, transport):
    route = transport[2]
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0, upper=1)
    with pytest.raises(ValueError, match="the table 'route' already exists and does not belong to a constraint"):
        problem.satisfy(vsum(route.flow) >= 1, name="Route")
    assert problem.constraints == []
    assert model.con.execute("SELECT count(*) FROM route").fetchone()[0] == 20


@pytest.fixture
def slots(model):
    """Three items with an integer level x in [0, 3], a binary switch b and a weight w."""
    item = model.Concept("Slot", identify_by={"id": Integer})
    item.w = model.Property(f"{item} has {Float:w}")
    item.x = model.Property(f"{item} has {Integer:x}")
    item.b = model.Property(f"{item} has {Integer:b}")
    data = model.data(pd.DataFrame({"id": [1, 2, 3], "w": [3.0, -1.0, 2.0]}))
    model.define(item.new(id=data.id, w=data.w))
    return item


def _brute_force(weights, keep):
    """Best sum(w * x) - sum(b) over x in [0, 3]^3, b in {0, 1}^3 that `keep(x, b)` accepts."""
    best = None
    for x in itertools.product(range(4), repeat=3):
        for b in itertools.product(range(2), repeat=3):
            if keep(x, b):
                value = sum(w * v for w, v in zip(weights, x)) - sum(b)
                best = value if best is None else max(best, value)
    return best


@pytest.mark.parametrize(("build", "keep"), [
    (lambda s, p: p.satisfy(all_different(s.x)), lambda x, b: len(set(x)) == 3),
    (lambda s, p: p.satisfy(implies(s.b == 0, s.x <= 1)), lambda x, b: all(bi == 1 or xi <= 1 for xi, bi in zip(x, b))),
    (lambda s, p: (p.satisfy(implies(s.b == 1, s.x != 3)), p.satisfy(vsum(s.b) >= 2)),
     lambda x, b: all(bi == 0 or xi != 3 for xi, bi in zip(x, b)) and sum(b) >= 2),
    (lambda s, p: p.satisfy(special_ordered_set_type_1(s.x)), lambda x, b: sum(1 for v in x if v) <= 1),
    (lambda s, p: p.satisfy(special_ordered_set_type_2(s.x)),
     lambda x, b: sum(1 for v in x if v) <= 2 and not (x[0] and x[2])),
])
def test_rewritten_constraints_match_brute_force(model, slots, build, keep):
    problem = Problem(model)
    problem.solve_for(slots.x, type="int", lower=0, upper=3)
    problem.solve_for(slots.b, type="bin")
    build(slots, problem)
    problem.maximize(vsum(slots.w * slots.x) - vsum(slots.b))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(_brute_force([3.0, -1.0, 2.0], keep))
    x = [v for (v,) in model.con.execute("SELECT x FROM slot ORDER BY id").fetchall()]
    b = [v for (v,) in model.con.execute("SELECT b FROM slot ORDER BY id").fetchall()]
    assert keep(x, b)


def test_set_constraints_need_a_decision_variable(model, slots):
    problem = Problem(model)
    problem.solve_for(slots.x, type="int", lower=0, upper=3)
    problem.satisfy(special_ordered_set_type_1(slots.w), name="sos_on_data")
    with pytest.raises(duckdb.Error, match=r"Constraint 'sos_on_data': sos1\(\.\.\.\) takes one decision variable"):
        problem.solve()


def test_reports_and_verify_after_a_solve(model, transport, capsys):
    supplier, customer, route, _ = transport
    problem = Problem(model)
    with pytest.raises(ValueError, match=r"^No solve results available\. Call solve\(\) first\.$"):
        problem.solve_info()
    assert problem.termination_status() == "UNDEFINED"
    problem.solve_for(route.flow, lower=0, upper=2)
    holds = model.require(route.flow <= 2, name="flow_small")
    fails = model.require(route.flow <= 1, name="flow_tiny")
    problem.satisfy(holds)
    problem.satisfy(vsum(route.flow) >= 30, name="enough")
    problem.minimize(vsum(route.cost * route.flow))
    model._requirements = [entry for entry in model._requirements if entry[0] != "flow_tiny"]
    problem.solve()
    assert (problem.num_variables(), problem.num_constraints()) == (1, 2)
    assert (problem.num_min_objectives(), problem.num_max_objectives()) == (1, 0)
    problem.display()
    assert capsys.readouterr().out == "Problem: 1 variables, 2 constraints\n"
    problem.verify()
    problem.verify(holds)
    with pytest.raises(ValueError, match="^Requirement 'flow_tiny' violated$"):
        problem.verify(holds, fails)
    assert capsys.readouterr().out.startswith("VIOLATED REQUIREMENT: flow_tiny condition:")


def test_a_lookup_becomes_a_filter_of_the_variable(model, transport):
    from veldra_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem

    supplier, customer, route, (supply, demand, routes) = transport
    first = supplier.to_identity(id=1)
    problem = Problem(model)
    flow = problem.solve_for(route.flow, lower=0, upper=100, where=[route.src == first])
    problem.satisfy(vsum(route.flow) >= 10, name="some")
    problem.minimize(vsum(route.cost * route.flow))
    problem.solve()
    text = serialize_prescriptive_problem(problem)
    assert serialize_prescriptive_problem(problem) == text
    assert len(flow.where) == 2 and first.lookup_fields == {}
    assert sorted(int(key) for key in flow.solved_values) == sorted(routes[routes["src"] == 1]["id"])
    cheapest = routes[routes["src"] == 1]["cost"].min()
    assert problem.solve_info().objective_value == pytest.approx(10 * cheapest)


def test_a_time_limit_reaches_the_engine(model, assignment):
    problem, chosen, best = assignment
    problem.solve(time_limit_sec=30)
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(best[0])
    with pytest.raises(duckdb.Error, match="time_limit_sec must be a positive number of seconds"):
        model.con.execute("SELECT * FROM vesk_solve_prescriptive('[18,,,[19,,,][20,,,][21,,,][12,,,]]', false, 1, "
                          "time_limit_sec => -1)").fetchall()


def test_a_convex_quadratic_objective(model):
    target = model.Concept("Target", identify_by={"id": Integer})
    target.t = model.Property(f"{target} has {Float:t}")
    target.x = model.Property(f"{target} has {Float:x}")
    data = model.data(pd.DataFrame({"id": [1, 2, 3], "t": [1.0, 2.0, 3.0]}))
    model.define(target.new(id=data.id, t=data.t))
    problem = Problem(model)
    problem.solve_for(target.x)
    problem.satisfy(vsum(target.x) == 3, name="total")
    # sum((x - t)^2) up to its constant, with sum(x) = 3: x = t - 1 by the Lagrange conditions.
    problem.minimize(vsum(target.x * target.x - 2 * target.t * target.x))
    problem.solve()
    assert problem.termination_status() == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(-11.0, abs=1e-6)
    values = [v for (v,) in model.con.execute("SELECT x FROM target ORDER BY id").fetchall()]
    assert values == pytest.approx([0.0, 1.0, 2.0], abs=1e-5)


def test_a_product_of_variables_is_refused_with_integer_variables(model, slots):
    problem = Problem(model)
    problem.solve_for(slots.x, type="int", lower=0, upper=3)
    problem.minimize(vsum(slots.x * slots.x))
    with pytest.raises(duckdb.Error, match="Objective: a product of variables is only solved over continuous"):
        problem.solve()


@pytest.mark.parametrize("change", [
    "UPDATE route SET cost = cost + (id % 3)",
    "UPDATE supplier SET supply = supply * 1.5",
    "UPDATE customer SET demand = demand * 0.5 WHERE id % 2 = 0",
])
def test_a_second_solve_reads_the_changed_data_without_declaring_again(model, transport, change):
    supply, demand, routes = transport[3]
    problem, flow = declare_transport(model, transport)
    problem.solve()
    model.con.execute(change)
    statements = []
    execute = model.con.execute

    def recording(sql, *args, **kwargs):
        statements.append(str(sql))
        return execute(sql, *args, **kwargs)

    model.con.execute = recording
    try:
        problem.solve()
    finally:
        del model.con.execute
    supply = np.array([row[0] for row in model.con.execute("SELECT supply FROM supplier ORDER BY id").fetchall()])
    demand = np.array([row[0] for row in model.con.execute("SELECT demand FROM customer ORDER BY id").fetchall()])
    routes = model.con.execute("SELECT id, src, dst, cost FROM route ORDER BY id").df()
    assert problem.solve_info().objective_value == pytest.approx(highspy_transport(supply, demand, routes), rel=1e-9)
    flows = dict(model.con.execute("SELECT id, flow FROM route").fetchall())
    assert flow.solved_values == {str(key): pytest.approx(value) for key, value in flows.items()}
    # Nothing was declared since the first solve: no table is created or altered for the constraints and
    # the engine's catalog is not rebuilt.
    texts = [" ".join(text.split()).upper() for text in statements]
    assert not [text for text in texts if text.startswith(("CREATE TABLE", "ALTER TABLE", "DROP TABLE"))]
    assert not [text for text in texts if "VESK_CLEAR_CATALOG" in text or "VESK_REGISTER_CONCEPT" in text]


@pytest.mark.parametrize("missing, empty", [
    ("UPDATE supplier SET supply = NULL; UPDATE customer SET demand = NULL",
     {"supply_cap": "Supplier.supply", "demand_met": "Customer.demand"}),
    ("UPDATE customer SET demand = NULL", {"demand_met": "Customer.demand"}),
    ("UPDATE customer SET demand = NULL WHERE id = 2", {}),
], ids=["every value missing", "the demands missing", "one demand missing"])
def test_a_solve_warns_of_each_constraint_that_keeps_no_rows(model, transport, missing, empty):
    """A row whose data is missing states nothing: a constraint with no row left constrains nothing. The solve still
    returns (here at highspy's optimum without the constraints that kept no rows) and names each such constraint with
    the members whose values are missing."""
    model.con.execute(missing)
    problem, _ = declare_transport(model, transport)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        problem.solve()
    told = [str(w.message) for w in caught if "keeps no rows" in str(w.message)]
    assert len(told) == len(empty), told
    for (name, member), text in zip(empty.items(), told):
        assert text.startswith(f"Problem.solve(): the constraint {name!r} keeps no rows")
        assert f"every value of {member} is missing" in text
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    if "demand_met" in empty:
        assert info.objective_value == pytest.approx(0.0)  # no demand is stated: no flow is asked for
    else:  # a missing demand drops that customer's row only: it asks for nothing
        supply, demand, routes = (model.con.execute(sql).df() for sql in (
            "SELECT supply FROM supplier ORDER BY id", "SELECT coalesce(demand, 0) AS demand FROM customer ORDER BY id",
            "SELECT id, src, dst, cost FROM route ORDER BY id"))
        expected = highspy_transport(supply["supply"].to_numpy(), demand["demand"].to_numpy(), routes)
        assert info.objective_value == pytest.approx(expected, rel=1e-9)
