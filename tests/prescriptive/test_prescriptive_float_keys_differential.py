"""Random problems against scipy's `milp` built row by row from the tables: constraints grouped per a Float member
and per a member naming an entity keyed by Float, whose values hold both 0.0 and -0.0 (one value to SQL, so one
group), over items keyed by Float (-0.0 among them), whose variable is filtered by `where` over data with missing
values; the coefficients of the objective and of the constraints are missing at rows the filter leaves out. Each
solve is checked for its status, its objective, every solved value read back by a query and the keys of the grouped
constraint's rows. Beside them: per-row constraints whose coefficients are missing or numbers at rows the variable
leaves out, items keyed by a composite identity with a -0.0 part read back through the variable, and a variable over
pairs of Float-keyed entities read through either end."""

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import Bounds, LinearConstraint, milp

from veldra_duckdb import ForeignKey
from veldra_duckdb import sum as vsum
from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer

from .test_prescriptive_differential import UPPER, maybe_none

GROUP_KEYS = (0.0, 1.5, -2.0)
FAMILIES = ("per_value", "per_group", "per_item", "summed_c")


def declare(model):
    grp = model.Concept("Grp", identify_by={"g": Float})
    item = model.Concept("Item", identify_by={"k": Float})
    item.grp = model.Property(f"{item} in {Float:grp}")
    item.gref = model.Property(f"{item} in {grp}", mapped_to=ForeignKey("grp_g"))
    for name in ("v", "u", "c", "x"):
        setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
    return grp, item


def item_rows(rng, first_key, n):
    """Rows (k, grp, grp_g, v, u, c): group values drawn with -0.0 beside 0.0 and missing now and then; v missing
    or not positive on the rows the variable's filter leaves out, whose u and c are then often missing too."""
    keys = rng.choice(np.arange(first_key + 1, first_key + 41), size=n, replace=False) / 2.0
    rows = []
    for k, grp, gref in zip(keys, maybe_none(rng, rng.choice([0.0, -0.0, 1.5], n).tolist(), 0.15),
                            maybe_none(rng, rng.choice([0.0, -0.0, *GROUP_KEYS[1:]], n).tolist(), 0.15)):
        instance = rng.random() < 0.7
        v = float(rng.integers(1, 4)) if instance else (None if rng.random() < 0.6 else float(rng.integers(-2, 1)))
        u = None if rng.random() < (0.2 if instance else 0.6) else float(rng.integers(-2, 4))
        c = None if not instance and rng.random() < 0.6 else float(rng.integers(-2, 4))
        rows.append((float(k), grp, gref, v, u, c))
    return rows


def load(model, rng):
    model.con.executemany("INSERT INTO grp (g) VALUES (?)", [(g,) for g in GROUP_KEYS])
    rows = item_rows(rng, 0, int(rng.integers(5, 10)))
    if rng.random() < 0.5:  # an item keyed -0.0: its value is written to its row
        rows[0] = (-0.0, *rows[0][1:])
    model.con.executemany("INSERT INTO item (k, grp, grp_g, v, u, c) VALUES (?, ?, ?, ?, ?, ?)", rows)


def state_problem(model, concepts, plan):
    grp, item = concepts
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER, where=[item.v > 0])
    for family, bound in plan["families"].items():
        if family == "per_value":
            keyed_by = {"gk": Float} if plan["keyed"] else None
            problem.satisfy(vsum(item.v * item.x).per(item.grp) <= bound, name="per_value", keyed_by=keyed_by)
        elif family == "per_group":
            problem.satisfy(vsum(item.x).per(item.gref) <= bound, name="per_group")
        elif family == "per_item":
            problem.satisfy(item.u * item.x <= bound, name="per_item")
        elif family == "summed_c":
            problem.satisfy(vsum(item.c * item.x) <= bound, name="summed_c")
    objective = vsum(item.v * item.x)
    if plan["with_c"]:
        objective = objective + vsum(item.c * item.x)
    problem.maximize(objective)
    return problem


