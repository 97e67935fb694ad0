"""A rule that creates an entity whose field is another entity created in the same head (`Pass.new(taker=
Striker.new(...))`) is refused when it is declared, saying what to write instead: no rule is registered, nothing is
written, and later statements settle the rules as before. The two rules the refusal advises derive the rows."""

import warnings

import pytest

from veldra_duckdb import ForeignKey, where
from veldra_duckdb.types import Integer, String


@pytest.fixture(params=["foreign key", "bridge"])
def passes(model, request):
    player = model.Concept("Player", identify_by={"pid": String})
    player.team = model.Property(f"{player} plays in {String:team}")
    striker = model.Concept("Striker", extends=[player])
    pass_ = model.Concept("Pass", identify_by={"nr": Integer})

    def mapping(column):
        return {"mapped_to": ForeignKey(column)} if request.param == "foreign key" else {}

    pass_.giver = model.Property(f"{pass_} given by {player:giver}", **mapping("giver_id"))
    pass_.taker = model.Property(f"{pass_} taken by {striker:taker}", **mapping("taker_id"))
    model.define(player.new(pid="a", team="red"), player.new(pid="b", team="blue"))
    return player, striker, pass_


def _contents(model):
    return {table: sorted(model.con.execute(f'SELECT * FROM "{table}"').fetchall())
            for (table,) in model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()}


@pytest.mark.parametrize("inner", ["Striker", "Player"])
def test_a_rule_creating_an_entity_inside_another_is_refused_when_declared(model, passes, inner):
    player, striker, pass_ = passes
    created = (striker if inner == "Striker" else player).new(pid="z")
    p = player.ref()
    before = _contents(model)
    with pytest.raises(NotImplementedError) as refusal:
        where(p.team == "red").define(pass_.new(nr=5, giver=p, taker=created))
    text = str(refusal.value)
    assert f"cannot derive a Pass whose 'taker' is a {inner} created in the same head" in text
    assert "no rule was registered" in text
    assert f"where(...).define({inner}.new(pid=...))" in text and "taker=r" in text
    assert len(model.datalog_rules) == 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # settling the rules before the next statement meets nothing refused
        assert _contents(model) == before


def test_the_two_rules_the_refusal_advises_derive_the_rows(model, passes):
    player, striker, pass_ = passes
    p, r = player.ref(), striker.ref()
    where(p.team == "red").define(striker.new(pid="z"))
    where(p.team == "red", r.pid == "z").define(pass_.new(nr=5, giver=p, taker=r))
    x, giver, taker = pass_.ref(), player.ref(), striker.ref()
    frame = where(x.giver == giver, x.taker == taker).select(x.nr, giver.pid.alias("giver"),
                                                             taker.pid.alias("taker")).to_df()
    assert frame.values.tolist() == [[5, "a", "z"]]
