"""The write-back of a solve as one unit: constraint rows keyed by their real key values, one column per name; a
refusal writes nothing; a process killed after any statement of the write-back leaves the file before or after."""

import multiprocessing
import os
import re

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String

from .conftest import assignment_concepts

COSTS = {1: [4.0, 1.0, 3.0], 2: [2.0, 0.0, 5.0], 3: [3.0, 2.0, 2.0]}
OTHER_COSTS = {1: [1.0, 4.0, 3.0], 2: [2.0, 5.0, 0.0], 3: [3.0, 2.0, 2.0]}


def _facilities(model):
    """Use(id, link, facility, flow) over Link x Facility; each use may carry at most its facility's cap."""
    link = model.Concept("Link", identify_by={"id": Integer})
    facility = model.Concept("Facility", identify_by={"id": Integer})
    facility.cap = model.Property(f"{facility} has {Float:cap}")
    use = model.Concept("Use", identify_by={"id": Integer})
    use.link = model.Property(f"{use} has {Integer:link}")
    use.facility = model.Property(f"{use} has {Integer:facility}")
    use.gain = model.Property(f"{use} has {Float:gain}")
    use.flow = model.Property(f"{use} has {Float:flow}")
    model.define(link.new(id=model.data(pd.DataFrame({"id": [1, 2]})).id))
    data = model.data(pd.DataFrame({"id": [1, 2], "cap": [3.0, 5.0]}))
    model.define(facility.new(id=data.id, cap=data.cap))
    frame = pd.DataFrame({"id": [1, 2, 3, 4], "link": [1, 1, 2, 2], "facility": [1, 2, 1, 2],
                          "gain": [1.0, 2.0, 3.0, 4.0]})
    data = model.data(frame)
    model.define(use.new(id=data.id, link=data.link, facility=data.facility, gain=data.gain))
    problem = Problem(model)
    problem.solve_for(use.flow, lower=0, upper=10)
    problem.maximize(vsum(use.gain * use.flow))
    return problem, link, facility, use


def test_a_constraint_keyed_by_two_names_stores_both_keys(model):
    problem, link, facility, use = _facilities(model)
    problem.satisfy(vsum(use.flow).per(link, facility).where(use.link == link.id, use.facility == facility.id)
                    <= facility.cap, name="link_open", keyed_by={"link": Integer, "facility": Integer})
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(1 * 3 + 2 * 5 + 3 * 3 + 4 * 5)
    rows = model.con.execute("SELECT link, facility, shadow_price FROM link_open ORDER BY ALL").fetchall()
    gains = {(1, 1): 1.0, (1, 2): 2.0, (2, 1): 3.0, (2, 2): 4.0}
    assert [(l, f) for l, f, _ in rows] == sorted(gains)
    assert [p for _, _, p in rows] == pytest.approx([gains[(l, f)] for l, f, _ in rows])


def test_a_key_that_does_not_fit_its_names_is_refused_and_nothing_is_written(model):
    problem, link, facility, use = _facilities(model)
    problem.satisfy(vsum(use.flow).per(link, facility).where(use.link == link.id, use.facility == facility.id)
                    <= facility.cap, name="link_open", keyed_by={"link": Integer})
    with pytest.raises(ValueError, match=r"^Constraint 'link_open' is keyed by one name, 'link', but its row '\d_\d' "
                                         r"is keyed by 2 values; give keyed_by one name per value\."):
        problem.solve()
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM use WHERE flow IS NOT NULL").fetchone()[0] == 0
    assert model.con.execute("SELECT count(*) FROM link_open").fetchone()[0] == 0


def test_rows_that_leave_the_instances_keep_their_values(model):
    """Only the rows of the current solution are written; the docstring of `solve` says so."""
    problem, link, facility, use = _facilities(model)
    problem.solve()
    assert model.con.execute("SELECT flow FROM use ORDER BY id").fetchall() == [(10,)] * 4
    narrow = Problem(model)
    narrow.solve_for(use.flow, lower=0, upper=1, where=[use.id <= 2])
    narrow.maximize(vsum(use.gain * use.flow))
    narrow.solve()
    assert model.con.execute("SELECT flow FROM use ORDER BY id").fetchall() == [(1,), (1,), (10,), (10,)]


# --- killed during the write-back ------------------------------------------------------------------------