def scipy_optimum(con, plan):
    """(status, optimum, rows, instances) of the plan's problem over the tables as they stand. An instance is an
    item whose v is a positive number; a group is a value of Python floats (0.0 == -0.0), a missing one none."""
    items = con.execute("SELECT k, grp, grp_g, v, u, c FROM item ORDER BY k").df().astype(object)
    items = items.where(pd.notna(items), None)
    instances = [row for row in items.itertuples(index=False) if row.v is not None and row.v > 0]
    n = len(instances)
    rows = []

    def add(coefficients, upper):
        rows.append((np.array(coefficients, dtype=float), upper))

    def grouped(attribute):
        groups: dict = {}
        for index, row in enumerate(instances):
            if getattr(row, attribute) is not None:
                groups.setdefault(float(getattr(row, attribute)), []).append(index)
        return groups.values()

    for family, bound in plan["families"].items():
        if family in ("per_value", "per_group"):
            for members in grouped("grp" if family == "per_value" else "grp_g"):
                add([(instances[i].v if family == "per_value" else 1.0) if i in members else 0.0 for i in range(n)],
                    bound)
        elif family == "per_item":
            for index, row in enumerate(instances):
                if row.u is not None:  # a row whose data is missing states nothing
                    add([row.u if i == index else 0.0 for i in range(n)], bound)
        elif family == "summed_c":
            add([row.c for row in instances], bound)
    objective = np.array([row.v + (row.c if plan["with_c"] else 0.0) for row in instances], dtype=float)
    if n == 0:
        return "OPTIMAL", 0.0, rows, instances
    constraints = [LinearConstraint(np.array([row]), -np.inf, upper) for row, upper in rows]
    result = milp(-objective, bounds=Bounds(0, UPPER), constraints=constraints)
    assert result.status == 0
    return "OPTIMAL", -result.fun, rows, instances


def check(model, concepts, problem, plan):
    expected, optimum, rows, instances = scipy_optimum(model.con, plan)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == expected, plan
    assert info.objective_value == pytest.approx(optimum, abs=1e-6), plan
    grp, item = concepts
    solved = model.where(item).select(item.k, item.x).to_df()
    x_of = dict(zip(solved["k"].astype(float), solved["x"].astype(float)))
    assert len(x_of) == model.con.execute("SELECT count(*) FROM item").fetchone()[0]
    # Every instance's row holds its value (an item keyed -0.0 among them).
    x = np.array([x_of[float(row.k)] for row in instances], dtype=float)
    assert not np.isnan(x).any(), (plan, solved)
    assert np.all(x >= -1e-7) and np.all(x <= UPPER + 1e-7)
    for coefficients, upper in rows:
        assert coefficients @ x <= upper + 1e-6, plan
    # The solution read back reaches the optimum.
    objective = np.array([row.v + (row.c if plan["with_c"] else 0.0) for row in instances], dtype=float)
    assert float(objective @ x) == pytest.approx(optimum, abs=1e-6), plan
    # A grouped constraint's rows are keyed by values that SQL takes apart: 0.0 and -0.0 are one row.
    for name, column in (("per_value", "gk" if plan["keyed"] else "id"), ("per_group", "id")):
        if name in plan["families"]:
            keys = [row[0] for row in model.con.execute(f"SELECT CAST({column} AS DOUBLE) FROM {name}").fetchall()]
            assert len(keys) == len(set(keys)), (name, keys)


def random_plan(rng):
    chosen = rng.choice(len(FAMILIES), size=int(rng.integers(1, 4)), replace=False)
    return {"families": {FAMILIES[i]: float(rng.choice([0.5, 1.0, 2.0, 3.0])) for i in sorted(chosen)},
            "keyed": bool(rng.random() < 0.5), "with_c": bool(rng.random() < 0.5)}


@pytest.mark.parametrize("seed", range(16))
def test_float_groups_and_filtered_instances_match_scipy_before_and_after_writes(model, seed):
    rng = np.random.default_rng(1000 + seed)
    concepts = declare(model)
    load(model, rng)
    plan = random_plan(rng)
    problem = state_problem(model, concepts, plan)
    check(model, concepts, problem, plan)
    # Writes by SQL: zeros change sign, an instance loses its v (and so its place), new items come.
    model.con.execute("UPDATE item SET grp = -grp, grp_g = -grp_g WHERE grp = 0 OR grp_g = 0")
    model.con.execute("UPDATE item SET v = NULL, c = NULL WHERE k = (SELECT max(k) FROM item WHERE v > 0)")
    model.con.executemany("INSERT INTO item (k, grp, grp_g, v, u, c) VALUES (?, ?, ?, ?, ?, ?)",
                          item_rows(rng, 100, 3))
    check(model, concepts, problem, plan)


@pytest.mark.parametrize("family, keyed, bound", [("per_value", False, 2.0), ("per_value", True, 2.0),
                                                   ("per_group", False, 1.0)])
