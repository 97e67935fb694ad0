"""Date-time answers do not depend on the machine's time zone: the same model, run in child processes under UTC, Tokyo
and Los Angeles (the zone is read when the process starts), answers as Python's datetime and zoneinfo do."""

import datetime as dt
from zoneinfo import ZoneInfo

import pytest
from zone_children import ZONES, run_in_zone


PARSE_FORMAT = "%Y-%m-%d %H:%M %z"
PARSED_TEXTS = ["2024-01-01 12:00 +0200", "2024-07-01 23:30 -0930", "2024-03-10 02:30 +0000"]
AWARE_LOADS = [("2024-07-01 00:00", "America/New_York"), ("2024-03-31 03:30", "Europe/Berlin"),
               ("2024-11-03 12:00", "America/Chicago"), ("2025-01-01 00:00", "Asia/Kolkata")]
NAIVE_LOADS = ["2024-07-01 00:00", "2024-03-10 02:30"]

CHILD = r"""
import datetime as dt, json, sys
import pandas as pd
from zoneinfo import ZoneInfo
from veldra_duckdb import Model, std
from veldra_duckdb.types import Integer

parse_format, parsed_texts, aware_loads, naive_loads = json.loads(sys.stdin.read())
m = Model()
event = m.Concept("Event", identify_by={"eid": Integer})
event.t = m.Property("{Concept:Event} has {Primitive:DateTime:t}")
event.text = m.Property("{Concept:Event} has {Primitive:String:text}")
now = dt.datetime.now(dt.UTC).replace(tzinfo=None)
offsets = [-26, -2, 2, 26]
m.define(*(event.new(eid=i, t=now + dt.timedelta(hours=h), text="") for i, h in enumerate(offsets)))
m.define(*(event.new(eid=10 + i, t=dt.datetime.strptime(s, parse_format).astimezone(dt.UTC).replace(tzinfo=None),
                     text=s) for i, s in enumerate(parsed_texts)))
e = event.ref()
out = {"offsets": offsets}
out["future"] = sorted(m.where(e.eid < 10, e.t > std.datetime.now()).select(e.eid).to_df()["eid"].tolist())
out["past_day"] = sorted(m.where(e.eid < 10, e.t > std.datetime.now() - std.datetime.days(1),
                                 e.t < std.datetime.now()).select(e.eid).to_df()["eid"].tolist())
parsed = std.datetime.strptime(e.text, parse_format)
frame = m.where(e.eid >= 10).select(e.eid, std.datetime.strftime(parsed, "%Y-%m-%d %H:%M").alias("utc_text"),
                                    std.datetime.epoch(parsed).alias("epoch")).to_df().sort_values("eid")
out["parsed"] = [[int(r.eid), r.utc_text, float(r.epoch)] for r in frame.itertuples()]
out["parsed_equal_stored"] = sorted(m.where(e.eid >= 10, e.t == parsed).select(e.eid).to_df()["eid"].tolist())
clock = m.where(e.eid == 0).select(std.datetime.epoch(std.datetime.now()).alias("now"),
                                   std.datetime.strftime(std.datetime.current_date(), "%Y-%m-%d").alias("today"),
                                   std.datetime.age(e.t).alias("one"),
                                   std.datetime.age(e.t, std.datetime.now()).alias("two")).to_df()
out["clock"] = [float(clock["now"][0]), clock["today"][0], clock["one"][0].total_seconds(),
                clock["two"][0].total_seconds(), (now - dt.datetime(1970, 1, 1)).total_seconds()]
load = m.Concept("Load", identify_by={"lid": Integer})
load.t = m.Property("{Concept:Load} has {Primitive:DateTime:t}")
aware = pd.DataFrame({"lid": range(len(aware_loads)),
                      "t": [pd.Timestamp(text).tz_localize(zone) for text, zone in aware_loads]})
aware["t"] = aware["t"].astype(object)
data = m.data(aware)
m.define(load.new(lid=data.lid, t=data.t))
for i, (text, zone) in enumerate(aware_loads):
    column = pd.DataFrame({"lid": [100 + i], "t": pd.Series([pd.Timestamp(text)]).dt.tz_localize(zone)})
    column_data = m.data(column)
    m.define(load.new(lid=column_data.lid, t=column_data.t))
naive = pd.DataFrame({"lid": [200 + i for i in range(len(naive_loads))], "t": pd.to_datetime(naive_loads)})
naive_data = m.data(naive)
m.define(load.new(lid=naive_data.lid, t=naive_data.t))
out["loads"] = [[lid, str(t)] for lid, t in m.con.execute("SELECT lid, t FROM load ORDER BY lid").fetchall()]
print(json.dumps(out))
"""


def _run(zone):
    return run_in_zone(CHILD, [PARSE_FORMAT, PARSED_TEXTS, AWARE_LOADS, NAIVE_LOADS], zone, timeout=120)


@pytest.fixture(scope="module")
def answers():
    return {zone: _run(zone) for zone in ZONES}


def _utc(value):
    return value.astimezone(dt.UTC).replace(tzinfo=None)


@pytest.mark.parametrize("zone", ZONES)
def test_members_compare_with_now_as_instants(answers, zone):
    offsets = answers[zone]["offsets"]
    assert answers[zone]["future"] == [i for i, hours in enumerate(offsets) if hours > 0]
    assert answers[zone]["past_day"] == [i for i, hours in enumerate(offsets) if -24 < hours < 0]


@pytest.mark.parametrize("zone", ZONES)
def test_values_parsed_with_an_offset_are_their_instants(answers, zone):
    expected = []
    for i, text in enumerate(PARSED_TEXTS):
        instant = dt.datetime.strptime(text, PARSE_FORMAT)
        expected.append([10 + i, _utc(instant).strftime("%Y-%m-%d %H:%M"), instant.timestamp()])
    assert answers[zone]["parsed"] == expected
    assert answers[zone]["parsed_equal_stored"] == [10 + i for i in range(len(PARSED_TEXTS))]


@pytest.mark.parametrize("zone", ZONES)
def test_the_clock_is_utc_and_age_of_one_value_measures_to_now(answers, zone):
    now_epoch, today, one, two, stored_now = answers[zone]["clock"]
    assert abs(now_epoch - stored_now) < 60
    assert today == dt.datetime.fromtimestamp(now_epoch, dt.UTC).strftime("%Y-%m-%d")
    # Event 0 lies 26 hours before the moment it was stored: age(t) is t minus now, to the microsecond, as age(t, now()).
    assert one == two
    assert abs(one - (stored_now - 26 * 3600 - now_epoch)) < 1e-3


@pytest.mark.parametrize("zone", ZONES)
def test_zone_aware_frame_columns_are_stored_as_their_utc_instant(answers, zone):
    expected = []
    for base in (0, 100):
        for i, (text, name) in enumerate(AWARE_LOADS):
            wall = dt.datetime.fromisoformat(text)
            instant = _utc(wall.replace(tzinfo=ZoneInfo(name)))
            expected.append([base + i, str(instant)])
    expected += [[200 + i, str(dt.datetime.fromisoformat(text))] for i, text in enumerate(NAIVE_LOADS)]
    assert sorted(answers[zone]["loads"]) == sorted(expected)


def test_every_zone_gives_the_same_answers(answers):
    stable = {zone: {key: value for key, value in answer.items() if key != "clock"} for zone, answer in answers.items()}
    assert stable["Asia/Tokyo"] == stable["UTC"] == stable["America/Los_Angeles"]
