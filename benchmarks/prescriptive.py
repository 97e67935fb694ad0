"""Solving through the prescriptive reasoner against the same model handed to highspy directly, five runs each.

Run: .venv/bin/python benchmarks/prescriptive.py
Each case runs five times, the two roads alternating; the table gives the medians of each road.
Library: declaring the Problem (variables, constraints, objective) and `solve()` up to the stored record, the
write-back included. Direct: building the same LP/MIP as numpy CSC arrays from the same data frame and
`passModel` + `run` in highspy (same HiGHS version, output off); "stored": the same in highspy, from the data in
DuckDB and storing what the library stores (see the last paragraph). The write-back (result tables, member column
UPDATE, constraint rows) is timed apart and printed after the table.

Recorded on the development container (Python 3.11, 8 shared cores), one run each after a warm-up, with the
machine's load average above 40 (other builds running), so both columns swing by 2-4x between runs:
    transport LP      10000 vars    305 ms   highspy   47 ms   ratio 6.5   (write-back  95 ms)
    transport LP     100000 vars   4000 ms   highspy 1666 ms   ratio 2.4   (write-back 872 ms)
    assignment MIP    10000 vars   1313 ms   highspy  638 ms   ratio 2.1   (write-back 268 ms)
The engine's rows reach the fold and the write-back as Arrow columns (no Python object per variable row), so
what is left at 10000 variables is mostly fixed: the declarations' DDL, the engine's per-term queries, and the
connection proxy's upkeep around each statement.

Later, coefficients and bounds reach the engine as DOUBLE columns (keys still as text) and a variable's
instances are read without a DISTINCT pass. Old and new engines run alternately, best of 2-3 runs each, load
average 15-40: the change is inside the noise (engine statement 92/110 ms before, 83/105 ms after at 10000
variables; 734/886 ms before, 1110/903 ms after at 100000). Inside the engine at 10000 variables the queries
take ~40 of its ~50-60 ms of reading (the first, a variable's instances, 12-20 ms), HiGHS ~25-40 ms; the
write-back is 80-200 ms, half of it the proxy's upkeep around its six statements.

Later still, the write-back became one transaction (BEGIN, the solution tables, the member UPDATE, the constraint
rows, COMMIT), MIPs are proven to a gap of 1e-9 instead of HiGHS's default 1e-4, and the run prints the phases of
each solve. One run, load average about 22:
    transport LP      10000 vars    295 ms   highspy   38 ms   ratio 7.7
    transport LP     100000 vars    879 ms   highspy  292 ms   ratio 3.0
    assignment MIP    10000 vars    476 ms   highspy  358 ms   ratio 1.3
    phases at 10000 LP variables: declaring 26, validating 17, engine reading 150 (first solve of a fresh model,
    catalog sync included), HiGHS 35, fold 6, write-back 59 ms; at 100000: 23, 12, 384, 262, 8, 190 ms.

Later again, the engine reads all the terms of a constraint (or of the objective) in one statement, finds a
variable's instance by the value of an integer key instead of hashing its text, no longer sorts constant bounds
along with the keys, and the solution table's status is a literal of its statement. One run each, load average
12-18, the first before the change and the second after:
    transport LP      10000 vars    188 ms   highspy   29 ms   ratio 6.6   ->   125 ms   28 ms   ratio 4.5
    transport LP     100000 vars    931 ms   highspy  302 ms   ratio 3.1   ->   739 ms  322 ms   ratio 2.3
    assignment MIP    10000 vars    403 ms   highspy  259 ms   ratio 1.6   ->   381 ms  237 ms   ratio 1.6
    phases at 10000 LP variables (declaring, validating, engine reading, HiGHS, fold, write-back):
        before 41, 10, 54, 26, 4, 53 ms; after 27, 9, 34, 21, 2, 32 ms
    at 100000: before 23, 12, 380, 242, 11, 261 ms; after 35, 10, 273, 251, 7, 163 ms
Inside the engine at 100000 variables its queries went from 183 to 105-135 ms (the instances' query from 54 to 21)
and the rest of its reading from ~140 to ~60 ms. A second solve of an unchanged problem runs no DDL and no
catalog rebuild. What is left at 10000 variables is fixed cost (the constraints' tables, the catalog rebuild
after new declarations, the write-back's statements); at 100000 it is HiGHS, DuckDB's joins and casts of the
term queries, and the write-back's UPDATE and solution tables.

Later, with sums grouped by members' values and aggregates of data read as queries read them (no change to the
transport's reading), three runs at load average 25-38: 10000 variables 4.0-9.9x (333-841 ms against 80-85 ms),
100000 variables 2.1-2.6x, the assignment MIP 1.3-2.0x. Phases at 10000 (declaring, validating, engine reading,
HiGHS, fold, write-back): 61-89, 26-48, 83-110, 57, 5-10, 98-139 ms. The statements themselves take nearly all of
it: the engine call, the member UPDATE and the solution tables (30-40 ms each on that machine), the DDL of the
constraints' tables and the catalog reads of the declarations.

Later, a solve no longer compiles and runs a query per variable to find it has instances (the engine's rows show
it; the query runs only for a variable the engine returned no row of), the write-back does not ask whether a
transaction is open, and it makes a variable's two tables in one text and refreshes every constraint's table in
one text: five statements around the solve at two constraints instead of nine, and one compile fewer on a first
solve. Five runs per case (the medians), the old and the new code alternating twice, load average 24-34:
    transport LP      10000 vars   before 385-407 ms  highspy 91-94 ms  ratio 4.2-4.3   after 379-427 ms  78-96 ms  4.4-4.9
    transport LP     100000 vars   before 1.78-1.98 s  0.80-0.93 s  ratio 2.1-2.2   after 1.75-1.98 s  0.81-1.07 s  1.9-2.3
    assignment MIP    10000 vars   before ratio 1.4-1.5   after 1.2-1.7
The change is inside the noise of this machine: the statements cut were 1-5 ms each. Phases at 10000 LP variables
(last run of a case): declaring 57-75, engine reading (the requirement check, the catalog sync and the engine's
queries, ~65 ms of it its own reading) 98-121, HiGHS 57-65, fold 3, write-back 91-160 ms. At 100000: declaring 64-76,
engine reading 446-575, HiGHS 550-740, fold 24, write-back 350-440 ms, of it the two solution tables' CREATE AS
(100-200 ms on this machine, twice as fast with DuckDB on one thread) and the member UPDATE (~100 ms).

Later, the engine keeps a solve's values for the write-back (vesk_solve_prescriptive(..., keep => true)): no row per
variable instance reaches Python, the solution tables and the constraints' rows are made from vesk_kept_solution inside
DuckDB (a registered frame cost ~8 ms even for 100 rows), and solved_values are read when first asked for. A
constraint's table is made with its result columns in one CREATE (no ALTERs, no catalog reads after it), a variable's
registrations go out with the model's other pending ones, a constraint grouped by concepts reads its row keys in the
statement of its terms, and the write-back looks up the incremental views of all its tables in one statement: at two
constraints, 4 engine queries instead of 6 and 34 statements instead of 53 (those the connection runs for its own
upkeep counted). The old code (main) and the new alternating, five rounds of five runs each, load average 15-28; the
medians of each round's table, then the median over the rounds:
    transport LP      10000 vars   before 151-185 ms (170), highspy 30-42 ms, ratio 4.4-5.4 (5.1)
                                   after  107-160 ms (121), highspy 30-45 ms, ratio 3.5-4.4 (3.7)
    transport LP     100000 vars   before 726-852 ms (747), highspy 304-436 ms, ratio 2.0-2.8 (2.3)
                                   after  591-788 ms (618), highspy 304-377 ms, ratio 1.6-2.3 (1.9)
    assignment MIP    10000 vars   before ratio 1.3-1.8 (1.7)   after 1.3-1.4 (1.4)
Phases at 10000 LP variables, after: declaring 16-25, engine reading 43-52 (the catalog resync ~10, the engine's four
queries ~20, its own reading ~5), HiGHS 22-34, fold 1, write-back 24-35 ms; at 100000: 17-64, 163-193, 253-282, 1-2,
66-82 ms. At 10000 what is left is each statement's fixed cost on a 15-core machine (a parallel pipeline wakes every
DuckDB thread: ~2 ms for a query of 100 rows), the catalog resync after the problem's declarations, and the DELETE and
INSERT of the constraints' keyed tables; at 100000, HiGHS and the engine's text-keyed term queries.

Later, a constraint's row keys over one keyed table (one reference over its whole concept, no filters, the table's
primary key its identity) are read without a DISTINCT (a parallel aggregate of 100 rows cost ~3 ms on this machine),
declaring a problem leaves the engine registrations queued (the catalog reads of the constraints' names no longer
flush them) so that they go out with the catalog resync's own batch after its clear instead of in statements of their
own before it, a constraint name is checked against the names of tables and views before the columns of every table
are read, the primary keys of a resync or a requirement check are read in one statement when not cached, and
solved_values are read from the engine's kept solution (no sort of the solution table) as Arrow columns, a dictionary
made when first asked for: at two constraints a first solve runs 22 statements from the declarations on instead of 31.
The old code (main) and the new alternating, five rounds of five runs each, load average 2-4; the medians of each
round's table, then the median over the rounds:
    transport LP      10000 vars   before 102-161 ms (125), highspy 30-43 ms, ratio 3.21-4.28 (3.91)
                                   after   86-159 ms (124), highspy 29-59 ms, ratio 2.47-3.17 (2.77)
    transport LP     100000 vars   before 589-744 ms (707), highspy 326-359 ms, ratio 1.81-2.18 (1.98)
                                   after  530-676 ms (578), highspy 308-416 ms, ratio 1.62-1.84 (1.72)
    assignment MIP    10000 vars   before ratio 1.32-1.92 (1.47)   after 0.94-1.53 (1.26)
Two earlier sets of five rounds (without the kept-solution read), at load average 9-11 and 12-16, gave ratios at
10000 of 3.27 -> 2.94 and 3.28 -> 2.94, at 100000 of 1.91 -> 1.49 and 1.91 -> 1.58. Phases at 10000 LP variables
(last run of a round, the quiet rounds), after (before): declaring 11-15 (15-24), engine reading 28-33 (33-41), HiGHS
20-22, fold 1, write-back 24-27 (28-34) ms; at 100000 the write-back is 86-120 ms instead of 145-200 (no Python tuple
per solved value). Inside the engine at 10000 the four queries take ~15 ms (the variable's instances ~3, each
constraint's terms and row keys ~5, the objective ~3); the same queries run by DuckDB alone spend about a third of
their time casting integer keys to text, and on one thread DuckDB runs each of them, and each write-back statement,
in about half the time (the whole call is ~20% faster with threads=1, a global setting a solve should not change).
What is left at 10000 is DuckDB work more than statement
count: the term queries' key casts, the two solution tables' CREATE AS (~5 ms), the member UPDATE joined on key text
(~5 ms), each constraint table's DELETE and INSERT under its primary key (~3.4 ms each; an UPDATE of the same rows is
~1.8 ms but is right only when the table's keys are the solve's) and the COMMIT (1-3.5 ms).

Later, the engine reads a one-part integer identity as the integer: a solve first prepares (does not run) one
statement over the key of every concept of the problem to learn which keys are integer columns within the signed
64-bit range (UBIGINT and HUGEINT keys stay text: beside a BIGINT in a UNION they widen to HUGEINT), and the
variable's, the terms' and the row keys' queries then project those keys as they are (a missing key as NULL, not '',
so that a UNION ALL keeps the integer type); the connection makes each value's decimal text, the text the cast gave.
Text keys, composite keys and keys of other types are cast as before. The member UPDATE joins on the integer (the
solution's key text read back by TRY_CAST) when the model made both the member's table and the variable's concept's
table with an integer identity, as the column cache notes at CREATE time and forgets at the table's next DDL; any
other table is still joined on the key's text. solver71b's build and this one alternating, three rounds of five runs
each, load average 10-15; the medians of each round's runs, then the median over rounds:
    transport LP      10000 vars   before ratio 2.72-2.88 (2.85), library 90-114 ms
                                   after  ratio 2.44-2.67 (2.62), library 73-97 ms
    transport LP     100000 vars   before ratio 1.56-1.62 (1.61), library 531-554 ms
                                   after  ratio 1.58-1.63 (1.61), library 469-519 ms
    assignment MIP    10000 vars   before ratio 1.23-1.45 (1.45)   after 1.10-1.24 (1.19)
A further four interleaved rounds of the 10000-variable LP alone (seven runs each, load 12-16): ratio 2.70-3.07
(2.84) before, 2.52-2.65 (2.61) after. Inside the engine at 10000 variables its four queries went from ~21 to ~12 ms
(the instances' query 3.1 -> 2.0, each constraint's 7.7/6.8 -> 4.9/3.3, the objective's 3.5 -> 1.9 ms) and its
whole reading from ~29 to ~19 ms; at 100000 the engine reading phase went from 177-201 to 108-142 ms. The member
UPDATE is 0.3-0.5 ms faster (4.4 -> 4.0 ms at 10000 rows, the two joins run alternately on one model). Phases at
10000 LP variables now (the quieter runs): declaring 7-10, engine reading 23-27, HiGHS 21-23, fold 1, write-back
19-25 ms. What is left is fixed cost per statement (~0.35 ms for SELECT 1 on this machine, 1-5 ms for one over 10000
rows on 15 threads): the two solution tables' CREATE AS (~3.5 ms), the member UPDATE (~4 ms), each constraint table's
DELETE and INSERT (~2 ms a table), the COMMIT (1-4.5 ms), the catalog resync's five statements (~4 ms on a first
solve) and the two checks of the constraints' names against the tables and views (~1 ms each).

Later, the settle before each statement stops after one round when the model has no rule, no rule-written relation
and no computed member to evaluate and no define pending (its ten rounds of nothing cost ~0.3 ms a statement while
the model's rules were marked due: 3.9-4.4 ms of the 51 settles of one run here, 1.6 ms now), and the fold fetches the engine's few rows (a solve
that keeps its solution returns a row per constraint instance and a few per variable) as tuples instead of an Arrow
table (0.5 ms less at 10000 variables). The old code (main) and the new alternating, five rounds of seven runs each,
load average 15-40; the median of all 35 runs' ratios:
    transport LP      10000 vars   before 2.98 (round medians 2.81-3.81, library 85-115 ms)
                                   after  2.90 (round medians 2.76-3.31, library 78-107 ms)
    transport LP     100000 vars   before 1.60   after 1.59
    assignment MIP    10000 vars   before 1.31   after 1.28
Inside the noise of this machine. Measured apart (raw statement times of one solve at 10000 variables): the engine
call 32-41 ms of which HiGHS 18-24 (the engine's own reading ~4 ms for the variable, ~3.6 per constraint and ~2.4 for
the objective), the write-back's statements ~15 ms (solution tables 3.8-4.5, UPDATE 3-4, constraints' DELETE and
INSERT ~2 each, COMMIT 1.4-2.4), the catalog resync ~3.5 ms, the declarations' five statements ~4 ms, and Python
~5 ms around them. Running the write-back's statements as one text (BEGIN, then everything to the COMMIT) measured
no faster, nor did issuing the catalog batch's phases as one text of literals (slower: DuckDB parses the literals).
What dominates is DuckDB's cost per statement on 15 threads: with SET threads = 1 the UPDATE takes 1.7 ms instead of
2.8-4.1 and the constraints' text 1.7 instead of 4.1-4.4 (a setting of the whole database, which a solve leaves
alone).

Later, each case is also timed against a third road: highspy given the data read from the model's DuckDB tables
and storing its results as the library stores them (the solution table, the variable's result table, the member
column's UPDATE and each constraint's rows, in one transaction), the rows "..., stored". It is the same work done
directly: bare highspy on arrays built from the data frame stores nothing. Three runs, load average 4-6, the
medians of five runs each:
    transport LP      10000 vars   highspy 33-53 ms, ratio 2.47-2.78;   stored 87-113 ms, ratio 1.03-1.30
    transport LP     100000 vars   highspy 385-438 ms, ratio 1.53-1.73; stored 620-772 ms, ratio 0.95-0.96
    assignment MIP    10000 vars   highspy 292-416 ms, ratio 1.16-1.51; stored 370-381 ms, ratio 1.19-1.35
The stored road spends about as long as the library at 10000 variables: reading the three tables ~8 ms, the
solution and basis read out of highspy ~15 ms, and ~29 ms registering the results and running the statements that
store them (one run, load average 7).
"""

