"""The write-back from the solution the engine keeps: on random transport LPs with missing routes, sinks that no
route reaches and writes between solves, every table the solve writes is read back by a query and checked against
scipy and against the LP's own duality (each reduced cost is the route's cost less the shadow prices of the rows it
is in); no solution is left kept in the engine after a solve, whether it was written back or refused."""

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import linprog

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer


def declare(model):
    source = model.Concept("Source", identify_by={"id": Integer})
    source.cap = model.Property(f"{source} has {Float:cap}")
    sink = model.Concept("Sink", identify_by={"id": Integer})
    sink.need = model.Property(f"{sink} has {Float:need}")
    arc = model.Concept("Arc", identify_by={"id": Integer})
    arc.src = model.Property(f"{arc} has {Integer:src}")
    arc.dst = model.Property(f"{arc} has {Integer:dst}")
    arc.cost = model.Property(f"{arc} has {Float:cost}")
    arc.x = model.Property(f"{arc} has {Float:x}")
    return source, sink, arc


def network(rng):
    """Caps, needs (0 for a sink no arc reaches) and arcs of a feasible network with some routes missing."""
    sources, sinks = int(rng.integers(2, 5)), int(rng.integers(2, 6))
    arcs = [(s, t) for s in range(1, sources + 1) for t in range(1, sinks + 1) if rng.random() < 0.7]
    reached = {t for _, t in arcs}
    need = [float(rng.integers(1, 6)) if t in reached else 0.0 for t in range(1, sinks + 1)]
    # Every source alone could serve every need: feasible whatever routes are missing.
    cap = [float(sum(need) + rng.integers(0, 3)) for _ in range(sources)]
    frame = pd.DataFrame({"id": range(1, len(arcs) + 1), "src": [s for s, _ in arcs], "dst": [t for _, t in arcs],
                          "cost": rng.integers(1, 20, len(arcs)).astype(float)})
    return cap, need, frame


def load(model, concepts, cap, need, frame):
    source, sink, arc = concepts
    model.con.execute("DELETE FROM arc; DELETE FROM source; DELETE FROM sink")
    model.con.register("cap_frame", pd.DataFrame({"id": range(1, len(cap) + 1), "cap": cap}))
    model.con.register("need_frame", pd.DataFrame({"id": range(1, len(need) + 1), "need": need}))
    model.con.register("arc_frame", frame)
    model.con.execute("INSERT INTO source (id, cap) SELECT id, cap FROM cap_frame")
    model.con.execute("INSERT INTO sink (id, need) SELECT id, need FROM need_frame")
    model.con.execute("INSERT INTO arc (id, src, dst, cost) SELECT id, src, dst, cost FROM arc_frame")


def scipy_objective(cap, need, frame):
    n = len(frame)
    a_cap = np.zeros((len(cap), n))
    a_need = np.zeros((len(need), n))
    for j, (s, t) in enumerate(zip(frame["src"], frame["dst"])):
        a_cap[s - 1, j] = 1.0
        a_need[t - 1, j] = -1.0
    result = linprog(frame["cost"].to_numpy(), A_ub=np.vstack([a_cap, a_need]),
                     b_ub=np.concatenate([cap, -np.asarray(need)]), bounds=(0, None), method="highs")
    assert result.status == 0
    return result.fun


def check_tables(model, problem, x, frame, cap, need):
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(scipy_objective(cap, need, frame), rel=1e-9, abs=1e-9)
    rows = model.con.execute(
        "SELECT a.id, a.src, a.dst, a.cost, a.x, r.reduced_cost, r.basis_status, r.termination_status, s.val "
        f"FROM arc a JOIN temp.main.{x.table_name} r ON r.id = CAST(a.id AS VARCHAR) "
        f"JOIN temp.main.{x.temp_table_name} s ON s.key_id = r.id AND s.sol_index = 0 ORDER BY a.id").df()
    # One row per arc in each table, the member column and the solution table agreeing.
    assert len(rows) == len(frame)
    assert model.con.execute(f"SELECT count(*) FROM temp.main.{x.temp_table_name}").fetchone()[0] == len(frame)
    assert (rows["x"] == rows["val"]).all()
    assert (rows["termination_status"] == "OPTIMAL").all()
    assert (rows["cost"] * rows["x"]).sum() == pytest.approx(info.objective_value, rel=1e-9, abs=1e-9)
    assert x.solved_values == {str(i): v for i, v in zip(rows["id"], rows["x"])}
    caps = dict(model.con.execute("SELECT source, shadow_price FROM cap_row").fetchall())
    needs = dict(model.con.execute("SELECT sink, shadow_price FROM need_row").fetchall())
    # A row per source and per sink, a sink that no arc reaches included.
    assert sorted(caps) == list(range(1, len(cap) + 1))
    assert sorted(needs) == list(range(1, len(need) + 1))
    for _, row in rows.iterrows():
        priced = row["cost"] - caps[row["src"]] - needs[row["dst"]]
        assert row["reduced_cost"] == pytest.approx(priced, abs=1e-7)
        if row["basis_status"] == "BASIC" or row["x"] > 1e-7:
            assert row["reduced_cost"] == pytest.approx(0.0, abs=1e-7)


