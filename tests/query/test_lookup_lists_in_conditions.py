"""A lookup by a list in a query's conditions names every entity whose value is among the list (`Club.lookup(id=[1,
2])` is either club), as a define names one entity per element; a lookup giving lists for two fields, and a member
that holds one value compared with a list, are refused in words. Random lists, missing values and unknown keys among
them, against DuckDB's SQL of the same question.
"""

import duckdb
import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import where

_JOINED = "person p JOIN membership m ON m.person_id = p.id JOIN club c ON c.id = m.club_id"


def _among(column, values):
    """``column IN (...)`` of ``values`` in SQL; a condition no row meets for no values."""
    if len(values) == 0:
        return "FALSE"
    return f"{column} IN ({', '.join('NULL' if value is None else repr(value) for value in values)})"


def _random_keys(rng, largest):
    return [rng.choice([None, *range(1, largest + 3)]) for _ in range(rng.randint(0, 4))]


@pytest.mark.parametrize(("query", "sql"), [
    pytest.param(lambda p, c, club, person, ids: where(p.member_of(club.lookup(id=ids))).select(p.name),
                 lambda ids, _: f"SELECT p.name FROM {_JOINED} WHERE {_among('c.id', ids)}", id="linked-club"),
    pytest.param(lambda p, c, club, person, ids: where(p == person.lookup(id=tuple(ids)), p.member_of(c))
                 .select(p.name, c.title),
                 lambda ids, _: f"SELECT p.name, c.title FROM {_JOINED} WHERE {_among('p.id', ids)}", id="person"),
    pytest.param(lambda p, c, club, person, ids: where(p.member_of(club.lookup(id=ids, title="c2"))).select(p.id),
                 lambda ids, _: f"SELECT p.id FROM {_JOINED} WHERE {_among('c.id', ids)} AND c.title = 'c2'",
                 id="list-beside-a-value"),
    pytest.param(lambda p, c, club, person, ids: where(p == person.lookup(id=ids), c == club.lookup(id=ids[:2]),
                                                       p.member_of(c)).select(p.id, c.id),
                 lambda ids, _: f"SELECT p.id, c.id FROM {_JOINED} WHERE {_among('p.id', ids)} AND "
                                f"{_among('c.id', ids[:2])}", id="two-lookups-each-with-a-list"),
])
def test_a_lookup_list_names_each_of_its_entities(clubs, query, sql):
    model, rng, club, person = clubs
    ids = _random_keys(rng, 15)
    assert_answers_as_duckdb(model, query(person.ref(), club.ref(), club, person, ids), sql(ids, rng))


def test_a_lookup_with_lists_for_two_fields_is_refused(clubs):
    _model, _rng, club, person = clubs
    p = person.ref()
    with pytest.raises(ValueError, match=r"Club.lookup\(id=\[1, 2\], title=\['c1', 'c2'\]\) gives lists for id, "
                                         r"title: .* does not pair the n-th values"):
        where(p.member_of(club.lookup(id=[1, 2], title=["c1", "c2"]))).select(p.name).to_df()


def test_a_member_compared_with_a_list_is_told_to_use_isin(clubs):
    model, _rng, club, person = clubs
    p = person.ref()
    with pytest.raises(duckdb.ConversionException,
                       match=r"Person.age == \[20, 30\] compares Person.age, which holds one value, with a list\. To "
                             r"keep the rows whose value is among the list, write Person.age.isin\(\[20, 30\]\)\."):
        where(p.age == [20, 30]).select(p.name).to_df()
    assert_answers_as_duckdb(model, where(p.age.isin([20, 30])).select(p.name),
                             "SELECT name FROM person WHERE age IN (20, 30)")
