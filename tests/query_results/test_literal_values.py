"""Literal values in filters and loads (floats, dates, date-times, time zones) answer as DuckDB's own SQL does."""

import datetime as dt
import random
from zoneinfo import ZoneInfo

import pytest

from veldra_duckdb import desc, rank_asc, std, top
from veldra_duckdb.types import Date, DateTime, Float, Integer

DAYS = [dt.date(1999, 2, 20) + dt.timedelta(days=step * 17) for step in range(12)]


@pytest.fixture
def events(model):
    event = model.Concept("Event", identify_by={"eid": Integer})
    event.day = model.Property(f"{event} has {Date:day}")
    event.seen = model.Property(f"{event} has {DateTime:seen}")
    event.score = model.Property(f"{event} has {Float:score}")
    model.define(*(event.new(eid=index, day=day, seen=dt.datetime.combine(day, dt.time(index, 30)), score=index / 3)
                   for index, day in enumerate(DAYS)))
    return event


def _ids(query):
    return sorted(query.to_df()["eid"].tolist())


def _oracle_ids(model, where_sql, params=()):
    return [row[0] for row in model.con.execute(f"SELECT eid FROM event WHERE {where_sql} ORDER BY eid",
                                                list(params)).fetchall()]


@pytest.mark.parametrize(("condition", "oracle"), [
    pytest.param(lambda e: e.day > std.datetime.date(1999, 2, 22) + std.datetime.days(30),
                 "day > DATE '1999-02-22' + INTERVAL 30 DAY", id="library-date-plus-days"),
    pytest.param(lambda e: std.datetime.days(30) + std.datetime.date(1999, 2, 22) < e.day,
                 "day > DATE '1999-02-22' + INTERVAL 30 DAY", id="days-plus-library-date-on-the-left"),
    pytest.param(lambda e: e.day > dt.date(1999, 5, 1), "day > DATE '1999-05-01'", id="python-date"),
    pytest.param(lambda e: dt.date(1999, 5, 1) >= e.day, "day <= DATE '1999-05-01'", id="python-date-on-the-left"),
    pytest.param(lambda e: e.day == dt.date(1999, 3, 9), "day = DATE '1999-03-09'", id="python-date-equal"),
    pytest.param(lambda e: e.day + std.datetime.days(30) > dt.date(1999, 6, 1),
                 "day + INTERVAL 30 DAY > DATE '1999-06-01'", id="member-plus-days"),
    pytest.param(lambda e: e.day - std.datetime.months(1) < std.datetime.date(1999, 3, 1),
                 "day - INTERVAL 1 MONTH < DATE '1999-03-01'", id="member-minus-months"),
    pytest.param(lambda e: e.seen >= dt.datetime(1999, 4, 13, 4, 30), "seen >= TIMESTAMP '1999-04-13 04:30:00'",
                 id="python-datetime"),
    pytest.param(lambda e: e.seen < std.datetime.datetime(1999, 4, 13, 4, 30) + std.datetime.hours(1),
                 "seen < TIMESTAMP '1999-04-13 04:30:00' + INTERVAL 1 HOUR", id="library-datetime-plus-hours"),
    pytest.param(lambda e: e.seen > e.day + std.datetime.hours(5), "seen > day + INTERVAL 5 HOUR",
                 id="member-against-member"),
    pytest.param(lambda e: e.day.isin([dt.date(1999, 3, 9), std.datetime.date(1999, 4, 13)]),
                 "day IN (DATE '1999-03-09', DATE '1999-04-13')", id="isin-of-dates"),
])
def test_date_literals_compare_and_add_like_duckdb(model, events, condition, oracle):
    e = events.ref()
    assert _ids(model.where(condition(e)).select(e.eid)) == _oracle_ids(model, oracle)


def test_float_literals_find_the_stored_double(model, events):
    rng = random.Random(1)
    values = [rng.random() * 10 ** rng.randint(-5, 12) for _ in range(150)] + [0.1 + 0.2]
    model.con.execute("DELETE FROM event")
    model.con.execute("INSERT INTO event (eid, score) SELECT unnest(?), unnest(?)", [list(range(len(values))), values])
    e = events.ref()
    for value in values:
        assert _ids(model.where(e.score == value).select(e.eid)) == _oracle_ids(model, "score = ?", [value])


@pytest.mark.parametrize("shape", [
    pytest.param(lambda model, e: model.select(e.eid, e.day, e.seen), id="plain"),
    pytest.param(lambda model, e: model.where(top(3, desc(e.day))).select(e.eid, e.day, e.seen), id="top"),
    pytest.param(lambda model, e: model.where(top(3, desc(e.score))).select(e.eid, e.day, e.seen), id="top-other"),
    pytest.param(lambda model, e: model.select(e.eid, e.day, e.seen, rank_asc(e.score).alias("r")), id="rank"),
])
def test_date_members_come_back_as_datetimes_whatever_the_shape(model, events, shape):
    frame = shape(model, events.ref()).to_df()
    direct = model.con.execute("SELECT day, seen FROM event LIMIT 1").df()
    assert (frame["day"].dtype, frame["seen"].dtype) == (direct["day"].dtype, direct["seen"].dtype)
    stored = dict(model.con.execute("SELECT eid, day FROM event").fetchall())
    assert all(day.date() == stored[eid] for eid, day in zip(frame["eid"], frame["day"]))


