"""Decision variables over a member stored in a bridge table: the domain the declaration builds (the pairs rule,
the guard against foreign bridge rows, the inserted rows), its refusals, and solves checked by brute force."""

import itertools

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import linprog

from veldra_duckdb import sum as vsum
from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.reasoners.prescriptive import Problem, SolveRefused
from veldra_duckdb.types import Float, Integer

WAGES = [3.0, 5.0, 7.0]
EFFORTS = [2.0, 1.0, 4.0]


@pytest.fixture
def staff(model):
    """Worker (wage, region) and Task (effort, region), three of each; Worker.share(Task) in the bridge `ledger`."""
    worker = model.Concept("Worker", identify_by={"id": Integer})
    worker.wage = model.Property(f"{worker} has {Float:wage}")
    worker.region = model.Property(f"{worker} has {Integer:region}")
    task = model.Concept("Task", identify_by={"id": Integer})
    task.effort = model.Property(f"{task} has {Float:effort}")
    task.region = model.Property(f"{task} has {Integer:region}")
    worker.share = model.Property(f"{worker} to {task} has {Float:share}",
                                  mapped_to=JoinTable("ledger", "worker_id", "task_id"))
    w = model.data(pd.DataFrame({"id": [1, 2, 3], "wage": WAGES, "region": [1, 1, 2]}))
    model.define(worker.new(id=w.id, wage=w.wage, region=w.region))
    t = model.data(pd.DataFrame({"id": [1, 2, 3], "effort": EFFORTS, "region": [1, 2, 2]}))
    model.define(task.new(id=t.id, effort=t.effort, region=t.region))
    return worker, task


def ledger(model):
    return model.con.execute("SELECT worker_id, task_id, share FROM ledger ORDER BY ALL").fetchall()


def test_the_domain_is_every_pair_and_keeps_existing_values(model, staff):
    worker, task = staff
    model.con.execute("INSERT INTO ledger VALUES (2, 3, 0.5)")
    problem = Problem(model)
    x = problem.solve_for(worker.share(task, Float.ref()), upper=1, name=["w"])
    assert (x.name, x.var_type, x.upper, x.name_keys, x.where) == ("Variable_1", "cont", 1, ["w"], None)
    assert problem.variables == [x] and problem._weighted_binary_var_props == {id(worker.share.prop_obj): True}
    expected = [(w, t, 0.5 if (w, t) == (2, 3) else None) for w in (1, 2, 3) for t in (1, 2, 3)]
    assert ledger(model) == expected
    assert model.con.execute("SELECT count(*) FROM Variable_1_domain_pairs").fetchone()[0] == 9
    domain = x.base_concept
    assert (domain.name, domain.table_name, list(domain.get_identity_scheme())) == (
        "Variable_1_domain", "ledger", ["worker_id", "task_id"])
    assert x.prop_ref.prop_obj.column_name == "share" and x.prop_ref.prop_obj is not worker.share.prop_obj
    with pytest.raises(ValueError, match=r"^Variables already defined for 'share'\. Each weighted-binary property "
                                         r"can only be used once in solve_for\(\)\.$"):
        problem.solve_for(worker.share(task.ref(), Float.ref()))
    # Another problem over the same model takes the same member under its own name and domain.
    other = Problem(model).solve_for(worker.share(task, Float.ref()))
    assert other.name == "Variable_2" and other.base_concept.name == "Variable_2_domain"


def test_where_and_lookups_restrict_the_pairs(model, staff):
    worker, task = staff
    problem = Problem(model)
    x = problem.solve_for(worker.share(task, Float.ref()), where=[worker.region == task.region])
    assert [(w, t) for w, t, _ in ledger(model)] == [(1, 1), (2, 1), (3, 2), (3, 3)]
    assert x.name == "Variable_1"


def test_a_lookup_on_the_source_restricts_it_to_one_entity(model, staff):
    worker, task = staff
    Problem(model).solve_for(worker.lookup(id=3).share(task, Float.ref()))
    assert [(w, t) for w, t, _ in ledger(model)] == [(3, 1), (3, 2), (3, 3)]


