"""Soak of one bank model under load, for minutes rather than the test suite's seconds; every figure comes from a
fresh interpreter whose address space is capped. Printed, one JSON line each:
- writers by every road (SQL transactions, define, executemany, cursor transactions) from several threads, with
  the sum of balances and the rule-derived branch totals checked against plain SQL after every round;
- deferred-evaluation blocks opened and closed by several threads at once, then the totals against plain SQL;
- cursor transactions beside a thread looping model transactions: the cursor's median and longest transaction,
  as a ratio to the looping thread's median transaction (a fair statement lock keeps it a small multiple);
- model.con.interrupt() during a solve the solver cannot finish: seconds from the interrupt to the call's end;
- rounds of an UPDATE and a rule-evaluating query: RSS growth over the second half (flat once warm).

    python benchmarks/soak_under_load.py [seconds per figure, default 30]
"""

import json
import resource
import subprocess
import sys
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
_ADDRESS_SPACE = 8 << 30

_PRELUDE = r"""
import json, os, random, statistics, sys, threading, time
sys.path.insert(0, {src!r})
os.environ.pop("VESK_DB_PATH", None)
import duckdb
import numpy as np, pandas as pd
from veldra_duckdb import Model, where, sum as vsum
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

SECONDS = float(sys.argv[1])
BRANCHES, ACCOUNTS = 8, 400

def bank():
    model = Model()
    branch = model.Concept("Branch", identify_by={{"bid": Integer}})
    account = model.Concept("Account", identify_by={{"aid": Integer}})
    account.balance = model.Property(f"{{account}} has {{Float:balance}}")
    account.bno = model.Property(f"{{account}} has {{Integer:bno}}")
    branch.total = model.Property(f"{{branch}} has {{Float:total}}")
    model.define(*[branch.new(bid=b) for b in range(BRANCHES)])
    frame = pd.DataFrame({{"aid": range(ACCOUNTS), "balance": 100.0, "bno": [a % BRANCHES for a in range(ACCOUNTS)]}})
    rows = model.data(frame)
    model.define(account.new(aid=rows.aid, balance=rows.balance, bno=rows.bno))
    model.where(account.bno == branch.bid).define(branch.total(agg.sum(account.balance).per(branch)))
    return model, branch, account

def totals(branch):
    frame = where(branch.bid >= 0).select(branch.bid, branch.total).to_df()
    return sorted((int(b), round(float(t), 6)) for b, t in zip(frame["bid"], frame["total"]))

def totals_by_sql(model):
    rows = model.con.execute("SELECT bno, sum(balance) FROM account GROUP BY ALL ORDER BY 1").fetchall()
    return [(int(b), round(float(t), 6)) for b, t in rows]

def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")
"""

_ROADS = r"""
model, branch, account = bank()
stop, errors, counts = threading.Event(), [], {"sql": 0, "define": 0, "executemany": 0, "cursor": 0}

def transfer_pairs(rng):
    a, b = rng.sample(range(ACCOUNTS), 2)
    return a, b, float(rng.randint(1, 20))

def by_sql(seed):
    rng = random.Random(seed)
    while not stop.is_set():
        a, b, amount = transfer_pairs(rng)
        try:
            model.con.execute("BEGIN")
            model.con.execute("UPDATE account SET balance = balance - ? WHERE aid = ?", [amount, a])
            model.con.execute("UPDATE account SET balance = balance + ? WHERE aid = ?", [amount, b])
            model.con.execute("COMMIT")
            counts["sql"] += 1
        except Exception as error:
            errors.append("sql: " + repr(error)[:200])

def by_executemany(seed):
    rng = random.Random(seed)
    while not stop.is_set():
        a, b, amount = transfer_pairs(rng)
        try:
            model.con.executemany("UPDATE account SET balance = balance + ? WHERE aid = ?", [[-amount, a], [amount, b]])
            counts["executemany"] += 1
        except Exception as error:
            errors.append("executemany: " + repr(error)[:200])

def by_cursor(seed):
    rng = random.Random(seed)
    cursor = model.con.cursor()
    while not stop.is_set():
        a, b, amount = transfer_pairs(rng)
        try:
            cursor.execute("BEGIN")
            cursor.execute("UPDATE account SET balance = balance - ? WHERE aid = ?", [amount, a])
            cursor.execute("UPDATE account SET balance = balance + ? WHERE aid = ?", [amount, b])
            cursor.execute("COMMIT")
            counts["cursor"] += 1
        except duckdb.TransactionException:
            cursor.execute("ROLLBACK")  # a write conflict with another road: the transfer did not happen
        except Exception as error:
            errors.append("cursor: " + repr(error)[:200])
    cursor.close()

def by_define(seed):
    rng = random.Random(seed)
    while not stop.is_set():
        try:
            a = rng.randrange(ACCOUNTS)
            balance = model.con.execute("SELECT balance FROM account WHERE aid = ?", [a]).fetchone()[0]
            model.con.execute("BEGIN")
            model.define(account.new(aid=ACCOUNTS + 1000 + counts["define"], balance=0.0, bno=a % BRANCHES))
            model.con.execute("COMMIT")
            counts["define"] += 1
        except Exception as error:
            errors.append("define: " + repr(error)[:200])

workers = [threading.Thread(target=work, args=(seed,))
           for seed, work in enumerate([by_sql, by_sql, by_executemany, by_executemany, by_cursor, by_cursor, by_define])]
for worker in workers:
    worker.start()
checks, wrong = 0, []
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    time.sleep(0.5)
    with model.con.statement_lock():
        total = model.con.execute("SELECT sum(balance) FROM account").fetchone()[0]
        if round(total, 6) != 100.0 * ACCOUNTS:
            wrong.append(["sum", total])
        got, want = totals(branch), totals_by_sql(model)
        if got != want:
            wrong.append(["totals", got[:2], want[:2]])
    checks += 1
stop.set()
for worker in workers:
    worker.join(120)
print(json.dumps({"figure": "writers by every road", "checks": checks, "wrong": wrong[:5], "errors": errors[:5],
                  "writes": counts, "final_totals_right": totals(branch) == totals_by_sql(model)}))
"""

