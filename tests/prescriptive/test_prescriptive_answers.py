"""Small classic problems whose answers must equal an independent solve (brute force, highspy, scipy's milp), or be
refused with a message that names the expression at fault: missing data, decision variables read as data, two
variables over one member, requirement wrappers, MIP gaps, NaN and None coefficients, wide all_different sets."""

import itertools

import highspy
import numpy as np
import pandas as pd
import pytest
from scipy.optimize import Bounds, LinearConstraint, milp

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem, all_different, implies
from veldra_duckdb.types import Float, Integer

VALUES = [1.0, 2.0, 3.0, 4.0]


@pytest.fixture
def items(model):
    """Item (id, cap, v, c, k, x) with four rows; `cap` and `c` set per test through `load`."""
    item = model.Concept("Item", identify_by={"id": Integer})
    for name in ("cap", "v", "c", "x"):
        setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
    item.k = model.Property(f"{item} has {Integer:k}")

    def load(cap=(None,) * 4, c=(1.0,) * 4, k=(1, 0, 1, 0)):
        data = model.data(pd.DataFrame({"id": [1, 2, 3, 4], "cap": list(cap), "v": VALUES, "c": list(c),
                                        "k": list(k)}))
        model.define(item.new(id=data.id, cap=data.cap, v=data.v, c=data.c, k=data.k))
        return item

    return load


def milp_max(values, upper, rows=(), sense=-1, integrality=None):
    """max (sense=-1) or min (sense=1) of values . x over 0 <= x <= upper and rows [(coefficients, lo, hi)]."""
    constraints = [LinearConstraint(np.array([r[0]]), r[1], r[2]) for r in rows]
    result = milp(sense * np.array(values, float), bounds=Bounds(0, np.array(upper, float)),
                  constraints=constraints, integrality=integrality)
    assert result.status == 0
    return sense * result.fun


# --- missing and unusable data ---------------------------------------------------------------------------


def test_a_null_in_a_constraint_row_states_nothing(model, items):
    """x <= cap with one cap NULL: that row has no limit (as the model's own requirement reads it), never 0."""
    caps = (3.0, None, 5.0, 1.0)
    item = items(cap=caps)
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=10)
    problem.satisfy(item.x <= item.cap)
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    rows = [([1.0 if j == i else 0.0 for j in range(4)], -np.inf, cap) for i, cap in enumerate(caps) if cap is not None]
    assert problem.solve_info().objective_value == pytest.approx(milp_max(VALUES, [10] * 4, rows))
    # The constraint's table holds the rows that stated something.
    table = problem.constraints[0].table_name
    assert sorted(r[0] for r in model.con.execute(f"SELECT id FROM {table}").fetchall()) == ["1", "3", "4"]


@pytest.mark.parametrize(("cost", "fragment"), [
    ("'nan'::DOUBLE", r"item\.c is NaN.*key 2"),
    ("NULL", r"item\.c is NULL.*key 2"),
    ("'inf'::DOUBLE", r"item\.c is infinite.*key 2"),
])
def test_an_unusable_cost_is_refused_naming_the_member_and_the_row(model, items, cost, fragment):
    item = items()
    model.con.execute(f"UPDATE item SET c = {cost} WHERE id = 2")
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.minimize(vsum(item.c * item.x))
    with pytest.raises(Exception, match=r"Objective.*" + fragment):
        problem.solve()
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM item WHERE x IS NOT NULL").fetchone()[0] == 0


@pytest.mark.parametrize(("make", "fragment"), [
    (lambda item: item.x <= item.v * float("nan"), r"Constraint 'Constraint_1'.*NaN"),
    (lambda item: vsum(item.c * item.x) <= 4, r"Constraint 'Constraint_1'.*item\.c is NULL.*key 2"),
])
def test_an_unusable_constraint_coefficient_is_refused(model, items, make, fragment):
    item = items(c=(1.0, None, 1.0, 1.0))
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.satisfy(make(item))
    problem.maximize(vsum(item.x))
    with pytest.raises(Exception, match=fragment):
        problem.solve()


def test_a_nan_bound_is_refused_naming_the_variable(model, items):
    item = items(cap=(1.0, 1.0, 1.0, 1.0))
    model.con.execute("UPDATE item SET cap = 'nan'::DOUBLE WHERE id = 2")
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=item.cap)
    problem.maximize(vsum(item.x))
    with pytest.raises(Exception, match=r"Variable 'Variable_1': the upper bound of instance 2 is NaN"):
        problem.solve()


