import pytest

import veldra_duckdb as vd

from walk_data import CITIES, RAILS, ROADS


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()


@pytest.fixture
def cities(model):
    city = model.Concept("City", identify_by={"name": vd.String})
    city.road = model.Relationship(f"{city} has road to {city:road} with {vd.Integer:toll}")
    city.rail = model.Relationship(f"{city} has rail to {city:rail}")
    model.define(*[city.new(name=name) for name in CITIES])
    model.con.executemany("INSERT INTO rel_city_road_city VALUES (?, ?, ?)", ROADS)
    model.define(*[city.new(name=s, rail=city.lookup(name=d)) for s, d in RAILS])
    return city
