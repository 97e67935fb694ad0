"""Entity creations loaded through ``model.define``: rows, types, keys, frames, lookups and hostile values."""

import datetime
import decimal

import numpy as np
import pandas as pd
import pytest

from loader_support import column_types, rows
from veldra_duckdb.types import Integer, String


@pytest.fixture
def person(model):
    concept = model.Concept("Person", identify_by={"pid": Integer})
    for reading in ("{Concept:Person} has {Primitive:String:name}", "{Concept:Person} has {Primitive:Float:score}",
                    "{Concept:Person} has {Primitive:Boolean:active}", "{Concept:Person} has {Primitive:Date:born}",
                    "{Concept:Person} has {Primitive:DateTime:seen}"):
        model.Property(reading)
    return concept


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        pytest.param({"pid": 1, "name": "O'Brien", "score": 1.5}, (1, "O'Brien", 1.5, None, None, None),
                     id="quote"),
        pytest.param({"pid": 2, "name": 'Say "hi"; DROP TABLE person; --'},
                     (2, 'Say "hi"; DROP TABLE person; --', None, None, None, None), id="hostile-text"),
        pytest.param({"pid": 3, "name": "Zoë 東京 🙂", "active": ()}, (3, "Zoë 東京 🙂", None, True, None, None),
                     id="unicode-and-empty-tuple-is-true"),
        pytest.param({"pid": np.int64(4), "score": np.float64("nan"), "active": np.bool_(False)},
                     (4, None, None, False, None, None), id="numpy-scalars-nan-is-null"),
        pytest.param({"pid": 5, "score": float("inf"), "born": datetime.date(2020, 1, 2),
                      "seen": datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))},
                     (5, None, float("inf"), None, datetime.date(2020, 1, 2), datetime.datetime(2020, 1, 1, 10)),
                     id="infinity-date-and-zoned-datetime-in-utc"),
        pytest.param({"pid": 6, "name": None, "score": decimal.Decimal("2.50")}, (6, None, 2.5, None, None, None),
                     id="none-and-decimal"),
        pytest.param({"pid": 7, "name": "0"}, (7, "0", None, None, None, None), id="text-that-looks-like-a-number"),
    ],
)
def test_literal_creation_reads_back_exactly(model, person, fields, expected):
    model.define(person.new(**fields))
    got = model.con.execute("SELECT pid, name, score, active, born, seen FROM person").fetchall()
    assert got == [expected]


def test_identity_columns_keys_and_repeated_loads(model, person):
    # A creation on a stored key states that entity's values: the stated ones change, the others stay.
    model.define(person.new(pid=1, name="a", score=1.5), person.new(pid=2, name="b"))
    model.define(person.new(pid=1, name="changed"))
    assert rows(model, "person", "pid")[:2] == [(1, "changed", 1.5, None, None, None), (2, "b", None, None, None, None)]
    assert ("pid", "BIGINT", False) in column_types(model, "person")


def test_concept_without_identity_gets_generated_ids(model):
    tag = model.Concept("Tag")
    model.define(tag.new(label="x"), tag.new(label="y"))
    ids = [row[0] for row in model.con.execute("SELECT id FROM tag").fetchall()]
    assert len(set(ids)) == 2 and all(len(value) == 36 for value in ids)


def test_batch_larger_than_one_statement_group(model, person):
    creations = [person.new(pid=i, name=f"n{i}'") for i in range(2500)]
    model.define(*creations)
    assert model.con.execute("SELECT count(*), count(DISTINCT name), max(pid) FROM person").fetchone() == (
        2500, 2500, 2499)
    assert model.con.execute("SELECT name FROM person WHERE pid = 1234").fetchone() == ("n1234'",)


def test_frame_driven_creation_with_nulls_and_a_literal_column(model, person):
    frame = pd.DataFrame({"pid": [1, 2, 3], "name": ["a", None, "it's"], "0": [9, 9, 9]})
    data = model.data(frame)
    model.define(person.new(pid=data.pid, name=data.name, score=0))
    assert model.con.execute("SELECT pid, name, score FROM person ORDER BY pid").fetchall() == [
        (1, "a", 0.0), (2, None, 0.0), (3, "it's", 0.0)]


def test_hostile_table_and_frame_column_names(model):
    odd = model.Concept("Odd", table_name='od"d t', identify_by={"key": Integer})
    data = model.data(pd.DataFrame({'k"ey': [1, 2], "we'ird col": ["x", "y"]}))
    model.define(odd.new(key=data['k"ey'], label=data["we'ird col"]))
    assert model.con.execute('SELECT "key", label FROM "od""d t" ORDER BY 1').fetchall() == [(1, "x"), (2, "y")]


