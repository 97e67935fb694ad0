"""Threads sharing one model: each statement's result reaches the thread that ran it."""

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
