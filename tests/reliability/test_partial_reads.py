"""A result read partly, then any other statement on the model's connection: the rest of it is still there."""

import random
import threading

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer, String

# Columns of several types, NULLs among them, in a fixed order.
_QUERY = """
SELECT i, CAST(i AS VARCHAR) || 'x' AS s, CAST(i AS DECIMAL(12, 3)) * 0.125 AS d,
       DATE '2020-01-01' + CAST(i AS INTEGER) AS day, [i, i + 1] AS l, {{'k': i}} AS st,
       CASE WHEN i % 7 = 0 THEN NULL ELSE i END AS n
FROM range({start}, {n}) t(i) ORDER BY i
"""


def _prepare(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.define(person.new(id=0, name="p0"))
    model.con.execute("CREATE TABLE side (v INTEGER)")
    return person


def _begin_commit(model, person):
    model.con.begin()
    model.con.execute("INSERT INTO side VALUES (1)")
    model.con.commit()


def _begin_rollback(model, person):
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO side VALUES (1)")
    model.con.rollback()


# Each runs one kind of statement on the model's connection between the partial read and the rest.
_OTHER_STATEMENTS = {
    "execute read": lambda model, person: model.con.execute("SELECT 42").fetchall(),
    "execute write": lambda model, person: model.con.execute("INSERT INTO side VALUES (1)"),
    "sql read": lambda model, person: model.con.sql("SELECT 42").fetchall(),
    "sql write": lambda model, person: model.con.sql("INSERT INTO side VALUES (2)"),
    "query": lambda model, person: model.con.query("SELECT 42").fetchall(),
    "begin, commit": _begin_commit,
    "begin, rollback": _begin_rollback,
    "executemany": lambda model, person: model.con.executemany("INSERT INTO side VALUES (?)", [[3], [4]]),
    "a query's to_df": lambda model, person: where(person.id >= 0).select(person.id).to_df(),
    "define": lambda model, person: model.define(person.new(id=1, name="p1")),
    "register": lambda model, person: model.con.register("frame", pd.DataFrame({"a": [1]})),
}

_PARTIAL_READS = {
    "fetchone": lambda result: [result.fetchone()],
    "fetchmany": lambda result: result.fetchmany(5),
    "fetchone, fetchmany": lambda result: [result.fetchone()] + result.fetchmany(2050),
}


def _query(n, start=0):
    return _QUERY.format(n=n, start=start)


def _plain(n, read="fetchall", start=0):
    """What plain DuckDB gives for the rows from `start` on, read by `read`."""
    con = duckdb.connect()
    try:
        return getattr(con.execute(_query(n, start)), read)()
    finally:
        con.close()


@pytest.mark.parametrize("n", [10, 5000])
@pytest.mark.parametrize("partial", list(_PARTIAL_READS))
@pytest.mark.parametrize("other", list(_OTHER_STATEMENTS))
def test_the_rows_not_yet_read_survive_any_other_statement(model, n, partial, other):
    person = _prepare(model)
    expected = _plain(n)
    result = model.con.execute(_query(n))
    first = _PARTIAL_READS[partial](result)
    _OTHER_STATEMENTS[other](model, person)
    assert first + result.fetchall() == expected


def _same_columns(read, got, expected):
    if read == "df":
        pd.testing.assert_frame_equal(got, expected)
    elif read == "to_arrow_table":
        assert got.schema == expected.schema
        assert got.equals(expected)
    else:
        assert list(got) == list(expected)
        for name in expected:
            assert got[name].dtype == expected[name].dtype
            assert [repr(v) for v in got[name].tolist()] == [repr(v) for v in expected[name].tolist()]


@pytest.mark.parametrize("read", ["df", "to_arrow_table", "fetchnumpy"])
@pytest.mark.parametrize("n", [10, 5000])
def test_a_columnar_read_after_a_partial_read_holds_the_rows_left_with_their_types(model, n, read):
    person = _prepare(model)
    result = model.con.execute(_query(n))
    result.fetchmany(3)
    _OTHER_STATEMENTS["define"](model, person)
    _same_columns(read, getattr(result, read)(), _plain(n, read, start=3))


def test_readers_reading_in_parts_beside_a_writer_get_all_their_rows(model):
    model.con.execute("CREATE TABLE side (v INTEGER)")
    rows = 3000
    expected = [(i, f"r{i}") for i in range(rows)]
    got, errors = [None] * 8, []

    def reader(slot):
        try:
            for _ in range(5):
                result = model.con.execute(f"SELECT i, 'r' || i FROM range({rows}) t(i) ORDER BY i")
                read = result.fetchmany(5) + result.fetchall()
                if read != expected:
                    got[slot] = len(read)
                    return
            got[slot] = rows
        except Exception as exc:  # collected: the assertion below shows every failure
            errors.append(repr(exc))

    def writer():
        for i in range(200):
            model.con.execute("INSERT INTO side VALUES (?)", [i])

    threads = [threading.Thread(target=reader, args=(slot,)) for slot in range(8)]
    threads.append(threading.Thread(target=writer))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert errors == []
    assert got == [rows] * 8
    assert model.con.execute("SELECT count(*) FROM side").fetchone() == (200,)


@pytest.mark.parametrize("seed", range(6))
def test_random_partial_reads_between_random_statements_return_every_row_once(model, seed):
    rng = random.Random(seed)
    person = _prepare(model)
    n = rng.choice([0, 1, 7, 2047, 2048, 2049, 5000])
    expected = _plain(n)
    result = model.con.execute(_query(n))
    read = []
    for _ in range(rng.randint(1, 6)):
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.3:
                row = result.fetchone()
                read += [] if row is None else [row]
            else:
                read += result.fetchmany(rng.choice([1, 5, 2047, 2048, 3000]))
        _OTHER_STATEMENTS[rng.choice(sorted(_OTHER_STATEMENTS))](model, person)
    assert read + result.fetchall() == expected
