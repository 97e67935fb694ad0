"""Dates and date-times as SQL reads them: a date is a DATE, a date-time the TIMESTAMP of its instant in UTC.

Date-time columns hold naive timestamps that the model reads as UTC. DuckDB's TIMESTAMP cast of a text with a zone
keeps the wall time and drops the zone, so a date-time given with a zone is written as its UTC instant instead.
"""

from __future__ import annotations

import datetime
import re
from typing import Any, Self

_OFFSET = re.compile(r"([+-])(\d{2}):?(\d{2})?")
_UTC_DESIGNATORS = ("Z", "UTC")


class DateText(str):
    """The ISO-8601 text of a date (YYYY-MM-DD), written into SQL as a DATE."""

    __slots__ = ()


class DateTimeText(str):
    """The ISO-8601 text of a date-time followed by its zone designator, written into SQL as the TIMESTAMP of its
    instant in UTC. An empty designator leaves the wall time as it is."""

    __slots__ = ("_parts", "_zone")

    def __new__(cls, text: str, parts: tuple, zone: Any) -> Self:
        made = super().__new__(cls, text)
        made._parts = parts
        made._zone = zone
        return made

    def utc_text(self) -> str:
        """The text of the instant in UTC, without a designator; raises ValueError for a bad date or zone."""
        if self._zone in _UTC_DESIGNATORS or self._zone == "" or self._zone is None:
            return str(self).removesuffix("Z")
        try:
            wall = datetime.datetime(*self._parts)
        except (TypeError, ValueError) as error:
            raise ValueError(f"The date-time {str(self)!r} is not a valid date and time: {error}.") from error
        instant = wall.replace(tzinfo=_zone_of(self._zone)).astimezone(datetime.UTC)
        return instant.replace(tzinfo=None).isoformat(sep=" ")


def _zone_of(zone: Any) -> datetime.tzinfo:
    """The zone of a designator: an offset such as +02:00 or -0530, or a zone name of the IANA database."""
    text = str(zone)
    offset = _OFFSET.fullmatch(text)
    if offset is not None:
        sign = 1 if offset.group(1) == "+" else -1
        return datetime.timezone(sign * datetime.timedelta(hours=int(offset.group(2)),
                                                           minutes=int(offset.group(3) or 0)))
    from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

    try:
        return ZoneInfo(text)
    except (ZoneInfoNotFoundError, ValueError) as error:
        raise ValueError(
            f"The time zone {text!r} is neither an offset such as '+02:00' nor a zone name of the IANA time zone "
            "database such as 'Europe/Berlin'."
        ) from error


def typed_literal(value: Any) -> tuple[str, str] | None:
    """The text and SQL type of a date or date-time value, or None for any other value.

    A date-time with a zone gives its instant in UTC.
    """
    if isinstance(value, DateText):
        return str(value), "DATE"
    if isinstance(value, DateTimeText):
        return value.utc_text(), "TIMESTAMP"
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.UTC).replace(tzinfo=None)
        return value.isoformat(sep=" "), "TIMESTAMP"
    if isinstance(value, datetime.date):
        return value.isoformat(), "DATE"
    return _numpy_date_time(value)


# NumPy date-time units of whole days or longer: the value names a date.
_DATE_UNITS = frozenset({"Y", "M", "W", "D"})


def _numpy_date_time(value: Any) -> tuple[str, str] | None:
    """The text and SQL type of a NumPy datetime64 (a date for a unit of days or longer, a date-time in
    nanoseconds where it holds them), as a lookup reads it; None for any other value and for NaT."""
    import numpy as np

    if not isinstance(value, np.datetime64) or np.isnat(value):
        return None
    unit = np.datetime_data(value.dtype)[0]
    if unit in _DATE_UNITS:
        return str(value.astype("datetime64[D]")), "DATE"
    nanoseconds = value.astype("datetime64[ns]")
    if nanoseconds.astype("int64") % 1000 != 0:
        return str(nanoseconds).replace("T", " "), "TIMESTAMP_NS"
    return str(value.astype("datetime64[us]")).replace("T", " "), "TIMESTAMP"


__all__ = ["DateText", "DateTimeText", "typed_literal"]
