import pandas as pd

from veldra_duckdb.property import ForeignKey
from veldra_duckdb.relationship import JoinTable
from veldra_duckdb.types import Float, Integer, String


def _user_tables(model):
    rows = model.con.execute(
        "SELECT table_name, list(column_name ORDER BY column_index) FROM duckdb_columns() "
        "WHERE database_name = current_database() AND schema_name = current_schema() "
        "AND table_name IN (SELECT table_name FROM duckdb_tables() WHERE database_name = current_database()) "
        "GROUP BY table_name"
    ).fetchall()
    return dict(rows)


def test_declared_model_lays_out_exactly_its_tables(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    person.friend = model.Relationship(f"{person} is friend of {person:friend}")
    person.nickname = model.Relationship(f"{person} has nickname {String:nickname}")
    model.range(3)  # a range and a frame are the connection's own: they lay out no table of the database
    model.data(pd.DataFrame({"a": [1, 2]}))
    budget = model.Relationship(f"{Float:budget}")

    class Color(model.Enum):
        RED = 1

    assert budget.prop_obj is model.concept_index["VeskScalar"].properties["budget"]
    assert _user_tables(model) == {
        "person": ["id", "age"],
        "company": ["id", "employer_id"],
        "manages": ["person_id", "company_id"],
        "rel_person_friend_person": ["source_id", "target_id"],
        "rel_person_nickname": ["source_id", "nickname"],
        "vesk_scalar": ["vesk_scalar_id", "budget"],
        "color": ["id", "name"],
    }
    assert model.con.execute("SELECT * FROM vesk_scalar").fetchall() == [(1, None)]
    assert [c._concept_name for c in model.concepts] == ["Person", "Company", "VeskScalar", "Color"]