from __future__ import annotations

import statistics
import time

import highspy
import numpy as np
import pandas as pd
import pyarrow as pa
from harness import Ratio, print_table

from veldra_duckdb import sum as vsum
from veldra_duckdb.model import Model
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.reasoners.prescriptive import prescriptive_compiler
from veldra_duckdb.types import Float, Integer

RUNS = 5
WRITE_BACK_SECONDS: dict[str, float] = {}
# Per case: the ratio of each run, sorted.
RUN_RATIOS: dict[str, list[float]] = {}
# Per case: milliseconds of each phase of one solve (declaring, validating, writing the AST, the engine call with
# HiGHS inside it, the fold, the write-back).
PHASES: dict[str, dict[str, float]] = {}


def _phase_timers(label: str) -> list:
    """Wrap the steps of a solve to time them into PHASES[label]; returns what to put back afterwards."""
    phases = PHASES.setdefault(label, {})
    wrapped = []

    def timed(owner, name, phase):
        original = getattr(owner, name)

        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                phases[phase] = phases.get(phase, 0.0) + (time.perf_counter() - start) * 1e3

        setattr(owner, name, wrapper)
        wrapped.append((owner, name, original))

    timed(prescriptive_compiler, "_validate_constraints", "validate")
    timed(prescriptive_compiler, "_validate_variables", "validate")
    timed(prescriptive_compiler, "serialize_prescriptive_problem", "problem AST")
    timed(prescriptive_compiler.SolveFold, "from_result", "fold")
    return wrapped


