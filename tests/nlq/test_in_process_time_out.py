"""The in-process time-out: the caller is answered at its time whatever the generated code is doing, the model
answers the next question and query, what the stopped run had begun writes nothing, and the interpreter exits."""

import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from veldra_duckdb import Model
from veldra_duckdb.nlq import SandboxExecutionError, answer_question, execute_veldra_code
from veldra_duckdb.types import Integer

from .stall_tools import StallTool

TIME_OUT = 2
# Generous: the stalls below would hold the caller for minutes.
ANSWERED_WITHIN = TIME_OUT + 10
ITEMS = 2000


@pytest.fixture
def items():
    """A model of items with a key k, its connection on two threads; the stall tool the code may call."""
    model = Model("items", db_path=":memory:")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.k = model.Property(f"{item} has {Integer:k}")
    model.con.execute(f"INSERT INTO item SELECT range, range % 7 FROM range({ITEMS})")
    model.con.execute("SET threads = 2")
    tool = StallTool(model)
    yield model, tool
    tool.release.set()
    for thread in threading.enumerate():
        if thread.name in ("vesk-question-run", "vesk-statement-stop"):
            thread.join(60)
    model.con.close()


def _item_rows(model):
    return sorted(model.con.execute("SELECT id, k FROM item").fetchall())


def _count_per_k_by_sql(model):
    return sorted(model.con.execute("SELECT k, count(*) FROM item GROUP BY k").fetchall())


COUNT_PER_K = "i = Item.ref()\nresult = select(i.k, count(i.id).per(i.k).alias('n')).to_df().to_dict('records')"


def _counts(records):
    return sorted((row["k"], row["n"]) for row in records)


# (id, generated code, how the tool's own statements must have ended once the abandoned run is over)
STALLS = [
    ("native call that ignores interrupts", "result = tool.native_wait(300)", []),
    ("long query", "result = tool.long_query()", ["interrupted"]),
    ("long insert", "result = tool.long_insert()", ["interrupted"]),
    ("two statements under one hold", "result = tool.two_statements_in_one_hold()", ["interrupted", "interrupted"]),
    ("statement after the native call", "result = tool.native_wait_then_insert(300)", ["interrupted"]),
    ("Python loop outside the generated code", "result = tool.python_loop(300)", []),
    ("generated loop", "result = 0\nwhile True:\n    result = result + 1", []),
]


@pytest.mark.parametrize(("code", "tool_outcomes"), [pytest.param(c, o, id=i) for i, c, o in STALLS])
def test_the_caller_is_answered_at_the_time_out_and_the_model_goes_on(items, code, tool_outcomes):
    model, tool = items
    rows_before = _item_rows(model)
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError, match=f"did not finish within {TIME_OUT}s"):
        execute_veldra_code(model, code, timeout_seconds=TIME_OUT, graphs={"tool": tool})
    assert time.monotonic() - started < ANSWERED_WITHIN

    # The next question and the next query, while the abandoned run may still sit in its native call.
    answered = execute_veldra_code(model, COUNT_PER_K, timeout_seconds=30)
    assert _counts(answered) == _count_per_k_by_sql(model)
    assert time.monotonic() - started < 2 * ANSWERED_WITHIN
    assert model.con.execute("SELECT count(*) FROM item").fetchall() == [(ITEMS,)]

    tool.release.set()  # the native call returns; what the run does after it must not reach the connection
    for thread in threading.enumerate():
        if thread.name == "vesk-question-run":
            thread.join(60)
            assert not thread.is_alive()
    assert tool.outcomes == tool_outcomes
    assert _item_rows(model) == rows_before
    assert _counts(execute_veldra_code(model, COUNT_PER_K, timeout_seconds=30)) == _count_per_k_by_sql(model)


def test_a_question_inside_the_callers_transaction_reads_it_and_leaves_it_open(items):
    model, tool = items
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO item VALUES (5000, 3)")
    answered = execute_veldra_code(model, COUNT_PER_K, timeout_seconds=30)
    assert _counts(answered) == _count_per_k_by_sql(model)
    assert (3, 287) in _counts(answered)  # k = 3 on 286 of the 2,000 rows, and on the caller's row
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError, match="did not finish within"):
        execute_veldra_code(model, "result = tool.native_wait(300)", timeout_seconds=TIME_OUT, graphs={"tool": tool})
    assert time.monotonic() - started < ANSWERED_WITHIN
    model.con.execute("INSERT INTO item VALUES (5001, 3)")
    model.con.execute("COMMIT")
    assert len(_item_rows(model)) == ITEMS + 2
    assert _counts(execute_veldra_code(model, COUNT_PER_K, timeout_seconds=30)) == _count_per_k_by_sql(model)


# A script that asks a question whose code sits in a native call for longer than the time-out, prints how long the
# answer took, and ends: the interpreter waits for the call at its exit and exits cleanly.
TIMED_OUT_AT_EXIT = textwrap.dedent(
    """
    import resource
    import sys
    import time
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    sys.path.insert(0, {root!r})
    from veldra_duckdb import Model
    from veldra_duckdb.nlq import answer_question
    from veldra_duckdb.types import Integer
    from tests.nlq.stall_tools import StallTool

    model = Model()
    item = model.Concept("Item", identify_by={{"id": Integer}})
    item.k = model.Property(f"{{item}} has {{Integer:k}}")
    model.con.execute("INSERT INTO item SELECT range, range % 7 FROM range(100)")
    tool = StallTool(model)
    started = time.monotonic()
    try:
        answer_question(model, "Wait?", lambda prompt: {code!r}, max_retries=0, timeout_seconds=2,
                        graphs={{"tool": tool}}, schema_fn=lambda model, graphs: "Item(id, k); tool")
    except Exception as error:
        print("OUTCOME", str(error).rsplit("Last error: ", 1)[-1])
    print("SECONDS", round(time.monotonic() - started, 1), flush=True)
    """
)


@pytest.mark.parametrize(
    "code",
    ["result = tool.native_wait(15)", "result = tool.native_wait_then_insert(15)"],
    ids=["native call", "statement after the native call"],
)
def test_a_script_answered_at_the_time_out_exits_cleanly_after_the_native_call(code):
    root = pathlib.Path(__file__).resolve().parents[2]
    script = TIMED_OUT_AT_EXIT.format(root=str(root), code=code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          cwd=str(root), env={"PYTHONPATH": str(root / "src"), "PATH": "/usr/bin:/bin"})
    assert "OUTCOME generated query did not finish within 2s" in done.stdout, done.stderr[-2000:]
    seconds = [float(line.split()[1]) for line in done.stdout.splitlines() if line.startswith("SECONDS ")]
    assert seconds and seconds[0] < ANSWERED_WITHIN, done.stdout
    assert "terminate called" not in done.stderr
    assert done.returncode == 0, done.stderr[-2000:]


def test_the_retry_after_a_timed_out_attempt_answers_the_question(items):
    model, tool = items
    replies = iter(["result = tool.native_wait(300)", COUNT_PER_K])
    started = time.monotonic()
    answer = answer_question(model, "How many items per k?", lambda prompt: next(replies), max_retries=1,
                             timeout_seconds=TIME_OUT, graphs={"tool": tool},
                             schema_fn=lambda model, graphs: "Item(id, k); tool")
    assert time.monotonic() - started < 2 * ANSWERED_WITHIN
    assert answer.attempts == 2
    assert _counts(answer.result) == _count_per_k_by_sql(model)