def _assignment(model, costs):
    pair, worker, task = assignment_concepts(model)
    frame = pd.DataFrame([(w * 3 + t + 1, w, t + 1, costs[w][t]) for w in (1, 2, 3) for t in range(3)],
                         columns=["id", "worker", "task", "cost"])
    if model.con.execute("SELECT count(*) FROM pair").fetchone()[0]:
        for row in frame.itertuples():
            model.con.execute("UPDATE pair SET cost = ? WHERE id = ?", [row.cost, row.id])
    else:
        data = model.data(frame)
        model.define(pair.new(id=data.id, worker=data.worker, task=data.task, cost=data.cost))
        ids = model.data(pd.DataFrame({"id": [1, 2, 3]}))
        model.define(worker.new(id=ids.id), task.new(id=ids.id))
    problem = Problem(model)
    problem.solve_for(pair.chosen, type="bin")
    problem.satisfy(vsum(pair.chosen).per(worker).where(pair.worker == worker.id) == 1, name="one_task",
                    keyed_by={"worker": Integer})
    problem.satisfy(vsum(pair.chosen).per(task).where(pair.task == task.id) == 1, name="one_worker",
                    keyed_by={"task": Integer})
    problem.minimize(vsum(pair.cost * pair.chosen))
    return problem


def _solve_in_child(path, costs, kill_after, conn):
    """Solve over the file at `path`; with `kill_after`, end the process at once after that many statements of
    the write-back have run."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    os.environ.pop("VESK_DB_PATH", None)
    from veldra_duckdb import Model
    from veldra_duckdb.proxy import ConnectionProxy
    from veldra_duckdb.reasoners.prescriptive import prescriptive_compiler

    model = Model(db_path=path)
    problem = _assignment(model, costs)
    if kill_after is not None:
        original_write_back, original_execute = prescriptive_compiler.write_back, ConnectionProxy.execute
        count = [0]

        def execute(self, *args, **kwargs):
            result = original_execute(self, *args, **kwargs)
            count[0] += 1
            if count[0] >= kill_after:
                os._exit(9)
            return result

        def write_back(*args):
            ConnectionProxy.execute = execute
            try:
                return original_write_back(*args)
            finally:
                ConnectionProxy.execute = original_execute

        prescriptive_compiler.write_back = write_back
    problem.solve()
    conn.send(problem.solve_info().objective_value)
    model.con.close()


def _run_child(path, costs, kill_after=None):
    context = multiprocessing.get_context("spawn")
    parent, child = context.Pipe()
    process = context.Process(target=_solve_in_child, args=(path, costs, kill_after, child))
    process.start()
    process.join(180)
    return process.exitcode, parent.recv() if parent.poll() else None


def _state(path):
    with duckdb.connect(path, read_only=True) as con:
        return (con.execute("SELECT id, chosen FROM pair ORDER BY id").fetchall(),
                con.execute("SELECT worker, shadow_price IS NULL FROM one_task ORDER BY worker").fetchall(),
                con.execute("SELECT task FROM one_worker ORDER BY task").fetchall())


def test_a_kill_after_any_write_back_statement_leaves_before_or_after(tmp_path):
    path = str(tmp_path / "plan.duckdb")
    assert _run_child(path, COSTS)[0] == 0
    before = _state(path)
    assert len(before[1]) == 3 and len(before[2]) == 3
    killed: dict = {}
    for kill_after in range(1, 40):
        exitcode, _ = _run_child(path, OTHER_COSTS, kill_after)
        if exitcode == 0:
            after = _state(path)
            break
        assert exitcode == 9
        killed[kill_after] = _state(path)
    else:
        pytest.fail("the write-back never finished")
    assert len(killed) >= 4 and after != before
    assert len(after[1]) == 3 and len(after[2]) == 3
    mixed = {statement: state for statement, state in killed.items() if state not in (before, after)}
    assert not mixed, "neither before nor after once killed after these statements: " + ", ".join(map(str, mixed))
    # Every kill before the unit's last statement leaves the earlier solve in place.
    assert killed[1] == before


# --- rules over solved members ---------------------------------------------------------------------------------


@pytest.mark.parametrize("conditional", [True, False], ids=["conditional-rule", "define-without-conditions"])
def test_rules_that_read_a_solved_member_follow_every_solve(model, conditional):
    """A value and a subtype derived from the solved member hold, after each solve and a change of data between,
    what the rules give on the values the table now holds: in the table and in queries. The value is derived by a
    conditional rule, or computed by a define without conditions (then for every item)."""
    item = model.Concept("Item", identify_by={"id": Integer})
    item.cost = model.Property(f"{item} has {Float:cost}")
    item.qty = model.Property(f"{item} has {Float:qty}")
    item.spend = model.Property(f"{item} has {Float:spend}")
    bulk = model.Concept("Bulk", extends=[item])
    data = model.data(pd.DataFrame({"id": [1, 2, 3], "cost": [2.0, 3.0, -1.0]}))
    model.define(item.new(id=data.id, cost=data.cost))
    i = item.ref()
    if conditional:
        model.where(i.cost > 0).define(i.spend(i.cost * i.qty))
    else:
        model.define(item.spend(item.cost * item.qty))
    model.where(i.qty >= 2).define(bulk(i))
    for step, lower in enumerate((1, 2, 2, 1)):
        if step == 2:
            model.con.execute("UPDATE item SET cost = 4.0 WHERE id = 1")
        problem = Problem(model)
        problem.solve_for(item.qty, lower=lower, upper=5)
        problem.minimize(vsum(item.qty))
        problem.solve()
        assert problem.solve_info().termination_status == "OPTIMAL"
        stored = model.con.execute("SELECT id, cost, qty FROM item ORDER BY id").fetchall()
        assert [q for _, _, q in stored] == [lower] * 3
        expected = {k: c * q if c > 0 or not conditional else None for k, c, q in stored}
        assert dict(model.con.execute("SELECT id, spend FROM item").fetchall()) == pytest.approx(expected)
        queried = model.where(i.id > 0).select(i.id, i.spend).to_df()
        assert {k: (None if v != v else v) for k, v in queried.itertuples(index=False)} == pytest.approx(expected)
        b = bulk.ref()
        assert sorted(model.where(b.id > 0).select(b.id).to_df()["id"]) == ([1, 2, 3] if lower >= 2 else [])


# --- the constraints' tables -----------------------------------------------------------------------------


@pytest.mark.parametrize("solves_before_the_drop", [0, 1, 2])
def test_a_constraint_table_dropped_with_sql_is_made_again_by_the_next_solve(model, solves_before_the_drop):
    problem, link, facility, use = _facilities(model)
    problem.satisfy(vsum(use.flow).per(facility).where(use.facility == facility.id) <= facility.cap,
                    name="facility_cap", keyed_by={"facility": Integer})
    for _ in range(solves_before_the_drop):
        problem.solve()
    model.con.execute("DROP TABLE facility_cap")
    problem.solve()
    # Facility 1 carries uses 1 and 3 (gains 1 and 3), facility 2 uses 2 and 4 (gains 2 and 4).
    assert problem.solve_info().objective_value == pytest.approx(3 * 3 + 4 * 5)
    rows = model.con.execute("SELECT facility, in_conflict, shadow_price FROM facility_cap ORDER BY facility").fetchall()
    assert [(f, c) for f, c, _ in rows] == [(1, None), (2, None)]
    assert [abs(p) for _, _, p in rows] == pytest.approx([3.0, 4.0])
    assert model.con.execute("SELECT flow FROM use ORDER BY id").fetchall() == [(0,), (0,), (3,), (5,)]


@pytest.mark.parametrize("keyed_by", [{"item": Integer}, {"unit": Integer, "item": Integer}], ids=["one-name", "two-names"])
def test_a_keyed_by_type_that_does_not_fit_the_keys_is_refused_by_name_and_nothing_is_written(model, keyed_by):
    """The engine keys the rows by text ('7', 'b'); a key name typed Integer cannot hold 'b'. With one name the rows
    are read from the engine's kept solution, with two from a frame of split keys."""
    unit = model.Concept("Unit", identify_by={"id": Integer})
    item = model.Concept("Item", identify_by={"code": String})
    item.unit = model.Property(f"{item} has {Integer:unit}")
    item.x = model.Property(f"{item} has {Float:x}")
    model.define(unit.new(id=1))
    data = model.data(pd.DataFrame({"code": ["7", "b"], "unit": [1, 1]}))
    model.define(item.new(code=data.code, unit=data.unit))
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=5)
    if len(keyed_by) == 1:
        problem.satisfy(vsum(item.x).per(item) <= 3, name="item_cap", keyed_by=keyed_by)
    else:
        problem.satisfy(vsum(item.x).per(unit, item).where(item.unit == unit.id) <= 3, name="item_cap",
                        keyed_by=keyed_by)
    problem.maximize(vsum(item.x))
    with pytest.raises(ValueError, match=r"^Constraint 'item_cap' is keyed by 'item' of type Integer \(a BIGINT "
                                         r"column\), but its row key 'b' does not fit that type; .* Nothing has been "
                                         r"written\.$"):
        problem.solve()
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM item WHERE x IS NOT NULL").fetchone()[0] == 0
    assert model.con.execute("SELECT count(*) FROM item_cap").fetchone()[0] == 0


