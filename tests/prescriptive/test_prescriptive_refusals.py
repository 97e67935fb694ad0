"""Input the solver refuses: constraint keys their table's columns would change or merge (integers beyond 2^53 in a
Float column, '1_000' in an Integer one), data the engine cannot solve with (a missing coefficient), and a constraint
name used with other keys. Each refusal is in the library's words, leaves every table as it was (the earlier solve's
solution tables and member values included), and a valid solve afterwards matches scipy's `milp` built from the
tables."""

import re

import duckdb
import numpy as np
import pandas as pd
import pytest
from scipy.optimize import Bounds, LinearConstraint, linprog, milp

from veldra_duckdb import Model
from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem, SolveRefused
from veldra_duckdb.types import Float, Integer, String

UPPER = 5.0
BUDGET = 6.0


def items(model, groups, group_type, seed):
    """Item(id, grp, w, x) with one item per group value, random weights, and a first problem solved over them
    (maximize sum(w * x) within a budget) whose tables a refusal must leave alone."""
    rng = np.random.default_rng(seed)
    item = model.Concept("Item", identify_by={"id": Integer})
    item.grp = model.Property(f"{item} in {group_type:grp}")
    item.w = model.Property(f"{item} has {Float:w}")
    item.x = model.Property(f"{item} has {Float:x}")
    frame = pd.DataFrame({"id": range(len(groups)), "grp": pd.Series(groups, dtype=object),
                          "w": rng.integers(1, 9, len(groups)).astype(float)})
    model.con.register("item_frame", frame)
    column_type = "BIGINT" if group_type is Integer else "VARCHAR"
    model.con.execute(f"INSERT INTO item (id, grp, w) SELECT id, CAST(grp AS {column_type}), w FROM item_frame")
    model.con.unregister("item_frame")
    first = Problem(model)
    first.solve_for(item.x, lower=0, upper=UPPER)
    first.satisfy(vsum(item.x) <= BUDGET, name="budget")
    first.maximize(vsum(item.w * item.x))
    first.solve()
    assert first.solve_info().objective_value == pytest.approx(optimum(model.con, grouped=False), abs=1e-6)
    return item, first


def optimum(con, grouped, cap=None):
    """The best sum(w * x) over x in [0, UPPER] within the budget and, when `grouped`, at most `cap` per value of
    grp, by scipy's milp from the item table."""
    rows = con.execute("SELECT CAST(grp AS VARCHAR), w FROM item ORDER BY id").fetchall()
    weights = np.array([w for _, w in rows])
    matrix, upper = [np.ones(len(rows))], [BUDGET]
    if grouped:
        for value in sorted({grp for grp, _ in rows}):
            matrix.append(np.array([1.0 if grp == value else 0.0 for grp, _ in rows]))
            upper.append(cap)
    result = milp(-weights, bounds=Bounds(0, UPPER), constraints=LinearConstraint(np.array(matrix), -np.inf, upper))
    assert result.success
    return -result.fun


def every_table(con):
    """Each table of the database (the solves' temporary tables included) with its rows."""
    tables = con.execute("SELECT database_name, schema_name, table_name FROM duckdb_tables() ORDER BY ALL").fetchall()
    return {table: sorted(map(repr, con.execute(
        "SELECT * FROM " + ".".join(f'"{part}"' for part in table)).fetchall())) for table in tables}


def grouped_problem(model, item, name, keyed_by, cap=1.0):
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER)
    problem.satisfy(vsum(item.x) <= BUDGET, name="budget")
    problem.satisfy(vsum(item.x).per(item.grp) <= cap, name=name, keyed_by=keyed_by)
    problem.maximize(vsum(item.w * item.x))
    return problem