def _timed_write_back(label: str):
    original = prescriptive_compiler.write_back

    def wrapper(*args, **kwargs):
        start = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            WRITE_BACK_SECONDS[label] = time.perf_counter() - start

    return original, wrapper


def _network(sources: int, sinks: int, seed: int = 11):
    rng = np.random.default_rng(seed)
    supply = rng.integers(50, 100, sources).astype(float)
    demand = rng.integers(10, 40, sinks).astype(float)
    demand *= 0.9 * supply.sum() / demand.sum()
    src, dst = np.meshgrid(np.arange(1, sources + 1), np.arange(1, sinks + 1), indexing="ij")
    routes = pd.DataFrame({"id": np.arange(1, sources * sinks + 1), "src": src.ravel(), "dst": dst.ravel(),
                           "cost": rng.integers(1, 100, sources * sinks).astype(float)})
    return supply, demand, routes


def _load(model: Model, supply, demand, routes):
    a = model.Concept("Source", identify_by={"id": Integer})
    a.cap = model.Property(f"{a} has {Float:cap}")
    b = model.Concept("Sink", identify_by={"id": Integer})
    b.need = model.Property(f"{b} has {Float:need}")
    r = model.Concept("Arc", identify_by={"id": Integer})
    r.src = model.Property(f"{r} has {Integer:src}")
    r.dst = model.Property(f"{r} has {Integer:dst}")
    r.cost = model.Property(f"{r} has {Float:cost}")
    r.x = model.Property(f"{r} has {Float:x}")
    model.con.register("supply_frame", pd.DataFrame({"id": np.arange(1, len(supply) + 1), "cap": supply}))
    model.con.register("demand_frame", pd.DataFrame({"id": np.arange(1, len(demand) + 1), "need": demand}))
    model.con.register("route_frame", routes)
    model.con.execute("INSERT INTO source (id, cap) SELECT id, cap FROM supply_frame")
    model.con.execute("INSERT INTO sink (id, need) SELECT id, need FROM demand_frame")
    model.con.execute("INSERT INTO arc (id, src, dst, cost) SELECT id, src, dst, cost FROM route_frame")
    return a, b, r


