"""DuckDB's errors on a query reach the user in the query's terms: the message keeps DuckDB's sentence and class,
names the part of the query it is about (or the query) as the user wrote it and what to write instead, and never
quotes the engine's scan text, the text AST, its offsets or the library's aliases.
"""

import duckdb
import pytest

from veldra_duckdb import Float, Integer, JoinTable, Parameter, String, concat, distinct, select, union, where
from veldra_duckdb.std import strings
from veldra_duckdb.std import numbers, regex
from veldra_duckdb.std.aggregates import count, desc, product, sum, top

_INTERNAL_TEXTS = ("vesk_query_", "[9,,,", "[17,,", "AST offset", "LINE 1:", "Person_", "Club_", "replacement scan",
                   "FUNCTION_CALL")


@pytest.fixture
def people(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    club = model.Concept("Club", identify_by={"id": Integer})
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.weight = model.Property(f"{person} has {Float:weight}")
    person.member_of = model.Relationship(f"{person} is member of {club}",
                                          mapped_to=JoinTable("membership", "person_id", "club_id"))
    model.con.execute("INSERT INTO club VALUES (1), (2)")
    model.con.execute("INSERT INTO person VALUES (1, 'ann', 30, 1.5), (2, 'bob', 40, 2.25), (3, NULL, NULL, NULL)")
    model.con.execute("INSERT INTO membership VALUES (1, 1), (2, 1), (3, 2)")
    return person.ref(), club.ref()


# (the query, the exception class, a text the message names, the roads that meet the error: the frame's, or both
# the frame's and the SQL text's when the engine refuses it in compiling)
_SHAPES = [
    pytest.param(lambda p, c: where(p.age > "long").select(p.id), duckdb.ConversionException,
                 "in Person.age > 'long', while answering where(Person.age > 'long').select(Person.id)", "to_df",
                 id="number-compared-with-text"),
    pytest.param(lambda p, c: select(p.id, strings.upper(p.weight).alias("m")), duckdb.BinderException,
                 "in upper(Person.weight)", "to_df", id="text-function-of-a-number"),
    pytest.param(lambda p, c: where(regex.match(p.name, "(")).select(p.id), duckdb.InvalidInputException,
                 "while answering where(regex_match_anchored(Person.name, '('))", "to_df", id="bad-pattern"),
    pytest.param(lambda p, c: select(p.id, (p.age * 9223372036854775807).alias("x")), duckdb.OutOfRangeException,
                 "while answering select(Person.id, Person.age * 9223372036854775807)", "to_df", id="overflow"),
    pytest.param(lambda p, c: select(p.id, numbers.cast(p.name, "DATE").alias("d")), duckdb.ConversionException,
                 "select(Person.id, cast(Person.name, 'DATE'))", "to_df", id="text-cast-to-date"),
    pytest.param(lambda p, c: where(p.member_of(c)).select(sum(count(p).per(c))), duckdb.Error,
                 "in sum(count(Person).per(Club))", "both", id="aggregate-of-an-aggregate"),
    pytest.param(lambda p, c: select(sum(distinct(p.age, p.weight))), duckdb.Error,
                 "in sum(distinct(Person.age, Person.weight))", "both", id="sum-of-distinct-pairs"),
    pytest.param(lambda p, c: where(p.age > 0).select(p.name, product(p.weight).per(p.age)), duckdb.BinderException,
                 "in Person.name, while answering", "to_df", id="ungrouped-column"),
    pytest.param(lambda p, c: where(p.name > 5).select(p.id), duckdb.BinderException,
                 "while answering where(Person.name > 5).select(Person.id)", "to_df", id="text-compared-with-number"),
    pytest.param(lambda p, c: where(p.age > "long", top(2, desc(p.weight))).select(p.id), duckdb.ConversionException,
                 "top(2, desc(Person.weight))", "to_df", id="top-k-road"),
    pytest.param(lambda p, c: union(where(p.age > "x").select(p.id)), duckdb.ConversionException,
                 "while answering union(where(Person.age > 'x').select(Person.id))", "to_df", id="union"),
    pytest.param(lambda p, c: concat(where(p.age > 0).select(p.id), where(p.name > 5).select(p.id)),
                 duckdb.BinderException, "concat(where(Person.age > 0)", "to_df", id="second-member-of-a-concat"),
    pytest.param(lambda p, c: select(count(union(where(p.age > "x").select(p.id))).alias("n")),
                 duckdb.ConversionException, "in Person.age > 'x', while answering select(count(union(", "to_df",
                 id="embedded-union"),
]


@pytest.mark.parametrize(("build", "kind", "named", "roads"), _SHAPES)
def test_errors_name_the_users_query_and_no_internal_text(people, build, kind, named, roads):
    p, c = people
    calls = [lambda: build(p, c).to_df()]
    if roads == "both":
        calls.append(lambda: build(p, c).to_sql())
    for call in calls:
        with pytest.raises(kind) as raised:
            call()
        message = str(raised.value)
        assert named in message
        assert [text for text in _INTERNAL_TEXTS if text in message] == []
        assert raised.value.__cause__ is None and raised.value.__suppress_context__


def test_a_parameter_value_that_does_not_convert(people):
    p, _ = people
    with pytest.raises(duckdb.ConversionException) as raised:
        where(p.age > Parameter("least")).select(p.id).to_df({"least": "long"})
    message = str(raised.value)
    assert message.startswith("Conversion Error: Could not convert string 'long' to INT64\nThis happened in the "
                              "query, while answering where(Person.age > Parameter(least)).select(Person.id). "
                              "Compare or combine it with a value of the member's own type")
