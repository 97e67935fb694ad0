"""Two recursive sums over a bill of materials settle in memory that grows with what they derive: run in a child
process whose address space is capped a little above what the model holds once its data is loaded."""

import os
import subprocess
import sys
import textwrap

_PARTS = 2000
_LEVELS = 4
# Room above the loaded model's address space: what the sums derive (some 8,000 links) fits many times over; a
# plan that pairs every part with every part before testing its links does not.
_MARGIN_MB = 768

_SCRIPT = """
import resource, sys
sys.path.insert(0, sys.argv[5])
from bill_of_materials_model import declare_bill_of_materials, define_bill_of_materials_sums
from veldra_duckdb.model import Model

parts, levels, margin_mb, cap = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "cap"
size = parts // levels
uses = [(level * size + i + 1, (level + 1) * size + j + 1, float(1 + (i + j) % 3))
        for level in range(levels - 1) for i in range(size) for j in sorted({i, (7 * i + 3) % size})]
orders = [(k, 1 + k % size, float(1 + k % 5)) for k in range(size)]
model = Model()
part, order = declare_bill_of_materials(model)
con = model.con
con.execute(f"INSERT INTO part (id) SELECT range FROM range(1, {parts + 1})")
con.executemany("INSERT INTO rel_part_uses_part VALUES (?, ?, ?)", [list(u) for u in uses])
con.executemany('INSERT INTO "order" (oid, part, n) VALUES (?, ?, ?)', [list(o) for o in orders])
con.execute("SELECT count(*) FROM part").fetchall()

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

if cap:
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (margin_mb << 20), resource.RLIM_INFINITY))
define_bill_of_materials_sums(model, part, order)
needs = con.execute("SELECT source_id, target_id, total FROM rel_part_needs_part").fetchall()
gross = con.execute("SELECT id, gross FROM part WHERE gross IS NOT NULL").fetchall()
print(repr((sorted(needs), sorted(gross))))
"""


def _bill(parts, levels):
    """Four levels of parts, each above the last using two of the next one (some shared); orders on the top level."""
    size = parts // levels
    uses = [(level * size + i + 1, (level + 1) * size + j + 1, float(1 + (i + j) % 3))
            for level in range(levels - 1) for i in range(size) for j in sorted({i, (7 * i + 3) % size})]
    orders = [(1 + k % size, float(1 + k % 5)) for k in range(size)]
    return uses, orders


def _expected(parts, levels):
    """needs(a, c): the sum over paths a -> c of the products of their quantities; gross(p): p's orders plus the
    sum over its users' gross times the line's quantity, for every part an order reaches."""
    uses, orders = _bill(parts, levels)
    below: dict = {}
    for a, b, q in uses:
        below.setdefault(a, []).append((b, q))
    needs: dict = {}
    for a in sorted(below, reverse=True):  # links go from a smaller key to a larger one
        for b, q in below[a]:
            needs[(a, b)] = needs.get((a, b), 0.0) + q
            for (b2, c), q2 in [item for item in needs.items() if item[0][0] == b]:
                needs[(a, c)] = needs.get((a, c), 0.0) + q * q2
    gross: dict = {}
    for p, n in orders:
        gross[p] = gross.get(p, 0.0) + n
    for p in sorted(range(1, parts + 1)):
        for b, q in below.get(p, []):
            if p in gross:
                gross[b] = gross.get(b, 0.0) + gross[p] * q
    return needs, gross


def test_two_recursive_sums_settle_under_a_modest_address_space_cap():
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_SCRIPT), str(_PARTS), str(_LEVELS), str(_MARGIN_MB), "cap",
         os.path.dirname(__file__)],
        capture_output=True, text=True, timeout=600,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    needs, gross = eval(child.stdout.strip().splitlines()[-1])
    want_needs, want_gross = _expected(_PARTS, _LEVELS)
    assert {(s, t): v for s, t, v in needs} == want_needs, child.stderr[-3000:]
    assert dict(gross) == want_gross
