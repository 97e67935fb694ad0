"""The model-level registration queue: defer or issue, drain, failure recording and requeue."""

import pytest

from veldra_duckdb import catalog_batch
from veldra_duckdb.catalog_batch import CatalogBatch

from catalog_helpers import StatementSpy


class Model:
    def __init__(self, con=None):
        self.con = con


class FlushingConnection(StatementSpy):
    """Offers the flush point that only the connection proxy has."""

    def _flush_pending_registrations(self):
        pass


FK = ("child", "pid", "parent", "id")


@pytest.mark.parametrize("con_kind, deferred", [("proxy", True), ("none", True), ("raw", False)])
def test_queue_defers_only_where_something_will_flush(engine_con, fake_engine, con_kind, deferred):
    con = {"proxy": FlushingConnection(engine_con), "raw": StatementSpy(engine_con), "none": None}[con_kind]
    model = Model(con)
    catalog_batch.queue(model, "vesk_register_fk", list(FK))
    pending = vars(model).get("_pending_catalog_batch")
    if deferred:
        assert len(pending) == 1
        assert fake_engine.calls == []
        assert con is None or con.statements == []
    else:
        assert pending is None
        assert con.statements == ["SELECT vesk_register_fk(?, ?, ?, ?);"]
        assert fake_engine.calls == [("vesk_register_fk", *FK)]


def test_immediate_refusal_reaches_the_caller(engine_con, fake_engine):
    fake_engine.refuse["vesk_register_fk"] = {FK: "does not reference"}
    with pytest.raises(Exception, match="does not reference"):
        catalog_batch.queue(Model(engine_con), "vesk_register_fk", FK)


def test_deferred_arity_error_names_the_function():
    with pytest.raises(ValueError, match="vesk_register_concept takes 4 arguments, got 3"):
        catalog_batch.queue(Model(), "vesk_register_concept", ("A", "a", "id"))


@pytest.mark.parametrize("pending", [None, CatalogBatch()])
def test_drain_without_rows_issues_nothing(engine_con, pending):
    model = Model()
    if pending is not None:
        model._pending_catalog_batch = pending
    spy = StatementSpy(engine_con)
    catalog_batch.drain(model, spy)
    assert spy.statements == []
    assert "_pending_catalog_batch" not in vars(model)


def test_drain_records_each_refused_foreign_key_once(engine_con, fake_engine):
    other_fk = ("child", "qid", "parent", "id")
    fake_engine.refuse["vesk_register_fk"] = {FK: "pid does not reference parent", other_fk: "not unique"}
    fake_engine.refuse["vesk_register_property"] = {("C", "p", "p"): "refused"}
    model = Model()
    for _ in range(2):
        catalog_batch.queue(model, "vesk_register_fk", FK)
        catalog_batch.queue(model, "vesk_register_fk", other_fk)
        catalog_batch.queue(model, "vesk_register_property", ("C", "p", "p"))
        catalog_batch.drain(model, engine_con)
    assert [r["params"] for r in model._fk_registration_failures] == [FK, other_fk]
    assert "pid does not reference parent" in model._fk_registration_failures[0]["error"]
    assert "_pending_catalog_batch" not in vars(model)


def test_report_failures_dedupes_and_passes_the_list_through():
    error = RuntimeError("x does not reference y")
    failures = [("vesk_register_fk", list(FK), error), ("vesk_register_fk", FK, error),
                ("vesk_register_property", ("C", "p", "p"), error)]
    model = Model()
    assert catalog_batch.report_failures(failures, model) is failures
    assert model._fk_registration_failures == [{"params": FK, "error": "x does not reference y"}]
    assert catalog_batch.report_failures(failures) is failures

    untouched = Model()
    catalog_batch.report_failures(failures[2:], untouched)
    assert "_fk_registration_failures" not in vars(untouched)


class InterruptingConnection:
    """Runs statements until the n-th, which raises KeyboardInterrupt; may queue on the model meanwhile."""

    def __init__(self, con, interrupt_at, on_first=None):
        self._con = con
        self.count = 0
        self.interrupt_at = interrupt_at
        self.on_first = on_first

    def execute(self, sql, params=None):
        self.count += 1
        if self.count == 1 and self.on_first:
            self.on_first()
        if self.count == self.interrupt_at:
            raise KeyboardInterrupt
        return self._con.execute(sql, params)


@pytest.mark.parametrize("newer_queued", [False, True])
def test_interrupted_drain_puts_unissued_rows_back(engine_con, newer_queued):
    model = Model()
    catalog_batch.queue(model, "vesk_register_concept", ("A", "a", "id", ""))
    catalog_batch.queue(model, "vesk_register_property", ("A", "k", "old"))
    catalog_batch.queue(model, "vesk_register_property", ("A", "l", "l"))

    def declare_more():
        catalog_batch.queue(model, "vesk_register_property", ("A", "k", "new"))

    con = InterruptingConnection(engine_con, interrupt_at=2, on_first=declare_more if newer_queued else None)
    with pytest.raises(KeyboardInterrupt):
        catalog_batch.drain(model, con)
    rows = model._pending_catalog_batch._rows
    assert rows["vesk_register_concept"] == {}  # issued before the interrupt
    expected = [("A", "k", "new"), ("A", "l", "l")] if newer_queued else [("A", "k", "old"), ("A", "l", "l")]
    assert list(rows["vesk_register_property"].values()) == expected
