"""Running generated code in a confined child process on a read-only connection."""

import os
import time

import pytest

from veldra_duckdb.nlq import SandboxExecutionError, SandboxViolation, execute_veldra_code_isolated
from veldra_duckdb.nlq.child_confinement import child_environment

from . import nlq_model

NAMES = "result = select(Customer.name).to_df().sort_values('name')['name'].tolist()"
ORDERS = "result = sorted(select(Order.oid, Order.customer.name, Order.total).to_df().itertuples(index=False, name=None))"


@pytest.mark.parametrize(
    ("code", "rebuild", "outcome"),
    [
        (NAMES, nlq_model.rebuild, ["Ann", "Bob"]),
        (ORDERS, nlq_model.rebuild, [(10, "Ann", 5.0), (11, "Ann", 7.5), (12, "Bob", 1.0)]),
        ("result = nosuch", nlq_model.rebuild, (SandboxExecutionError, "NameError: name 'nosuch' is not defined")),
        ("x = 1", nlq_model.rebuild, (SandboxExecutionError, "must assign its final, materialized answer")),
        (NAMES, nlq_model.failing_rebuild, (SandboxExecutionError, "RuntimeError: the model cannot be rebuilt")),
        ("import os", nlq_model.rebuild, (SandboxViolation, "Import is not allowed at line 1")),
        ("result = range(3)", nlq_model.rebuild,
         (SandboxExecutionError, "UnsendableResult: a value of type 'range' cannot be sent from the isolated process")),
        ("result = [select(Customer.id).to_df()]", nlq_model.rebuild,
         (SandboxExecutionError, "UnsendableResult: a value of type 'DataFrame' cannot be sent")),
    ],
)
def test_outcomes(shop_file, code, rebuild, outcome):
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as raised:
            execute_veldra_code_isolated(shop_file, rebuild, code)
        assert outcome[1] in str(raised.value)
    else:
        assert execute_veldra_code_isolated(shop_file, rebuild, code) == outcome


def test_a_silent_child_is_killed_at_the_time_out(shop_file):
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError, match="isolated query did not finish within 2s and was terminated"):
        execute_veldra_code_isolated(shop_file, nlq_model.rebuild, "result = 7 ** (10 ** 9)", timeout_seconds=2)
    assert time.monotonic() - started < 10


def test_a_database_held_for_writing_is_named_as_the_cause(tmp_path):
    from veldra_duckdb import Model

    path = str(tmp_path / "held.duckdb")
    holder = Model("held", db_path=path)
    nlq_model.declare(holder)
    try:
        with pytest.raises(SandboxExecutionError, match="holds the database file for writing"):
            execute_veldra_code_isolated(path, nlq_model.rebuild, NAMES)
    finally:
        holder.con.close()


