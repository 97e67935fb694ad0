"""Printing the frames the examples compute."""

import pandas as pd


def show(title: str, frame: pd.DataFrame, ordered: bool = False) -> None:
    """Print a result under its title; rows of unordered queries are sorted for a stable display."""
    if not ordered:
        frame = frame.sort_values(list(frame.columns)).reset_index(drop=True)
    print(f"\n{title}")
    print(frame.to_string(index=False))
