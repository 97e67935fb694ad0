"""What one reply of the isolated child may expand to in the parent, checked before anything of it is decoded.

A reply's bytes are capped, but bytes are not what decoding costs: a 60 MB JSON list of empty lists becomes
twenty million Python lists (gigabytes), and an Arrow stream of a few hundred bytes can declare a null column of
a billion rows. So a value may hold at most `VALUE_LIMIT` JSON values and a frame at most `CELL_LIMIT` cells,
both counted from the reply's own structure before decoding, on both sides: the child refuses to send more, and
the parent refuses to decode more. Decoding also keeps to the caller's deadline.
"""

from __future__ import annotations

import functools
import re
import time
from typing import Any

# About 130 MB of Python objects and 2 s of decoding at worst in the parent (empty lists), or about 120,000 rows
# of five columns returned by `to_dict("records")`.
VALUE_LIMIT = 1 << 21
# As many cells as the reply's 64 MiB carries of 8-byte values.
CELL_LIMIT = 1 << 23

_CHUNK = 1 << 22
_QUOTE = ord('"')
_OFFSET_ZONE = re.compile(r"[+-]\d\d:\d\d", re.ASCII)


class ReplyTooLarge(Exception):
    """A reply would expand past the limits."""


class DecodingOverdue(Exception):
    """The deadline passed while a reply was being decoded."""


def json_value_count(text: bytes) -> int:
    """An upper bound of the number of values in the JSON `text`: its opening brackets and commas outside
    strings, plus one."""
    structural = text.count(b"[") + text.count(b"{") + text.count(b",") + 1
    if structural <= VALUE_LIMIT:
        return structural  # brackets and commas inside strings counted too: still within the limit
    import numpy

    # Escaped backslashes, then escaped quotes, go first: what stays of a quote then opens or closes a string.
    text = text.replace(b"\\\\", b"").replace(b'\\"', b"")
    counted, inside = 1, 0
    for start in range(0, len(text), _CHUNK):
        chunk = numpy.frombuffer(text, numpy.uint8, count=min(_CHUNK, len(text) - start), offset=start)
        # Parity of the quotes so far: 0 outside a string (a closing quote counts as inside).
        parity = (numpy.cumsum(chunk == _QUOTE, dtype=numpy.uint8) + inside) & 1
        structural_here = (chunk == ord("[")) | (chunk == ord("{")) | (chunk == ord(","))
        counted += int(numpy.count_nonzero(structural_here & (parity == 0)))
        inside = int(parity[-1])
    return counted


def check_value_count(text: bytes, refuse: Any) -> None:
    """Raise `refuse(message)` when the JSON `text` holds more than `VALUE_LIMIT` values."""
    if json_value_count(text) > VALUE_LIMIT:
        raise refuse(
            f"the result holds more than {VALUE_LIMIT} values; return a data frame (to_df()) for a larger result"
        )


def check_cell_count(rows: int, columns: int, refuse: Any) -> None:
    """Raise `refuse(message)` when a frame of `rows` by `columns` holds more than `CELL_LIMIT` cells."""
    if rows * columns > CELL_LIMIT:
        raise refuse(f"the result frame holds {rows} rows of {columns} columns, more than {CELL_LIMIT} cells")


@functools.lru_cache(maxsize=1)
def _known_zones() -> frozenset:
    import zoneinfo

    return frozenset(zoneinfo.available_timezones())


def is_known_time_zone(zone: str) -> bool:
    """Whether `zone` is a fixed offset or a zone of the time-zone database (never a path to a file)."""
    return zone == "UTC" or _OFFSET_ZONE.fullmatch(zone) is not None or zone in _known_zones()


class Deadline:
    """Checks, every few thousand steps of decoding, that the caller's deadline has not passed."""

    _EVERY = 4096

    def __init__(self, deadline: float | None) -> None:
        self._deadline = deadline
        self._steps = 0

    def step(self) -> None:
        self._steps += 1
        if self._steps % self._EVERY == 0:
            self.check()

    def check(self) -> None:
        if self._deadline is not None and time.monotonic() > self._deadline:
            raise DecodingOverdue("the reply could not be decoded before the deadline")
