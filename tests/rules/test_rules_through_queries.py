"""Rules whose rows come from queries: computed members, view concepts, and immediate writes over query results.

Every case reads the derived data back, through the table and through a query.
"""

import pandas as pd
import pytest

from rules_support import engine_cannot_answer_queries, needs_query_road, rows
from veldra_duckdb.types import Integer, String

pytestmark = needs_query_road


@pytest.fixture(autouse=True)
def answering_engine(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    probe_model = Model()
    try:
        reason = engine_cannot_answer_queries(probe_model)
    finally:
        probe_model.con.close()
    if reason is not None:
        pytest.skip(reason)

PEOPLE = "SELECT pid, age FROM person"


@pytest.fixture
def body(model):
    """People with weight and height; one without a height (an optional member left empty)."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Float:weight}")
    model.Property("{Concept:Person} has {Primitive:Float:height}")
    model.Property("{Concept:Person} has {Primitive:Float:bmi}")
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    model.define(person.new(pid=1, weight=80.0, height=2.0), person.new(pid=2, weight=45.0, height=1.5),
                 person.new(pid=3, weight=70.0))
    return person


def _select(model, *projections):
    frame = model.where().select(*projections).to_df()
    return sorted((tuple(None if pd.isna(v) else v for v in row) for row in frame.itertuples(index=False)), key=repr)


def test_computed_member_fills_the_column_and_is_read_from_its_definition(model, body):
    person = body
    model.define(person.bmi(person.weight / (person.height * person.height)))
    assert rows(model, "SELECT pid, bmi FROM person") == [(1, 20.0), (2, 20.0), (3, None)]
    assert person.bmi.prop_obj.definition is not None
    model.define(person.new(pid=4, weight=90.0, height=3.0))
    assert _select(model, person.pid, person.bmi) == [(1, 20.0), (2, 20.0), (3, None), (4, 10.0)]


def test_constant_member_value_reaches_every_row(model, body):
    person = body
    model.define(person.age(30))
    assert rows(model, PEOPLE) == [(1, 30), (2, 30), (3, 30)]
    assert person.age.prop_obj.definition is None


def test_cross_concept_value_is_refused_before_anything_is_recorded(model, body):
    person = body
    team = model.Concept("Team", identify_by={"tid": Integer})
    model.Property("{Concept:Team} has {Primitive:Integer:size}")
    model.define(person.age(team.size))
    with pytest.raises(ValueError, match=r"^model\.define\(age\(\.\.\.\)\) with no \.where\(\.\.\.\) can't compute a "):
        model.flush_and_evaluate()
    assert person.age.prop_obj.definition is None
    assert rows(model, PEOPLE) == [(1, None), (2, None), (3, None)]


def test_immediate_member_write_from_a_computed_target(model, body):
    person = body
    model.where().define(person.age(person.pid * 10))
    assert rows(model, PEOPLE) == [(1, 10), (2, 20), (3, 30)]
    assert _select(model, person.pid, person.age) == [(1, 10), (2, 20), (3, 30)]


def test_immediate_entity_creation_from_a_query(model, body):
    person = body
    tall = model.Concept("Tall", identify_by={"code": String})
    model.where().define(tall.new(code=person.pid, weight=person.weight))
    assert rows(model, "SELECT code, weight FROM tall") == [("1", "80.0"), ("2", "45.0"), ("3", "70.0")]
    assert _select(model, tall.code) == [("1",), ("2",), ("3",)]


def test_immediate_entity_creation_makes_ids_and_edges(model, body):
    person = body
    visit = model.Concept("Visit")
    model.Relationship("{Concept:Visit} by {Concept:Person:visitor}")
    model.where().define(visit.new(visitor=person))
    links = rows(model, "SELECT source_id, target_id FROM rel_visit_visitor_person")
    ids = [str(row[0]) for row in rows(model, "SELECT id FROM visit")]
    assert sorted(str(target) for _, target in links) == ["1", "2", "3"]
    assert sorted(str(source) for source, _ in links) == sorted(ids) and len(set(ids)) == 3


def test_relationship_lookups_combine_as_every_pair(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:String:team}")
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:City} has {Primitive:String:country}")
    model.Relationship("{Concept:Person} visited {Concept:City}")
    model.define(person.new(pid=1, team="a"), person.new(pid=2, team="a"), person.new(pid=3, team="b"),
                 city.new(code="AMS", country="NL"), city.new(code="RTM", country="NL"),
                 city.new(code="BER", country="DE"))
    model.where().define(person.visited(person.lookup(team="a"), city.lookup(country="NL")))
    assert rows(model, "SELECT * FROM rel_person_visited_city") == [(1, "AMS"), (1, "RTM"), (2, "AMS"), (2, "RTM")]
    visitor, place = person.ref(), city.ref()
    frame = model.where(visitor.visited(place)).select(visitor.pid, place.code).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [(1, "AMS"), (1, "RTM"), (2, "AMS"), (2, "RTM")]


def test_subtype_member_write_reads_back_through_the_subtype(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    student = model.Concept("Student", extends=[person])
    model.define(student.new(pid=1), student.new(pid=2), person.new(pid=3))
    model.where().define(student.lookup(pid=[2]).age(19))
    frame = model.where().select(student.pid, student.age).to_df()
    values = sorted((int(r[0]), None if pd.isna(r[1]) else int(r[1])) for r in frame.itertuples(index=False))
    assert values == [(1, None), (2, 19)]


def test_view_concept_answers_with_its_query(model, body):
    person = body
    model.where().define(person.lookup(pid=[1, 2, 3]).age(5))
    heavy = model.Concept("Heavy", identify_by={"pid": Integer})
    model.define(heavy, model.where(person.weight > 50).select(person.pid, person.weight.alias("kilos"),
                                                              person.weight * 2))
    assert "Heavy" in model.views and "kilos" in heavy.properties and "pid" in heavy.properties
    assert model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'heavy'").fetchone() == (0,)
    assert _select(model, heavy.pid) == [(1,), (3,)]


def test_refused_entity_rows_are_reported_and_nothing_of_the_define_stays(model, body, capsys):
    person = body
    visit = model.Concept("Visit", identify_by={"vid": Integer})
    model.Property("{Concept:Visit} has {Primitive:Integer:year}")
    with pytest.raises(Exception, match="(?i)convert|cast"):
        model.where().define(person.lookup(pid=[1]).age(7), visit.new(vid=person.pid, year="someday", label="x"))
    out = capsys.readouterr().out
    assert "\n--- ERROR IN DEFINITION ---\nConcept: Visit\nSQL: INSERT OR IGNORE INTO \"visit\"" in out
    assert "\nTuples count: 3\n" in out
    assert rows(model, "SELECT count(*) FROM visit") == [(0,)]
    assert rows(model, PEOPLE) == [(1, None), (2, None), (3, None)]
    assert "label" in visit.properties  # declared for the new field before the writes, and kept