# Wall times around the daylight saving changes of 2024, including the skipped and the repeated hours.
_ZONES = ["Europe/Berlin", "America/New_York", "+02:00", "-05:30", "UTC"]
_WALL_TIMES = [
    *(dt.datetime(2024, 3, 31, hour, minute) for hour in range(5) for minute in (0, 30)),
    *(dt.datetime(2024, 10, 27, hour, minute) for hour in range(5) for minute in (0, 30)),
    *(dt.datetime(2024, 3, 10, hour, 30) for hour in range(5)),
    *(dt.datetime(2024, 11, 3, hour, 30) for hour in range(5)),
]


def _utc_of(wall, zone):
    """The oracle: the instant Python's zoneinfo gives the wall time in the zone, as a naive UTC date-time."""
    if zone.startswith(("+", "-")):
        sign = 1 if zone[0] == "+" else -1
        tzinfo = dt.timezone(sign * dt.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6])))
    else:
        tzinfo = ZoneInfo(zone)
    return wall.replace(tzinfo=tzinfo).astimezone(dt.UTC).replace(tzinfo=None)


@pytest.fixture
def instants(model):
    """Stored UTC date-times every 30 minutes across both of 2024's daylight saving changes on both sides."""
    event = model.Concept("Instant", identify_by={"iid": Integer})
    event.moment = model.Property(f"{event} has {DateTime:moment}")
    model.con.execute(
        "INSERT INTO instant SELECT row_number() OVER (), t FROM (SELECT unnest(generate_series("
        "TIMESTAMP '2024-03-09 18:00', TIMESTAMP '2024-03-31 12:00', INTERVAL 30 MINUTE)) AS t UNION ALL "
        "SELECT unnest(generate_series(TIMESTAMP '2024-10-26 18:00', TIMESTAMP '2024-11-03 12:00', "
        "INTERVAL 30 MINUTE)))")
    return event


@pytest.mark.parametrize("zone", _ZONES)
def test_zoned_datetime_literals_match_the_utc_instant(model, instants, zone):
    i = instants.ref()
    stored = dict(model.con.execute("SELECT moment, iid FROM instant").fetchall())
    for wall in _WALL_TIMES:
        literal = std.datetime.datetime(wall.year, wall.month, wall.day, wall.hour, wall.minute, tz=zone)
        found = model.where(i.moment == literal).select(i.iid).to_df()["iid"].tolist()
        assert found == [stored[_utc_of(wall, zone)]], (wall, zone)
        later = model.where(i.moment > literal).select(i.iid).to_df()["iid"].tolist()
        assert len(later) == sum(1 for at in stored if at > _utc_of(wall, zone)), (wall, zone)


def test_zoned_datetimes_load_as_their_utc_instant(model):
    stamp = model.Concept("Stamp", identify_by={"sid": Integer})
    stamp.moment = model.Property(f"{stamp} has {DateTime:moment}")
    cases = [(wall, zone) for wall in _WALL_TIMES[::3] for zone in _ZONES]
    model.define(*(stamp.new(sid=index, moment=std.datetime.datetime(wall.year, wall.month, wall.day, wall.hour,
                                                                  wall.minute, tz=zone))
                   for index, (wall, zone) in enumerate(cases)))
    stored = dict(model.con.execute("SELECT sid, moment FROM stamp").fetchall())
    assert stored == {index: _utc_of(wall, zone) for index, (wall, zone) in enumerate(cases)}


def test_a_wall_time_without_a_zone_stays_as_it_is(model, instants):
    i = instants.ref()
    literal = std.datetime.datetime(2024, 3, 31, 1, 30, tz="")
    assert model.where(i.moment == literal).select(i.moment).to_df()["moment"].tolist() == [dt.datetime(2024, 3, 31, 1, 30)]


@pytest.mark.parametrize(("literal", "message"), [
    pytest.param(lambda: std.datetime.datetime(2024, 3, 31, 3, 30, tz="Mars/Olympus"),
                 r"time zone 'Mars/Olympus' is neither an offset", id="unknown-zone"),
    pytest.param(lambda: std.datetime.datetime(2024, 2, 30, 3, 30, tz="Europe/Berlin"),
                 r"'2024-02-30T03:30:00Europe/Berlin' is not a valid date and time", id="no-such-day"),
])
def test_a_bad_zoned_datetime_is_refused_in_words(model, instants, literal, message):
    i = instants.ref()
    with pytest.raises(ValueError, match=message):
        model.where(i.moment == literal()).select(i.iid).to_df()
