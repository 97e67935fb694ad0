"""`Concept.new(...)` on a key already stored states that entity's values: the members it states are stored (an
upsert), the members it leaves out keep theirs, whichever road the creation takes (literal facts, frames, a query's
define, a creation over another concept's rows). A field that names no declared member becomes a new member, with a
warning naming it."""

import itertools
import random
import warnings

import pandas as pd
import pytest

from veldra_duckdb import Float, Integer, String, select
from veldra_duckdb import sum as vsum
from veldra_duckdb.reasoners.prescriptive import Problem


@pytest.fixture
def stations(model):
    station = model.Concept("Station", identify_by={"station_id": Integer})
    station.name = model.Property(f"{station} has {String:name}")
    station.surplus = model.Property(f"{station} has {Float:surplus}")
    model.define(station.new(station_id=1, name="Quay"), station.new(station_id=2, name="Park", surplus=1.0))
    return station


def _stored(model):
    return model.con.execute("SELECT station_id, name, surplus FROM station ORDER BY 1").fetchall()


def _by_literals(model, station, values):
    model.define(*[station.new(station_id=key, surplus=value) for key, value in values.items()])


def _by_frame(model, station, values):
    frame = model.data(pd.DataFrame({"id": list(values), "s": list(values.values())}))
    model.define(station.new(station_id=frame.id, surplus=frame.s))


def _by_query_define(model, station, values):
    model.where().define(*[station.new(station_id=key, surplus=value) for key, value in values.items()])


@pytest.mark.parametrize("load", [_by_literals, _by_frame, _by_query_define], ids=["literals", "frame", "query"])
def test_a_creation_on_a_stored_key_stores_the_values_it_states(model, stations, load):
    load(model, stations, {1: 4.0, 2: 2.5, 3: 6.0})
    assert _stored(model) == [(1, "Quay", 4.0), (2, "Park", 2.5), (3, None, 6.0)]


def test_random_creations_agree_with_the_last_stated_value_of_each_member(model, stations):
    rng = random.Random(7)
    want = {key: {"name": name, "surplus": surplus} for key, name, surplus in _stored(model)}
    for _ in range(40):
        key = rng.randint(1, 6)
        stated = {field: rng.choice(choices) for field, choices in (("name", ["a", "b", None]), ("surplus", [0.5, 2.0]))
                  if rng.random() < 0.6}
        model.define(stations.new(station_id=key, **stated))
        want.setdefault(key, {"name": None, "surplus": None}).update(stated)
    assert _stored(model) == sorted((key, row["name"], row["surplus"]) for key, row in want.items())


def test_a_solve_reads_the_values_loaded_on_stored_keys(model, stations):
    stations.take = model.Property(f"{stations} has {Integer:take}")
    _by_frame(model, stations, {1: 4.0, 2: 3.0, 3: 5.0})
    problem = Problem(model)
    problem.solve_for(stations.take, type="bin")
    problem.satisfy(vsum(stations.take) <= 2, name="two")
    problem.maximize(vsum(stations.surplus * stations.take))
    problem.solve()
    surplus = {1: 4.0, 2: 3.0, 3: 5.0}
    best = max(sum(surplus[k] for k in chosen) for chosen in itertools.combinations(surplus, 2))
    assert problem.solve_info().objective_value == pytest.approx(best)


def test_a_field_no_member_declares_is_kept_as_a_new_member_with_a_warning(model, stations):
    with pytest.warns(RuntimeWarning, match=r"Station\.new\(\.\.\.\): 'surplsu' is not a declared member of "
                                            r"'Station'; it is declared now as a new String member"):
        creation = stations.new(station_id=2, surplsu=4)
    model.define(creation)
    s = stations.ref()
    got = select(s.station_id, s.surplus, s.surplsu).to_df()
    assert sorted(tuple(None if pd.isna(cell) else cell for cell in row) for row in got.itertuples(index=False)) == [
        (1, None, None), (2, 1.0, "4")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        stations.new(station_id=3, surplsu=5)  # declared now: no second warning