# --- decision variables read as data ---------------------------------------------------------------------


@pytest.mark.parametrize("build", [
    lambda p, item: p.minimize(vsum(item.c).where(item.k == 1)),
    lambda p, item: (p.satisfy(vsum(item.c).where(item.k == 1) <= 4), p.maximize(vsum(item.k))),
])
def test_a_variable_inside_a_filter_is_refused(model, items, build):
    item = items(c=(1.0, 2.0, 3.0, 4.0))
    problem = Problem(model)
    problem.solve_for(item.k, type="bin")
    build(problem, item)
    with pytest.raises(Exception, match=r"filter of sum\(\.\.\.\) reads the decision variable item\.k"):
        problem.solve()


def _special(model, items):
    """Special, a subtype of Item holding items 3 and 4, and a problem with a variable over Special.x."""
    item = items()
    special = model.Concept("Special", extends=[item])
    model.define(special.new(id=model.data(pd.DataFrame({"id": [3, 4]})).id))
    problem = Problem(model)
    problem.solve_for(special.x, lower=0, upper=10)
    return item, special, problem


def test_a_variable_on_a_subtype_read_through_its_parent_is_refused(model, items):
    item, special, problem = _special(model, items)
    problem.maximize(vsum(item.v * item.x))
    with pytest.raises(Exception, match=r"reads the member 'x' through the concept Item.*declared on Special"):
        problem.solve()


def test_the_same_read_through_the_subtype_is_the_variable(model, items):
    item, special, problem = _special(model, items)
    problem.maximize(vsum(special.x))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(20)
    assert model.con.execute("SELECT id, x FROM item WHERE x IS NOT NULL ORDER BY id").fetchall() == [(3, 10), (4, 10)]


# --- two variables over one member -----------------------------------------------------------------------


def test_two_variables_over_one_member_are_one_member_to_the_problem(model, items):
    """x over items 1-2 and x over items 3-4: both reach the objective and the constraint."""
    item = items()
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=10, where=[item.id <= 2])
    problem.solve_for(item.x, lower=0, upper=5, where=[item.id > 2])
    problem.satisfy(vsum(item.x) <= 12)
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    expected = milp_max(VALUES, [10, 10, 5, 5], [([1.0] * 4, -np.inf, 12)])
    assert problem.solve_info().objective_value == pytest.approx(expected)
    written = model.con.execute("SELECT v, x FROM item ORDER BY id").fetchall()
    assert sum(v * x for v, x in written) == pytest.approx(expected)
    assert sum(x for _, x in written) <= 12 + 1e-6


def test_two_variables_may_not_share_an_instance(model, items):
    item = items()
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1, where=[item.id <= 3])
    problem.solve_for(item.x, lower=0, upper=1, where=[item.id >= 3])
    problem.maximize(vsum(item.x))
    with pytest.raises(Exception, match=r"instance 3 of Item\.x is already an instance of the variable 'Variable_1'"):
        problem.solve()


# --- requirement wrappers --------------------------------------------------------------------------------


def test_a_requirement_wrapper_over_a_transport_problem(model):
    """where(R.market == M).require(sum(R.flow).per(M) >= M.demand): the filter chooses what each market's sum
    adds up, one row per market."""
    market = model.Concept("Market", identify_by={"id": Integer})
    market.demand = model.Property(f"{market} has {Float:demand}")
    route = model.Concept("Route", identify_by={"id": Integer})
    route.market = model.Property(f"{route} has {Integer:market}")
    route.cost = model.Property(f"{route} has {Float:cost}")
    route.flow = model.Property(f"{route} has {Float:flow}")
    demand, markets, costs = [5.0, 7.0, 2.0], [1, 1, 2, 2, 3, 3], [4.0, 2.0, 3.0, 1.0, 6.0, 5.0]
    data = model.data(pd.DataFrame({"id": [1, 2, 3], "demand": demand}))
    model.define(market.new(id=data.id, demand=data.demand))
    data = model.data(pd.DataFrame({"id": range(1, 7), "market": markets, "cost": costs}))
    model.define(route.new(id=data.id, market=data.market, cost=data.cost))
    problem = Problem(model)
    problem.solve_for(route.flow, lower=0, upper=6)
    problem.satisfy(model.where(route.market == market.id).require(vsum(route.flow).per(market) >= market.demand),
                    name="meet", keyed_by={"market": Integer})
    problem.minimize(vsum(route.cost * route.flow))
    problem.solve()
    rows = [([1.0 if markets[r] == m + 1 else 0.0 for r in range(6)], demand[m], np.inf) for m in range(3)]
    expected = milp_max(costs, [6] * 6, rows, sense=1)
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(expected)
    assert sorted(r[0] for r in model.con.execute("SELECT market FROM meet").fetchall()) == [1, 2, 3]


