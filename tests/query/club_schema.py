"""The club schema of the condition tests, and rows compared with DuckDB's: people with a name, an age and an active
flag, working for a company (a foreign key) and members of clubs (a join table); a club may have a sponsoring company
(a foreign key)."""

import types

from veldra_duckdb import Boolean, ForeignKey, Integer, JoinTable, String


def declare_clubs(model):
    """Declares Company, Club and Person with their members on ``model``; returns them as a namespace."""
    m = model
    company = m.Concept("Company", identify_by={"coid": Integer})
    company.label = m.Property(f"{company} has {String:label}")
    club = m.Concept("Club", identify_by={"cid": Integer})
    club.title = m.Property(f"{club} has {String:title}")
    club.size = m.Property(f"{club} has {Integer:size}")
    club.sponsor = m.Property(f"{club} is sponsored by {company}", mapped_to=ForeignKey("sponsor_id"))
    person = m.Concept("Person", identify_by={"id": Integer})
    person.name = m.Property(f"{person} has {String:name}")
    person.age = m.Property(f"{person} has {Integer:age}")
    person.active = m.Property(f"{person} has {Boolean:active}")
    person.employer = m.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.member_of = m.Relationship(f"{person} is a member of {club}",
                                      mapped_to=JoinTable("membership", "person_id", "club_id"))
    return types.SimpleNamespace(person=person, club=club, company=company)


def _value(v):
    import pandas as pd

    if v is None or v is pd.NA or (isinstance(v, float) and v != v):
        return None
    return v.item() if hasattr(v, "item") else v


def rows(records, kind="bag", width=None):
    """Rows as a sorted bag, or as a sorted set for `kind` "set"; only the first ``width`` values of each."""
    found = sorted((tuple(_value(v) for v in row)[:width] for row in records), key=repr)
    return sorted(set(found), key=repr) if kind == "set" else found


def assert_gives(model, query, sql, kind="bag"):
    """The query's rows through `to_df()` and through its `to_sql()` text are DuckDB's rows for ``sql``."""
    want = rows(model.con.execute(sql).fetchall(), kind)
    frame = query.to_df()
    assert rows(frame.itertuples(index=False), kind) == want, sql
    assert rows(model.con.execute(query.to_sql()).fetchall(), kind, frame.shape[1]) == want, sql
