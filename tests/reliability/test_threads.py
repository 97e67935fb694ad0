"""Threads sharing one model: each statement's result reaches the thread that ran it, each define is one transaction of
its own, and a transaction keeps the connection for the thread that opened it."""

import threading

import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer, String

_ROUNDS = 80


def _run_together(*workers):
    errors = []

    def guarded(work):
        try:
            work()
        except Exception as exc:  # collected: the assertion below shows every failure
            errors.append(repr(exc))

    threads = [threading.Thread(target=guarded, args=(work,)) for work in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    return errors


def test_a_query_beside_defines_reads_its_own_rows(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.define(person.new(id=0, name="p0"))
    frames = []

    def write():
        for i in range(1, _ROUNDS):
            model.define(person.new(id=i, name=f"p{i}"))

    def read():
        for _ in range(_ROUNDS):
            frames.append(where(person.id >= 0).select(person.id, person.name).to_df())

    assert _run_together(write, read) == []
    assert len(frames) == _ROUNDS
    for frame in frames:
        assert list(frame.columns) == ["id", "name"]
        assert 0 in set(frame["id"])
        assert all(name == f"p{i}" for i, name in zip(frame["id"], frame["name"]))
    final = where(person.id >= 0).select(person.id).to_df()
    assert sorted(final["id"]) == list(range(_ROUNDS))


@pytest.mark.parametrize("read", ["fetchall", "fetchone", "df", "arrow", "description"])
def test_statements_of_two_threads_keep_their_results(model, read):
    def reader(value, seen):
        def work():
            for _ in range(_ROUNDS * 2):
                result = model.con.execute(f"SELECT {value} AS v{value} FROM range(3)")
                threading.Event().wait(0)  # let the other thread run its statement in between
                if read == "fetchall":
                    seen.append(result.fetchall() == [(value,)] * 3)
                elif read == "fetchone":
                    seen.append(result.fetchone() == (value,))
                elif read == "df":
                    seen.append(list(result.df()[f"v{value}"]) == [value] * 3)
                elif read == "arrow":
                    seen.append(result.to_arrow_table().column(0).to_pylist() == [value] * 3)
                else:
                    seen.append(result.description[0][0] == f"v{value}")

        return work

    first, second = [], []
    assert _run_together(reader(1, first), reader(2, second)) == []
    assert all(first) and all(second)
    assert len(first) == len(second) == _ROUNDS * 2


# -- defines of several threads --------------------------------------------------------------------------------------


def _person(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    return person


def _stored(model):
    return {row[0] for row in model.con.execute("SELECT id FROM person").fetchall()}


@pytest.mark.parametrize("run", range(3))
def test_every_define_that_returns_is_stored_with_writers_and_readers_beside_it(monkeypatch, run):
    """Each define is one transaction of its own, whichever thread runs statements beside it."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    person = _person(model)
    returned = []
    done = threading.Event()

    def writer(first):
        def work():
            for i in range(first, first + 100):
                model.define(person.new(id=i, name="x"))
                returned.append(i)

        return work

    def reader():
        p = person.ref()
        while not done.is_set():
            model.where(p.id >= 0).select(p.id, p.name).to_df()

    readers = [threading.Thread(target=reader) for _ in range(2)]
    for thread in readers:
        thread.start()
    try:
        assert _run_together(writer(0), writer(1000)) == []
    finally:
        done.set()
        for thread in readers:
            thread.join(timeout=120)
    assert sorted(returned) == [*range(100), *range(1000, 1100)]
    assert _stored(model) == set(returned)
    model.con.close()


def test_a_transaction_keeps_the_connection_for_its_thread_until_it_ends(model):
    """Another thread's define waits for the open transaction instead of joining it, and stays when it rolls back."""
    person = _person(model)
    opened, defined = threading.Event(), []

    def transaction():
        model.con.execute("BEGIN TRANSACTION")
        model.con.execute("INSERT INTO person VALUES (1, 'undone')")
        opened.set()
        threading.Event().wait(0.3)  # the other thread asks for the connection meanwhile
        assert defined == []
        model.con.execute("ROLLBACK")

    def define():
        opened.wait(30)
        model.define(person.new(id=2, name="kept"))
        defined.append(2)

    assert _run_together(transaction, define) == []
    assert _stored(model) == {2}


def test_a_transaction_left_open_by_an_ended_thread_is_rolled_back(model):
    person = _person(model)

    def leave_open():
        model.con.execute("BEGIN TRANSACTION")
        model.con.execute("INSERT INTO person VALUES (1, 'abandoned')")

    assert _run_together(leave_open) == []
    model.define(person.new(id=2, name="kept"))
    assert _stored(model) == {2}
    model.con.execute("BEGIN TRANSACTION")  # no transaction is left open underneath
    model.con.execute("ROLLBACK")
