"""A query asked inside a transaction that one of the user's own statements aborted is refused as DuckDB refuses
every statement there, before it is compiled: the message says, in the library's words, that the transaction is
aborted and must be rolled back, and blames neither the rules nor the query. After the ROLLBACK the rules answer from the data as they were."""

import duckdb
import pytest

from veldra_duckdb.types import Integer

FAILING = [
    ("a duplicate key", "INSERT INTO node (id, val) VALUES (1, 1)"),
    ("a value of the wrong type", "UPDATE node SET val = CAST('many' AS INTEGER) WHERE id = 2"),
    ("a failed cast in a read", "SELECT CAST(val || 'x' AS INTEGER) FROM node"),
]


@pytest.mark.parametrize("failing", [case[1] for case in FAILING], ids=[case[0] for case in FAILING])
@pytest.mark.parametrize("with_rules", [True, False], ids=["rules", "no rules"])
def test_a_query_in_an_aborted_transaction_says_to_roll_back(model, failing, with_rules):
    node = model.Concept("Node", identify_by={"id": Integer})
    node.val = model.Property(f"{node} has {Integer:val}")
    node.big = model.Property(f"{node} has {Integer:big}")
    if with_rules:
        a = node.ref()
        model.where(a.val > 15).define(a.big(a.val * 2))
    model.con.execute("INSERT INTO node (id, val) VALUES (1, 10), (2, 20)")
    before = sorted(map(tuple, model.where().select(node.id, node.big).to_df().astype(object).values.tolist()),
                    key=repr)
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO node (id, val) VALUES (3, 30)")
    with pytest.raises(duckdb.Error):
        model.con.execute(failing)
    with pytest.raises(duckdb.TransactionException) as refused:
        model.where().select(node.id, node.big).to_df()
    message = str(refused.value)
    assert "ROLLBACK" in message and "aborted" in message
    assert message.startswith("vesk: the query was not run: the open transaction was aborted by"), message
    assert "rule evaluation failed" not in message and "Fix the rule" not in message
    assert "Change the part named above" not in message
    model.con.execute("ROLLBACK")
    after = sorted(map(tuple, model.where().select(node.id, node.big).to_df().astype(object).values.tolist()),
                   key=repr)
    assert after == before