def _library(kind: str, supply, demand, routes, label: str) -> tuple[float, float]:
    model = Model()
    a, b, r = _load(model, supply, demand, routes)
    original, wrapper = _timed_write_back(label)
    prescriptive_compiler.write_back = wrapper
    wrapped = _phase_timers(label)
    try:
        start = time.perf_counter()
        problem = Problem(model)
        if kind == "lp":
            problem.solve_for(r.x, lower=0)
            problem.satisfy(vsum(r.x).per(a).where(r.src == a.id) <= a.cap, keyed_by={"source": Integer})
            problem.satisfy(vsum(r.x).per(b).where(r.dst == b.id) >= b.need, keyed_by={"sink": Integer})
        else:
            problem.solve_for(r.x, type="bin")
            problem.satisfy(vsum(r.x).per(a).where(r.src == a.id) == 1, keyed_by={"source": Integer})
            problem.satisfy(vsum(r.x).per(b).where(r.dst == b.id) == 1, keyed_by={"sink": Integer})
        problem.minimize(vsum(r.cost * r.x))
        declared = time.perf_counter()
        problem.solve()
        seconds = time.perf_counter() - start
    finally:
        prescriptive_compiler.write_back = original
        for owner, name, function in wrapped:
            setattr(owner, name, function)
    phases = PHASES[label]
    phases["declaring"] = (declared - start) * 1e3
    phases["write-back"] = WRITE_BACK_SECONDS[label] * 1e3
    phases["HiGHS"] = problem.solve_info().solve_time_sec * 1e3
    accounted = sum(value for phase, value in phases.items() if phase not in ("declaring", "HiGHS"))
    phases["engine reading"] = (seconds - (declared - start)) * 1e3 - accounted - phases["HiGHS"]
    objective = problem.solve_info().objective_value
    model.con.close()
    return seconds, objective


