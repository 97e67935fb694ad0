"""Queued entity rows that remember the frame they are read from.

One define may create entities of one concept from several frames, and beside them from literal values; each row
is read from its own frame, whatever frame the concept's other rows name.
"""

from __future__ import annotations

from typing import Any


class FrameRow(dict):
    """A queued entity row (column to cell) whose column names are columns of ``frame``."""

    def __init__(self, cells: dict, frame: Any) -> None:
        super().__init__(cells)
        self.frame = frame


def frame_of_row(row: dict, default: Any) -> Any:
    """The frame ``row`` is read from: its own, else ``default`` (the frame that drives the concept's load)."""
    frame = getattr(row, "frame", None)
    return default if frame is None else frame