def nothing_kept(model):
    """Whether the engine keeps no solution under any token a solve of this test could have had."""
    for token in range(1, 40):
        with pytest.raises(Exception, match="no solution is kept"):
            model.con.execute(f"SELECT * FROM vesk_kept_solution({token}, 'Variable_1', 'values')").fetchall()
    return True


@pytest.mark.parametrize("seed", range(6))
def test_tables_written_from_the_kept_solution_match_scipy_and_duality(model, seed):
    rng = np.random.default_rng(100 + seed)
    concepts = declare(model)
    source, sink, arc = concepts
    cap, need, frame = network(rng)
    load(model, concepts, cap, need, frame)
    problem = Problem(model)
    x = problem.solve_for(arc.x, lower=0)
    problem.satisfy(vsum(arc.x).per(source).where(arc.src == source.id) <= source.cap, name="cap_row",
                    keyed_by={"source": Integer})
    problem.satisfy(vsum(arc.x).per(sink).where(arc.dst == sink.id) >= sink.need, name="need_row",
                    keyed_by={"sink": Integer})
    problem.minimize(vsum(arc.cost * arc.x))
    problem.solve()
    check_tables(model, problem, x, frame, cap, need)
    # Writes between solves: new costs by SQL, then a new network with other ids.
    frame = frame.assign(cost=rng.integers(1, 20, len(frame)).astype(float))
    model.con.register("cost_frame", frame)
    model.con.execute("UPDATE arc SET cost = f.cost FROM cost_frame f WHERE arc.id = f.id")
    problem.solve()
    check_tables(model, problem, x, frame, cap, need)
    cap, need, frame = network(rng)
    load(model, concepts, cap, need, frame)
    problem.solve()
    check_tables(model, problem, x, frame, cap, need)
    assert nothing_kept(model)


def test_no_solution_is_kept_after_a_refused_write_back_or_an_infeasible_solve(model):
    source, sink, arc = declare(model)
    load(model, (source, sink, arc), [1.0], [5.0], pd.DataFrame({"id": [1], "src": [1], "dst": [1], "cost": [2.0]}))
    problem = Problem(model)
    x = problem.solve_for(arc.x, lower=0)
    problem.satisfy(vsum(arc.x).per(source).where(arc.src == source.id) <= source.cap, keyed_by={"source": Integer})
    problem.satisfy(vsum(arc.x).per(sink).where(arc.dst == sink.id) >= sink.need, keyed_by={"sink": Integer})
    problem.minimize(vsum(arc.cost * arc.x))
    problem.solve()
    assert problem.solve_info().termination_status == "INFEASIBLE"
    assert x.solved_values == {}
    assert nothing_kept(model)
    # A constraint keyed by one name whose keys hold two values: refused before anything is written.
    model.con.execute("UPDATE sink SET need = 1")
    problem.satisfy(vsum(arc.x).per(source, sink).where(arc.src == source.id, arc.dst == sink.id) <= 1,
                    keyed_by={"pair": Integer})
    with pytest.raises(ValueError, match="keyed by one name"):
        problem.solve()
    assert model.con.execute("SELECT x FROM arc").fetchall() == [(None,)]
    assert nothing_kept(model)
    problem.constraints.pop()
    problem.solve()
    assert x.solved_values == {"1": 1.0}
    assert nothing_kept(model)
    # The values are the solve's own: later writes to the solution table and closing the model leave them.
    problem.solve()
    model.con.execute(f"DELETE FROM {x.temp_table_name}")
    model.con.close()
    assert x.solved_values == {"1": 1.0}