def test_bridge_rows_outside_the_pairs_are_refused_until_where_covers_them(model, staff):
    worker, task = staff
    model.con.execute("INSERT INTO ledger VALUES (1, 3, 0.25), (9, 9, NULL)")
    problem = Problem(model)
    with pytest.raises(ValueError) as refused:
        problem.solve_for(worker.share(task, Float.ref()), where=[worker.region == task.region])
    assert str(refused.value) == (
        "solve_for('share') found 2 row(s) already in 'ledger' outside the (source, target) pairs this call asks "
        "for: they would be no decision variables, so the problem's sums over the member would leave them out "
        "whatever values they hold, while queries of the member read them beside the solution.\nEither widen "
        "`where=` so those pairs are part of the problem, or remove them from 'ledger' first. Nothing has been "
        "written.")
    assert ledger(model) == [(1, 3, 0.25), (9, 9, None)]
    assert problem.variables == [] and problem._weighted_binary_var_props == {}
    model.con.execute("DELETE FROM ledger WHERE worker_id = 9")
    x = problem.solve_for(worker.share(task, Float.ref()), where=[worker.region <= task.region])
    assert x.name == "Variable_2"
    assert (1, 3, 0.25) in ledger(model) and len(ledger(model)) == 8 and (3, 1, None) not in ledger(model)


def test_a_bridge_that_refuses_the_insert_is_explained(model):
    worker = model.Concept("Worker", identify_by={"id": Integer})
    task = model.Concept("Task", identify_by={"id": Integer})
    model.con.execute("CREATE TABLE ledger (worker_id BIGINT, task_id BIGINT, share DOUBLE, note VARCHAR NOT NULL, "
                      "PRIMARY KEY (worker_id, task_id))")
    worker.share = model.Property(f"{worker} to {task} has {Float:share}",
                                  mapped_to=JoinTable("ledger", "worker_id", "task_id"))
    ids = model.data(pd.DataFrame({"id": [1, 2]}))
    model.define(worker.new(id=ids.id), task.new(id=ids.id))
    problem = Problem(model)
    with pytest.raises(ValueError) as refused:
        problem.solve_for(worker.share(task, Float.ref()))
    lines = str(refused.value).split("\n")
    assert lines[0] == "solve_for('share') could not add its domain rows to bridge table 'ledger'."
    assert lines[1].startswith("  ConstraintException: ") and "note" in lines[1]
    assert lines[2].startswith("solve_for needs that table to carry a UNIQUE or PRIMARY KEY over (worker_id, "
                               "task_id) -- it upserts on that key")
    assert lines[2].endswith("A table vesk created from JoinTable('ledger', 'worker_id', 'task_id') already has "
                             "that shape. Nothing has been written.")
    assert refused.value.__cause__ is not None
    assert model.con.execute("SELECT count(*) FROM ledger").fetchone()[0] == 0 and problem.variables == []


def test_a_member_without_its_bridge_mapping_is_refused_before_a_name_is_drawn(model, staff):
    worker, task = staff
    worker.share.prop_obj.mapped_to = None
    with pytest.raises(TypeError) as refused:
        Problem(model).solve_for(worker.share(task, Float.ref()))
    assert str(refused.value) == (
        "solve_for received `share(...)`, a weighted-binary property with no JoinTable mapping synced yet -- attach "
        "it to a concept (e.g. `Concept.share = ...`) before calling solve_for on it.")
    assert getattr(model, "_prescriptive_var_seq", None) is None


def test_the_kind_defaults_from_the_value_type_only_on_the_road_itself(model, staff):
    worker, task = staff
    worker.slots = model.Property(f"{worker} to {task} has {Integer:slots}",
                                  mapped_to=JoinTable("slots", "worker_id", "task_id"))
    problem = Problem(model)
    # solve_for takes the kind of a call from the member it calls: an Integer member gives integer variables,
    # so that no continuous solution is rounded on its way into the member.
    assert problem.solve_for(worker.slots(task, Integer.ref())).var_type == "int"
    direct = problem._solve_for_weighted_binary(worker.share, (task, Float.ref()), None, None, None, None, None, True)
    assert direct.var_type == "cont"
    other = Problem(model)
    assert other._solve_for_weighted_binary(worker.slots, (task, Integer.ref()), None, 0, 4, None, None,
                                            True).var_type == "int"
    with pytest.raises(ValueError, match="^Unsupported variable type: real$"):
        other._solve_for_weighted_binary(worker.share, (task, Float.ref()), "real", None, None, None, None, True)


def _cheapest_assignment(pairs):
    """Brute force: the least total wage x effort over the one-to-one assignments that use only `pairs`."""
    best = None
    for order in itertools.permutations(range(3)):
        if all((w + 1, order[w] + 1) in pairs for w in range(3)):
            total = sum(WAGES[w] * EFFORTS[order[w]] for w in range(3))
            best = total if best is None else min(best, total)
    return best


