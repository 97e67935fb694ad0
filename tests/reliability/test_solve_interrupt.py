"""An interrupt of the model's connection stops a running solve within moments, long before its time limit, and
the solve writes nothing: the decided column, the solution tables and the other tables stay as the last completed
solve left them. Each case
runs in a child process whose address space is capped (the solver's search grows while it runs)."""

import json

from reliability_helpers import run_capped_child

# A market-split problem (equalities over random weights on binaries) that the solver cannot settle in seconds; an
# easy assignment solved first gives the problem a result that an interrupted solve must leave in place. Printed:
# how the interrupted solve ended, the seconds it ran after the interrupt, and whether anything changed.
_INTERRUPTED_SOLVE = """
import json, threading, time
import duckdb
import numpy as np, pandas as pd
from veldra_duckdb import Model, sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.types import Float, Integer

time_limit = float(sys.argv[1])
model = Model()
item = model.Concept("Item", identify_by={"id": Integer})
for k in range(4):
    setattr(item, f"w{k}", model.Property(f"{item} has {{Float:w{k}}}"))
item.pick = model.Property(f"{item} has {Float:pick}")
rng = np.random.default_rng(5)
n = 40
w = rng.integers(0, 100, (4, n))
data = model.data(pd.DataFrame({"id": range(n), **{f"w{k}": w[k].astype(float) for k in range(4)}}))
model.define(item.new(id=data.id, w0=data.w0, w1=data.w1, w2=data.w2, w3=data.w3))
problem = Problem(model)
problem.solve_for(item.pick, type="bin")
problem.minimize(vsum(item.w0 * item.pick))
problem.solve()  # easy: nothing picked
first = problem.termination_status()
for k in range(4):
    problem.satisfy(vsum(getattr(item, f"w{k}") * item.pick) == float(w[k].sum() // 2), name=f"split{k}")

def state():
    tables = sorted(row[0] for row in model.con.execute("SHOW TABLES").fetchall())
    picks = model.con.execute("SELECT sum(pick), count(pick) FROM item").fetchone()
    solution = model.con.execute("SELECT * FROM vesk_sol_variable_1 ORDER BY ALL").fetchall()
    return [tables, list(picks), [list(row) for row in solution]]

before = state()
asked = []

def interrupt():
    time.sleep(1.0)
    asked.append(time.monotonic())
    model.con.interrupt()

threading.Thread(target=interrupt, daemon=True).start()
try:
    problem.solve(time_limit_sec=time_limit)
    ended = "returned " + str(problem.termination_status())
except duckdb.InterruptException:
    ended = "interrupted"
except Exception as error:
    ended = "error " + repr(error)[:300]
after_interrupt = time.monotonic() - asked[0] if asked else None
print(json.dumps({"first": first, "ended": ended, "after_interrupt": after_interrupt,
                  "unchanged": state() == before, "works_after": model.con.execute("SELECT 42").fetchone()[0]}))
"""


def test_an_interrupt_stops_a_running_solve_and_nothing_is_written():
    done = run_capped_child(_INTERRUPTED_SOLVE, 120, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["first"] == "OPTIMAL"
    assert outcome["ended"] == "interrupted", outcome
    # Generous: the solve would otherwise run on to its time limit of two minutes.
    assert outcome["after_interrupt"] < 20, outcome
    assert outcome["unchanged"] is True and outcome["works_after"] == 42, outcome