@pytest.mark.parametrize("keys", [["", "a"], ["", "0"], ["", "b", "0"]])
def test_an_empty_text_key_keeps_its_own_row_in_a_constraint_without_keyed_by(model, keys):
    item = model.Concept("Item", identify_by={"id": String})
    item.x = model.Property(f"{item} has {Float:x}")
    rows = model.data(pd.DataFrame({"id": keys}))
    model.define(item.new(id=rows.id))
    problem = Problem(model)
    problem.solve_for(item.x, lower=0)
    problem.satisfy(item.x <= 5.0, name="ub")
    problem.satisfy(vsum(item.x) <= 100.0, name="total")
    problem.maximize(vsum(item.x))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(5.0 * len(keys))
    # Each item's row under its own key, its price joining back to it; the constraint over no item is row 0.
    priced = model.con.execute("SELECT i.id, u.shadow_price FROM item i JOIN ub u ON u.id = i.id").fetchall()
    assert sorted(priced) == sorted((key, pytest.approx(1.0)) for key in keys)
    assert model.con.execute("SELECT count(*) FROM ub").fetchone()[0] == len(keys)
    assert model.con.execute("SELECT id FROM total").fetchall() == [("0",)]


@pytest.mark.parametrize("groups, group_type, misfit", [
    ([1.4, 1.6], Float, "1.4"), ([1.5, 2.0], Float, "1.5"), (["01", "1"], String, "01"),
    (["0x10", "7"], String, "0x10"), ([" 7", "8"], String, " 7"), (["+1", "2"], String, "+1")])
