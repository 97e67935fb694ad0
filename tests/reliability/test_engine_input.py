"""Hostile input given to the engine: deep nesting and bytes that are not UTF-8 in AST text, and a NULL in any argument
of any engine function, get clear refusals."""

import re

import duckdb
import pytest

from reliability_helpers import EXTENSION_PATH, run_child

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


# -- every engine function, a NULL in each argument ------------------------------------------------------------------

# One value of each argument type the engine's functions take, for the arguments that are not the NULL under test.
SAMPLE_VALUES = {"VARCHAR": "'x'", "BIGINT": "1", "INTEGER": "1", "BOOLEAN": "true", "DOUBLE": "1.0",
                 "VARCHAR[]": "['x']", "BIGINT[]": "[0]", "DOUBLE[]": "[1.0]"}

# The arguments where NULL has a meaning, which the function states: a link row without an end (no edge), a row
# change without a payload, a graph without edges or weights or bounds, a walk without start nodes or edges, and the
# solver's options left at their defaults (its link tables read as sets: none). Every other NULL is refused.
MEANINGFUL_NULLS = {
    ("vesk_add_edge", 3), ("vesk_add_edge", 4), ("vesk_fivm_propagate", 4),
    ("vesk_graph_compute", 2), ("vesk_graph_compute", 3), ("vesk_graph_compute", 4), ("vesk_graph_compute", 8),
    ("vesk_graph_compute", 9),
    ("vesk_rpq_walk", 6), ("vesk_rpq_walk", 7), ("vesk_rpq_walk", 8), ("vesk_rpq_walk", 9),
    ("vesk_rpq_ends", 6), ("vesk_rpq_ends", 7), ("vesk_rpq_ends", 8), ("vesk_rpq_ends", 9),
    ("vesk_rpq_paths", 6), ("vesk_rpq_paths", 7), ("vesk_rpq_paths", 8), ("vesk_rpq_paths", 9),
    ("vesk_solve_prescriptive", 1), ("vesk_solve_prescriptive", 2), ("vesk_solve_prescriptive", 3),
    ("vesk_solve_prescriptive", 4), ("vesk_solve_prescriptive", 5), ("vesk_solve_prescriptive", 6),
    ("vesk_solve_prescriptive", 7),
    # Functions of a query's values: a missing text gives a missing answer, as DuckDB's own text functions do.
    ("vesk_python_json_valid", 0), ("vesk_python_lower", 0), ("vesk_python_upper", 0),
}


def engine_calls(con, value_of):
    """(function, argument index, SQL) for each argument of each signature of the engine's functions, as DuckDB lists
    them, with `value_of(function, index, type)` as that argument and a sample value as every other; an argument for
    which `value_of` gives None is left out."""
    signatures = con.execute(
        "SELECT function_name, function_type, parameters, parameter_types FROM duckdb_functions() "
        "WHERE function_name LIKE 'vesk%' ORDER BY ALL").fetchall()
    calls = []
    for name, kind, parameters, types in signatures:
        unknown = sorted(set(types) - set(SAMPLE_VALUES))
        assert not unknown, f"{name} takes an argument of a type this test has no value for: {unknown}"
        for index in range(len(parameters)):
            if value_of(name, index, types[index]) is None:
                continue
            arguments = []
            for position, (parameter, kind_of) in enumerate(zip(parameters, types)):
                value = value_of(name, index, kind_of) if position == index else SAMPLE_VALUES[kind_of]
                # Positional parameters are listed as col0, col1, ...; the others are named.
                arguments.append(value if parameter.startswith("col") else f"{parameter} := {value}")
            call = f"{name}({', '.join(arguments)})"
            calls.append((name, index, f"SELECT * FROM {call}" if kind == "table" else f"SELECT {call}"))
    return calls


# Runs each statement on one connection with the engine loaded and prints its outcome as one JSON line, so that a
# statement that kills the process is the one after the last line printed.
_RUN_CALLS = """
import json
import duckdb

con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
con.execute(f"LOAD '{EXTENSION}'")
for statement in json.loads(sys.stdin.read()):
    try:
        outcome = ["answer", repr(con.execute(statement).fetchall())[:200]]
    except Exception as error:
        outcome = [type(error).__name__, str(error)[:600]]
    print(json.dumps(outcome), flush=True)
"""


def run_calls(statements):
    """The outcome of each statement, run in a child process; fails naming the statement that killed the child."""
    import json
    import subprocess
    import sys

    from reliability_helpers import ROOT

    prelude = f"import sys\nsys.path.insert(0, {str(ROOT / 'src')!r})\nEXTENSION = {str(EXTENSION_PATH)!r}\n"
    done = subprocess.run([sys.executable, "-c", prelude + _RUN_CALLS], input=json.dumps(statements),
                          capture_output=True, text=True, timeout=600)
    outcomes = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
    assert done.returncode == 0, f"{statements[len(outcomes)]} ended the process: {done.stderr[-1500:]}"
    return outcomes


def test_a_null_in_any_argument_of_any_engine_function_is_refused_in_words(engine_con):
    calls = engine_calls(engine_con, lambda name, index, kind: f"CAST(NULL AS {kind})")
    assert len({name for name, _, _ in calls}) >= 25
    for (name, index, statement), (kind, text) in zip(calls, run_calls([call[2] for call in calls]), strict=True):
        assert "INTERNAL" not in text and "std::" not in text, statement
        if (name, index) in MEANINGFUL_NULLS:
            continue
        assert kind != "answer", f"{statement} answered {text}"
        assert f"{name}: the " in text and "must not be NULL." in text, (statement, text)
        assert text.split("\n")[0].rstrip().endswith("."), (statement, text)


# Texts with characters of two, three and four bytes, alone and in the shapes the engine's parsers read (SQL of a
# view, AST text, a path pattern, a mapping string, options, JSON).
_TEXTS_BEYOND_ASCII = ["é", "x€y", "𝄞", "SELECT a.é FROM é a", "SELECT a.x FROM t AS a WHERE a.y = 'é' AND a.z 𝄞 1",
                       "[9,,,é]", "`a`é", "`é`*", "JT:é:k€:v𝄞", "FK:é", "é=1", "max_iter=€", '{"é": 1}', "é INTEGER",
                       "\"é\" VARCHAR, €"]


def test_characters_beyond_ascii_in_any_text_argument_reach_the_caller_whole(engine_con):
    import random

    rng = random.Random(61)

    def text_of(name, index, kind):
        if kind not in ("VARCHAR", "VARCHAR[]"):
            return None
        chosen = ["'" + rng.choice(_TEXTS_BEYOND_ASCII).replace("'", "''") + "'" for _ in range(2)]
        return "[" + ", ".join(chosen) + "]" if kind == "VARCHAR[]" else chosen[0]

    calls = [call for _ in range(6) for call in engine_calls(engine_con, text_of)]
    outcomes = run_calls([statement for _, _, statement in calls])
    refused = 0
    for (name, index, statement), (kind, text) in zip(calls, outcomes, strict=True):
        assert kind != "UnicodeDecodeError", statement
        assert "\\\\x" not in text and "INTERNAL" not in text, (statement, text)
        refused += kind != "answer"
    assert refused >= len(calls) // 2
