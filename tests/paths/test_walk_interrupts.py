"""An interrupt of the model's connection stops a long path search promptly, as DuckDB's interrupt, and the model
answers the next query."""

import pytest

from capped_child import run_capped
from interrupt_timing import TIMED_INTERRUPT

_INTERRUPTED = """
import threading, time
import duckdb
import veldra_duckdb as vd
from veldra_duckdb import rpq
from veldra_duckdb.model import Model

n = {n}
model = Model()
member = model.Concept("Member", identify_by={{"id": vd.Integer}})
member.link = model.Relationship(f"{{member}} link {{member:link}}")
member.never = model.Relationship(f"{{member}} never {{member:never}}")
model.define(*[member.new(id=i) for i in range(n)])
model.con.execute(f"INSERT INTO rel_member_link_member SELECT a.range, b.range FROM range({{n}}) a, "
                  f"LATERAL (SELECT (a.range + 1) % {{n}} AS range UNION SELECT (a.range * 7 + 3) % {{n}}) b")
def reached():
    found = model.rpq(0, rpq.star(member.link)).paths()
    return len(model.select(found.dst).to_df())
before = reached()
{search}
run = lambda: model.select(search.src, search.dst).to_df()
{timed}
after = reached()
print(json.dumps({{"outcome": outcome, "seconds": stopped, "before": before, "after": after}}))
"""

# Each search walks every member's product graph from every member and finds nothing (no member has a `never`
# link), so it returns no rows after many seconds uninterrupted: breadth first for the shortest walks, and the
# reachable part of the product graph for a restricted search.
SEARCHES = {
    "any shortest walk": (12000, "search = model.rpq(member, rpq.seq(rpq.star(member.link), member.never)).paths()"),
    "all shortest walks": (
        8000,
        "search = model.rpq(member, rpq.seq(rpq.star(member.link), member.never), selector='ALL_SHORTEST').paths()",
    ),
    "shortest trail": (
        12000,
        "search = model.rpq(member, rpq.seq(rpq.star(member.link), member.never), restrictor='TRAIL').paths()",
    ),
}


@pytest.mark.parametrize("n, search", list(SEARCHES.values()), ids=list(SEARCHES))
def test_an_interrupt_stops_a_long_path_search(n, search):
    status, report, stderr = run_capped(_INTERRUPTED.format(n=n, search=search, timed=TIMED_INTERRUPT), cap_bytes=4 << 30)
    assert status == 0, stderr[-2000:]
    assert report["outcome"] == "interrupted"
    # Far less than the search takes; the engine asks for interrupts every few milliseconds of work.
    assert report["seconds"] < 3.0
    assert report["before"] == report["after"] == n
