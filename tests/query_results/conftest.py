"""A real model in memory with the engine loaded, holding a few flights, some of them without a departure time."""

import pandas as pd
import pytest

from veldra_duckdb.types import Integer, String


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()


@pytest.fixture
def flights(model):
    airline = model.Concept("Airline", identify_by={"carrier": String})
    model.Property("{Concept:Airline} has {Primitive:String:name}")
    flight = model.Concept("Flight", identify_by={"fid": Integer})
    model.Property("{Concept:Flight} has {Primitive:Integer:dep_time}")
    model.Property("{Concept:Flight} has {Primitive:String:carrier}")
    model.define(airline.new(carrier="UA", name="United"), airline.new(carrier="AA", name="American"))
    frame = model.data(pd.DataFrame({"fid": [1, 2, 3, 4, 5], "dep_time": [517, None, 600, None, 517],
                                     "carrier": ["UA", "UA", "AA", "AA", "AA"]}))
    model.define(flight.new(fid=frame.fid, dep_time=frame.dep_time, carrier=frame.carrier))
    return airline, flight
