"""Date and time functions of the modelling language.

`date` and `datetime` write ISO-8601 text at once, text that queries and loads read as a DATE and as a TIMESTAMP in
UTC; every other function builds a library call that the engine maps to SQL.
"""

from ..relationship import FunctionCallExpression
from ..temporal_literals import DateText, DateTimeText


def date(year, month, day):
    """ISO-8601 date text YYYY-MM-DD of integer components, read as a DATE (no range or calendar check here: a
    query or load refuses a date that does not exist)."""
    return DateText(f"{year:04d}-{month:02d}-{day:02d}")


def datetime(year, month, day, hour=0, minute=0, second=0, tz="UTC"):
    """ISO-8601 date-time text YYYY-MM-DDTHH:MM:SS followed by a zone designator ("Z" for "UTC", else tz as given).

    Queries and loads read it as the TIMESTAMP of its instant in UTC: `tz` may be an offset ("+02:00") or a zone
    name of the IANA database ("Europe/Berlin", daylight saving time included); an empty `tz` or None keeps the
    wall time as it is. An unknown zone is refused where the value is used.
    """
    zone = "Z" if isinstance(tz, str) and tz == "UTC" else ("" if tz is None else tz)
    text = f"{year:04d}-{month:02d}-{day:02d}T{hour:02d}:{minute:02d}:{second:02d}{zone}"
    return DateTimeText(text, (year, month, day, hour, minute, second), zone)


def year(val):
    """The year of a date or timestamp value."""
    return FunctionCallExpression("year", [val])


def month(val):
    """The month of a date or timestamp value."""
    return FunctionCallExpression("month", [val])


def day(val):
    """The day of the month of a date or timestamp value."""
    return FunctionCallExpression("day", [val])


def days(n):
    """An interval of n days.

    n may have a fraction, which is that part of a day: days(1.5) is one day and twelve hours. The interval
    functions reckon a month as 30 days and round to the microsecond, as DuckDB's interval arithmetic does.
    """
    return FunctionCallExpression("days", [n])


def hours(n):
    """An interval of n hours; a fraction is that part of an hour (hours(0.5) is thirty minutes)."""
    return FunctionCallExpression("hours", [n])


def minutes(n):
    """An interval of n minutes; a fraction is that part of a minute (minutes(0.5) is thirty seconds)."""
    return FunctionCallExpression("minutes", [n])


def seconds(n):
    """An interval of n seconds."""
    return FunctionCallExpression("seconds", [n])


def milliseconds(n):
    """An interval of n milliseconds."""
    return FunctionCallExpression("milliseconds", [n])


def microseconds(n):
    """An interval of n microseconds, a whole number: an interval holds no finer step, so a fraction is refused."""
    return FunctionCallExpression("microseconds", [n])


def weeks(n):
    """An interval of n weeks; a fraction is that part of a week (weeks(1.5) is ten days and twelve hours)."""
    return FunctionCallExpression("weeks", [n])


def months(n):
    """An interval of n months; a fraction is that part of a 30-day month (months(1.5) is one month and 15 days)."""
    return FunctionCallExpression("months", [n])


def years(n):
    """An interval of n years; a fraction is that part of twelve months (years(1.5) is one year and six months)."""
    return FunctionCallExpression("years", [n])


def now():
    """The current timestamp, as of the start of the current transaction."""
    return FunctionCallExpression("now", [])


def current_date():
    """The current date, as of the start of the current transaction."""
    return FunctionCallExpression("current_date", [])


def current_time():
    """The current time, as of the start of the current transaction."""
    return FunctionCallExpression("current_time", [])


def date_trunc(part, field):
    """The date or timestamp field truncated to the precision named by part (such as "month" or "year")."""
    return FunctionCallExpression("date_trunc", [part, field])


def date_diff(part, start, end):
    """The difference between start and end, counted in the unit named by part (such as "day")."""
    return FunctionCallExpression("date_diff", [part, start, end])


def age(timestamp1, timestamp2=None):
    """The difference between two timestamps as an interval; the current time stands in for an omitted second one."""
    args = [timestamp1] if timestamp2 is None else [timestamp1, timestamp2]
    return FunctionCallExpression("age", args)


def epoch(timestamp):
    """The timestamp as its Unix epoch value in seconds."""
    return FunctionCallExpression("epoch", [timestamp])


def strftime(timestamp_expr, format_expr):
    """The date or timestamp written as text by the format, with Python's strftime directives.

    A DateTime is an instant in UTC, written as Python writes an aware UTC datetime: %z is "+0000" and %Z is "UTC"
    (both empty for a Date, whose time is midnight); %c, %x, %D, %F, %r, %R, %e, %k, %l, %C, %g, %P, %n and %t write
    what Python writes on Linux. %s is refused (Python reads it in the machine's time zone): use epoch(). The format
    must be a constant; %Y writes at least four digits.
    """
    return FunctionCallExpression("strftime", [timestamp_expr, format_expr])


def strptime(string_expr, format_expr):
    """A timestamp parsed from the text by the format, DuckDB's strptime directives.

    With %z the result is the instant in UTC: %z reads "Z", "+HHMM", "+HH:MM" and "+HH:MM:SS" as Python's does (it
    also reads "+HH", which Python refuses). A text the format does not read is refused.
    """
    return FunctionCallExpression("strptime", [string_expr, format_expr])
