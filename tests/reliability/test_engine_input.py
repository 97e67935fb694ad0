"""Hostile AST text given to the engine: deep nesting and bytes that are not UTF-8 get clear refusals."""

import re

import duckdb
import pytest

from reliability_helpers import run_child

# Compiles nested upper() calls over a person's name on a thread with a small stack, through the
# compile function or the table-name scan; prints "compiled" or the refusal, or dies with the signal.
_DEEP_COMPILE = """
import threading
from veldra_duckdb import Model
from veldra_duckdb.types import Integer, String

stack, road, depths = int(sys.argv[1]), sys.argv[2], [int(d) for d in sys.argv[3:]]
m = Model()
person = m.Concept("Person", identify_by={"id": Integer})
person.name = m.Property(f"{person} has {String:name}")
m.define(person.new(id=1, name="ann"))
m.con.execute("SELECT 1").fetchall()
outcome = []

def ast_of(depth):
    inner = "[1,name,person]"
    for _ in range(depth):
        inner = f"[6,upper,,{inner}]"
    return f"[9,,,[10,,,{inner}][11,,,][12,,,][13,,,[0,person,Person]][15,,,]]"

def compile_one(ast):
    try:
        if road == "scan":
            quoted = ast.replace('"', '""')
            outcome.append(m.con.execute(f'SELECT * FROM "vesk_query_{quoted}"').fetchall())
        else:
            outcome.append(m.con.execute("SELECT vesk_compile_ast(?)", [ast]).fetchone()[0][:6])
    except Exception as error:
        outcome.append(str(error).splitlines()[0])

def run():
    for depth in depths:
        compile_one(ast_of(depth))

threading.stack_size(stack)
worker = threading.Thread(target=run)
worker.start()
worker.join()
for line in outcome:
    print(line)
"""

_DEPTHS = [50, 600, 1184, 1999]


@pytest.mark.parametrize("road", ["function", "scan"])
@pytest.mark.parametrize("stack_kb", [512, 1024, 2048])
def test_deep_nesting_compiles_or_is_refused_on_small_stacks(stack_kb, road):
    done = run_child(_DEEP_COMPILE, stack_kb * 1024, road, *_DEPTHS)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = done.stdout.strip().splitlines()[-len(_DEPTHS):]
    for depth, out in zip(_DEPTHS, outcomes):
        refused = re.search(r"The AST nests nodes (deeper than \d+ levels|too deeply)", out)
        if depth == 50 and stack_kb >= 1024:
            assert refused is None, out
        if refused is None:
            assert out in ("SELECT", "[('ANN',)]"), (depth, out)


@pytest.mark.parametrize(
    ("ast", "quoted"),
    [
        ("[9,,,é]", '"é"'),
        ("[9é", '"é"'),
        ("[9,,,€]", '"€"'),
        ("[9,,,𝄞]", '"𝄞"'),
        ("[9,,,[5,,%FF]]", "0xFF"),
        ("[9,,%E2%82]", "0xE2"),
        ("[9,na%80me,,]", "0x80"),
        ("[9,,,[10,,,[5,,%C0%AF]]]", "0xC0"),
        ("[9,,,[10,,,[5,,%ED%A0%80]]]", "0xED"),
    ],
    ids=["two-byte", "after code", "three-byte", "four-byte", "escaped FF", "cut sequence", "lone continuation",
         "overlong", "surrogate"],
)
def test_refusals_quote_whole_characters_and_name_bad_bytes(engine_con, ast, quoted):
    with pytest.raises(duckdb.Error) as raised:
        engine_con.execute("SELECT vesk_compile_ast(?)", [ast]).fetchall()
    message = str(raised.value)
    assert quoted in message
    assert message.rstrip().endswith(".")
    if quoted.startswith("0x"):
        assert "not decode to valid UTF-8" in message


def test_escaped_well_formed_characters_still_compile_to_a_refusal_of_the_tree_not_the_text(engine_con):
    with pytest.raises(duckdb.Error) as raised:
        engine_con.execute("SELECT vesk_compile_ast(?)", ["[5,,%C3%A9]"]).fetchall()
    assert "expected a QUERY or UNION_QUERY node" in str(raised.value)


def _nested_sum(rng, n, depth):
    """A random expression over n (7 in the data) nested `depth` operations deep, and its value."""
    from veldra_duckdb.std import math as std_math

    if depth == 0:
        return n, 7
    expression, value = _nested_sum(rng, n, depth - 1)
    step = rng.randrange(1, 4)
    return [
        (expression + step, value + step),
        (step - expression, step - value),
        (std_math.abs(expression), abs(value)),
        ((expression * 1) + (n - 7), value),
        (expression * -1, -value),
    ][rng.randrange(5)]


def test_nesting_near_duckdbs_expression_depth_answers_right_or_is_refused_in_words(model):
    """Random expressions nested around the connection's max_expression_depth, read through the engine's scan: each
    answers its value, worked out in Python, or is refused in the engine's words; DuckDB's parser never refuses the
    SQL the engine wrote."""
    import random

    from veldra_duckdb import where
    from veldra_duckdb.types import Integer

    item = model.Concept("Item", identify_by={"id": Integer})
    item.n = model.Property(f"{item} has {Integer:n}")
    model.define(item.new(id=1, n=7))
    outcomes = {"answered": 0, "refused": 0}
    for seed in range(100):
        rng = random.Random(seed)
        limit = rng.randrange(40, 160)
        model.con.execute(f"SET max_expression_depth = {limit}")
        expression, value = _nested_sum(rng, item.n, rng.randrange(limit // 3, limit + 20))
        try:
            frame = where(item.id == 1).select(expression.alias("v")).to_df()
        except duckdb.Error as error:
            assert "The AST nests nodes too deeply" in str(error), (seed, limit, str(error)[:300])
            outcomes["refused"] += 1
            continue
        assert list(frame["v"]) == [value], seed
        outcomes["answered"] += 1
    assert outcomes["answered"] >= 20 and outcomes["refused"] >= 20, outcomes
