"""Standard-library calls read back through whole queries."""

import datetime

from veldra_duckdb.std.datetime import current_time
from veldra_duckdb.std.strings import levenshtein


def test_text_distance_counts_characters_and_the_clock_reads_back(model, flights):
    airline, _ = flights
    a = airline.ref()
    frame = model.where(a.carrier == "UA").select(levenshtein(a.name, "Ünïted").alias("distance"),
                                                 current_time().alias("clock")).to_df()
    assert frame["distance"].tolist() == [2]
    clock = frame["clock"][0]
    assert isinstance(clock, datetime.time) and clock.utcoffset() is not None
