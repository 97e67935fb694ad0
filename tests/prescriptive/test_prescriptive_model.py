"""The problem model without the solver: names, kinds, refusals, constraints taken from requirements, the
problem AST text, option checks, the fold of result rows, the solve record and the write-back's frames."""

import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import (
    Problem,
    ProblemSolveInfo,
    all_different,
    implies,
    special_ordered_set_type_1,
)
from veldra_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    SolveFold,
    _register_and_insert,
    serialize_prescriptive_problem,
    solve_options,
)
from veldra_duckdb.types import Boolean, Float, Integer


@pytest.fixture
def item(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.qty = model.Property(f"{item} has {Float:qty}")
    item.count = model.Property(f"{item} has {Integer:count}")
    item.flag = model.Property(f"{item} has {Boolean:flag}")
    return item


def test_variable_names_are_model_wide_and_kinds_default_from_the_member(model, item):
    first, second = Problem(model), Problem(model)
    a = first.solve_for(item.qty)
    b = first.solve_for(item.count)
    c = second.solve_for(item.flag, type="bin")
    assert [a.name, b.name, c.name] == ["Variable_1", "Variable_2", "Variable_3"]
    assert (first._var_counter, second._var_counter) == (2, 3)
    assert [a.var_type, b.var_type, c.var_type] == ["cont", "int", "bin"]
    assert (a.table_name, a.temp_table_name) == ("variable_1", "vesk_sol_variable_1")
    assert len(model._extra_catalog_syncs) == 3


def test_numbering_continues_after_scratch_tables_on_disk(model, item):
    model.con.execute("CREATE TABLE variable_7_DOMAIN_pairs (x INTEGER)")
    model.con.execute("CREATE TABLE variable_9 (x INTEGER)")
    assert Problem(model).solve_for(item.qty).name == "Variable_8"


@pytest.mark.parametrize(("argument", "error", "message"), [
    ("Int", ValueError, "Unsupported variable type: Int"),
    ("integer", ValueError, "Unsupported variable type: integer"),
])
def test_unknown_kinds_are_refused_before_a_name_is_drawn(model, item, argument, error, message):
    problem = Problem(model)
    with pytest.raises(error, match=f"^{message}$"):
        problem.solve_for(item.qty, type=argument)
    assert problem.solve_for(item.qty).name == "Variable_1"


@pytest.mark.parametrize(("make", "message"), [
    (lambda item: item, "got Concept$"),
    (lambda item: 5, "got int$"),
])
def test_non_members_are_refused_and_use_up_a_name(model, item, make, message):
    problem = Problem(model)
    with pytest.raises(TypeError, match="solve_for expects a concept property reference .*" + message):
        problem.solve_for(make(item))
    assert problem.solve_for(item.qty).name == "Variable_2"
    assert problem.variables[0].name == "Variable_2"


def test_constraints_are_numbered_per_problem_and_refuse_a_second_objective(model, item):
    problem = Problem(model)
    x = problem.solve_for(item.qty)
    made = problem.satisfy([vsum(item.qty) <= 1, vsum(item.qty) >= 0])
    named = problem.satisfy(vsum(item.qty) <= 3, name=["cap"])
    last = problem.satisfy(vsum(item.qty) <= 4, name="")
    assert [c.name for c in made + [named, last]] == ["Constraint_1", "Constraint_2", "cap", "Constraint_3"]
    assert problem.satisfy([]) == []
    columns = model.con.execute("SELECT column_name, data_type FROM information_schema.columns "
                                "WHERE table_name = 'cap' ORDER BY column_name").fetchall()
    assert ("in_conflict", "BIGINT") in columns and ("shadow_price", "DOUBLE") in columns
    assert named.shadow_price == 0.0
    named.shadow_price = 2.5
    assert named.shadow_price == 2.5
    problem.minimize(vsum(item.qty))
    with pytest.raises(ValueError, match=r"^Problem already has an objective \(minimize, name=None\); only a single"):
        problem.maximize(vsum(item.qty))
    assert x.name == "Variable_1"


def test_satisfy_takes_a_requirement_back_from_the_model(model, item):
    problem = Problem(model)
    problem.solve_for(item.qty)
    with pytest.raises(ValueError, match=r"^satisfy\(\) called with Model/Query but no requirement was registered\.$"):
        problem.satisfy(model)
    condition = item.qty <= 5
    wrapper = model.require(condition, name="small")
    constraint = problem.satisfy(wrapper)
    assert constraint.constraint_expr is condition
    assert "small" not in model.constraints and all(entry[0] != "small" for entry in model._requirements)


def test_problem_ast_text(model, item):
    problem = Problem(model)
    problem.solve_for(item.qty, lower=0)
    problem.satisfy(vsum(item.qty) <= 4)
    problem.minimize(vsum(item.qty))
    expected = ("[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]]"
                "[20,,,[6,Constraint_1,,[2,%3C%3D,,[6,sum,,[1,qty,item]][5,,4]][12,,,]]]"
                "[21,,,[6,minimize,,[6,sum,,[1,qty,item]]]][12,,,[0,item,Item]]]")
    assert serialize_prescriptive_problem(problem) == expected
    assert serialize_prescriptive_problem(problem) == expected  # a second solve sends the same text


def test_builders_make_plain_nodes():
    a, b = object(), object()
    node = implies(a, b)
    assert (node.left, node.op, node.right) == (a, "implies", b)
    assert all_different().arg is None
    sos = special_ordered_set_type_1(a)
    assert (sos.func_name, sos.args) == ("sos1", [a])


@pytest.mark.parametrize(("kwargs", "expected"), [
    ({}, (False, 1, None)),
    ({"solution_limit": None, "conflict": 1}, (True, 1, None)),
    ({"solution_limit": 0}, (False, 1, None)),
    ({"solution_limit": 2.9, "time_limit_sec": 30}, (False, 2, 30.0)),
])
def test_solve_options(kwargs, expected):
    assert solve_options(kwargs) == expected


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"solution_limit": 0.5}, "solution_limit must be >= 1, got 0"),
    ({"solution_limit": -3}, "solution_limit must be >= 1, got -3"),
    ({"time_limit_sec": 0}, "time_limit_sec must be a positive number of seconds, got 0.0"),
    ({"time_limit_sec": -1}, "time_limit_sec must be a positive number of seconds, got -1.0"),
    ({"time_limit_sec": float("nan")}, "time_limit_sec must be a positive number of seconds, got nan"),
])
def test_bad_options_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        solve_options(kwargs)


