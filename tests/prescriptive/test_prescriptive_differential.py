"""Random problems written from data against scipy's `milp` built row by row from the tables: sums grouped by a
member's value and by a foreign key, counts, minima, maxima and averages of data on either side and in the
objective, requirements under negated filters, sums over concepts with no rows, and solving again after writes by
SQL and new facts. Each solve is checked for its status, its objective and every row of its solution read back by a
query."""

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import Bounds, LinearConstraint, milp

from veldra_duckdb import avg, count, max as vmax, min as vmin, not_, sum as vsum, where
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer

UPPER = 4.0
FAMILIES = ("per_value", "per_two_values", "per_foreign_key", "per_job_and_value", "count_of_slots", "aggregate_of_cost",
            "count_per_job", "cost_per_job", "negated_filter", "negated_isin", "sum_over_make")
AGGREGATES = {"max": (vmax, np.max), "min": (vmin, np.min), "avg": (avg, np.mean)}


def declare(model):
    job = model.Concept("Job", identify_by={"id": Integer})
    job.cap = model.Property(f"{job} has {Float:cap}")
    opt = model.Concept("Opt", identify_by={"id": Integer})
    opt.job = model.Property(f"{opt} has {job:job}")
    for name in ("grp", "cat", "special"):
        setattr(opt, name, model.Property(f"{opt} has {Integer:{name}}"))
    for name in ("cost", "w", "x"):
        setattr(opt, name, model.Property(f"{opt} has {Float:{name}}"))
    slot = model.Concept("Slot", identify_by={"id": Integer})
    make = model.Concept("Make", identify_by={"id": Integer})
    make.q = model.Property(f"{make} has {Float:q}")
    return job, opt, slot, make


def maybe_none(rng, values, rate):
    return [None if rng.random() < rate else value for value in values]


def load(model, concepts, rng):
    job, opt, slot, make = concepts
    jobs = int(rng.integers(2, 4))
    for j in range(1, jobs + 1):
        model.define(job.new(id=j, cap=float(rng.integers(1, 4))))
    n = int(rng.integers(5, 9))
    frame = pd.DataFrame({
        "id": range(1, n + 1), "job": rng.integers(1, jobs + 1, n),
        "grp": pd.array(maybe_none(rng, rng.integers(1, 4, n).tolist(), 0.15), dtype="Int64"),
        "cat": rng.integers(1, 3, n), "special": pd.array(maybe_none(rng, rng.integers(0, 2, n).tolist(), 0.15),
                                                          dtype="Int64"),
        "cost": rng.integers(1, 10, n).astype(float), "w": rng.integers(1, 4, n).astype(float)})
    data = model.data(frame)
    model.define(opt.new(id=data.id, job=data.job, grp=data.grp, cat=data.cat, special=data.special, cost=data.cost,
                         w=data.w))
    for s in range(1, int(rng.integers(0, 4)) + 1):  # no slot at all now and then
        model.define(slot.new(id=s))
    for k in range(1, int(rng.integers(0, 3)) + 1):  # and no Make row either
        model.define(make.new(id=k, q=float(rng.integers(1, 3))))


def state_problem(model, concepts, plan):
    """The problem of `plan` through the library: {family: parameters} and the objective's extra term."""
    job, opt, slot, make = concepts
    problem = Problem(model)
    problem.solve_for(opt.x, lower=0, upper=UPPER)
    for family, value in plan["families"].items():
        if family == "per_value":
            problem.satisfy(vsum(opt.x).per(opt.grp) <= value)
        elif family == "per_two_values":
            problem.satisfy(vsum(opt.x).per(opt.grp, opt.cat) <= value)
        elif family == "per_foreign_key":
            problem.satisfy(vsum(opt.x).per(opt.job) <= value)
        elif family == "per_job_and_value":
            problem.satisfy(where(opt.job == job).require(vsum(opt.x).per(job, opt.cat) <= job.cap * value))
        elif family == "count_of_slots":
            problem.satisfy(vsum(opt.w * opt.x) <= count(slot) * value)
        elif family == "aggregate_of_cost":
            name, scale = value
            problem.satisfy(vsum(opt.x) <= AGGREGATES[name][0](opt.cost) * scale)
        elif family == "count_per_job":
            problem.satisfy(where(opt.job == job).require(
                vsum(opt.x).per(job) <= count(opt).per(job).where(opt.job == job) * value))
        elif family == "cost_per_job":
            name, scale = value
            aggregate = vsum if name == "sum" else AGGREGATES[name][0]
            problem.satisfy(where(opt.job == job).require(vsum(opt.x).per(job) <= aggregate(opt.cost).per(job) * scale))
        elif family == "negated_filter":
            problem.satisfy(where(not_(opt.special == 1)).require(opt.x <= value))
        elif family == "negated_isin":
            ids, bound = value
            problem.satisfy(where(not_(opt.id.isin(ids))).require(opt.x <= bound))
        elif family == "sum_over_make":
            problem.satisfy(vsum(opt.x) + vsum(make.q) >= value)
    extra = {"count": count(job), "max": vmax(opt.cost), "none": 0}[plan["objective"]]
    problem.maximize(vsum(opt.cost * opt.x) + extra)
    return problem


