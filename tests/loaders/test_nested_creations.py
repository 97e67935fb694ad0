"""A nested `Target.new(...)` given to a key-column field stands for the target's identity."""

import pytest

from veldra_duckdb import ForeignKey, where
from veldra_duckdb.types import Integer, String


@pytest.fixture
def staff(model):
    company = model.Concept("Company", identify_by={"cid": Integer})
    site = model.Concept("Site", identify_by={"region": String, "num": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.employer = model.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.site = model.Property(f"{person} works at {site}", mapped_to=ForeignKey("site_id"))
    return company, person


def test_nested_creation_writes_its_literal_identity(model, staff):
    company, person = staff
    model.define(person.new(pid=1, employer=company.new(cid=7)))
    model.define(person.new(pid=2, employer=company.lookup(cid=7)))
    with pytest.raises(ValueError, match=r"Company\.lookup\(cid=\.\.\.\) for 'employer' matches no Company \(cid=7\)"):
        model.flush_pending_rules()  # the nested creation writes the key, not the company's own row
    model.flush_pending_rules("skip")
    model.define(company.new(cid=7))
    assert model.con.execute("SELECT pid, employer_id FROM person ORDER BY pid").fetchall() == [(1, 7)]


@pytest.mark.parametrize(
    "field, message",
    [
        ("employer", "with no literal 'cid' -- there is no id to write into the key column"),
        ("site", "with a composite identity -- there is no single column to write into the key column"),
    ],
)
def test_nested_creation_without_a_single_literal_identity_is_refused_before_any_write(model, staff, field,
                                                                                      message):
    company, person = staff
    site = model.concept_index["Site"]
    nested = company.new() if field == "employer" else site.new(region="n", num=1)
    with pytest.raises(ValueError, match=message):
        model.define(person.new(pid=1, **{field: nested}))
    assert model.con.execute("SELECT count(*) FROM person").fetchone() == (0,)


@pytest.fixture(params=["foreign key", "bridge"])
def passes(model, request):
    """Passes between players, where a striker is a player identified as players are (by `pid`), the passes' ends
    kept in a foreign-key column or a bridge."""
    player = model.Concept("Player", identify_by={"pid": String})
    striker = model.Concept("Striker", extends=[player])
    pass_ = model.Concept("Pass", identify_by={"nr": Integer})

    def mapping(column):
        return {"mapped_to": ForeignKey(column)} if request.param == "foreign key" else {}

    pass_.giver = model.Property(f"{pass_} given by {player:giver}", **mapping("giver_id"))
    pass_.taker = model.Property(f"{pass_} taken by {striker:taker}", **mapping("taker_id"))
    model.define(player.new(pid="a"), striker.new(pid="s"))
    return player, striker, pass_


@pytest.mark.parametrize("field, other", [("taker", "giver"), ("giver", "taker")])
def test_nested_creation_of_a_subtype_writes_its_parents_identity(model, passes, field, other):
    player, striker, pass_ = passes
    ends = {field: striker.new(pid="s"), other: player.lookup(pid="a")}
    model.define(pass_.new(nr=1, **ends))
    p, giver, taker = pass_.ref(), player.ref(), player.ref()
    frame = where(p.giver == giver, p.taker == taker).select(p.nr, giver.pid.alias("giver"),
                                                                 taker.pid.alias("taker")).to_df()
    assert frame.values.tolist() == [[1, *(("s", "a") if field == "giver" else ("a", "s"))]]
