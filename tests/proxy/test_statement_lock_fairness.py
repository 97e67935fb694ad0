"""The statement lock is fair: a thread that waits for it gets it before a thread that loops statements, or
transactions, has taken it back more than twice; counted in the looping thread's turns, not in seconds."""

import threading

import pytest

from veldra_duckdb.statement_lock import StatementLock

_WAITS = 20


class _CountingLock(StatementLock):
    """The lock, noting the looping thread's turn count as a thread gets in line for it."""

    def __init__(self, turns):
        super().__init__(lambda: None)
        self.turns, self.in_line_at = turns, {}

    def _wait_for_turn(self, me, blocking, timeout):
        self.in_line_at[me] = self.turns[0]
        return super()._wait_for_turn(me, blocking, timeout)


def _looping(lock, stop, turns, transactions):
    def loop():
        while not stop.is_set():
            with lock:
                if transactions:
                    lock.transaction_began()
                turns[0] += 1
            with lock:
                turns[0] += 1
                if transactions:
                    lock.transaction_ended()

    return threading.Thread(target=loop)


@pytest.mark.parametrize("transactions", [False, True], ids=["statements", "transactions"])
def test_a_waiting_thread_gets_the_lock_within_two_turns_of_a_looping_one(transactions):
    stop, turns = threading.Event(), [0]
    lock = _CountingLock(turns)
    looper = _looping(lock, stop, turns, transactions)
    looper.start()
    passed_by = []
    try:
        while turns[0] < 100:
            threading.Event().wait(0.001)
        for _ in range(_WAITS):
            with lock:
                # A transaction's second statement is its thread's: the waiting one gets the lock once it ends.
                passed_by.append(turns[0] - lock.in_line_at[threading.current_thread()])
                assert not transactions or lock._owner is None
            threading.Event().wait(0.001)
    finally:
        stop.set()
        looper.join(30)
    assert not looper.is_alive()
    assert max(passed_by) <= 2, passed_by


def test_the_lock_stays_reentrant_and_refuses_a_release_it_does_not_hold():
    lock = StatementLock(lambda: None)
    with lock:
        with lock:
            assert lock._depth == 2
        assert lock._depth == 1
    assert lock._holder is None
    with pytest.raises(RuntimeError):
        lock.release()


def test_a_timed_acquire_gives_up_while_another_thread_holds_the_lock():
    lock = StatementLock(lambda: None)
    held, done = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            done.wait(30)

    holder = threading.Thread(target=hold)
    holder.start()
    assert held.wait(30)
    try:
        assert lock.acquire(timeout=0.05) is False
        assert lock.acquire(blocking=False) is False
    finally:
        done.set()
        holder.join(30)
    assert lock.acquire(timeout=5) is True
    lock.release()


@pytest.fixture
def real_model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    yield model
    model.con.close()


def test_a_cursors_transactions_beside_a_thread_looping_model_transactions(real_model):
    """Each of the cursor's statements waits for at most a few of the other thread's transactions; every row both
    wrote is stored once (plain SQL counts them)."""
    con = real_model.con
    con.execute("CREATE TABLE looped (n INTEGER)")
    con.execute("CREATE TABLE batches (b INTEGER, k INTEGER)")
    stop, commits, errors = threading.Event(), [0], []

    def loop():
        try:
            while not stop.is_set():
                con.execute("BEGIN")
                con.execute("INSERT INTO looped VALUES (?)", [commits[0]])
                con.execute("COMMIT")
                commits[0] += 1
        except Exception as exc:  # collected: the assertion below shows it
            errors.append(repr(exc))

    looper = threading.Thread(target=loop)
    looper.start()
    waited = []
    try:
        while commits[0] < 20:
            threading.Event().wait(0.001)
        cursor = con.cursor()
        for batch in range(5):
            before = commits[0]
            cursor.execute("BEGIN")
            cursor.execute("INSERT INTO batches SELECT ?, range FROM range(10)", [batch])
            cursor.execute("COMMIT")
            waited.append(commits[0] - before)
        cursor.close()
    finally:
        stop.set()
        looper.join(60)
    assert errors == [] and not looper.is_alive()
    assert con.execute("SELECT count(*), count(DISTINCT n) FROM looped").fetchone() == (commits[0], commits[0])
    assert con.execute("SELECT count(*) FROM batches").fetchone() == (50,)
    assert max(waited) <= 15, waited  # three statements, each waiting for a few of the other's transactions