def scipy_optimum(con, plan):
    """(status, optimum, rows) of the plan's problem over the tables as they stand, written from the tables."""
    opts = con.execute("SELECT id, job_id AS job, grp, cat, special, cost, w FROM opt ORDER BY id").df()
    caps = dict(con.execute("SELECT id, cap FROM job ORDER BY id").fetchall())
    jobs = list(caps)
    slots = con.execute("SELECT count(*) FROM slot").fetchone()[0]
    made = con.execute("SELECT coalesce(sum(q), 0) FROM make").fetchone()[0]
    n = len(opts)
    rows = []  # (coefficients, lower, upper)

    def groups_of(columns):
        """The rows of each group of values; a row with a value missing is in no group."""
        out: dict = {}
        for index, key in enumerate(map(tuple, opts[columns].astype(object).to_numpy())):
            if not any(pd.isna(part) for part in key):
                out.setdefault(key, []).append(index)
        return out.values()

    def add(members, lower=-np.inf, upper=np.inf, coefficients=None):
        row = np.zeros(n)
        for index in members:
            row[index] = 1.0 if coefficients is None else coefficients[index]
        rows.append((row, lower, upper))

    for family, value in plan["families"].items():
        if family in ("per_value", "per_two_values", "per_foreign_key"):
            columns = {"per_value": ["grp"], "per_two_values": ["grp", "cat"], "per_foreign_key": ["job"]}[family]
            for members in groups_of(columns):
                add(members, upper=value)
        elif family == "per_job_and_value":
            for members in groups_of(["job", "cat"]):
                add(members, upper=caps[opts["job"].iloc[members[0]]] * value)
        elif family == "count_of_slots":
            add(range(n), upper=slots * value, coefficients=opts["w"].fillna(0.0).to_numpy())
        elif family == "aggregate_of_cost":
            name, scale = value
            add(range(n), upper=AGGREGATES[name][1](opts["cost"].to_numpy()) * scale)
        elif family == "count_per_job":
            for j in jobs:
                members = np.flatnonzero(opts["job"].to_numpy() == j)
                add(members, upper=len(members) * value)
        elif family == "cost_per_job":
            name, scale = value
            for j in jobs:
                members = np.flatnonzero(opts["job"].to_numpy() == j)
                costs = opts["cost"].to_numpy()[members]
                if name == "sum":
                    add(members, upper=costs.sum() * scale)
                elif len(members) > 0:  # a maximum over no rows is missing: that row states nothing
                    add(members, upper=AGGREGATES[name][1](costs) * scale)
        elif family == "negated_filter":
            for index in np.flatnonzero((opts["special"] != 1).fillna(True).to_numpy(bool)):
                add([index], upper=value)
        elif family == "negated_isin":
            ids, bound = value
            for index in np.flatnonzero(~opts["id"].isin(ids).to_numpy()):
                add([index], upper=bound)
        elif family == "sum_over_make":
            add(range(n), lower=value - made)
    constant = {"count": float(len(jobs)), "max": float(opts["cost"].max()), "none": 0.0}[plan["objective"]]
    cost = opts["cost"].to_numpy()
    constraints = [LinearConstraint(np.array([row]), lower, upper) for row, lower, upper in rows]
    result = milp(-cost, bounds=Bounds(0, UPPER), constraints=constraints)
    if result.status == 2:
        return "INFEASIBLE", None, rows, opts, constant
    assert result.status == 0
    return "OPTIMAL", -result.fun + constant, rows, opts, constant


