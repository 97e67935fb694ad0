"""Running generated code against a live model: the namespace, the drift checks, the active model, the time-out."""

import subprocess
import sys
import textwrap
import time

import pytest

from veldra_duckdb import Model, query
from veldra_duckdb.nlq import SandboxExecutionError, SandboxViolation, execute_veldra_code
from veldra_duckdb.nlq.sandbox import build_restricted_namespace
from veldra_duckdb.types import Integer

from .test_validator import ESCAPES

TOTALS = "result = select(Order.oid, Order.total).where(Order.total > 2).to_df().sort_values('oid').to_dict('records')"


def test_code_runs_against_the_model_and_returns_its_result(shop):
    assert execute_veldra_code(shop, TOTALS) == [{"oid": 10, "total": 5.0}, {"oid": 11, "total": 7.5}]
    assert execute_veldra_code(shop, "found = [None]\nresult = found[0]") is None


def test_the_namespace_holds_only_the_allowed_names(shop):
    namespace = build_restricted_namespace(Model("empty", db_path=":memory:"))
    assert len(namespace) == 190
    assert sorted(namespace["__builtins__"]) == sorted(
        ["len", "range", "list", "dict", "tuple", "set", "str", "int", "float", "bool", "sorted", "enumerate",
         "zip", "True", "False", "None"]
    )
    assert namespace["Integer"] is not Integer and (namespace["Integer"].name, namespace["Integer"].sql_type) == (
        "Integer", "BIGINT"
    )
    shop_namespace = build_restricted_namespace(shop, graphs={"Order": "graph"})
    assert shop_namespace["Customer"] is shop.concept_index["Customer"]
    assert shop_namespace["Order"] == "graph"


@pytest.mark.parametrize(
    ("code", "error", "message"),
    [
        ("result = print(1)", NameError, "print"),
        ("result = Customer.nmae", AttributeError, "Customer has no property 'nmae'"),
        ("x = 1", SandboxExecutionError, "must assign its final, materialized answer"),
        ("return 1", SyntaxError, "outside function"),
        ("import os", SandboxViolation, "Import is not allowed"),
    ],
)
def test_failures_by_kind(shop, code, error, message):
    with pytest.raises(error, match=None) as raised:
        execute_veldra_code(shop, code)
    assert message in str(raised.value)


class _Renamer:
    """Library-side code that generated code can reach and that renames a concept behind its back."""

    def __init__(self, concept):
        self.concept = concept

    def rename(self):
        self.concept._concept_name = "Client"

    def add_members(self, *concepts):
        for concept, member in zip(concepts, ("nmae", "totl")):
            concept.properties[member] = None


def test_a_renamed_concept_is_named_back(shop):
    customer = shop.concept_index["Customer"]
    with pytest.raises(SandboxExecutionError, match="changed a concept's identity: Customer -> Client"):
        execute_veldra_code(shop, "renamer.rename()\nresult = sorted([1])", graphs={"renamer": _Renamer(customer)})
    assert customer._concept_name == "Customer"


def test_members_added_by_a_run_are_reported(shop):
    customer, order = shop.concept_index["Customer"], shop.concept_index["Order"]
    with pytest.raises(SandboxExecutionError) as raised:
        execute_veldra_code(
            shop, "tool.add_members(Customer, Order)\nresult = sorted([1])", graphs={"tool": _Renamer(customer)}
        )
    assert str(raised.value) == (
        "generated code referenced propert(y/ies) not declared in the schema: Customer.{nmae}; Order.{totl}. "
        "Only reference names shown in the schema."
    )
    del customer.properties["nmae"], order.properties["totl"]


def test_the_active_model_is_put_back(shop):
    other = Model("other", db_path=":memory:")
    query.set_active_model(other)
    with pytest.raises(NameError):
        execute_veldra_code(shop, "result = nosuch")
    assert query.get_active_model() is other
    other.con.close()


@pytest.mark.parametrize("code", ESCAPES)
def test_escapes_never_run(shop, tmp_path, code):
    marker = tmp_path / "marker"
    with pytest.raises(SandboxViolation):
        execute_veldra_code(shop, code.replace("/tmp/x", str(marker)) + "\nresult = select(Customer.id).to_dict()")
    assert not marker.exists()
    assert shop.con.execute("SELECT count(*) FROM customer").fetchall() == [(2,)]


def test_a_loop_stops_at_the_time_out(shop):
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError, match="did not finish within 0.5s"):
        execute_veldra_code(shop, "result = 0\nwhile True:\n    result = result + 1", timeout_seconds=0.5)
    assert time.monotonic() - started < 2