_DEFERRED = r"""
model, branch, account = bank()
errors, blocks = [], [0]
end = time.monotonic() + SECONDS

def work(seed):
    rng = random.Random(seed)
    while time.monotonic() < end:
        try:
            with model.deferred_evaluation():
                for _ in range(rng.randint(1, 4)):
                    model.con.execute("UPDATE account SET balance = ? WHERE aid = ?",
                                      [float(rng.randint(0, 200)), rng.randrange(ACCOUNTS)])
                blocks[0] += 1
        except Exception as error:
            errors.append(repr(error)[:200])

threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(SECONDS + 120)
print(json.dumps({"figure": "deferred blocks of six threads", "blocks": blocks[0], "errors": errors[:5],
                  "settling_on": model._deferring_evaluation is False, "totals_right": totals(branch) == totals_by_sql(model)}))
"""

_CURSOR_BESIDE_LOOP = r"""
model, branch, account = bank()
con = model.con
con.execute("CREATE TABLE batches (b INTEGER, k INTEGER)")
stop, loop_times = threading.Event(), []

def loop():
    while not stop.is_set():
        started = time.monotonic()
        con.execute("BEGIN")
        con.execute("UPDATE account SET balance = balance + 0 WHERE aid = 1")
        con.execute("COMMIT")
        loop_times.append(time.monotonic() - started)

looper = threading.Thread(target=loop)
looper.start()
cursor, cursor_times, batch = con.cursor(), [], 0
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    started = time.monotonic()
    cursor.execute("BEGIN")
    cursor.execute("INSERT INTO batches SELECT ?, range FROM range(100)", [batch])
    cursor.execute("COMMIT")
    cursor_times.append(time.monotonic() - started)
    batch += 1
stop.set()
looper.join(120)
cursor.close()
loop_median = statistics.median(loop_times)
print(json.dumps({"figure": "cursor transactions beside looping model transactions", "batches": batch,
                  "stored_right": con.execute("SELECT count(*) FROM batches").fetchone()[0] == 100 * batch,
                  "cursor_median_ratio": round(statistics.median(cursor_times) / loop_median, 1),
                  "cursor_longest_ratio": round(max(cursor_times) / loop_median, 1)}))
"""

_SOLVE_INTERRUPT = r"""
model = Model()
item = model.Concept("Item", identify_by={{"id": Integer}})
for k in range(4):
    setattr(item, f"w{{k}}", model.Property(f"{{item}} has {{{{Float:w{{k}}}}}}"))
item.pick = model.Property(f"{{item}} has {{Float:pick}}")
rng = np.random.default_rng(5)
w = rng.integers(0, 100, (4, 40))
data = model.data(pd.DataFrame({{"id": range(40), **{{f"w{{k}}": w[k].astype(float) for k in range(4)}}}}))
model.define(item.new(id=data.id, w0=data.w0, w1=data.w1, w2=data.w2, w3=data.w3))
from veldra_duckdb.reasoners.prescriptive import Problem
problem = Problem(model)
problem.solve_for(item.pick, type="bin")
for k in range(4):
    problem.satisfy(vsum(getattr(item, f"w{{k}}") * item.pick) == float(w[k].sum() // 2), name=f"split{{k}}")
problem.minimize(vsum(item.pick))
stops = []
for _ in range(5):
    asked = []
    def interrupt():
        time.sleep(1.0)
        asked.append(time.monotonic())
        model.con.interrupt()
    threading.Thread(target=interrupt).start()
    try:
        problem.solve(time_limit_sec=SECONDS + 60)
        ended = "returned"
    except duckdb.InterruptException:
        ended = "interrupted"
    stops.append([ended, round(time.monotonic() - asked[0], 3)])
print(json.dumps({{"figure": "interrupts of a running solve", "stops": stops,
                  "picks_written": model.con.execute("SELECT count(pick) FROM item").fetchone()[0]}}))
"""

_MEMORY = r"""
model, branch, account = bank()
rss, rounds = [], 0
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    model.con.execute("UPDATE account SET balance = ? WHERE aid = ?", [float(rounds % 50), rounds % ACCOUNTS])
    totals(branch)
    rounds += 1
    if rounds % 10 == 0:
        rss.append(rss_mb())
half = len(rss) // 2
print(json.dumps({{"figure": "memory over update-and-query rounds", "rounds": rounds,
                  "rss_mb_at_half": round(rss[half], 1) if rss else None,
                  "rss_growth_mb_second_half": round(rss[-1] - rss[half], 1) if rss else None}}))
"""


def _run(body: str, seconds: float) -> None:
    def cap() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (_ADDRESS_SPACE, _ADDRESS_SPACE))

    script = _PRELUDE.format(src=str(_ROOT / "src")) + (body if "{{" not in body else body.format())
    done = subprocess.run([sys.executable, "-c", script, str(seconds)], capture_output=True, text=True,
                          timeout=seconds * 4 + 600, preexec_fn=cap)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    print(lines[-1] if lines else json.dumps({"failed": done.stderr[-1500:]}))


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    for body in (_ROADS, _DEFERRED, _CURSOR_BESIDE_LOOP, _SOLVE_INTERRUPT, _MEMORY):
        _run(body, seconds)


if __name__ == "__main__":
    main()
