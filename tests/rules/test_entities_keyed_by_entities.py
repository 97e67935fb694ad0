"""Rules that create entities whose identity fields are other entities, with one key column or several."""

import pytest


@pytest.mark.parametrize("conditional", [False, True])
def test_pairs_of_entities_with_members_become_composite_keys(model, travel, conditional):
    person, city = travel
    model.con.execute("UPDATE person SET age = pid * 10")
    visit = model.Concept("Visit", table_name="visit", identify_by={"pid": person, "code": city})
    creation = visit.new(pid=person, code=city)
    if conditional:
        model.where(person.age > 10).define(creation)
    else:
        model.define(creation)
    model.flush_and_evaluate()
    expected = model.con.execute(
        "SELECT p.pid, c.code FROM person p CROSS JOIN city c WHERE p.age > " + ("10" if conditional else "-1")
        + " ORDER BY ALL").fetchall()
    got = model.con.execute("SELECT pid, code, id FROM visit ORDER BY pid, code").fetchall()
    assert [(pid, code) for pid, code, _ in got] == expected
    # The table's generated key column still holds the composite identity text.
    assert [key for _, _, key in got] == [f"{pid}_{code}" for pid, code in expected]
    assert model.con.execute("SELECT typeof(pid) FROM visit LIMIT 1").fetchone()[0] == "BIGINT"