def test_the_child_is_confined(shop_file, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-secret")
    report = execute_veldra_code_isolated(
        shop_file, nlq_model.rebuild, "result = probe.report()", rebuild_graphs_fn=nlq_model.probe_graphs
    )
    assert report["environ_has_key"] is False and report["env_has_key"] is False
    assert os.path.basename(report["cwd"]).startswith("vesk-nlq-")
    assert report["network"] != "connected"
    assert report["fork"] == "PermissionError"
    if os.geteuid() == 0:
        assert report["euid"] != 0
    assert 0 < report["cpu_limit"] < 60 and report["nofile_limit"] == 256 and report["as_limit"] > 0


def test_the_environment_allow_list():
    environment = child_environment(
        {"PATH": "/bin", "LANG": "C", "ANTHROPIC_API_KEY": "k", "AWS_SECRET_ACCESS_KEY": "s", "HOME": "/root",
         "OPENBLAS_CORETYPE": "Haswell", "GITHUB_TOKEN": "t", "PYTHONPATH": "/x"}
    )
    assert environment == {"PATH": "/bin", "LANG": "C", "OPENBLAS_CORETYPE": "Haswell"}


@pytest.fixture
def started_children(monkeypatch):
    """Every child the isolated executor starts, as started."""
    from veldra_duckdb.nlq import child_confinement

    started = []
    start = child_confinement.start_confined_child

    def recording_start(*args):
        started.append(start(*args))
        return started[-1]

    monkeypatch.setattr(child_confinement, "start_confined_child", recording_start)
    return started


def _reply_code(name):
    import base64

    from .test_child_reply import MALFORMED

    rest = next(rest for row_name, rest, _ in MALFORMED if row_name == name)
    return f"result = tool.send_raw('{base64.b64encode(rest).decode()}')"


@pytest.mark.parametrize("name", ["date past the year 9999", "time zone that is a path", "set holding a list",
                                  "set holding a signalling NaN", "JSON NaN", "second Arrow stream",
                                  "duration past the range", "column named by a list", "zstd-compressed text",
                                  "lz4-compressed numbers"])
def test_a_malformed_reply_fails_the_run_and_leaves_nothing_behind(shop_file, started_children, name):
    from . import escape_tools

    started = time.monotonic()
    with pytest.raises(SandboxExecutionError, match="isolated worker sent a reply that is not a valid message"):
        execute_veldra_code_isolated(shop_file, nlq_model.rebuild, _reply_code(name), timeout_seconds=60,
                                     rebuild_graphs_fn=escape_tools.escaper_graphs)
    (child,) = started_children
    assert child.exitcode is not None and not os.path.exists(child._workdir)
    assert time.monotonic() - started < 30  # the child lingers for a minute after its reply: it was ended


def test_a_reply_of_too_many_values_is_refused_before_decoding(shop_file, started_children):
    """Just over the limit: what a far larger reply would cost is tried under a memory cap in test_child_reply."""
    from . import escape_tools

    with pytest.raises(SandboxExecutionError, match="more than 2097152 values"):
        execute_veldra_code_isolated(shop_file, nlq_model.rebuild, "result = tool.send_empty_lists(1_100_000)",
                                     timeout_seconds=60, rebuild_graphs_fn=escape_tools.escaper_graphs)
    assert not os.path.exists(started_children[0]._workdir)


def test_a_relative_database_path_is_the_callers(shop_file, monkeypatch):
    monkeypatch.chdir(os.path.dirname(shop_file))
    assert execute_veldra_code_isolated(os.path.basename(shop_file), nlq_model.rebuild, NAMES) == ["Ann", "Bob"]


@pytest.mark.parametrize(
    ("functions", "name"),
    [
        ({"rebuild_model_fn": lambda connection: nlq_model.rebuild(connection)}, "rebuild_model_fn"),
        ({"rebuild_model_fn": nlq_model.rebuild, "rebuild_graphs_fn": lambda model: {}}, "rebuild_graphs_fn"),
    ],
    ids=["model", "graphs"],
)
def test_functions_a_child_cannot_import_are_refused_before_it_starts(shop_file, started_children, functions, name):
    from veldra_duckdb.nlq import answer_question

    options = dict(functions)
    rebuild = options.pop("rebuild_model_fn")
    message = f"{name} must be a plain module-level function that the isolated child process can import"
    with pytest.raises(TypeError, match=message):
        execute_veldra_code_isolated(shop_file, rebuild, NAMES, **options)
    asked = []
    with pytest.raises(TypeError, match=message):
        answer_question(None, "q", asked.append, db_path=shop_file, rebuild_model_fn=rebuild,
                        schema_fn=lambda model, graphs: "", **options)
    assert started_children == [] and asked == []


# The caller's process runs under a hard address-space limit below what the child would set for itself.
UNDER_A_HARD_LIMIT = """
import json, resource, sys
sys.path[:0] = [sys.argv[2]]
from veldra_duckdb.nlq import execute_veldra_code_isolated
from tests.nlq import nlq_model
with open("/proc/self/status") as status:
    mapped = int(next(line for line in status if line.startswith("VmSize")).split()[1]) * 1024
cap = mapped + (3 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
names = execute_veldra_code_isolated(sys.argv[1], nlq_model.rebuild, sys.argv[3])
report = execute_veldra_code_isolated(sys.argv[1], nlq_model.rebuild, "result = probe.report()",
                                      rebuild_graphs_fn=nlq_model.probe_graphs)
print(json.dumps({"names": names, "cap": cap, "child_as_limit": report["as_limit"]}))
"""


def test_an_inherited_hard_address_space_limit_is_kept_and_the_question_answered(shop_file):
    import json
    import pathlib
    import subprocess
    import sys

    import veldra_duckdb

    worktree = str(pathlib.Path(__file__).resolve().parents[2])
    source = str(pathlib.Path(veldra_duckdb.__file__).resolve().parents[1])
    done = subprocess.run([sys.executable, "-c", UNDER_A_HARD_LIMIT, shop_file, worktree, NAMES],
                          capture_output=True, text=True, timeout=240, env={**os.environ, "PYTHONPATH": source})
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["names"] == ["Ann", "Bob"]
    assert 0 < outcome["child_as_limit"] <= outcome["cap"]


CALLERS_SCRIPT = """
import functools
import sys
from veldra_duckdb import Model
from veldra_duckdb.nlq import answer_question, execute_veldra_code_isolated
from veldra_duckdb.types import Integer

def rebuild(connection):
    model = Model("shop", connection=connection)
    model.Concept("Customer", identify_by={"id": Integer})
    return model

if __name__ == "__main__":
    for ask in (lambda: execute_veldra_code_isolated(sys.argv[1], rebuild, "result = 1 + 1"),
                lambda: answer_question(None, "q", print, db_path=sys.argv[1], rebuild_model_fn=rebuild,
                                        schema_fn=lambda model, graphs: ""),
                lambda: execute_veldra_code_isolated(sys.argv[1], functools.partial(rebuild), "result = 1 + 1")):
        try:
            print("answered", ask())
        except TypeError as exc:
            print("refused", exc)
"""


def test_a_rebuild_function_of_the_callers_own_script_is_refused_in_words_naming_the_fix(shop_file, tmp_path):
    import pathlib
    import subprocess
    import sys

    import veldra_duckdb

    script = tmp_path / "ask_the_shop.py"
    script.write_text(CALLERS_SCRIPT)
    source = str(pathlib.Path(veldra_duckdb.__file__).resolve().parents[1])
    done = subprocess.run([sys.executable, str(script), shop_file], capture_output=True, text=True, timeout=240,
                          env={**os.environ, "PYTHONPATH": source})
    lines = [line for line in done.stdout.splitlines() if line.startswith(("answered", "refused"))]
    assert len(lines) == 3, done.stderr[-2000:]
    for line in lines:
        assert line.startswith("refused rebuild_model_fn must be a plain module-level function"), line
        assert "'rebuild' is defined in the main script" in line and "define it in an importable module" in line


GAPS_QUESTIONS = [
    ("frame", "result = select(Item.id, Item.big, Item.share, Item.label).to_df().sort_values('id')"
              ".reset_index(drop=True)", "SELECT id, big, share, label FROM item ORDER BY id"),
    ("integer column", "result = select(Item.id, Item.big).to_df().sort_values('id')['big'].reset_index(drop=True)",
     "SELECT big FROM item ORDER BY id"),
    ("records", "result = select(Item.id, Item.big, Item.label).to_df().sort_values('id').to_dict('records')",
     "SELECT id, big, label FROM item ORDER BY id"),
]


def _missing_as_none(rows):
    import math

    return [{key: None if isinstance(value, float) and math.isnan(value) else value for key, value in row.items()}
            for row in rows]


@pytest.mark.parametrize(("code", "sql"), [pytest.param(c, q, id=i) for i, c, q in GAPS_QUESTIONS])
def test_missing_values_and_large_integers_come_back_exact_on_both_roads(gaps_file, code, sql):
    import duckdb
    import pandas

    from veldra_duckdb import Model
    from veldra_duckdb.nlq import execute_veldra_code

    with duckdb.connect(gaps_file, read_only=True) as direct:
        expected = direct.execute(sql).df()
    isolated = execute_veldra_code_isolated(gaps_file, nlq_model.rebuild_gaps, code)
    reader = duckdb.connect(gaps_file, read_only=True, config={"allow_unsigned_extensions": "true"})
    model = Model("gaps", connection=reader)
    nlq_model.declare_gaps(model)
    try:
        in_process = execute_veldra_code(model, code)
    finally:
        reader.close()
    if isinstance(isolated, list):
        rows = expected.astype(object).where(expected.notna(), None).to_dict("records")
        assert _missing_as_none(isolated) == _missing_as_none(in_process) == rows
        return
    if isinstance(isolated, pandas.Series):
        expected = expected.iloc[:, 0]
        pandas.testing.assert_series_equal(isolated, in_process)
        pandas.testing.assert_series_equal(isolated, expected, check_dtype=False, check_names=False)
        assert isolated.dtype == expected.dtype == "Int64"
        return
    pandas.testing.assert_frame_equal(isolated, in_process)
    pandas.testing.assert_frame_equal(isolated, expected, check_dtype=False)
    assert isolated["big"].dtype == expected["big"].dtype == "Int64"
