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
