"""A define whose transaction an optional step of the connection's upkeep aborted without raising: DuckDB would end
its COMMIT by rolling it back without a word. The define is refused in words instead, and the table holds what it
held before: in a transaction of the define's own, and inside the caller's (which the caller then rolls back)."""

import duckdb
import pytest

from veldra_duckdb.proxy import ConnectionProxy
from veldra_duckdb.rule_write_unit import WriteUnitAborted
from veldra_duckdb.types import Integer


@pytest.fixture
def failing_upkeep(monkeypatch):
    """After every write the upkeep runs a statement that fails on the connection; the upkeep swallows the error."""
    def fail(self, query_str, params):
        self._run_own("SELECT error('upkeep refused the write')").fetchall()

    monkeypatch.setattr(ConnectionProxy, "_fivm_base_rule_reseed_intercept", fail)


def _stored(model):
    return model.con.execute("SELECT id FROM part ORDER BY id").fetchall()


@pytest.mark.parametrize("caller_transaction", [False, True], ids=["own transaction", "caller's transaction"])
def test_a_define_whose_transaction_upkeep_aborted_is_refused(model, caller_transaction, request):
    part = model.Concept("Part", identify_by={"id": Integer})
    model.define(part.new(id=1))
    request.getfixturevalue("failing_upkeep")
    if caller_transaction:
        model.con.execute("BEGIN TRANSACTION")
    # The step that aborted it is told on the define's own statement, or else at the unit's commit.
    with pytest.raises((WriteUnitAborted, duckdb.TransactionException),
                       match="The write was not stored|DuckDB aborted the transaction"):
        model.define(part.new(id=2), part.new(id=3))
    if caller_transaction:
        model.con.execute("ROLLBACK")
    assert _stored(model) == [(1,)]