def test_the_groups_of_zero_and_negative_zero_are_one(model, family, keyed, bound):
    """The smallest case of each grouping, against the answer worked by hand: items (0.0, v 1) and (-0.0, v 2) are
    one group, so `sum(v * x) <= 2` (or `sum(x) <= 1`) per group makes the optimum 2, not 1 * 2 + 2 * 4 = 10 (or
    1 + 8 = 9) of two groups of which one meets no term."""
    concepts = declare(model)
    model.con.execute("INSERT INTO grp (g) VALUES (0.0)")
    model.con.executemany("INSERT INTO item (k, grp, grp_g, v) VALUES (?, ?, ?, ?)",
                          [(1.0, 0.0, 0.0, 1.0), (2.0, -0.0, -0.0, 2.0)])
    problem = state_problem(model, concepts, {"families": {family: bound}, "keyed": keyed, "with_c": False})
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(2.0)
    assert model.con.execute(f"SELECT count(*) FROM {family}").fetchone()[0] == 1


def test_data_missing_where_the_variable_is_filtered_out_is_never_read(model):
    """Item 1's v is missing, so `where=[item.v > 0]` leaves it out: it is no instance, and its missing v, c and u
    are read neither by the objective nor by the constraints' terms."""
    concepts = declare(model)
    grp, item = concepts
    model.con.executemany("INSERT INTO item (k, v, u, c) VALUES (?, ?, ?, ?)",
                          [(1.0, None, None, None), (2.0, 2.0, 1.0, 1.0), (3.0, 1.0, 1.0, 1.0)])
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=4, where=[item.v > 0])
    problem.satisfy(vsum(item.x) <= 2, name="cap")
    problem.satisfy(vsum(item.c * item.x) <= 5, name="summed")
    problem.satisfy(item.u * item.x <= 3, name="each")
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(4.0)
    assert model.con.execute("SELECT k, x FROM item ORDER BY k").fetchall() == [(1.0, None), (2.0, 2.0), (3.0, 0.0)]


def per_row_rows(rng, n):
    """Rows (k, v, u) of items for `y <= u * x + 1`: v missing or not positive on the rows the variable's filter
    leaves out, u missing now and then, and always at one left-out row (it multiplies no variable there)."""
    rows = []
    for k in range(1, n + 1):
        instance = rng.random() < 0.6
        v = float(rng.integers(1, 4)) if instance else (None if rng.random() < 0.5 else float(rng.integers(-2, 1)))
        u = None if rng.random() < 0.4 else float(rng.integers(-1, 3))
        rows.append((float(k), v, u))
    rows[0] = (rows[0][0], None, None)
    return rows


def per_row_optimum(rows, sense):
    """(status, optimum) by scipy of the per-row problem over `rows`, written row by row: columns x_k (instances only, where
    v > 0) then y_k (every item). The row of item k is `y_k - u_k * x_k <= 1` (`>=` for sense 'ge'), its x term
    only where x has an instance; an instance whose u is missing has no row (its data states nothing), a left-out
    item's row stands whatever its u holds."""
    instances = [k for k, v, _ in rows if v is not None and v > 0]
    n = len(instances) + len(rows)
    constraints = []
    for position, (k, v, u) in enumerate(rows):
        coefficients = np.zeros(n)
        coefficients[len(instances) + position] = 1.0
        if k in instances:
            if u is None:
                continue
            coefficients[instances.index(k)] = -u
        constraints.append(LinearConstraint(np.array([coefficients]), *((-np.inf, 1.0) if sense == "le" else
                                                                        (1.0, np.inf))))
    # Maximize sum(y) + sum(v * x) for 'le', minimize sum(y) - sum(v * x) for 'ge'; milp minimizes.
    objective = np.zeros(n)
    for position, (k, v, _) in enumerate(rows):
        objective[len(instances) + position] = -1.0 if sense == "le" else 1.0
        if k in instances:
            objective[instances.index(k)] = -v
    result = milp(objective, bounds=Bounds(0, UPPER), constraints=constraints)
    if result.status == 2:
        return "INFEASIBLE", None
    assert result.status == 0
    return "OPTIMAL", -result.fun if sense == "le" else result.fun


