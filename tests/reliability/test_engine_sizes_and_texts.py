"""Sizes and counts handed to the engine from SQL are checked before it allocates, and every refusal reaches
DuckDB whole: a caller's value holding a NUL byte no longer cuts the message short."""

import json

import duckdb
import pytest

from reliability_helpers import run_child

# Runs one walk call in a child whose address space is capped, then a plain statement on the same connection;
# prints the refusal's first line (or the number of path items) and that statement's answer.
_CAPPED_WALK = """
import json
import resource

import duckdb

resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
con.execute(f"LOAD '{EXTENSION}'")
try:
    outcome = len(con.execute(sys.argv[1]).fetchone()[0])
except duckdb.Error as error:
    outcome = str(error).splitlines()[0]
print(json.dumps([outcome, con.execute("SELECT 41 + 1").fetchone()[0]]))
"""

_CYCLE = "3, [0], [0, 1, 2], [1, 2, 0], [0, 0, 0]"
# 40 diamonds in a row: 2^40 shortest paths from the first node to the last.
_DIAMONDS = (f"{1 + 3 * 40}, [0], {[3 * i + d for i in range(40) for d in (0, 0, 1, 2)]}, "
             f"{[3 * i + d for i in range(40) for d in (1, 2, 3, 3)]}, {[0] * 160}")


@pytest.mark.parametrize(("call", "refusal"), [
    pytest.param("'`a`', ['a'], 'ANY', 0, 'WALK', -5, [0], [], [], []",
                 "the walk cannot have a negative number of nodes (-5 given).", id="negative-node-count"),
    pytest.param("'`a`', ['a'], 'ANY', 0, 'WALK', 2000000000, [0], [], [], []",
                 "the walk was given 2000000000 nodes; walking over that many needs about", id="huge-node-count"),
    pytest.param(f"'`a`*', ['a'], 'ANY_K', 100000, 'WALK', {_CYCLE}",
                 "more than one walk can return; narrow the start nodes, the pattern or k.", id="any-k-on-a-cycle"),
    pytest.param(f"'`a`*', ['a'], 'SHORTEST_K_GROUPS', 100000, 'WALK', {_CYCLE}",
                 "more than one walk can return", id="k-groups-on-a-cycle"),
    pytest.param(f"'`a`*', ['a'], 'ALL_SHORTEST', 0, 'WALK', {_DIAMONDS}",
                 "more than one walk can return", id="all-shortest-through-diamonds"),
])
def test_a_walk_that_cannot_fit_is_refused_in_a_sentence(call, refusal):
    done = run_child(_CAPPED_WALK, f"SELECT vesk_rpq_walk({call})")
    assert done.returncode == 0, done.stderr[-3000:]
    outcome, after = json.loads(done.stdout.strip().splitlines()[-1])
    assert isinstance(outcome, str) and outcome.startswith("Invalid Input Error: vesk_rpq_walk: "), outcome
    assert refusal in outcome
    assert after == 42


def test_a_walk_that_fits_still_answers(engine_con):
    # The same cycle with a k it can hold: one walk of each length, so node j is reached in j, j + 3, ... hops.
    items = engine_con.execute(f"SELECT vesk_rpq_walk('`a`*', ['a'], 'ANY_K', 50, 'WALK', {_CYCLE})").fetchone()[0]
    walks = {}
    for item in items:
        walks.setdefault(item["path"], []).append(item["node"])
    ends = {}
    for nodes in walks.values():
        ends.setdefault(nodes[-1], []).append(len(nodes) - 1)
    assert {node: sorted(hops) for node, hops in ends.items()} == {
        node: [node + 3 * i for i in range(50)] for node in range(3)}


def test_a_count_option_past_what_a_count_holds_is_refused(engine_con):
    call = ("SELECT vesk_graph_compute('pagerank', 3, [0, 1], [1, 2], NULL, true, false, ?, NULL, NULL)")
    assert len(engine_con.execute(call, ["max_iter=200"]).fetchone()[0]) == 3
    with pytest.raises(duckdb.Error, match=r'The graph option "max_iter" must be a whole number of at least 1 and '
                                           r'at most 9007199254740992\.'):
        engine_con.execute(call, ["max_iter=1e300"]).fetchall()


_NUL = "no\x00pe tail"


