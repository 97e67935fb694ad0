import datetime

from library_sql_support import Sql, check_cases, needs_render_tool

pytestmark = needs_render_tool

LEAP_DAY = Sql("DATE '2024-02-29'")
TS = Sql("TIMESTAMP '2024-02-29 13:45:10'")
TSTZ = Sql("TIMESTAMPTZ '2024-03-10 23:30:00+00'")

CASES = [
    ("year", [LEAP_DAY], 2024),
    ("month", [LEAP_DAY], 2),
    ("day", [LEAP_DAY], 29),
    ("day", [Sql("NULL::DATE")], None),
    ("days", [1], datetime.timedelta(days=1)),
    ("hours", [2], datetime.timedelta(hours=2)),
    ("minutes", [90], datetime.timedelta(minutes=90)),
    ("seconds", [5], datetime.timedelta(seconds=5)),
    ("milliseconds", [1500], datetime.timedelta(milliseconds=1500)),
    ("microseconds", [7], datetime.timedelta(microseconds=7)),
    ("weeks", [2], datetime.timedelta(days=14)),
    # Leap days: a year after 29 February is 28 February; a month after 31 January is the end of February.
    ("years", [1], Sql),
    ("date_trunc", ["month", LEAP_DAY], datetime.datetime(2024, 2, 1)),
    ("date_trunc", ["hour", TS], datetime.datetime(2024, 2, 29, 13, 0)),
    ("date_diff", ["day", Sql("DATE '2024-02-28'"), Sql("DATE '2024-03-01'")], 2),
    ("date_diff", ["day", Sql("DATE '2023-02-28'"), Sql("DATE '2023-03-01'")], 1),
    ("date_diff", ["month", Sql("DATE '2024-01-31'"), LEAP_DAY], 1),
    ("date_diff", ["day", Sql("NULL::DATE"), LEAP_DAY], None),
    ("age", [Sql("TIMESTAMP '2024-03-01'"), Sql("TIMESTAMP '2024-02-28'")], datetime.timedelta(days=2)),
    ("epoch", [Sql("TIMESTAMP '1970-01-02 00:00:00'")], 86400.0),
    ("epoch", [TSTZ], 1710113400.0),
    ("strftime", [TS, "%Y/%m/%d %H:%M"], "2024/02/29 13:45"),
    ("strptime", ["29-02-2024", "%d-%m-%Y"], datetime.datetime(2024, 2, 29)),
    ("strptime", ["29-02-2023", "%d-%m-%Y"], Sql),
]


def test_date_functions_in_duckdb(con):
    check_cases(con, [case for case in CASES if case[2] is not Sql])


def test_interval_arithmetic_over_leap_days(con):
    from library_sql_support import render_calls

    (_, one_year), (_, one_month), (_, one_day) = render_calls([("years", [1]), ("months", [1]), ("days", [1])])
    row = con.execute(
        f"SELECT DATE '2024-02-29' + {one_year}, DATE '2024-01-31' + {one_month}, DATE '2024-02-28' + {one_day}"
    ).fetchone()
    assert row == (
        datetime.datetime(2025, 2, 28),
        datetime.datetime(2024, 2, 29),
        datetime.datetime(2024, 2, 29),
    )


def test_the_clock_belongs_to_the_transaction(con):
    from library_sql_support import render_calls

    (_, now), (_, today), (_, time_now) = render_calls([("now", []), ("current_date", []), ("current_time", [])])
    con.execute("SET TimeZone = 'UTC'")
    con.execute("BEGIN")
    first = con.execute(
        f"SELECT epoch({now}), {today} = CAST({now} AS DATE), typeof({now}), typeof({time_now})"
    ).fetchone()
    second = con.execute(f"SELECT epoch({now})").fetchone()
    con.execute("COMMIT")
    assert first[0] == second[0]
    assert first[1:] == (True, "TIMESTAMP WITH TIME ZONE", "TIME WITH TIME ZONE")

def test_strptime_refuses_an_impossible_leap_day(con):
    from library_sql_support import render_calls

    [(status, sql)] = render_calls([("strptime", ["29-02-2023", "%d-%m-%Y"])])
    assert status == "OK"
    import duckdb
    import pytest

    with pytest.raises(duckdb.Error):
        con.execute(f"SELECT {sql}").fetchone()


def test_time_zone_aware_values_follow_the_session_zone(con):
    from library_sql_support import render_calls

    # 2024-03-10 07:30 UTC is 03:30 EDT, the first morning of daylight saving time in New York.
    moment = Sql("TIMESTAMPTZ '2024-03-10 07:30:00+00'")
    (_, truncated), (_, formatted), (_, seconds), (_, hour_part) = render_calls(
        [("date_trunc", ["day", moment]), ("strftime", [moment, "%Y-%m-%d %H:%M"]), ("epoch", [moment]),
         ("date_diff", ["hour", Sql("TIMESTAMPTZ '2024-03-10 00:00:00-05'"), moment])]
    )
    con.execute("SET TimeZone = 'America/New_York'")
    row = con.execute(f"SELECT CAST({truncated} AS VARCHAR), {formatted}, {seconds}, {hour_part}").fetchone()
    assert row == ("2024-03-10 00:00:00-05", "2024-03-10 03:30", 1710055800.0, 2)