def test_lookup_field_takes_the_key_of_an_existing_row(model, person):
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:City} has {Primitive:String:name}")
    model.Property("{Concept:Person} has {Concept:City:home}")
    model.define(city.new(code="AMS", name="Amsterdam"))
    model.define(person.new(pid=1, home=city.lookup(name="Amsterdam")))
    model.flush_pending_rules()
    assert model.con.execute("SELECT pid, home_id FROM person").fetchall() == [(1, "AMS")]


def test_creation_from_another_concepts_table(model, person):
    model.define(person.new(pid=1, name="a"), person.new(pid=2, name="b"))
    badge = model.Concept("Badge")
    from veldra_duckdb.loader import load_facts

    load_facts(model, (badge.new(owner=person.name, level=3),))
    assert model.con.execute("SELECT owner, level FROM badge ORDER BY owner").fetchall() == [("a", "3"), ("b", "3")]


def test_required_column_refuses_a_row_without_value(model):
    item = model.Concept("Item", identify_by={"sku": String})
    model.Property("{Concept:Item} has {Primitive:Float:price}", required=True)
    with pytest.raises(Exception, match="NOT NULL"):
        model.define(item.new(sku="a"))
    model.define(item.new(sku="b", price=2.0))
    assert rows(model, "item") == [("b", 2.0)]


def test_expression_field_value_is_refused_before_anything_is_written(model, person):
    from veldra_duckdb.loader import load_facts

    with pytest.raises(ValueError, match=r"^Person\.new\(score=\.\.\.\) was given a Expression \(.*\), which is not "):
        load_facts(model, (person.new(pid=1), person.new(pid=2, score=person.score + 1)))
    assert rows(model, "person") == []


def test_define_marks_the_datalog_state_dirty(model, person):
    model.datalog_dirty = False
    assert model.define() is model
    assert model.datalog_dirty is True


_VALUE_KINDS = {
    "name": ["O'Brien", "", "007", 5, 2.5, None],
    "score": [2, 2.5, 0.1 + 0.2, 123456.78901234567, float("inf"), float("-inf"), decimal.Decimal("1.25"), None],
    "born": [datetime.date(1999, 2, 22), "2000-01-31", None],
    "seen": [datetime.datetime(2020, 1, 1, 12, 30), "2021-06-01 08:00:00", None],
}


def _oracle_rows(fields_per_row):
    """The rows DuckDB itself stores for the same values, each inserted on its own through bound parameters."""
    import duckdb

    con = duckdb.connect()
    con.execute("CREATE TABLE t (pid BIGINT, name VARCHAR, score DOUBLE, born DATE, seen TIMESTAMP)")
    for fields in fields_per_row:
        con.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [fields.get(c) for c in ("pid", *_VALUE_KINDS)])
    rows_stored = con.execute("SELECT * FROM t ORDER BY pid").fetchall()
    con.close()
    return rows_stored


@pytest.mark.parametrize("seed", range(16))
def test_literal_rows_of_mixed_kinds_load_like_duckdb_rows_one_by_one(model, person, seed):
    import random

    rng = random.Random(seed)
    fields_per_row = []
    for pid in range(rng.randint(2, 6)):
        fields = {"pid": pid}
        for column, kinds in _VALUE_KINDS.items():
            if rng.random() < 0.8:
                fields[column] = rng.choice(kinds)
        fields_per_row.append(fields)
    model.define(*(person.new(**fields) for fields in fields_per_row))
    got = model.con.execute(f"SELECT pid, {', '.join(_VALUE_KINDS)} FROM person ORDER BY pid").fetchall()
    assert got == _oracle_rows(fields_per_row)


def test_an_infinite_float_beside_a_decimal_in_a_value_bridge(model, person):
    person.reading = model.Relationship("{Concept:Person} has {Primitive:Float:reading}")
    model.define(person.new(pid=0, reading=float("inf")), person.new(pid=1, reading=2.0),
                 person.new(pid=2, reading=float("-inf")), person.new(pid=3, reading=7))
    stored = model.con.execute("SELECT * FROM rel_person_reading ORDER BY ALL").fetchall()
    assert stored == [(0, float("inf")), (1, 2.0), (2, float("-inf")), (3, 7.0)]