def test_solver_names(model, item):
    problem = Problem(model)
    for name in ("HiGHS", None):
        with pytest.raises(ValueError, match=f"^Solver '{name}' is not supported. VESK only supports the 'highs'"):
            problem.solve(name)
    assert getattr(model, "_writing_solution", False) is False


def test_fold_of_result_rows():
    rows = [
        ("status", "", "", 7.5, 1, "OPTIMAL", None, None, None),
        ("mip_gap", "", "", 0.0, None, "OPTIMAL", None, None, None),
        ("variable", "V", "a", 1.0, None, "OPTIMAL", 0.5, "BASIC", 0),
        ("variable", "V", "a", 2.0, None, "OPTIMAL", 9.0, "LOWER", 1),
        ("constraint", "C", "", None, 0, "OPTIMAL", None, None, None),
        ("other", "", "", None, None, "SOLUTION_LIMIT", None, None, None),
    ]
    fold = SolveFold(rows)
    info = fold.solve_info(sensitivity=True)
    assert (fold.status_str, fold.is_solved, info.objective_value, info.num_points) == ("SOLUTION_LIMIT", True, 7.5, 2)
    assert fold.var_reduced_cost == {"V": {"a": 0.5}} and fold.var_basis_status == {"V": {"a": "BASIC"}}
    assert info.conflict_status == "CONFLICT_FOUND" and info.sensitivity is True
    empty = SolveFold([]).solve_info(False)
    # No solution: no count of solutions (None, not 0).
    assert (empty.termination_status, empty.error, empty.num_points) == ("ERROR", "Solver error or model error", None)
    timed_out = SolveFold([("status", "", "", 3.0, 0, "TIME_LIMIT", None, None, None)])
    assert not timed_out.is_solved and timed_out.solve_info(False).objective_value is None


@pytest.mark.parametrize(("kwargs", "lines"), [
    ({}, ["Termination Status: OPTIMAL"]),
    ({"termination_status": "SOLUTION_LIMIT", "objective_value": 5, "relative_gap": 0.01},
     ["Termination Status: SOLUTION_LIMIT", "Objective Value: 5",
      "Optimality Gap: 1.0000% (objective is NOT proven optimal)"]),
    ({"termination_status": "TIME_LIMIT", "objective_value": 12.5, "solve_time_sec": 1.5},
     ["Termination Status: TIME_LIMIT", "Objective Value: 12.5",
      "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped (TIME_LIMIT); any values "
      "written back to concept tables are that incumbent, not a proven optimum.", "Solve Time: 1.5000 sec"]),
    ({"termination_status": "ERROR", "error": "boom", "conflict": True,
      "write_back_errors": [("t.c", ValueError("x")), ("u.d", ValueError("y"))]},
     ["Termination Status: ERROR", "Conflict status: NO_CONFLICT_EXISTS", "Error: boom",
      "Write-back errors (2):", "  t.c: x", "  u.d: y"]),
])
def test_solve_record_display(capsys, kwargs, lines):
    ProblemSolveInfo(**kwargs).display()
    assert capsys.readouterr().out.splitlines() == lines


def test_proven_optimal_members_differ():
    info = ProblemSolveInfo("TIME_LIMIT")
    assert (info.num_points, info.proven_optimal, info.is_proven_optimal) == (0, False, False)
    info.termination_status = "OPTIMAL"
    assert (info.proven_optimal, info.is_proven_optimal) == (False, True)