def solve_and_check(model, problem, name, key, cap=1.0):
    """Solve `problem` (its constraint `name` keyed by `key`) and compare it with milp: the objective, the values
    written into item.x, and one constraint row per group under the group's own value."""
    problem.solve()
    best = optimum(model.con, grouped=True, cap=cap)
    assert problem.solve_info().objective_value == pytest.approx(best, abs=1e-6)
    x = model.con.execute("SELECT grp, w, x FROM item ORDER BY id").fetchall()
    assert sum(w * value for _, w, value in x) == pytest.approx(best, abs=1e-6)
    assert all(-1e-7 <= value <= cap + 1e-7 for _, _, value in x)
    keys = model.con.execute(f'SELECT CAST("{key}" AS VARCHAR) FROM {name}').fetchall()
    assert sorted(keys) == model.con.execute("SELECT DISTINCT CAST(grp AS VARCHAR) FROM item ORDER BY 1").fetchall()


# --- keys a Float column would change --------------------------------------------------------------------------


@pytest.mark.parametrize("groups, group_type, fragment", [
    ([2**53, 2**53 + 1, 5], Integer, r"row key '9007199254740993' is an integer beyond 2\^53, which a Float column "
                                     r"cannot hold exactly: it would store 9007199254740992\.0, as it stores the row "
                                     r"key '9007199254740992', so two rows would take one key"),
    ([2**60 + 1, 3], Integer, r"row key '1152921504606846977' is an integer beyond 2\^53, which a Float column "
                              r"cannot hold exactly: it would store 1\.152921504606847e\+18;"),
    ([-(2**53) - 1, -(2**53), 0], Integer, r"row key '-9007199254740993' is an integer beyond 2\^53"),
    (["1", "1.0", "2"], String, r"\(a DOUBLE column\), but its row keys '1' and '1\.0' are one key in that column, "
                                r"so two rows would take one key"),
])
@pytest.mark.parametrize("seed", [0, 1])
def test_keys_a_float_column_would_change_are_refused_and_nothing_is_written(model, groups, group_type, fragment,
                                                                               seed):
    item, _first = items(model, groups, group_type, seed)
    problem = grouped_problem(model, item, "group_cap", {"g": Float})
    before = every_table(model.con)
    with pytest.raises(ValueError, match=rf"^Constraint 'group_cap' is keyed by 'g' of type Float.*{fragment}.* "
                                         r"Nothing has been written\.$"):
        problem.solve()
    assert problem._solve_info is None
    assert every_table(model.con) == before
    # Keyed by the type of the group values, each group keeps its own exact key.
    exact = grouped_problem(model, item, "group_cap_exact", {"g": group_type})
    solve_and_check(model, exact, "group_cap_exact", "g")


# --- keys an Integer column would change --------------------------------------------------------------------------


@pytest.mark.parametrize("key_type, groups, fragment", [
    (Integer, ["1_000", "7"], r"row key '1_000' is not an integer as written, and an integer column would store "
                              r"another key"),
    (Integer, ["1_000"], r"row key '1_000' is not an integer as written, and an integer column would store another "
                         r"key"),
    (Integer, ["12_5", "3_4"], r"row key '12_5' is not an integer as written"),
    (Integer, ["a_b", "7"], r"row key 'a_b' is not an integer, which is what an integer column stores"),
    (Float, ["1_000", "2.5"], r"row key '1_000' is not a number as written, and a Float column would store another "
                              r"key"),
    (Float, ["1_5"], r"row key '1_5' is not a number as written"),
    (Float, ["x_y", "2"], r"row key 'x_y' is not a number, which is what a Float column stores"),
])
def test_a_key_with_an_underscore_is_named_as_no_number_and_nothing_is_written(model, key_type, groups, fragment):
    """A group value with '_' is one value, not two joined: the refusal names it and says why a numeric key column
    cannot take it."""
    item, _first = items(model, groups, String, seed=3)
    problem = grouped_problem(model, item, "group_cap", {"g": key_type})
    before = every_table(model.con)
    with pytest.raises(ValueError, match=rf"^Constraint 'group_cap' is keyed by 'g' of type {key_type.name}, but its "
                                         rf"{fragment}.* Nothing has been written\.$"):
        problem.solve()
    assert problem._solve_info is None
    assert every_table(model.con) == before
    text = grouped_problem(model, item, "group_cap_text", {"g": String})
    solve_and_check(model, text, "group_cap_text", "g")