def _solved_transport(kind: str, cost, source_rows, sink_rows, supply, demand) -> highspy.Highs:
    """highspy run on the transport problem (or, for "mip", the assignment) of one column per route of `cost`, whose
    source and sink rows are `source_rows` and `sink_rows` (sink rows numbered after the sources')."""
    n = len(cost)
    index = np.empty(2 * n, dtype=np.int32)
    index[0::2], index[1::2] = source_rows, sink_rows
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = n, len(supply) + len(demand)
    lp.col_cost_ = np.asarray(cost, dtype=float)
    lp.col_lower_ = np.zeros(n)
    if kind == "lp":
        lp.col_upper_ = np.full(n, highspy.kHighsInf)
        lp.row_lower_ = np.concatenate([np.full(len(supply), -highspy.kHighsInf), demand])
        lp.row_upper_ = np.concatenate([supply, np.full(len(demand), highspy.kHighsInf)])
    else:
        lp.col_upper_ = np.ones(n)
        lp.row_lower_ = np.ones(len(supply) + len(demand))
        lp.row_upper_ = np.ones(len(supply) + len(demand))
        lp.integrality_ = [highspy.HighsVarType.kInteger] * n
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.arange(0, 2 * n + 1, 2, dtype=np.int32)
    lp.a_matrix_.index_ = index
    lp.a_matrix_.value_ = np.ones(2 * n)
    h.passModel(lp)
    h.run()
    return h


