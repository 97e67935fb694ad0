"""Keys of every kind in one problem, against highspy built from the tables: integer identities that are negative,
zero or beyond 32 bits, text identities that read like numbers ('01' beside '1'), a concept keyed by integers
beside one keyed by text, references that are missing, and solving again after SQL writes. Each solve is checked
for its status, its objective, the solution read back by a query, the keys of the solution and constraint tables,
and a shadow price per constraint row that prices the optimum."""

import highspy
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer, String

UPPER = 50.0
INTEGER_KEYS = [-7, 0, 1, 2**31 + 5, 3 * 2**40, -(2**33), 12]
TEXT_KEYS = ["01", "1", "001", "-1", "10", " 1"]


def declare(model, source_key):
    source = model.Concept("Source", identify_by={"id": source_key})
    source.cap = model.Property(f"{source} has {Float:cap}")
    sink = model.Concept("Sink", identify_by={"id": Integer})
    sink.need = model.Property(f"{sink} has {Float:need}")
    arc = model.Concept("Arc", identify_by={"id": Integer})
    arc.src = model.Property(f"{arc} has {source_key:src}")
    arc.dst = model.Property(f"{arc} has {Integer:dst}")
    arc.cost = model.Property(f"{arc} has {Float:cost}")
    arc.x = model.Property(f"{arc} has {Float:x}")
    return source, sink, arc


def load(model, source_keys, rng):
    sink_keys = [int(k) for k in rng.choice(INTEGER_KEYS, size=int(rng.integers(2, 5)), replace=False)]
    model.con.register("source_frame", pd.DataFrame({"id": source_keys,
                                                     "cap": rng.integers(5, 30, len(source_keys)).astype(float)}))
    model.con.register("sink_frame", pd.DataFrame({"id": sink_keys,
                                                   "need": rng.integers(1, 8, len(sink_keys)).astype(float)}))
    arcs = [(s, t) for s in source_keys for t in sink_keys if rng.random() < 0.8]
    # Now and then an arc with no source or no sink: it counts in no row of that side.
    arcs += [(None, sink_keys[0]), (source_keys[0], None)][: int(rng.integers(0, 3))]
    arc_ids = [int(k) for k in rng.choice([-(2**35), -3, 0, 2**32, 2**31 - 1, *range(100, 160)], len(arcs),
                                          replace=False)]
    model.con.register("arc_frame", pd.DataFrame({
        "id": arc_ids, "src": pd.Series([s for s, _ in arcs], dtype=object),
        "dst": pd.array([t for _, t in arcs], dtype="Int64"), "cost": rng.integers(1, 20, len(arcs)).astype(float)}))
    model.con.execute("INSERT INTO source (id, cap) SELECT id, cap FROM source_frame")
    model.con.execute("INSERT INTO sink (id, need) SELECT id, need FROM sink_frame")
    model.con.execute("INSERT INTO arc (id, src, dst, cost) SELECT id, src, dst, cost FROM arc_frame")
    for name in ("source_frame", "sink_frame", "arc_frame"):
        model.con.unregister(name)


def state_problem(model, concepts, source_key):
    source, sink, arc = concepts
    problem = Problem(model)
    problem.solve_for(arc.x, lower=0, upper=UPPER)
    problem.satisfy(vsum(arc.x).per(source).where(arc.src == source.id) <= source.cap, name="supply",
                    keyed_by={"source": source_key})
    problem.satisfy(vsum(arc.x).per(sink).where(arc.dst == sink.id) >= sink.need, name="demand",
                    keyed_by={"sink": Integer})
    problem.minimize(vsum(arc.cost * arc.x))
    return problem


def highspy_optimum(con):
    """(status, objective, arcs, rows) of the LP read from the tables; rows are (name, key, coefficients, lower,
    upper) in the arcs' order."""
    arcs = con.execute("SELECT id, src, dst, cost FROM arc ORDER BY id").fetchall()
    rows = []
    for key, cap in con.execute("SELECT id, cap FROM source").fetchall():
        rows.append(("supply", key, [1.0 if src == key else 0.0 for _, src, _, _ in arcs], -highspy.kHighsInf, cap))
    for key, need in con.execute("SELECT id, need FROM sink").fetchall():
        rows.append(("demand", key, [1.0 if dst == key else 0.0 for _, _, dst, _ in arcs], need, highspy.kHighsInf))
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = len(arcs), len(rows)
    lp.col_cost_ = np.array([cost for _, _, _, cost in arcs])
    lp.col_lower_, lp.col_upper_ = np.zeros(len(arcs)), np.full(len(arcs), UPPER)
    lp.row_lower_ = np.array([lower for _, _, _, lower, _ in rows])
    lp.row_upper_ = np.array([upper for _, _, _, _, upper in rows])
    dense = np.array([coefficients for _, _, coefficients, _, _ in rows]).reshape(len(rows), len(arcs))
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.concatenate([[0], np.cumsum((dense != 0).sum(axis=0))]).astype(np.int32)
    lp.a_matrix_.index_ = np.nonzero(dense.T)[1].astype(np.int32)
    lp.a_matrix_.value_ = dense.T[dense.T != 0]
    h.passModel(lp)
    h.run()
    optimal = h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return ("OPTIMAL" if optimal else "INFEASIBLE"), h.getInfo().objective_function_value, arcs, rows