@pytest.mark.parametrize(("setup", "call", "parameters", "message"), [
    pytest.param(["CREATE TABLE w(a VARCHAR, b VARCHAR, w DOUBLE)",
                  """SELECT vesk_create_incremental_view_recursive('d', '"id" VARCHAR',
                     'SELECT e.b FROM d JOIN w AS e ON d.id = e.a', 'tropical')"""],
                 "SELECT vesk_fivm_propagate('d', 'w', 1, ['A', 'B', '1'], ?)", [_NUL],
                 "The payload 'no\\0pe tail' of a row for the tropical incremental view 'd' is not a number.",
                 id="view-payload"),
    pytest.param([], "SELECT vesk_fivm_propagate(?, 'w', 1, ['A'], '1')", [_NUL],
                 "There is no incremental view named 'no\\0pe tail'.", id="view-name"),
    pytest.param([], "SELECT vesk_graph_compute(?, 2, [0], [1], NULL, true, false, '', NULL, NULL)", [_NUL],
                 'The graph algorithm "no\\0pe tail"', id="graph-algorithm"),
    pytest.param([], "SELECT vesk_rpq_walk('`a`', ['a'], ?, 0, 'WALK', 2, [0], [0], [1], [0])", [_NUL],
                 'the selector "no\\0pe tail" is none of', id="walk-selector"),
])
def test_a_nul_byte_in_a_value_does_not_cut_the_message(engine_con, setup, call, parameters, message):
    for statement in setup:
        engine_con.execute(statement).fetchall()
    with pytest.raises(duckdb.Error) as refused:
        engine_con.execute(call, parameters).fetchall()
    assert message in str(refused.value)


# Runs one statement (with one text parameter of the given size, when given) in a child whose address space is capped,
# then a plain statement on the same connection. Prints the refusal's first line (or the answer), that statement's
# answer, and how far the peak resident size grew over the call, in MB.
_CAPPED_CALL = """
import json
import resource

import duckdb

resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
statement, size = sys.argv[1], int(sys.argv[2])
# DuckDB reserves address space per worker thread for a large parameter: a fixed count keeps the cap about the
# engine's own copies, whatever the machine's core count.
con = duckdb.connect(config={"allow_unsigned_extensions": "true", "threads": 2})
con.execute(f"LOAD '{EXTENSION}'")
parameters = ["x" * size] if size else []
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    outcome = repr(con.execute(statement, parameters).fetchall()[:2])
except duckdb.Error as error:
    outcome = str(error).splitlines()[0]
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
print(json.dumps([outcome, con.execute("SELECT 41 + 1").fetchone()[0], grown]))
"""

_NAME_PAST = "bytes long, past the 65536 bytes a name may hold."
_TEXT_PAST = "bytes long, past the 16777216 bytes a text may hold."


@pytest.mark.parametrize(("statement", "size", "refusal"), [
    pytest.param("SELECT vesk_register_fk(?, 'a', 'b', 'c')", 50_000_000,
                 "vesk_register_fk: the table name is 50000000 " + _NAME_PAST, id="50 MB key table name"),
    pytest.param("SELECT vesk_register_view('v', ?)", 50_000_000,
                 "vesk_register_view: the view SQL is 50000000 " + _TEXT_PAST, id="50 MB view SQL"),
    pytest.param("SELECT vesk_register_constraint('c', ?)", 50_000_000,
                 "vesk_register_constraint: the violation SQL is 50000000 " + _TEXT_PAST, id="50 MB constraint SQL"),
    pytest.param("SELECT vesk_compile_ast(?)", 50_000_000,
                 "vesk_compile_ast: the AST text is 50000000 " + _TEXT_PAST, id="50 MB AST"),
    pytest.param("SELECT vesk_add_edge('t', 'a', 'b', repeat('x', 200000), 'y') FROM range(20000)", 0,
                 "vesk_add_edge: the source id is 200000 " + _NAME_PAST, id="20,000 ids of 0.2 MB"),
    pytest.param("SELECT vesk_register_fk(repeat('x', 100000), 'a', 'b', 'c') FROM range(20000)", 0,
                 "vesk_register_fk: the table name is 100000 " + _NAME_PAST, id="20,000 names of 0.1 MB"),
])
def test_names_and_texts_past_their_bounds_are_refused_before_they_are_copied(statement, size, refusal):
    done = run_child(_CAPPED_CALL, statement, size)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome, after, grown = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome.endswith(refusal), outcome
    assert after == 42
    assert grown < 600, f"the peak resident size grew {grown:.0f} MB over the refused call"


@pytest.mark.parametrize(("statement", "size"), [
    pytest.param("SELECT vesk_register_view('v', ?)", 4_000_000, id="4 MB view SQL"),
    pytest.param("SELECT vesk_add_edge('t', 'a', 'b', repeat('x', 60000) || range, 'y') FROM range(3000)", 0,
                 id="3,000 ids of 60 KB"),
])
def test_names_and_texts_within_their_bounds_are_taken(statement, size):
    done = run_child(_CAPPED_CALL, statement, size)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome, after, _ = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == "[(True,), (True,)]" or outcome == "[(True,)]", outcome
    assert after == 42