def _direct(kind: str, supply, demand, routes) -> tuple[float, float]:
    start = time.perf_counter()
    h = _solved_transport(kind, routes["cost"].to_numpy(float), routes["src"].to_numpy() - 1,
                          routes["dst"].to_numpy() - 1 + len(supply), supply, demand)
    return time.perf_counter() - start, h.getInfo().objective_function_value


_BASIS_TEXTS = np.array(["LOWER", "BASIC", "UPPER", "ZERO", "NONBASIC"])


def _direct_stored(kind: str, model: Model) -> tuple[float, float]:
    """The same problem solved by highspy from the data in the model's DuckDB tables, its results stored as the
    library stores them: the solution table, the variable's result table, the member column and each constraint's
    rows, in one transaction. The model's own tables are read and written on its raw connection."""
    con = model.con._con
    start = time.perf_counter()
    arcs = con.execute("SELECT id, src, dst, cost FROM arc").fetchnumpy()
    sources = con.execute("SELECT id, cap FROM source ORDER BY id").fetchnumpy()
    sinks = con.execute("SELECT id, need FROM sink ORDER BY id").fetchnumpy()
    n, n_sources = len(arcs["id"]), len(sources["id"])
    h = _solved_transport(kind, arcs["cost"], np.searchsorted(sources["id"], arcs["src"]),
                          np.searchsorted(sinks["id"], arcs["dst"]) + n_sources, sources["cap"].astype(float),
                          sinks["need"].astype(float))
    solution = h.getSolution()
    values = np.asarray(solution.col_value)
    keys = arcs["id"].astype(str)
    if kind == "lp":
        reduced = np.asarray(solution.col_dual)
        duals = np.asarray(solution.row_dual)
        basis = _BASIS_TEXTS[np.minimum([int(status) for status in h.getBasis().col_status], 4)]
    else:
        reduced, duals, basis = np.full(n, np.nan), np.full(n_sources + len(sinks["id"]), np.nan), np.full(n, None)
    frames = {"stored_solution": pa.table({"sol_index": np.zeros(n, dtype=np.int32), "key_id": keys, "val": values}),
              "stored_result": pa.table({"id": keys, "reduced_cost": reduced, "basis_status": basis}),
              "stored_sources": pa.table({"k": sources["id"], "d": duals[:n_sources]}),
              "stored_sinks": pa.table({"k": sinks["id"], "d": duals[n_sources:]})}
    for name, frame in frames.items():
        con.register(name, frame)
    con.execute("CREATE TABLE IF NOT EXISTS stored_source_rows (source BIGINT PRIMARY KEY, in_conflict BIGINT, "
                "shadow_price DOUBLE); CREATE TABLE IF NOT EXISTS stored_sink_rows (sink BIGINT PRIMARY KEY, "
                "in_conflict BIGINT, shadow_price DOUBLE)")
    con.execute("BEGIN TRANSACTION")
    con.execute("CREATE OR REPLACE TEMP TABLE stored_sol AS SELECT * FROM stored_solution; "
                "CREATE OR REPLACE TEMP TABLE stored_x AS SELECT *, 'OPTIMAL' AS termination_status "
                "FROM stored_result")
    con.execute("UPDATE arc SET x = sol.val FROM temp.main.stored_sol sol WHERE arc.id = CAST(sol.key_id AS BIGINT)")
    con.execute("DELETE FROM stored_source_rows; INSERT INTO stored_source_rows SELECT k, 0, d FROM stored_sources; "
                "DELETE FROM stored_sink_rows; INSERT INTO stored_sink_rows SELECT k, 0, d FROM stored_sinks")
    con.execute("COMMIT")
    for name in frames:
        con.unregister(name)
    return time.perf_counter() - start, h.getInfo().objective_function_value