RUNAWAY_RUN = textwrap.dedent(
    """
    import sys, threading, time
    sys.path.insert(0, {root!r})
    from veldra_duckdb import Model
    from veldra_duckdb.nlq import SandboxExecutionError, execute_veldra_code
    from tests.nlq import nlq_model

    model = Model("shop", db_path=":memory:")
    nlq_model.load(model, *nlq_model.declare(model))
    code = {code!r}
    outcome = {{}}

    def run():
        started = time.monotonic()
        try:
            execute_veldra_code(model, code, timeout_seconds=1)
            outcome["error"] = "none"
        except SandboxExecutionError as exc:
            outcome["error"] = str(exc)
        outcome["seconds"] = time.monotonic() - started

    if {threaded}:
        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(10)
    else:
        run()
    print("OUTCOME", outcome.get("error"), "|", round(outcome.get("seconds", 99), 1))
    """
)

RUNAWAYS = [
    "result = 0\nwhile True:\n    result = result + 1",
    "result = [i for i in range(10 ** 12) if i < 0]",
]


@pytest.mark.parametrize("threaded", [False, True], ids=["main thread", "worker thread"])
@pytest.mark.parametrize("code", RUNAWAYS, ids=["loop", "comprehension"])
def test_a_runaway_stops_on_any_thread(threaded, code):
    import pathlib

    root = str(pathlib.Path(__file__).resolve().parents[2])
    script = RUNAWAY_RUN.format(root=root, code=code, threaded=threaded)
    done = subprocess.run(
        [sys.executable, "-c", "import sys; sys.path.insert(0, 'src'); exec(sys.stdin.read())"],
        input=script, capture_output=True, text=True, timeout=60, cwd=root,
    )
    outcome = [line for line in done.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert outcome, done.stderr
    message, seconds = outcome[-1][len("OUTCOME ") :].split(" | ")
    assert message == "generated query did not finish within 1s", done.stderr
    assert float(seconds) <= 2.0


# A question whose code is inside a long query when its time is up, asked on a thread of a child interpreter that
# exits right after the answer. The model's interrupt is made to linger in DuckDB afterwards, as a slow stop of the engine's
# loops would: the exit must wait for it, or it ends it there and aborts the process.
TIMED_OUT_QUESTION = textwrap.dedent(
    """
    import resource
    import sys
    import threading
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    sys.path.insert(0, {src!r})
    import veldra_duckdb.proxy as proxy_module
    from veldra_duckdb import Model
    from veldra_duckdb.nlq import answer_question
    from veldra_duckdb.types import Integer

    model = Model()
    item = model.Concept("Item", identify_by={{"id": Integer}})
    item.k = model.Property(f"{{item}} has {{Integer:k}}")
    model.con.execute("INSERT INTO item SELECT range, range % 7 FROM range(300000)")
    stop_native_runs = proxy_module.interrupt_native_runs

    def stop_then_linger(raw, connection_id, asked_ns):
        stop_native_runs(raw, connection_id, asked_ns)
        raw.cursor().execute("SELECT count(*) FROM range(1000000000)").fetchall()

    proxy_module.interrupt_native_runs = stop_then_linger
    code = "a = Item.ref()\\nb = Item.ref()\\nresult = where(a.k == b.k).select(count(a.id)).to_dict()"

    def ask():
        try:
            answer_question(model, "How many pairs share k?", lambda prompt: code, max_retries=0, timeout_seconds=1)
        except Exception as error:
            print("OUTCOME", str(error).rsplit("Last error: ", 1)[-1])

    # Asked off the main thread, where no signal reaches the code.
    asking = threading.Thread(target=ask)
    asking.start()
    asking.join()
    """
)


def test_a_timed_out_question_leaves_nothing_that_aborts_the_exit():
    import pathlib

    src = str(pathlib.Path(__file__).resolve().parents[2] / "src")
    done = subprocess.run([sys.executable, "-c", TIMED_OUT_QUESTION.format(src=src)], capture_output=True, text=True,
                          timeout=120)
    assert "OUTCOME generated query did not finish within 1s" in done.stdout, done.stderr[-2000:]
    assert "terminate called" not in done.stderr
    assert done.returncode == 0, done.stderr[-2000:]


@pytest.mark.parametrize("timeout", [None, 5], ids=["untimed", "timed"])
@pytest.mark.parametrize("before", ["none", "another"])
def test_the_callers_active_model_after_a_run(shop, timeout, before):
    """On a thread with no active model the run leaves the model active; another active model is put back."""
    import threading

    other = Model("other", db_path=":memory:") if before == "another" else None
    seen = {}

    def on_a_fresh_thread():
        if other is not None:
            query.set_active_model(other)
        seen["answer"] = execute_veldra_code(shop, "result = len(select(Customer.id).to_df())", timeout_seconds=timeout)
        seen["active"] = query.get_active_model()

    thread = threading.Thread(target=on_a_fresh_thread)
    thread.start()
    thread.join()
    assert seen["answer"] == 2
    assert seen["active"] is (shop if other is None else other)
    if other is not None:
        other.con.close()