# --- data the engine cannot solve with ----------------------------------------------------------------------------


@pytest.mark.parametrize("breaking, mending, fragment", [
    ("UPDATE item SET w = NULL WHERE id = 1", "UPDATE item SET w = 4.5 WHERE id = 1",
     r"^Objective \(maximize\): the data item\.w is NULL at the variable instance with key 1; a missing coefficient "
     r"has no value to solve with, so give it one or filter that row out\.$"),
    ("UPDATE item SET w = 'NaN' WHERE id = 1", "UPDATE item SET w = 4.5 WHERE id = 1",
     r"^Objective \(maximize\): the data item\.w is NaN at the variable instance with key 1; the solver takes "
     r"finite numbers only\.$"),
    ("ALTER TABLE item RENAME COLUMN w TO weight", "ALTER TABLE item RENAME COLUMN weight TO w",
     r"^The solver could not read the problem's data: Table \"item\" does not have a column named \"w\""),
])
def test_data_the_engine_cannot_solve_with_is_refused_in_the_library_words(model, breaking, mending, fragment):
    item, first = items(model, [1, 2, 3], Integer, seed=5)
    model.con.execute(breaking)
    before = every_table(model.con)
    with pytest.raises(SolveRefused, match=fragment) as refused:
        first.solve()
    # The solver's refusals are ValueErrors; the engine's statement is not part of the words.
    assert isinstance(refused.value, ValueError) and isinstance(refused.value, duckdb.Error)
    assert re.search(r"LINE \d|vesk_solve_prescriptive|Binder Error|SELECT", str(refused.value)) is None
    assert every_table(model.con) == before
    # The refused call leaves no record: the earlier solve's is not one of these data.
    assert first._solve_info is None and first.termination_status() == "UNDEFINED"
    with pytest.raises(ValueError, match=r"^No solve results available: the last solve\(\) raised SolveRefused: "
                                         + fragment.lstrip("^").split(r"\.$")[0]):
        first.solve_info()
    # Mended, the same problem solves.
    model.con.execute(mending)
    first.solve()
    assert first.solve_info().objective_value == pytest.approx(optimum(model.con, grouped=False), abs=1e-6)


@pytest.mark.parametrize("build, fragment", [
    (lambda item: vsum(item.x * item.x) <= 4, r"^Constraint 'bad_row': .*multiplies two decision variables"),
    (lambda item: vsum(item.x) < 4, r"^Constraint 'bad_row': a strict comparison or != needs integer terms"),
])
def test_every_refusal_of_the_engine_is_a_solve_refused(model, build, fragment):
    item, _first = items(model, [1, 2], Integer, seed=6)
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER)
    problem.satisfy(build(item), name="bad_row")
    problem.maximize(vsum(item.x))
    before = every_table(model.con)
    with pytest.raises(SolveRefused, match=fragment) as refused:
        problem.solve()
    assert "LINE 1" not in str(refused.value)
    assert every_table(model.con) == before


# --- a constraint name used with other keys -----------------------------------------------------------------------


@pytest.mark.parametrize("later_name", ["cap", "CAP"])
@pytest.mark.parametrize("first_keys, second_keys, second_words", [
    ({"g": Integer}, {"item": Integer}, "{'item': Integer}"),
    ({"g": Integer}, {"g": String}, "{'g': String}"),
    ({"g": Integer}, None, "None"),
    (None, {"g": Integer}, "{'g': Integer}"),
])
def test_a_constraint_name_another_problem_keys_otherwise_is_refused_at_satisfy(model, first_keys, second_keys,
                                                                                second_words, later_name):
    """'cap' and 'CAP' name one table."""
    item, _first = items(model, [1, 1, 2], Integer, seed=7)
    earlier = grouped_problem(model, item, "cap", first_keys)
    earlier.solve()
    first_words = "None" if first_keys is None else "{'g': Integer}"
    before = every_table(model.con)
    later = Problem(model)
    later.solve_for(item.x, lower=0, upper=UPPER)
    with pytest.raises(ValueError, match=rf"^The constraint name '{later_name}' is already used by another problem "
                                         rf"of this model, with keyed_by={re.escape(first_words)}; this constraint has "
                                         rf"keyed_by={re.escape(second_words)}, and a constraint's table holds the "
                                         r"rows of one keying\..* Nothing has been written\.$"):
        later.satisfy(vsum(item.x).per(item.grp) <= 1.0, name=later_name, keyed_by=second_keys)
    assert later.constraints == []
    assert every_table(model.con) == before
    # Under another name the later problem solves, and the earlier one's constraint table keeps its rows.
    later.satisfy(vsum(item.x) <= BUDGET, name="budget")
    later.satisfy(vsum(item.x).per(item.grp) <= 1.0, name="cap_again", keyed_by=second_keys)
    later.maximize(vsum(item.w * item.x))
    solve_and_check(model, later, "cap_again", "id" if second_keys is None else next(iter(second_keys)))
    assert every_table(model.con)[("memory", "main", "cap")] == before[("memory", "main", "cap")]