@pytest.mark.parametrize("read", ["domain", "call"])
@pytest.mark.parametrize("where", [None, "not_3_2"])
def test_an_assignment_over_the_bridge_matches_brute_force(model, staff, where, read):
    worker, task = staff
    problem = Problem(model)
    filters = None if where is None else [(worker.id != 3) | (task.id != 2)]
    x = problem.solve_for(worker.share(task, Float.ref()), type="bin", where=filters)
    if read == "domain":
        domain = x.base_concept
        problem.satisfy(vsum(domain.value).per(worker).where(domain.worker_id == worker) == 1, name="one_task",
                        keyed_by={"worker": Integer})
        problem.satisfy(vsum(domain.value).per(task).where(domain.task_id == task) == 1, name="one_worker",
                        keyed_by={"task": Integer})
        problem.minimize(vsum(domain.value * worker.wage * task.effort).where(domain.worker_id == worker,
                                                                              domain.task_id == task))
    else:
        # The member called again on the source concept reads the same column: the same decision variable.
        v = Float.ref()
        problem.satisfy(vsum(v).per(worker).where(worker.share(task, v)) == 1, name="one_task",
                        keyed_by={"worker": Integer})
        problem.satisfy(vsum(v).per(task).where(worker.share(task, v)) == 1, name="one_worker",
                        keyed_by={"task": Integer})
        problem.minimize(vsum(v * worker.wage * task.effort).where(worker.share(task, v)))
    problem.solve()
    pairs = {(w, t) for w, t, _ in ledger(model)}
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_cheapest_assignment(pairs))
    chosen = [(w, t) for w, t, share in ledger(model) if share == 1.0]
    assert sorted(w for w, _ in chosen) == [1, 2, 3] and sorted(t for _, t in chosen) == [1, 2, 3]
    assert sum(WAGES[w - 1] * EFFORTS[t - 1] for w, t in chosen) == pytest.approx(info.objective_value)
    # Instance keys are the composite identity's text, as the write-back compares it.
    assert set(x.solved_values) == {f"{w}_{t}" for w, t in pairs}
    # The member read through the source concept sees the written values.
    v = Float.ref()
    seen = model.where(worker.share(task, v), v == 1).select(worker.id, task.id).to_df()
    assert sorted(map(tuple, seen.to_numpy().tolist())) == sorted(chosen)


def test_a_failing_rule_elsewhere_stops_the_declaration_with_its_error(model, staff):
    worker, task = staff
    model.where(task.id == 1).define(worker.new(id="not a number"))
    problem = Problem(model)
    with pytest.raises(ValueError) as refused:
        problem.solve_for(worker.share(task, Float.ref()))
    lines = str(refused.value).split("\n")
    assert lines[0] == ("solve_for('share') could not build its domain: settling the model's pending rules failed, "
                        "and the failing rule may have nothing to do with this call.")
    assert lines[1].startswith("  ") and "not a number" in lines[1]
    assert lines[-1] == ("The domain table was NOT built, so solving now would optimize over an empty domain and report "
                        "OPTIMAL. Fix the rule above and call solve_for again.")
    assert refused.value.__cause__ is not None
    assert ledger(model) == [] and problem.variables == []


# --- the domain follows the data from solve to solve ----------------------------------------------------------


def covering_optimum(con):
    """The least sum of wage x effort x share over the pairs of one region, 0 <= share <= 1, each task covered
    (its shares sum to at least 1): (status, objective, pairs), the pairs read from the tables by plain SQL."""
    pairs = con.execute("SELECT w.id, t.id, w.wage * t.effort FROM worker AS w JOIN task AS t ON w.region = t.region "
                        "ORDER BY ALL").fetchall()
    tasks = [row[0] for row in con.execute("SELECT id FROM task ORDER BY id").fetchall()]
    if any(all(t != task for _, t, _ in pairs) for task in tasks):
        return "INFEASIBLE", None, pairs
    rows = np.array([[-1.0 if t == task else 0.0 for _, t, _ in pairs] for task in tasks])
    result = linprog([cost for _, _, cost in pairs], A_ub=rows, b_ub=-np.ones(len(tasks)), bounds=[(0, 1)] * len(pairs),
                     method="highs")
    assert result.status == 0
    return "OPTIMAL", result.fun, pairs