def _stored_road(kind: str, supply, demand, routes) -> tuple[float, float]:
    """`_direct_stored` on a model of its own, loaded as the library's is (the loading untimed)."""
    model = Model()
    _load(model, supply, demand, routes)
    try:
        return _direct_stored(kind, model)
    finally:
        model.con.close()


def measure() -> list[Ratio]:
    rows = []
    # One small solve on each road first: the modules a first solve imports are a cost of the process, not of
    # each solve.
    supply, demand, routes = _network(3, 3)
    _library("lp", supply, demand, routes, "warm-up")
    _direct("lp", supply, demand, routes)
    _stored_road("lp", supply, demand, routes)
    WRITE_BACK_SECONDS.clear()
    cases = [("transport LP", "lp", 100, 100), ("transport LP", "lp", 200, 500), ("assignment MIP", "mip", 100, 100)]
    for name, kind, sources, sinks in cases:
        supply, demand, routes = _network(sources, sinks)
        size = f"{len(routes)} vars"
        label = f"{name} {size}"
        library_runs, direct_runs, stored_runs = [], [], []
        # The two roads alternate, so that a change of the machine's load falls on both alike.
        for _ in range(RUNS):
            PHASES.pop(label, None)
            library_s, library_objective = _library(kind, supply, demand, routes, label)
            direct_s, direct_objective = _direct(kind, supply, demand, routes)
            if abs(library_objective - direct_objective) > 1e-6 * max(1.0, abs(direct_objective)):
                raise AssertionError(f"{name}: objective {library_objective} differs from highspy's {direct_objective}")
            stored_s, stored_objective = _stored_road(kind, supply, demand, routes)
            if abs(stored_objective - direct_objective) > 1e-6 * max(1.0, abs(direct_objective)):
                raise AssertionError(f"{name}: objective {stored_objective} read from DuckDB differs from "
                                     f"{direct_objective}")
            library_runs.append(library_s)
            direct_runs.append(direct_s)
            stored_runs.append(stored_s)
        RUN_RATIOS[label] = sorted(lib / direct for lib, direct in zip(library_runs, direct_runs))
        rows.append(Ratio("prescriptive", name, size, statistics.median(library_runs), statistics.median(direct_runs)))
        rows.append(Ratio("prescriptive", f"{name}, stored", size, statistics.median(library_runs),
                          statistics.median(stored_runs)))
    return rows


if __name__ == "__main__":
    table = measure()
    print_table(table)
    for label, ratios in RUN_RATIOS.items():
        print(f"{label}: ratio of each run " + ", ".join(f"{ratio:.2f}" for ratio in ratios))
    for label, phases in PHASES.items():
        if label != "warm-up":
            print(f"{label} (last run): " + ", ".join(f"{phase} {ms:.1f} ms" for phase, ms in phases.items()))
