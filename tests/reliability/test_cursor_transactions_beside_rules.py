"""A cursor's open transaction that wrote rows the rules rewrite: the model's queries over derived members give the
committed data's answer (plain SQL on the same data) or a refusal that names the open transaction, never advice to
fix a rule; a transaction the caller opened on the model's connection is never aborted by it; once the cursor's
transaction ends the rules take it in."""

import pytest

from veldra_duckdb import where
from veldra_duckdb.open_cursor_transactions import OpenTransactionConflict
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

_TOTALS_BY_SQL = ("SELECT b.bid, sum(a.balance) FROM branch b JOIN account a ON a.bno = b.bid "
                  "GROUP BY ALL ORDER BY 1")


@pytest.fixture
def bank(model):
    branch = model.Concept("Branch", identify_by={"bid": Integer})
    account = model.Concept("Account", identify_by={"aid": Integer})
    account.balance = model.Property(f"{account} has {Float:balance}")
    account.bno = model.Property(f"{account} has {Integer:bno}")
    branch.total = model.Property(f"{branch} has {Float:total}")
    model.define(*[branch.new(bid=b) for b in range(3)])
    model.define(*[account.new(aid=a, balance=10.0, bno=a % 3) for a in range(9)])
    model.where(account.bno == branch.bid).define(branch.total(agg.sum(account.balance).per(branch)))
    return model, branch


def _answer(bank):
    """The derived totals, or the refusal's text."""
    model, branch = bank
    try:
        frame = where(branch.bid >= 0, branch.total > -1e9).select(branch.bid, branch.total).to_df()
    except OpenTransactionConflict as refusal:
        return str(refusal)
    return sorted((int(b), float(t)) for b, t in zip(frame["bid"], frame["total"]))


def _oracle(model):
    return [(int(b), float(t)) for b, t in model.con.execute(_TOTALS_BY_SQL).fetchall()]


def _answered_or_refused_in_words(bank, refused):
    answer = _answer(bank)
    if isinstance(answer, str):
        assert "open transaction" in answer and "Fix the rule" not in answer, answer
        refused.append(answer)
    else:
        assert answer == _oracle(bank[0])


# (the cursor's write inside its open transaction, whether an answer inside the caller's
# transaction must then be a refusal)
_CURSOR_WRITES = [
    ("UPDATE branch SET total = 0 WHERE bid = 1", True),  # a row of the very column the rules rewrite
    ("DELETE FROM branch WHERE bid = 2", False),
    ("UPDATE account SET balance = 1 WHERE aid = 1", False),
    ("INSERT INTO account VALUES (20, 5.0, 0)", False),
]


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize(("cursor_write", "must_refuse"), _CURSOR_WRITES)
def test_queries_beside_a_cursors_open_transaction(bank, cursor_write, must_refuse, end):
    model, _ = bank
    con = model.con
    cursor = con.cursor()
    cursor.execute("BEGIN")
    cursor.execute(cursor_write)
    con.execute("UPDATE account SET balance = -3 WHERE aid = 3")
    refused = []
    _answered_or_refused_in_words(bank, refused)
    con.execute("BEGIN")
    con.execute("UPDATE account SET balance = -4 WHERE aid = 4")
    _answered_or_refused_in_words(bank, refused)
    con.execute("COMMIT")  # the caller's transaction was not aborted: its write is stored
    assert con.execute("SELECT balance FROM account WHERE aid = 4").fetchone() == (-4.0,)
    if must_refuse:
        assert len(refused) > 0
    cursor.execute(end)
    cursor.close()
    assert _answer(bank) == _oracle(model)
    con.execute("UPDATE account SET balance = balance + 1")
    assert _answer(bank) == _oracle(model)