# --- MIP gaps --------------------------------------------------------------------------------------------


def _knapsack(model, count=60, seed=3):
    """A strongly correlated knapsack, hard enough that the default gap of HiGHS stops short of the optimum."""
    rng = np.random.default_rng(seed)
    weights = rng.integers(1000, 100000, count).astype(float)
    values = weights + 10000
    capacity = float(weights.sum() // 2)
    thing = model.Concept("Thing", identify_by={"id": Integer})
    thing.w = model.Property(f"{thing} has {Float:w}")
    thing.v = model.Property(f"{thing} has {Float:v}")
    thing.take = model.Property(f"{thing} has {Integer:take}")
    data = model.data(pd.DataFrame({"id": range(1, count + 1), "w": weights, "v": values}))
    model.define(thing.new(id=data.id, w=data.w, v=data.v))
    problem = Problem(model)
    problem.solve_for(thing.take, type="bin")
    problem.satisfy(vsum(thing.w * thing.take) <= capacity)
    problem.maximize(vsum(thing.v * thing.take))
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("mip_rel_gap", 0.0)
    h.setOptionValue("mip_abs_gap", 0.0)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = count, 1
    lp.col_cost_, lp.col_lower_, lp.col_upper_ = values, np.zeros(count), np.ones(count)
    lp.row_lower_, lp.row_upper_ = np.array([-highspy.kHighsInf]), np.array([capacity])
    lp.sense_ = highspy.ObjSense.kMaximize
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.arange(count + 1)
    lp.a_matrix_.index_ = np.zeros(count, dtype=np.int32)
    lp.a_matrix_.value_ = weights
    lp.integrality_ = [highspy.HighsVarType.kInteger] * count
    h.passModel(lp)
    h.run()
    return problem, h.getInfo().objective_function_value


def test_a_mip_is_optimal_only_when_proven(model):
    problem, proven = _knapsack(model)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL" and info.is_proven_optimal
    assert info.objective_value == pytest.approx(proven, abs=1e-6)
    assert info.relative_gap <= 1e-9


def test_a_gap_the_caller_sets_is_the_one_used(model):
    problem, proven = _knapsack(model)
    problem.solve(mip_rel_gap=0.05, mip_abs_gap=0)
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert proven * (1 - 0.05) - 1e-6 <= info.objective_value <= proven + 1e-6
    with pytest.raises(ValueError, match=r"^mip_rel_gap must be a finite number of at least 0, got -1\.0$"):
        problem.solve(mip_rel_gap=-1)


# --- all_different ---------------------------------------------------------------------------------------


def _slots(model, count=3):
    job = model.Concept("Job", identify_by={"id": Integer})
    job.w = model.Property(f"{job} has {Float:w}")
    job.slot = model.Property(f"{job} has {Integer:slot}")
    data = model.data(pd.DataFrame({"id": range(1, count + 1), "w": [3.0, 1.0, 2.0][:count]}))
    model.define(job.new(id=data.id, w=data.w))
    return job


def test_an_all_different_bound_beyond_exact_integers_is_refused(model):
    job = _slots(model)
    problem = Problem(model)
    problem.solve_for(job.slot, type="int", lower=0, upper=1e25)
    problem.satisfy(all_different(job.slot), name="distinct")
    problem.minimize(vsum(job.w * job.slot))
    with pytest.raises(Exception, match=r"Constraint 'distinct': all_different needs bounds within"):
        problem.solve()


def _distinct_in_child(upper, time_limit, conn):
    import os
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    os.environ.pop("VESK_DB_PATH", None)  # an in-memory database of its own
    from veldra_duckdb import Model

    model = Model()
    job = _slots(model)
    problem = Problem(model)
    problem.solve_for(job.slot, type="int", lower=0, upper=upper)
    problem.satisfy(all_different(job.slot), name="distinct")
    problem.minimize(vsum(job.w * job.slot))
    try:
        problem.solve(time_limit_sec=time_limit)
    except Exception as error:  # the refusal travels back as text
        conn.send(("refused", str(error), None))
        return
    info = problem.solve_info()
    conn.send((info.termination_status, info.objective_value,
               model.con.execute("SELECT slot FROM job ORDER BY id").fetchall()))


def _distinct_solve(upper):
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    parent, child = context.Pipe()
    process = context.Process(target=_distinct_in_child, args=(upper, 5, child))
    process.start()
    process.join(120)
    assert process.exitcode == 0
    return parent.recv()


@pytest.mark.parametrize("upper", [1e4, 5e4])
def test_all_different_over_a_wide_domain_stays_small(upper):
    """Three variables over [0, upper]: brute force puts the heaviest job at 0; the solve runs in a child under an
    8 GB address-space cap (value binaries over [0, 1e9] passed 3 GB in seconds) and its own time limit."""
    import time

    start = time.monotonic()
    status, objective, slots = _distinct_solve(upper)
    weights = [3.0, 1.0, 2.0]
    best = min(sum(w * s for w, s in zip(weights, chosen)) for chosen in itertools.permutations(range(4), 3))
    assert (status, objective) == ("OPTIMAL", pytest.approx(best))
    assert len({s for (s,) in slots}) == 3
    assert time.monotonic() - start < 60


def test_all_different_over_a_range_too_wide_to_solve_exactly_is_refused():
    status, message, _ = _distinct_solve(1e9)
    assert status == "refused"
    assert "Constraint 'distinct': all_different over Variable_1 needs a range of values no wider than 100000" in message


def test_all_different_per_group_and_filtered(model):
    """Each teacher's classes take different slots (.per), only classes of this term count (.where)."""
    teacher = model.Concept("Teacher", identify_by={"id": Integer})
    lesson = model.Concept("Lesson", identify_by={"id": Integer})
    lesson.teacher = model.Property(f"{lesson} has {Integer:teacher}")
    lesson.term = model.Property(f"{lesson} has {Integer:term}")
    lesson.cost = model.Property(f"{lesson} has {Float:cost}")
    lesson.slot = model.Property(f"{lesson} has {Integer:slot}")
    model.define(teacher.new(id=model.data(pd.DataFrame({"id": [1, 2]})).id))
    frame = pd.DataFrame({"id": range(1, 7), "teacher": [1, 1, 1, 2, 2, 2], "term": [1, 1, 2, 1, 1, 1],
                          "cost": [5.0, 4.0, 3.0, 1.0, 2.0, 6.0]})
    data = model.data(frame)
    model.define(lesson.new(id=data.id, teacher=data.teacher, term=data.term, cost=data.cost))
    problem = Problem(model)
    problem.solve_for(lesson.slot, type="int", lower=1, upper=3)
    problem.satisfy(all_different(lesson.slot).per(teacher).where(lesson.teacher == teacher.id, lesson.term == 1),
                    name="apart")
    problem.minimize(vsum(lesson.cost * lesson.slot))
    problem.solve()
    best = None
    for slots in itertools.product(range(1, 4), repeat=6):
        groups = [[s for s, (t, term) in zip(slots, zip(frame.teacher, frame.term)) if t == g and term == 1]
                  for g in (1, 2)]
        if all(len(set(g)) == len(g) for g in groups):
            total = sum(c * s for c, s in zip(frame.cost, slots))
            best = total if best is None else min(best, total)
    assert problem.solve_info().objective_value == pytest.approx(best)
    slots = dict(model.con.execute("SELECT id, slot FROM lesson").fetchall())
    assert len({slots[1], slots[2]}) == 2 and len({slots[4], slots[5], slots[6]}) == 3


def test_all_different_as_a_model_requirement_is_refused_with_the_road_that_works(model, items):
    item = items()
    with pytest.raises(ValueError, match=r"^all_different\(\.\.\.\) is a constraint of the prescriptive solver, not a "
                                         r"requirement .* pass it to Problem\.satisfy instead"):
        model.where(item.k == 1).require(all_different(item.x))
    assert model._requirements == []


# --- shadow prices, integer members, statuses, messages --------------------------------------------------


@pytest.mark.parametrize("spelling", ["data_left", "variable_left"])
def test_a_shadow_price_means_the_same_for_both_spellings(model, spelling):
    """min cost . x, x >= lo per food: the dual is d objective / d lo, positive, as highspy gives it."""
    food = model.Concept("Food", identify_by={"id": Integer})
    food.lo = model.Property(f"{food} has {Float:lo}")
    food.cost = model.Property(f"{food} has {Float:cost}")
    food.intake = model.Property(f"{food} has {Float:intake}")
    data = model.data(pd.DataFrame({"id": [1, 2], "lo": [2.0, 3.0], "cost": [0.5, 0.25]}))
    model.define(food.new(id=data.id, lo=data.lo, cost=data.cost))
    problem = Problem(model)
    problem.solve_for(food.intake, lower=0)
    row = food.lo <= food.intake if spelling == "data_left" else food.intake >= food.lo
    least = problem.satisfy(row, name="least", keyed_by={"food": Integer})
    problem.minimize(vsum(food.cost * food.intake))
    problem.solve()
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.addVars(2, np.zeros(2), np.full(2, highspy.kHighsInf))
    h.changeColsCost(2, np.array([0, 1], dtype=np.int32), np.array([0.5, 0.25]))
    for i, lo in enumerate([2.0, 3.0]):
        h.addRow(lo, highspy.kHighsInf, 1, np.array([i], dtype=np.int32), np.array([1.0]))
    h.run()
    duals = dict(model.con.execute("SELECT food, shadow_price FROM least").fetchall())
    assert [duals[1], duals[2]] == pytest.approx(list(h.getSolution().row_dual))
    # A query reads the solved prices through a reference of the constraint.
    priced = least.ref()
    queried = model.where(priced).select(priced.food, priced.shadow_price).to_df()
    assert dict(zip(queried["food"], queried["shadow_price"])) == pytest.approx(duals)


def test_a_continuous_variable_over_an_integer_member_is_refused(model, items):
    item = items()
    problem = Problem(model)
    with pytest.raises(ValueError, match=r"'k' holds integers, so a continuous solution such as 2\.5 could not"):
        problem.solve_for(item.k, type="cont")
    assert problem.solve_for(item.k).var_type == "int"


def test_no_solution_has_no_count_of_solutions(model, items):
    item = items()
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=1)
    problem.satisfy(vsum(item.x) >= 10)
    problem.maximize(vsum(item.x))
    problem.solve()
    assert (problem.solve_info().termination_status, problem.solve_info().num_points) == ("INFEASIBLE", None)