def test_a_failing_insert_leaves_no_frame_registered(model):
    model.con.execute("CREATE TEMP TABLE target (a INTEGER)")
    with pytest.raises(Exception):
        _register_and_insert(model.con, "df_temp", pd.DataFrame({"a": ["not a number"]}),
                             "INSERT INTO temp.main.target SELECT a FROM df_temp")
    with pytest.raises(Exception, match="df_temp"):
        model.con.execute("SELECT * FROM df_temp").fetchall()


@pytest.mark.parametrize(("make", "error", "message"), [
    (lambda i: special_ordered_set_type_1(i.qty).__class__("sos2", []), ValueError,
     r"special_ordered_set_type_1/2\(\) requires exactly one variable argument"),
    (lambda i: vsum(i.qty), TypeError, "Constraint must be an expression"),
    (lambda i: implies(i.qty >= 1, i.qty <= 2), ValueError,
     r"implies\(\) antecedent must be a binary comparison \(e\.g\. x == 1\)"),
    (lambda i: implies(i.qty == 1, i.qty + 2), ValueError,
     r"implies\(\) consequent must be a comparison constraint \(<=, >=, ==, !=, <, >\)"),
    (lambda i: i.qty + 1, TypeError, r"Constraint must be a comparison expression \(<=, >=, ==, !=, <, >\)"),
])
def test_constraint_shapes_are_checked_before_the_engine_is_called(model, item, make, error, message):
    problem = Problem(model)
    problem.solve_for(item.qty)
    problem.satisfy(vsum(item.qty) <= 1)
    problem.satisfy(make(item))
    with pytest.raises(error, match=f"^{message}$"):
        problem.solve()
    assert problem._solve_info is None


def test_a_variable_without_instances_is_refused(model, item):
    problem = Problem(model)
    problem.solve_for(item.qty)
    problem.minimize(vsum(item.qty))
    with pytest.raises(ValueError, match="^Problem has 0 variable instances for variable on Item. Make sure your "):
        problem.solve()


@pytest.mark.parametrize("constrained", [False, True], ids=["objective-only", "in-a-constraint"])
def test_a_variable_that_lost_its_instances_is_refused_and_nothing_is_written(model, item, constrained):
    """After a solve, the filter of one of two variables stops matching: the next solve refuses it by name, whether
    the rest solves or not; the members and the constraint's rows keep the earlier solve, and no record is current."""
    model.con.execute("INSERT INTO item (id, flag) VALUES (1, true), (2, true), (3, false)")
    problem = Problem(model)
    problem.solve_for(item.qty, lower=1, upper=4)
    problem.solve_for(item.count, lower=0, upper=3, where=[item.flag == True])  # noqa: E712
    if constrained:
        problem.satisfy(vsum(item.count).where(item.flag == True) >= 1, name="Enough")  # noqa: E712
    else:
        problem.satisfy(vsum(item.qty) >= 5, name="Enough")
    problem.minimize(vsum(item.qty) + vsum(item.count))
    problem.solve()
    before = (model.con.execute("SELECT id, qty, count FROM item ORDER BY id").fetchall(),
              model.con.execute("SELECT * FROM enough ORDER BY ALL").fetchall())
    record = problem.solve_info()
    assert record.termination_status == "OPTIMAL"
    model.con.execute("UPDATE item SET flag = false")
    before = (model.con.execute("SELECT id, qty, count FROM item ORDER BY id").fetchall(), before[1])
    with pytest.raises(ValueError, match="^Problem has 0 variable instances for variable on Item. Make sure "):
        problem.solve()
    assert (model.con.execute("SELECT id, qty, count FROM item ORDER BY id").fetchall(),
            model.con.execute("SELECT * FROM enough ORDER BY ALL").fetchall()) == before
    # The refused call is no record of these data: the members keep the earlier solve, the record is gone.
    assert problem._solve_info is None and problem.termination_status() == "UNDEFINED"
    with pytest.raises(ValueError, match=r"^No solve results available: the last solve\(\) raised ValueError: Problem "
                                         r"has 0 variable instances"):
        problem.solve_info()


def test_a_weighted_binary_member_takes_the_bridge_road(model):
    from veldra_duckdb.bridge_format import JoinTable

    node = model.Concept("Node", identify_by={"id": Integer})
    hub = model.Concept("Hub", identify_by={"id": Integer})
    node.w = model.Property(f"{node} to {hub} has {Float:w}", mapped_to=JoinTable("node_hub", "node_id", "hub_id"))
    problem = Problem(model)
    variable = problem.solve_for(node.w(hub, 1.0))
    assert problem.variables == [variable] and variable.base_concept.table_name == "node_hub"
    assert model._prescriptive_var_seq == 1


def test_a_constraint_table_left_by_an_earlier_model_is_reused(tmp_path, monkeypatch):
    from veldra_duckdb import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = str(tmp_path / "plan.duckdb")
    for _ in range(2):
        model = Model(db_path=path)
        item = model.Concept("Item", identify_by={"id": Integer})
        item.qty = model.Property(f"{item} has {Float:qty}")
        problem = Problem(model)
        problem.solve_for(item.qty)
        assert problem.satisfy(vsum(item.qty) <= 1, name="cap").name == "cap"
        model.con.close()