def random_write(rng, con, step):
    """One write between solves, by SQL or define: a new worker, a worker or task moving region, a new wage."""
    kind = rng.integers(0, 4)
    region = int(rng.integers(1, 3))
    if kind == 0:
        con.execute("INSERT INTO worker (id, wage, region) VALUES (?, ?, ?)", [10 + step, float(rng.integers(1, 9)),
                                                                              region])
    elif kind == 1:
        con.execute("UPDATE worker SET region = ? WHERE id = (SELECT min(id) FROM worker)", [region])
    elif kind == 2:
        con.execute("UPDATE task SET region = ? WHERE id = ?", [region, int(rng.integers(1, 4))])
    else:
        con.execute("UPDATE worker SET wage = ? WHERE id = (SELECT max(id) FROM worker)", [float(rng.integers(1, 9))])


@pytest.mark.parametrize("seed", range(5))
def test_each_solve_reads_the_pairs_of_the_current_data(model, staff, seed):
    """One problem solved again after random writes: its pairs are those `where=` admits now, as a fresh problem's
    are. A bridge row outside them (one a solve wrote before, one the user wrote) is no instance and keeps its
    value; a row the user deleted comes back. Against scipy over the pairs read from the tables."""
    rng = np.random.default_rng(seed)
    worker, task = staff
    problem = Problem(model)
    share = problem.solve_for(worker.share(task, Float.ref()), lower=0, upper=1, where=[worker.region == task.region])
    v = Float.ref()
    problem.satisfy(vsum(v).per(task).where(worker.share(task, v)) >= 1, name="covered", keyed_by={"task": Integer})
    problem.minimize(vsum(v * worker.wage * task.effort).where(worker.share(task, v)))
    for step in range(5):
        expected, optimum, pairs = covering_optimum(model.con)
        outside = [(w, t, s) for w, t, s in ledger(model) if (w, t) not in {(a, b) for a, b, _ in pairs}]
        problem.solve()
        info = problem.solve_info()
        context = f"seed {seed} step {step}: pairs {pairs}"
        assert info.termination_status == expected, context
        rows = {(w, t): s for w, t, s in ledger(model)}
        assert [(w, t, rows[(w, t)]) for w, t, _ in outside] == outside, context
        if expected == "OPTIMAL":
            assert info.objective_value == pytest.approx(optimum, abs=1e-6), context
            assert set(share.solved_values) == {f"{w}_{t}" for w, t, _ in pairs}, context
            assert sum(rows[(w, t)] * cost for w, t, cost in pairs) == pytest.approx(optimum, abs=1e-6), context
            for task_id in {t for _, t, _ in pairs}:
                assert sum(rows[(w, t)] for w, t, _ in pairs if t == task_id) >= 1 - 1e-6, context
        random_write(rng, model.con, step)
        if step == 1:
            # The user's own rows: one outside the pairs, and one of the pairs taken out.
            model.con.execute("INSERT INTO ledger VALUES (3, 1, 0.75) ON CONFLICT DO UPDATE SET share = 0.75")
            model.con.execute("DELETE FROM ledger WHERE (worker_id, task_id) = (SELECT min((worker_id, task_id)) "
                              "FROM ledger WHERE share IS NOT NULL AND NOT (worker_id = 3 AND task_id = 1))")


def test_a_failed_solve_takes_the_bridge_rows_it_added_out_again(model, staff):
    """A new worker without a wage: the solve that gives its pairs their rows is refused, and writes nothing, those
    rows included; once the wage is set the next solve has them."""
    worker, task = staff
    problem = Problem(model)
    problem.solve_for(worker.share(task, Float.ref()), lower=0, upper=1, where=[worker.region == task.region])
    v = Float.ref()
    problem.satisfy(vsum(v).per(task).where(worker.share(task, v)) >= 1, name="covered", keyed_by={"task": Integer})
    problem.minimize(vsum(v * worker.wage * task.effort).where(worker.share(task, v)))
    problem.solve()
    before = ledger(model)
    model.con.execute("INSERT INTO worker (id, wage, region) VALUES (4, NULL, 2)")
    with pytest.raises(SolveRefused, match=r"worker\.wage \* task\.effort is NULL at the variable instance with "
                                           r"key 4_\d"):
        problem.solve()
    assert ledger(model) == before
    model.con.execute("UPDATE worker SET wage = 0.5 WHERE id = 4")
    problem.solve()
    expected, optimum, pairs = covering_optimum(model.con)
    assert (problem.solve_info().termination_status, problem.solve_info().objective_value) == pytest.approx(
        (expected, optimum))
    assert {(w, t) for w, t, _ in ledger(model)} == {(w, t) for w, t, _ in pairs}
