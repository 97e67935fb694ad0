"""Standard-library calls read back through whole queries."""

import datetime

import pytest

from veldra_duckdb.std.datetime import current_time
from veldra_duckdb.std.numbers import raw_source
from veldra_duckdb.std.strings import levenshtein


def test_text_distance_counts_characters_and_the_clock_reads_back(model, flights):
    airline, _ = flights
    a = airline.ref()
    frame = model.where(a.carrier == "UA").select(levenshtein(a.name, "Ünïted").alias("distance"),
                                                 current_time().alias("clock")).to_df()
    assert frame["distance"].tolist() == [2]
    clock = frame["clock"][0]
    assert isinstance(clock, datetime.time) and clock.utcoffset() is not None


def test_the_authors_own_sql_text_is_spliced_as_one_expression(model, flights):
    _, flight = flights
    f = flight.ref()
    frame = model.where(f.dep_time > raw_source("SQL", "500 + 50")).select(
        f.fid, raw_source("sql", "upper('it''s') || '!'").alias("shout")).to_df()
    assert sorted(frame.itertuples(index=False, name=None)) == [(3, "IT'S!")]
    for source in ("   ", 7):
        with pytest.raises(Exception, match='"raw_source" takes exactly one SQL text'):
            model.where(f.fid == 1).select(raw_source("sql", source).alias("x")).to_df()


def test_the_clock_reads_back_through_a_union_and_with_parameters(model, flights):
    from veldra_duckdb import Parameter, union

    airline, _ = flights
    a = airline.ref()
    both = union(model.where(a.carrier == "UA").select(current_time().alias("clock")),
                 model.where(a.carrier == "AA").select(current_time().alias("clock"))).to_df()
    chosen = model.where(a.carrier == Parameter("code")).select(current_time().alias("clock")).to_df(
        params={"code": "UA"})
    # The clock belongs to the statement's transaction, so the union's two rows are one.
    assert [type(value) for value in [*both["clock"], *chosen["clock"]]] == [datetime.time] * 2
