"""Decision variables over a concept identified by several members: instance keys, constraint rows, the
write-back and the values read back, checked against highspy on the same transport model."""

import highspy
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, String

# Names chosen so that joining the parts naively with "_" would give two lanes the same key.
SOURCES = {"a_b": 30.0, "a": 25.0, "x\\": 20.0}
SINKS = {"c": 18.0, "b_c": 22.0, "d": 15.0}


def lanes():
    rng = np.random.default_rng(5)
    return [(s, t, float(rng.integers(1, 20))) for s in SOURCES for t in SINKS]


def highspy_objective(rows, lane_cap=None):
    sources, sinks = list(SOURCES), list(SINKS)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    inf = highspy.kHighsInf
    for _, _, cost in rows:
        h.addVar(0, inf if lane_cap is None else lane_cap)
    h.changeColsCost(len(rows), np.arange(len(rows), dtype=np.int32), np.array([c for _, _, c in rows]))
    for name, cap in SOURCES.items():
        index = [j for j, (s, _, _) in enumerate(rows) if s == name]
        h.addRow(-inf, cap, len(index), np.array(index, dtype=np.int32), np.ones(len(index)))
    for name, need in SINKS.items():
        index = [j for j, (_, t, _) in enumerate(rows) if t == name]
        h.addRow(need, inf, len(index), np.array(index, dtype=np.int32), np.ones(len(index)))
    assert len(sources) + len(sinks) == h.getNumRow()
    h.run()
    return h.getInfo().objective_function_value


@pytest.fixture
def network(model):
    source = model.Concept("Source", identify_by={"name": String})
    source.cap = model.Property(f"{source} has {Float:cap}")
    sink = model.Concept("Sink", identify_by={"name": String})
    sink.need = model.Property(f"{sink} has {Float:need}")
    lane = model.Concept("Lane", identify_by={"src": String, "dst": String})
    lane.cost = model.Property(f"{lane} has {Float:cost}")
    lane.flow = model.Property(f"{lane} has {Float:flow}")
    s = model.data(pd.DataFrame({"name": list(SOURCES), "cap": list(SOURCES.values())}))
    t = model.data(pd.DataFrame({"name": list(SINKS), "need": list(SINKS.values())}))
    model.define(source.new(name=s.name, cap=s.cap), sink.new(name=t.name, need=t.need))
    rows = lanes()
    d = model.data(pd.DataFrame(rows, columns=["src", "dst", "cost"]))
    model.define(lane.new(src=d.src, dst=d.dst, cost=d.cost))
    return source, sink, lane, rows


@pytest.mark.parametrize("lane_cap", [None, 12.0])
def test_a_transport_lp_over_two_part_keys_matches_highspy(model, network, lane_cap):
    source, sink, lane, rows = network
    problem = Problem(model)
    flow = problem.solve_for(lane.flow, lower=0)
    if lane_cap is not None:
        # One row per lane: a constraint keyed by the two-part identity.
        problem.satisfy(lane.flow <= lane_cap, name="lane_cap")
    problem.satisfy(vsum(lane.flow).per(source).where(lane.src == source.name) <= source.cap, name="cap",
                    keyed_by={"source": String})
    problem.satisfy(vsum(lane.flow).per(sink).where(lane.dst == sink.name) >= sink.need, name="need",
                    keyed_by={"sink": String})
    problem.minimize(vsum(lane.cost * lane.flow))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(highspy_objective(rows, lane_cap), rel=1e-9)
    # One instance per lane, keyed by the escaped parts; every lane's flow is written back to its own row.
    assert len(flow.solved_values) == len(rows)
    written = model.con.execute("SELECT src, dst, cost, flow, id FROM lane").fetchall()
    assert all(f is not None for _, _, _, f, _ in written)
    assert {key: f for _, _, _, f, key in written} == pytest.approx(flow.solved_values)
    assert sum(c * f for _, _, c, f, _ in written) == pytest.approx(info.objective_value)
    for name, cap in SOURCES.items():
        assert sum(f for s, _, _, f, _ in written if s == name) <= cap + 1e-6
    for name, need in SINKS.items():
        assert sum(f for _, t, _, f, _ in written if t == name) >= need - 1e-6
    assert sorted(k for k, in model.con.execute("SELECT source FROM cap").fetchall()) == sorted(SOURCES)
    if lane_cap is not None:
        assert max(f for _, _, _, f, _ in written) <= lane_cap + 1e-9
        assert model.con.execute("SELECT count(*) FROM lane_cap").fetchone()[0] == len(rows)