def test_the_same_problem_may_not_key_one_name_two_ways(model):
    item, _first = items(model, [1, 2], Integer, seed=8)
    problem = grouped_problem(model, item, "cap", {"g": Integer})
    with pytest.raises(ValueError, match=r"^The constraint name 'cap' is already used by this problem, with "
                                         r"keyed_by=\{'g': Integer\}; this constraint has "
                                         r"keyed_by=\{'item': Integer\}"):
        problem.satisfy(item.x <= 3.0, name="cap", keyed_by={"item": Integer})
    assert [constraint.name for constraint in problem.constraints] == ["budget", "cap"]
    solve_and_check(model, problem, "cap", "g")


def test_an_unnamed_constraint_keyed_otherwise_takes_the_next_free_name(model):
    item, _first = items(model, [1, 1, 2], Integer, seed=10)
    earlier = Problem(model)
    earlier.solve_for(item.x, lower=0, upper=UPPER)
    earlier.satisfy(vsum(item.x) <= BUDGET)
    earlier.maximize(vsum(item.w * item.x))
    earlier.solve()
    kept = model.con.execute("SELECT * FROM constraint_1").fetchall()
    later = Problem(model)
    later.solve_for(item.x, lower=0, upper=UPPER)
    later.satisfy(vsum(item.x) <= BUDGET, name="budget")
    grouped = later.satisfy(vsum(item.x).per(item.grp) <= 1.0, keyed_by={"g": Integer})
    later.maximize(vsum(item.w * item.x))
    assert grouped.name == "Constraint_2"
    solve_and_check(model, later, "Constraint_2", "g")
    assert model.con.execute("SELECT * FROM constraint_1").fetchall() == kept


def test_a_table_an_earlier_model_keyed_otherwise_is_refused_and_kept(tmp_path, monkeypatch):
    """Over a file, the constraint table an earlier process left keyed by 'g' is not taken for one keyed by 'item'."""
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = str(tmp_path / "plans.duckdb")
    model = Model(db_path=path)
    item, _first = items(model, [1, 1, 2], Integer, seed=9)
    grouped_problem(model, item, "cap", {"g": Integer}).solve()
    kept = model.con.execute("SELECT * FROM cap ORDER BY ALL").fetchall()
    model.con.close()
    reopened = Model(db_path=path)
    try:
        item = reopened.Concept("Item", identify_by={"id": Integer})
        item.grp = reopened.Property(f"{item} in {Integer:grp}")
        item.x = reopened.Property(f"{item} has {Float:x}")
        problem = Problem(reopened)
        problem.solve_for(item.x, lower=0, upper=UPPER)
        with pytest.raises(ValueError, match=r"^Cannot name a constraint 'cap' keyed by 'item': the table 'cap' "
                                             r"holds the rows of an earlier constraint of that name keyed by 'g'"):
            problem.satisfy(item.x <= 1.0, name="cap", keyed_by={"item": Integer})
        assert reopened.con.execute("SELECT * FROM cap ORDER BY ALL").fetchall() == kept
        # Keyed as before, the name is the earlier constraint's again.
        problem.satisfy(vsum(item.x).per(item.grp) <= 1.0, name="cap", keyed_by={"g": Integer})
        problem.maximize(vsum(item.x))
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(2.0)
        assert reopened.con.execute("SELECT g FROM cap ORDER BY g").fetchall() == [(1,), (2,)]
    finally:
        reopened.con.close()