def test_a_key_an_integer_keyed_by_would_store_as_another_is_refused_and_nothing_is_written(
        model, groups, group_type, misfit):
    """Group values whose text an integer column would read as another key (rounded, or two keys as one)."""
    item = model.Concept("Item", identify_by={"id": Integer})
    item.grp = model.Property(f"{item} in {group_type:grp}")
    item.x = model.Property(f"{item} has {Float:x}")
    data = model.data(pd.DataFrame({"id": [0, 1], "grp": groups}))
    model.define(item.new(id=data.id, grp=data.grp))
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=5)
    problem.satisfy(vsum(item.x).per(item.grp) <= 1.0, name="group_cap", keyed_by={"g": Integer})
    problem.maximize(vsum(item.x))
    with pytest.raises(ValueError, match=rf"^Constraint 'group_cap' is keyed by 'g' of type Integer, but its row key "
                                         rf"'{re.escape(misfit)}' is not an integer as written.* Nothing has been "
                                         r"written\.$"):
        problem.solve()
    assert problem._solve_info is None
    assert model.con.execute("SELECT count(*) FROM item WHERE x IS NOT NULL").fetchone()[0] == 0
    assert model.con.execute("SELECT count(*) FROM group_cap").fetchone()[0] == 0


@pytest.mark.parametrize("key_name", ["shadow_price", "In_Conflict"])
def test_a_key_named_as_a_result_column_is_refused_at_satisfy(model, key_name):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.x = model.Property(f"{item} has {Float:x}")
    model.define(item.new(id=3))
    problem = Problem(model)
    problem.solve_for(item.x, lower=0)
    with pytest.raises(ValueError, match=rf"^Constraint 'ub' cannot be keyed by '{key_name}': its table holds the "
                                         r"columns in_conflict, shadow_price"):
        problem.satisfy(item.x <= 5.0, name="ub", keyed_by={key_name: Integer})
    # The problem goes on without it.
    problem.satisfy(item.x <= 5.0, name="ub", keyed_by={"item": Integer})
    problem.maximize(vsum(item.x))
    problem.solve()
    assert model.con.execute("SELECT item FROM ub").fetchall() == [(3,)]