def random_plan(rng):
    chosen = rng.choice(len(FAMILIES), size=int(rng.integers(2, 5)), replace=False)
    families = {}
    for index in sorted(chosen):
        family = FAMILIES[index]
        if family == "aggregate_of_cost":
            families[family] = (str(rng.choice(list(AGGREGATES))), float(rng.choice([0.5, 1.0, 2.0])))
        elif family == "cost_per_job":
            families[family] = (str(rng.choice(["sum", *AGGREGATES])), float(rng.choice([0.2, 0.5, 1.0])))
        elif family == "negated_isin":
            families[family] = (rng.choice(np.arange(1, 6), size=2, replace=False).tolist(), 1.0)
        elif family == "sum_over_make":
            families[family] = float(rng.integers(3, 12))
        else:
            families[family] = float(rng.choice([0.5, 1.0, 1.5, 2.0, 3.0]))
    return {"families": families, "objective": str(rng.choice(["count", "max", "none"]))}


def check(model, concepts, problem, plan):
    expected, optimum, rows, opts, constant = scipy_optimum(model.con, plan)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == expected, plan
    if expected != "OPTIMAL":
        return
    assert info.objective_value == pytest.approx(optimum, abs=1e-6), plan
    opt = concepts[1]
    solution = model.where(opt).select(opt.id, opt.x).to_df().sort_values("id")
    assert solution["id"].tolist() == opts["id"].tolist()
    x = solution["x"].to_numpy(float)
    assert np.all(x >= -1e-7) and np.all(x <= UPPER + 1e-7)
    for row, lower, upper in rows:
        assert lower - 1e-6 <= row @ x <= upper + 1e-6, plan
    # The solution read back reaches the optimum.
    assert float(opts["cost"].to_numpy() @ x) + constant == pytest.approx(optimum, abs=1e-6)


@pytest.mark.parametrize("seed", range(14))
def test_random_problems_match_scipy_before_and_after_writes(model, seed):
    rng = np.random.default_rng(seed)
    concepts = declare(model)
    load(model, concepts, rng)
    plan = random_plan(rng)
    problem = state_problem(model, concepts, plan)
    check(model, concepts, problem, plan)
    # Writes by SQL and new facts: the same problem solved again reads the data as it now stands.
    job, opt, slot, make = concepts
    model.con.execute(f"UPDATE opt SET cost = cost + {int(rng.integers(1, 4))} WHERE id % 2 = {seed % 2}")
    model.con.execute(f"UPDATE opt SET grp = {int(rng.integers(1, 4))} WHERE id = 1")
    if rng.random() < 0.5:
        model.con.execute("DELETE FROM make")
    if rng.random() < 0.5:
        model.con.execute("DELETE FROM slot")
    else:
        model.define(slot.new(id=10 + seed))
    model.define(job.new(id=9, cap=1.0))
    model.define(opt.new(id=20, job=9, grp=2, cat=1, special=0, cost=5.0, w=1.0))
    check(model, concepts, problem, plan)


def test_each_family_alone_matches_scipy(model):
    """Every family, once, over one data set: none of them is left to chance."""
    rng = np.random.default_rng(99)
    concepts = declare(model)
    load(model, concepts, rng)
    values = {"aggregate_of_cost": ("max", 0.5), "cost_per_job": ("sum", 0.3), "negated_isin": ([1, 3], 1.0), "sum_over_make": 6.0}
    for family in FAMILIES:
        for objective in ("count", "max"):
            plan = {"families": {family: values.get(family, 1.0)}, "objective": objective}
            check(model, concepts, state_problem(model, concepts, plan), plan)
    for name in AGGREGATES:
        for family in ("aggregate_of_cost", "cost_per_job"):
            plan = {"families": {family: (name, 0.5)}, "objective": "none"}
            check(model, concepts, state_problem(model, concepts, plan), plan)
