"""define_facts refuses a number past the range of a double for a Float member or key, as define does, where DuckDB
would read the fact's constant as an infinity; every table is left as it was."""

import decimal

import pytest

from veldra_duckdb.types import Float, Integer

_PAST = {
    "a whole number for a member fact": lambda t, x: t.lookup(k=1).f(10**400),
    "a Decimal for a member fact": lambda t, x: t.lookup(k=1).f(decimal.Decimal("-1E+400")),
    "a whole number in a creation": lambda t, x: t.new(k=2, f=-10**309),
    "a text in a creation": lambda t, x: t.new(k=2, f="1e400"),
    "a key of a Float identity": lambda t, x: x.new(x=10**400),
}


def _tables(model):
    return {name: model.con.execute(f'SELECT * FROM "{name}" ORDER BY ALL').fetchall()
            for (name,) in model.con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT temporary").fetchall()}


@pytest.mark.parametrize("case", list(_PAST))
def test_define_facts_refuses_a_number_past_a_double(model, case):
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.f = model.Property(f"{thing} has {Float:f}")
    keyed = model.Concept("X", identify_by={"x": Float})
    model.define(thing.new(k=1, f=1.5))
    before = _tables(model)
    with pytest.raises(ValueError, match=r"holds floating-point numbers \(DOUBLE\).*out of range for DOUBLE"):
        model.define_facts(_PAST[case](thing, keyed))
    assert _tables(model) == before
    model.define_facts(thing.lookup(k=1).f(1.7976931348623157e308))
    assert model.con.execute("SELECT k, f FROM t ORDER BY k").fetchall() == [(1, 1.7976931348623157e308)]