def check(model, concepts, problem):
    expected, optimum, arcs, rows = highspy_optimum(model.con)
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == expected
    if expected != "OPTIMAL":
        return
    assert info.objective_value == pytest.approx(optimum, abs=1e-6)
    arc = concepts[2]
    solution = model.where(arc).select(arc.id, arc.x).to_df().sort_values("id")
    assert solution["id"].tolist() == [key for key, _, _, _ in arcs]
    x = solution["x"].to_numpy(float)
    assert np.all(x >= -1e-7) and np.all(x <= UPPER + 1e-7)
    for _, _, coefficients, lower, upper in rows:
        assert lower - 1e-6 <= np.dot(coefficients, x) <= upper + 1e-6
    assert float(np.dot([cost for _, _, _, cost in arcs], x)) == pytest.approx(optimum, abs=1e-6)
    # The solution table holds every arc once, under the text of its key.
    keys = model.con.execute(f"SELECT key_id FROM {problem.variables[0].temp_table_name} WHERE sol_index = 0")
    assert sorted(key for (key,) in keys.fetchall()) == sorted(str(key) for key, _, _, _ in arcs)
    # Every constraint row under its own key, with a shadow price; the prices price the optimum (strong duality
    # with the bounds that bind).
    prices = {}
    for name, column in (("supply", "source"), ("demand", "sink")):
        for key, price in model.con.execute(f"SELECT {column}, shadow_price FROM {name}").fetchall():
            prices[(name, key)] = price
    assert sorted(prices, key=repr) == sorted(((name, key) for name, key, _, _, _ in rows), key=repr)
    reduced = dict(model.con.execute(f"SELECT id, reduced_cost FROM {problem.variables[0].table_name}").fetchall())
    assert sorted(reduced) == sorted(str(key) for key, _, _, _ in arcs)
    bound_side = sum(UPPER * min(0.0, reduced[str(key)]) for key, _, _, _ in arcs)
    row_side = sum(prices[(name, key)] * (upper if name == "supply" else lower) for name, key, _, lower, upper in rows)
    assert row_side + bound_side == pytest.approx(optimum, abs=1e-6)


@pytest.mark.parametrize("source_key, seed", [(Integer, seed) for seed in range(4)] + [(String, seed) for seed in range(4)])
def test_keys_of_every_kind_match_highspy_before_and_after_writes(model, source_key, seed):
    rng = np.random.default_rng(seed)
    source_keys = ([int(k) for k in rng.choice(INTEGER_KEYS, size=4, replace=False)] if source_key is Integer
                   else list(rng.choice(TEXT_KEYS, size=4, replace=False)))
    concepts = declare(model, source_key)
    load(model, source_keys, rng)
    problem = state_problem(model, concepts, source_key)
    check(model, concepts, problem)
    # Writes by SQL: new costs, an arc whose key is far below zero, a source dropped, a need raised.
    model.con.execute("UPDATE arc SET cost = cost + 3 WHERE id % 2 = 0")
    first_sink = model.con.execute("SELECT min(id) FROM sink").fetchone()[0]
    model.con.execute("INSERT INTO arc (id, src, dst, cost) VALUES (?, ?, ?, 1.0)",
                      [-(2**40) - seed, source_keys[1], first_sink])
    model.con.execute("DELETE FROM source WHERE id = ?", [source_keys[-1]])
    model.con.execute("UPDATE sink SET need = need + 2 WHERE id = ?", [first_sink])
    check(model, concepts, problem)


@pytest.mark.parametrize("road", ["table made before the model", "table made again by SQL"])
def test_a_text_key_column_declared_integer_keeps_keys_that_read_alike_apart(model, road):
    """Keys '01' and '1' of a text column are two entities, though the concept says its identity is an Integer:
    each gets its own value written back, whether the table was there before the concept or made again by SQL
    after it."""
    if road == "table made before the model":
        model.con.execute("CREATE TABLE item (id VARCHAR PRIMARY KEY, cost DOUBLE, x DOUBLE)")
    with pytest.warns(UserWarning) if road == "table made before the model" else _no_warning():
        item = model.Concept("Item", identify_by={"id": Integer})
    item.cost = model.Property(f"{item} has {Float:cost}")
    item.x = model.Property(f"{item} has {Float:x}")
    if road == "table made again by SQL":
        model.con.execute("DROP TABLE item")
        model.con.execute("CREATE TABLE item (id VARCHAR PRIMARY KEY, cost DOUBLE, x DOUBLE)")
    model.con.execute("INSERT INTO item VALUES ('01', 1.0, NULL), ('1', 2.0, NULL), ('001', 3.0, NULL)")
    problem = Problem(model)
    problem.solve_for(item.x, lower=0, upper=10)
    problem.satisfy(vsum(item.x) <= 15)
    problem.maximize(vsum(item.cost * item.x))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(3 * 10 + 2 * 5)
    rows = model.con.execute("SELECT id, x FROM item ORDER BY id").fetchall()
    assert rows == [("001", pytest.approx(10.0)), ("01", pytest.approx(0.0)), ("1", pytest.approx(5.0))]


class _no_warning:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