# --- constraints of one name in one problem ---------------------------------------------------------------------


def test_constraints_of_one_name_over_other_keys_share_the_table(model):
    """`x <= cap` per item and `y <= cap` per box under one name: their rows have other keys, and the table holds
    each with its own shadow price. Each variable is alone in its row with its bounds far off, so the prices are
    unique: scipy's duals of the same problem."""
    rng = np.random.default_rng(3)
    item = model.Concept("Item", identify_by={"id": Integer})
    box = model.Concept("Box", identify_by={"id": Integer})
    for concept in (item, box):
        concept.w = model.Property(f"{concept} has {Float:w}")
        concept.cap = model.Property(f"{concept} has {Float:cap}")
        concept.x = model.Property(f"{concept} has {Float:x}")
    rows = {"item": [(i, float(rng.integers(1, 9)), float(rng.integers(1, 5))) for i in range(1, 4)],
            "box": [(i, float(rng.integers(1, 9)), float(rng.integers(1, 5))) for i in range(10, 12)]}
    for table, values in rows.items():
        model.con.executemany(f"INSERT INTO {table} (id, w, cap) VALUES (?, ?, ?)", values)
    problem = Problem(model)
    for concept in (item, box):
        problem.solve_for(concept.x, lower=0, upper=100)
        problem.satisfy(concept.x <= concept.cap, name="cap")
    problem.maximize(vsum(item.w * item.x) + vsum(box.w * box.x))
    problem.solve()
    every = rows["item"] + rows["box"]
    result = linprog([-w for _, w, _ in every], A_ub=np.eye(len(every)), b_ub=[cap for _, _, cap in every],
                     bounds=[(0, 100)] * len(every), method="highs")
    assert problem.solve_info().objective_value == pytest.approx(-result.fun)
    prices = dict(model.con.execute("SELECT id, shadow_price FROM cap").fetchall())
    assert prices == pytest.approx({str(key): -dual for (key, _, _), dual in zip(every, result.ineqlin.marginals)})
    # A box's cap below its lower bound: that row, of the second constraint, is the one marked in conflict.
    model.con.execute("UPDATE box SET cap = -1 WHERE id = 11")
    problem.solve(conflict=True)
    assert problem.solve_info().termination_status == "INFEASIBLE"
    marks = dict(model.con.execute("SELECT id, in_conflict FROM cap").fetchall())
    assert {key for key, mark in marks.items() if mark == 1} == {"11"} and len(marks) == len(every)


@pytest.mark.parametrize("first, second, key_words", [
    (lambda item: vsum(item.x) <= 5, lambda item: vsum(item.w * item.x) <= 7,
     re.escape("'' (the one row of a constraint over no entity)")),
    (lambda item: item.x <= 4, lambda item: item.x >= 1, r"'\d'"),
])
def test_constraints_of_one_name_with_rows_of_one_key_are_refused(model, first, second, key_words):
    """Two constraints of one name with rows of one key: the table would keep one of those rows, losing the
    other's shadow price and conflict mark. The solve is refused and writes nothing."""
    item, earlier = items(model, [1, 2, 3], Integer, seed=11)
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=UPPER)
    problem.satisfy(first(item), name="c")
    problem.satisfy(second(item), name="c")
    problem.maximize(vsum(item.w * item.x))
    before = every_table(model.con)
    with pytest.raises(ValueError, match=rf"^Constraints named 'c': 2 constraints of this problem take that name, and "
                                         rf"more than one of them has a row keyed {key_words}\. Their table holds one "
                                         r"row per key.* Nothing has been written\.$"):
        problem.solve()
    assert every_table(model.con) == before and problem._solve_info is None
    assert earlier.solve_info().termination_status == "OPTIMAL"
