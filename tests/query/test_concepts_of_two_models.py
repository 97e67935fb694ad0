"""A query over the concepts of two models: each model keeps its own database, so such a query is refused in words
at the call that runs or writes it, naming both models; a query over one model's concepts still answers."""

import pytest

from veldra_duckdb import ForeignKey, Integer, String, union, where
from veldra_duckdb.std.aggregates import count


@pytest.fixture
def two_models(monkeypatch):
    """Two models that declare the same trips and stations, each with rows of its own."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    models = []
    for name, stations in (("city", [(1, "Quay"), (2, "Park")]), ("coast", [(7, "Pier")])):
        m = Model(name=name)
        station = m.Concept("Station", identify_by={"station_id": Integer})
        station.name = m.Property(f"{station} has {String:name}")
        trip = m.Concept("Trip", identify_by={"trip_id": Integer})
        trip.minutes = m.Property(f"{trip} has {Integer:minutes}")
        trip.start = m.Property(f"{trip} starts at {station}", mapped_to=ForeignKey("start_id"))
        m.con.executemany("INSERT INTO station VALUES (?, ?)", stations)
        m.con.execute("INSERT INTO trip (trip_id, minutes, start_id) VALUES (1, 5, ?)", [stations[0][0]])
        models.append((m, station, trip))
    yield models
    for m, _, _ in models:
        m.con.close()


_CASES = [
    pytest.param(lambda a, b: where(a.minutes > 1).where(a.start(b)).select(b.station_id), id="linked-by-a-member"),
    pytest.param(lambda a, b: where(a.minutes > 1).where(a.start.station_id == b.station_id).select(a.trip_id),
                 id="matched-on-a-key"),
    pytest.param(lambda a, b: where(a.minutes > 1).select(a.trip_id, count(b).alias("n")), id="aggregate"),
    pytest.param(lambda a, b: where(a.start.station_id == union(where(b.station_id > 0).select(b.station_id))[0])
                 .select(a.trip_id), id="nested-query"),
    pytest.param(lambda a, b: union(where(a.minutes > 0).select(a.trip_id), where(b.station_id > 0)
                                    .select(b.station_id)), id="union"),
]


@pytest.mark.parametrize("build", _CASES)
@pytest.mark.parametrize("call", ["to_df", "to_sql"])
def test_a_query_over_concepts_of_two_models_is_refused_naming_both(two_models, build, call):
    (_, _, trip), (_, station, _) = two_models
    query = build(trip.ref(), station.ref())
    with pytest.raises(ValueError, match=r"This query reads concepts of 2 models: [\w, ]*Trip[\w, ]* of model "
                                         r"'city'; Station of model 'coast'\. .*Build the query from the concepts "
                                         r"of one model"):
        getattr(query, call)()


def test_a_rule_over_concepts_of_two_models_is_refused(two_models):
    (city, _, trip), (_, station, _) = two_models
    t = trip.ref()
    with pytest.raises(ValueError, match=r"2 models: Trip of model 'city'; Station of model 'coast'"):
        where(t.minutes > 1).define(station.new(station_id=t.trip_id))
    assert len(city.datalog_rules) == 0


def test_models_of_one_name_are_told_apart(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    first, second = Model(), Model()
    one = first.Concept("Station", identify_by={"station_id": Integer})
    other = second.Concept("Station", identify_by={"station_id": Integer})
    a, b = one.ref(), other.ref()
    with pytest.raises(ValueError, match=r"Station of model 'model'; Station of another Model object also named "
                                         r"'model'"):
        where(a.station_id > 0).where(a.station_id == b.station_id).select(a.station_id).to_df()


def test_each_model_alone_reads_its_own_rows(two_models):
    for m, station, trip in two_models:
        t, s = trip.ref(), station.ref()
        got = where(t.start(s)).select(t.trip_id, s.name).to_df()
        want = m.con.execute("SELECT t.trip_id, s.name FROM trip t JOIN station s ON t.start_id = s.station_id")
        assert [tuple(row) for row in got.itertuples(index=False)] == want.fetchall()