@pytest.mark.parametrize("seed, sense", [(seed, sense) for seed in range(8) for sense in ("le", "ge")])
def test_per_row_constraint_with_missing_data_at_left_out_rows_matches_scipy(model, seed, sense):
    """`y <= u * x + 1` (or `>=`) per item, x only where v > 0 and y on every item: at a row x leaves out, u
    multiplies no variable, so the row is `y <= 1` whether u is missing or a number there."""
    rng = np.random.default_rng(2000 + seed)
    item = model.Concept("Item", identify_by={"k": Float})
    for name in ("v", "u", "x", "y"):
        setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
    rows = per_row_rows(rng, int(rng.integers(3, 8)))
    model.con.executemany("INSERT INTO item (k, v, u) VALUES (?, ?, ?)", rows)
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER, where=[item.v > 0])
    problem.solve_for(item.y, lower=0, upper=UPPER)
    if sense == "le":
        problem.satisfy(item.y <= item.u * item.x + 1, name="each")
        problem.maximize(vsum(item.y) + vsum(item.v * item.x))
    else:
        problem.satisfy(item.y >= item.u * item.x + 1, name="each")
        problem.minimize(vsum(item.y) - vsum(item.v * item.x))
    expected, optimum = per_row_optimum(rows, sense)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == expected, rows
    if expected == "OPTIMAL":
        assert info.objective_value == pytest.approx(optimum, abs=1e-6), rows
        # Every left-out item has its row: its y is bound by 1 alone.
        left_out = [k for k, v, _ in rows if v is None or v <= 0]
        got = dict(model.con.execute("SELECT k, y FROM item").fetchall())
        for k in left_out:
            assert (got[k] <= 1.0 + 1e-7) if sense == "le" else (got[k] >= 1.0 - 1e-7), (rows, got)


@pytest.mark.parametrize("u_left_out", [None, 1.0, -3.0])
def test_a_left_out_row_stands_whatever_its_coefficient_holds(model, u_left_out):
    """`u * x >= b` per item, item 2 left out of x with b 1: its row is 0 >= 1 whatever u holds there, so the
    problem is infeasible (the engine reads a missing instance as 0 and keeps the row)."""
    item = model.Concept("Item", identify_by={"k": Float})
    for name in ("v", "u", "b", "x"):
        setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
    model.con.executemany("INSERT INTO item (k, v, u, b) VALUES (?, ?, ?, ?)",
                          [(1.0, 1.0, 1.0, 0.0), (2.0, None, u_left_out, 1.0)])
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=4, where=[item.v > 0])
    problem.satisfy(item.u * item.x >= item.b, name="each")
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    assert problem.solve_info().termination_status == "INFEASIBLE"


@pytest.mark.parametrize("seed", range(8))
def test_composite_keys_with_a_negative_zero_part_read_back_through_the_variable(model, seed):
    """Items keyed (k Float, j Integer), one keyed (-0.0, j): the solution matches scipy's and every instance's
    value is found by every read: its member column, `x.values` joined to the item, the variable's own rows
    through `x.ref()` and `solved_values` under the item table's own id."""
    rng = np.random.default_rng(3000 + seed)
    item = model.Concept("Item", identify_by={"k": Float, "j": Integer})
    for name in ("v", "u", "x"):
        setattr(item, name, model.Property(f"{item} has {Float:{name}}"))
    keys = sorted({(float(k), int(j)) for k, j in zip(rng.integers(1, 5, 8) / 2.0, rng.integers(1, 3, 8))})
    keys[0] = (-0.0, keys[0][1])
    rows = []
    for k, j in keys:
        instance = rng.random() < 0.75 or k == 0
        rows.append((k, j, float(rng.integers(1, 4)) if instance else None,
                     None if rng.random() < 0.2 else float(rng.integers(1, 4))))
    model.con.executemany("INSERT INTO item (k, j, v, u) VALUES (?, ?, ?, ?)", rows)
    cap = float(rng.choice([1.5, 2.5, 4.0]))
    problem = Problem(model)
    x = problem.solve_for(item.x, lower=0, upper=UPPER, where=[item.v > 0])
    problem.satisfy(vsum(item.x) <= cap, name="cap")
    problem.satisfy(item.u * item.x <= 2, name="each")
    problem.maximize(vsum(item.v * item.x))
    problem.solve()
    # scipy, row by row: one cap row over every instance, one row per instance whose u is a number.
    instances = [row for row in rows if row[2] is not None]
    n = len(instances)
    constraints = [LinearConstraint(np.ones((1, n)), -np.inf, cap)]
    constraints += [LinearConstraint(np.array([[row[3] if i == index else 0.0 for i in range(n)]]), -np.inf, 2.0)
                    for index, row in enumerate(instances) if row[3] is not None]
    result = milp(-np.array([row[2] for row in instances]), bounds=Bounds(0, UPPER), constraints=constraints)
    assert result.status == 0
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(-result.fun, abs=1e-6)
    objective = {(row[0], row[1]): row[2] for row in instances}

    def check_read(pairs, what):
        """`pairs`: ((k, j), value) read back; one per instance, keyed as the items are, reaching the optimum."""
        got = {(float(k), int(j)): float(value) for (k, j), value in pairs}
        assert len(got) == len(pairs) == n, (what, pairs)
        assert set(got) == set(objective), (what, pairs)
        assert sum(objective[key] * got[key] for key in got) == pytest.approx(-result.fun, abs=1e-6), what
        assert got[(-0.0, keys[0][1])] == pytest.approx(
            model.con.execute("SELECT x FROM item WHERE k = 0").fetchone()[0]), what

    member = model.con.execute("SELECT k, j, x FROM item WHERE x IS NOT NULL").fetchall()
    check_read([((k, j), value) for k, j, value in member], "member column")
    v = Float.ref()
    read = model.where(x.values(0, v), x.item == item).select(item.k, item.j, v).to_df().values.tolist()
    check_read([((k, j), value) for k, j, value in read], "x.values")
    xr = x.ref()
    through = model.where(xr).select(xr.item.k, xr.item.j, xr.reduced_cost).to_df().values.tolist()
    assert {(float(k), int(j)) for k, j, _ in through} == set(objective) and len(through) == n, through
    ids = dict(model.con.execute("SELECT id, x FROM item WHERE x IS NOT NULL").fetchall())
    assert set(x.solved_values) == set(ids)
    for key, value in x.solved_values.items():
        assert value == pytest.approx(ids[key]), key


