"""Each rule evaluation writes short-lived tables of fresh names, whose incremental-view look-ups the connection
memoises: the memo starts afresh once it holds many tables, so it stays bounded over any number of evaluations, and
the derived totals stay those of plain SQL."""

import random

from veldra_duckdb import view_interception, where
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

_LIMIT = 8


def test_view_memos_stay_bounded_over_many_evaluations(model, monkeypatch):
    monkeypatch.setattr(view_interception, "_VIEW_MEMO_TABLES", _LIMIT, raising=False)
    branch = model.Concept("Branch", identify_by={"bid": Integer})
    account = model.Concept("Account", identify_by={"aid": Integer})
    account.balance = model.Property(f"{account} has {Float:balance}")
    account.bno = model.Property(f"{account} has {Integer:bno}")
    branch.total = model.Property(f"{branch} has {Float:total}")
    model.define(*[branch.new(bid=b) for b in range(2)])
    model.define(*[account.new(aid=a, balance=10.0, bno=a % 2) for a in range(6)])
    model.where(account.bno == branch.bid).define(branch.total(agg.sum(account.balance).per(branch)))
    rng = random.Random(3)
    sizes = []
    for _ in range(3 * _LIMIT):
        model.con.execute("UPDATE account SET balance = ? WHERE aid = ?", [float(rng.randint(-9, 9)), rng.randrange(6)])
        frame = where(branch.bid >= 0).select(branch.bid, branch.total).to_df()
        got = sorted((int(b), float(t)) for b, t in zip(frame["bid"], frame["total"]))
        want = model.con.execute("SELECT bno, sum(balance) FROM account GROUP BY ALL ORDER BY 1").fetchall()
        assert got == [(int(b), float(t)) for b, t in want]
        sizes.append(max(len(model.con.__dict__.get(key, ())) for key in ("_fivm_views_memo", "_fivm_all_views_memo")))
    assert max(sizes) <= _LIMIT, sizes
