"""Deferred-evaluation blocks opened by several threads: settling is suspended while any block is open and resumes
once none is, whichever block ends last and however they end; derived totals are checked against plain SQL."""

import random
import threading

import pytest

from veldra_duckdb import where
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

_TOTALS_BY_SQL = "SELECT bno, sum(balance) FROM account GROUP BY bno ORDER BY bno"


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


def _totals(bank):
    model, branch = bank
    frame = where(branch.bid >= 0).select(branch.bid, branch.total).to_df().sort_values("bid")
    return [(int(b), float(t)) for b, t in zip(frame["bid"], frame["total"])]


def _totals_by_sql(model):
    return [(int(b), float(t)) for b, t in model.con.execute(_TOTALS_BY_SQL).fetchall()]


class _Raised(Exception):
    pass


def _block(model, opened, may_close, raises):
    def work():
        try:
            with model.deferred_evaluation():
                opened.set()
                assert may_close.wait(30)
                if raises:
                    raise _Raised()
        except _Raised:
            pass

    return threading.Thread(target=work)


# (first thread's block raises, second thread's block raises, which thread's block ends first)
_OVERLAPS = [
    (False, False, "first"),
    (False, False, "second"),
    (True, False, "first"),
    (False, True, "first"),
    (True, True, "second"),
]


@pytest.mark.parametrize(("first_raises", "second_raises", "ends_first"), _OVERLAPS)
def test_overlapping_blocks_of_two_threads_leave_settling_on(bank, first_raises, second_raises, ends_first):
    model, _ = bank
    assert _totals(bank) == _totals_by_sql(model)
    opened = [threading.Event(), threading.Event()]
    may_close = [threading.Event(), threading.Event()]
    threads = [_block(model, opened[0], may_close[0], first_raises), _block(model, opened[1], may_close[1], second_raises)]
    threads[0].start()
    assert opened[0].wait(30)
    threads[1].start()
    assert opened[1].wait(30)
    model.con.execute("UPDATE account SET balance = 99 WHERE aid = 0")
    order = [0, 1] if ends_first == "first" else [1, 0]
    may_close[order[0]].set()
    threads[order[0]].join(30)
    assert model._deferring_evaluation is True  # the other block is still open
    may_close[order[1]].set()
    threads[order[1]].join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert model._deferring_evaluation is False
    model.con.execute("UPDATE account SET balance = 7 WHERE aid = 4")
    assert _totals(bank) == _totals_by_sql(model)


def test_blocks_of_many_threads_with_writes_end_with_totals_of_the_data(bank):
    model, _ = bank
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        try:
            for _ in range(6):
                with model.deferred_evaluation():
                    for _ in range(rng.randint(1, 3)):
                        model.con.execute("UPDATE account SET balance = ? WHERE aid = ?",
                                          [float(rng.randint(-50, 50)), rng.randrange(9)])
                    if rng.random() < 0.3:
                        with model.deferred_evaluation():  # nested on the same thread
                            model.con.execute("UPDATE account SET bno = ? WHERE aid = ?",
                                              [rng.randrange(3), rng.randrange(9)])
        except Exception as exc:  # collected: the assertion below shows every failure
            errors.append(repr(exc))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert errors == [] and not any(thread.is_alive() for thread in threads)
    assert model._deferring_evaluation is False
    assert _totals(bank) == _totals_by_sql(model)
    model.con.execute("UPDATE account SET balance = balance + 1")
    assert _totals(bank) == _totals_by_sql(model)