@pytest.mark.parametrize("worker_keys, task_keys", [((-0.0, 1.0, 2.0), (1.5, -0.0, 2.5)),
                                                    ((-0.0, 1.0, 2.0), (0.0, 1.5, 2.5)),
                                                    ((0.0, 1.0, 2.0), (1.5, 2.5, -0.0))])
def test_a_variable_over_pairs_of_float_keyed_entities_meets_its_reads_through_either_end(model, worker_keys,
                                                                                          task_keys):
    """A binary share per (worker, task), both keyed by Float with -0.0 among the keys, read through the
    relationship from each end: one task per worker and one worker per task at the least cost, as scipy finds it
    over the 3 x 3 pairs; the pairs table holds every pair's value."""
    wages, efforts = (3.0, 5.0, 7.0), (2.0, 1.0, 4.0)
    worker = model.Concept("Worker", identify_by={"id": Float})
    worker.wage = model.Property(f"{worker} has {Float:wage}")
    task = model.Concept("Task", identify_by={"id": Float})
    task.effort = model.Property(f"{task} has {Float:effort}")
    worker.share = model.Property(f"{worker} to {task} has {Float:share}",
                                  mapped_to=JoinTable("ledger", "worker_id", "task_id"))
    model.con.executemany("INSERT INTO worker (id, wage) VALUES (?, ?)", list(zip(worker_keys, wages)))
    model.con.executemany("INSERT INTO task (id, effort) VALUES (?, ?)", list(zip(task_keys, efforts)))
    problem = Problem(model)
    problem.solve_for(worker.share(task, Float.ref()), type="bin")
    v = Float.ref()
    problem.satisfy(vsum(v).per(worker).where(worker.share(task, v)) == 1, name="one_task")
    problem.satisfy(vsum(v).per(task).where(worker.share(task, v)) == 1, name="one_worker")
    problem.minimize(vsum(v * worker.wage * task.effort).where(worker.share(task, v)))
    problem.solve()
    # scipy: column 3 * w + t is the pair (worker w, task t).
    rows = [LinearConstraint(np.array([[1.0 if i // 3 == w else 0.0 for i in range(9)]]), 1, 1) for w in range(3)]
    rows += [LinearConstraint(np.array([[1.0 if i % 3 == t else 0.0 for i in range(9)]]), 1, 1) for t in range(3)]
    result = milp(np.array([wages[i // 3] * efforts[i % 3] for i in range(9)]), bounds=Bounds(0, 1),
                  constraints=rows, integrality=np.ones(9))
    assert result.status == 0
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(result.fun)
    ledger = model.con.execute("SELECT worker_id, task_id, share FROM ledger").fetchall()
    assert len(ledger) == 9 and all(share is not None for _, _, share in ledger), ledger
    wage_of, effort_of = dict(zip(worker_keys, wages)), dict(zip(task_keys, efforts))
    assert sum(wage_of[w] * effort_of[t] * share for w, t, share in ledger) == pytest.approx(result.fun)