@pytest.mark.parametrize(("build", "fragment"), [
    (lambda p, item: (p.solve_for(item.k, type="bin"), p.solve_for(item.x, lower=0, upper=1e30),
                      p.satisfy(implies(item.k == 1, item.x <= 3), name="switch")),
     r"Constraint 'switch'.*big-M.*Variable_2 has the bounds \[0, 1e\+30\]"),
    (lambda p, item: (p.solve_for(item.x, lower=-1, upper=1), p.maximize(vsum(item.x * item.x))),
     r"Objective: its products of variables are not convex \(a maximised objective must be concave\)"),
])
def test_model_faults_name_what_is_at_fault(model, items, build, fragment):
    item = items()
    problem = Problem(model)
    build(problem, item)
    if not problem.objectives:
        problem.maximize(vsum(item.k))
    with pytest.raises(Exception, match=fragment):
        problem.solve()


@pytest.mark.parametrize("name", ["My Item", "It's", 'Say "hi"'])
def test_a_concept_name_with_a_space_or_a_quote(model, name, capsys):
    item = model.Concept(name, identify_by={"id": Integer})
    item.v = model.Property(f"{item} has {Float:v}")
    item.x = model.Property(f"{item} has {Float:x}")
    data = model.data(pd.DataFrame({"id": [1, 2], "v": [1.0, -2.0]}))
    model.define(item.new(id=data.id, v=data.v))
    problem = Problem(model)
    x = problem.solve_for(item.x, lower=0, upper=1)
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(1.0)
    value = Float.ref()
    assert sorted(model.where(x.values(0, value)).select(value).to_df().iloc[:, 0]) == [0.0, 1.0]
    assert "WARNING" not in capsys.readouterr().out


def test_an_implied_row_holds_exactly_in_the_written_solution(model, items):
    """implies(k == 1, x <= 3) over x in [0, 90000]: a binary within the solver's tolerance of 1 must not let x
    pass 3 by that tolerance times the big-M."""
    item = items()
    problem = Problem(model)
    problem.solve_for(item.k, type="bin")
    problem.solve_for(item.x, lower=0, upper=90000)
    problem.satisfy(implies(item.k == 1, item.x <= 3), name="switch")
    problem.maximize(vsum(item.x) + vsum(1e6 * item.k))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(4 * 3 + 4e6)
    written = model.con.execute("SELECT k, x FROM item ORDER BY id").fetchall()
    assert all(k == 1 and x <= 3 for k, x in written), written
