"""The value of a weighted member read into a variable by a member call, in projections and later conditions."""

import pytest

from veldra_duckdb.relationship import JoinTable
from veldra_duckdb.types import Float, Integer


@pytest.fixture
def shares(model):
    unit = model.Concept("Unit", identify_by={"uid": Integer})
    job = model.Concept("Job", identify_by={"jid": Integer})
    unit.share = model.Property(f"{unit} in {job} has {Float:share}", mapped_to=JoinTable("unit_share", "uid", "jid"))
    model.define(unit.new(uid=1), unit.new(uid=2), unit.new(uid=3), job.new(jid=10), job.new(jid=20))
    model.con.execute("INSERT INTO unit_share VALUES (1, 10, 0.25), (2, 10, 0.75), (2, 20, 1.0), (3, 20, NULL)")
    return unit, job


def test_a_member_call_binds_the_value_variable(model, shares):
    unit, job = shares
    u, j, s = unit.ref(), job.ref(), Float.ref("s")
    got = model.where(u.share(j, s)).select(u.uid, j.jid, s).to_df()
    got = got.astype(object).where(got.notna(), None)  # a missing value compares as None
    assert sorted(got.itertuples(index=False, name=None), key=lambda row: row[:2]) == sorted(
        model.con.execute("SELECT uid, jid, share FROM unit_share").fetchall(), key=lambda row: row[:2])
    high = model.where(u.share(j, s), s > 0.5).select(u.uid, j.jid).to_df()
    assert sorted(high.itertuples(index=False, name=None)) == [(2, 10), (2, 20)]
    assert sorted(model.where(u.share(j, 0.75)).select(u.uid).to_df()["uid"]) == [2]
